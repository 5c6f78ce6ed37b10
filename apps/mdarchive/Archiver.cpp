#include "Archiver.h"

#include <malloc.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace mdarchive {

uint64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void KeepFreedMemory() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest: batches come from the heap
    // Free memory at the top of the heap goes back to the kernel only beyond 1 GiB, so the pages
    // of a freed batch stay mapped for the next. Both settings hold for the whole process.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

Archiver::Archiver(const mdshm_view& view, const mdshm_tape* tape, ClickHouseHttp& http, Spool& spool,
                   ArchiverSettings settings, LogFn log)
    : Archiver(view, tape, *std::make_unique<ReplicaSet>(http).release(), spool, std::move(settings), std::move(log)) {
    m_ownReplicas.reset(m_replicas);
    m_ownReplicas->SetLog(m_log);
}

Archiver::Archiver(const mdshm_view& view, const mdshm_tape* tape, ReplicaSet& replicas, Spool& spool,
                   ArchiverSettings settings, LogFn log)
    : m_settings(std::move(settings)),
      m_log(std::move(log)),
      m_replicas(&replicas),
      m_shm(std::make_unique<ShmReader>(view, tape, spool.Dir(), m_settings, m_stats, m_log)),
      m_reader(m_shm.get()),
      m_spool(spool),
      m_batcher(*m_reader, m_queue, m_settings, m_stats),
      m_keeper(*m_reader, m_queue, m_spool, replicas, m_settings, m_stats, m_log),
      m_sender(m_spool, replicas, m_settings, m_stats, m_log),
      m_ask(replicas.Clone(m_log)) {
    m_shm->SetResumeHint([this](uint64_t run, uint64_t start) { return Hint(run, start); });
}

ResumeHint Archiver::Hint(uint64_t runId, uint64_t writerStartNs) {
    ResumeHint h;
    {
        std::lock_guard<std::mutex> spool(m_spool.mutex);
        h.spoolHas = m_spool.spool.NewestEnd(runId, &h.spoolEnd);
    }
    // After the spool: a batch sent meanwhile is in the archive.
    for (size_t i = 0; i < m_ask->Size() && !h.archiveAsked; ++i) {
        std::string error;
        const ArchivedResult r =
            NextArchived(m_ask->Server(i), m_settings.names, runId, writerStartNs, &h.archiveNext, &error);
        if (r == ArchivedResult::Failed) {
            h.archiveFailure += (h.archiveFailure.empty() ? "" : "; ") + error;
            continue;
        }
        h.archiveAsked = true;
        h.archiveHas = r == ArchivedResult::Found;
    }
    return h;
}

Archiver::Archiver(ChangeReader& reader, ReplicaSet& replicas, Spool& spool, ArchiverSettings settings, LogFn log)
    : m_settings(std::move(settings)),
      m_log(std::move(log)),
      m_replicas(&replicas),
      m_reader(&reader),
      m_spool(spool),
      m_batcher(*m_reader, m_queue, m_settings, m_stats),
      m_keeper(*m_reader, m_queue, m_spool, replicas, m_settings, m_stats, m_log),
      m_sender(m_spool, replicas, m_settings, m_stats, m_log) {}

void Archiver::ReaderLoop(const std::atomic<bool>& stop) {
    m_batcher.Begin();
    m_reader->Begin(m_batcher);
    while (!stop.load(std::memory_order_relaxed) && !m_reader->Done()) {
        m_reader->Poll(m_batcher);
        // After rows were lost to the spool the table is written out, as after a lap: history
        // is rebuilt across the hole from it. The keeper asks once a batch after the hole was
        // kept.
        if (m_queue.dumpWanted.load(std::memory_order_relaxed) && m_queue.dumpWanted.exchange(false)) {
            m_batcher.Flush(true);
            m_reader->Dump(m_batcher);
            m_batcher.Flush(true);
        }
        m_batcher.Flush(false);
    }
    m_reader->End(m_batcher);
    m_batcher.Flush(true);
}

void Archiver::Run(const std::atomic<bool>& stop) {
    m_spool.cancel = false;
    const std::atomic<bool>* before = m_replicas->SetCancel(&m_spool.cancel);
    m_keeper.Direct().SetCancel(&m_spool.cancel);
    {
        std::lock_guard<std::mutex> spool(m_spool.mutex);
        m_spool.Figures(m_stats);
    }
    // The start's question of the archive is cut short by a stop too.
    if (m_ask) m_ask->SetCancel(&stop);
    std::thread keeper([this] { m_keeper.Run(); });
    std::thread sender([this] { m_sender.Run(); });
    ReaderLoop(stop);
    if (m_ask) m_ask->SetCancel(nullptr);
    m_queue.ReaderDone();
    // The last batches are kept and the spool sent for drainMs at most; then every request
    // in flight is abandoned, and what is left waits in the spool for the next start.
    {
        std::unique_lock<std::mutex> spool(m_spool.mutex);
        m_spool.doneWake.wait_for(spool, std::chrono::milliseconds(m_settings.drainMs),
                                  [&] { return m_spool.keeperDone && m_spool.senderDone; });
    }
    m_spool.cancel = true;
    m_spool.sendWake.notify_all();
    m_queue.WakeAll();
    keeper.join();
    sender.join();
    m_replicas->SetCancel(before);
    m_keeper.Direct().SetCancel(nullptr);
}

}  // namespace mdarchive
