#include "Keeper.h"

#include <algorithm>
#include <deque>

namespace mdarchive {

Keeper::Keeper(ChangeReader& reader, BatchQueue& queue, SharedSpool& spool, const ReplicaSet& replicas,
               const ArchiverSettings& settings, ArchiverStats& stats, LogFn log)
    : m_reader(reader),
      m_queue(queue),
      m_shared(spool),
      m_spool(spool.spool),
      m_direct(replicas.Clone(log)),
      m_settings(settings),
      m_stats(stats),
      m_log(std::move(log)) {}

// The spool first; when it cannot take the batch, ClickHouse straight away. After a failed
// straight send the next waits a little (100 ms doubling to 500 ms), so that a server away
// costs the keeper no time per batch.
Keeper::KeptAs Keeper::Keep(const Batch& batch, LossCause* cause, std::string* why) {
    std::string error;
    Spool::PutResult put;
    {
        std::lock_guard<std::mutex> spool(m_shared.mutex);
        put = m_spool.Append(batch, &error);
        m_shared.Figures(m_stats);
    }
    if (put == Spool::PutResult::Ok) {
        if (m_spoolRefuses) m_log("the spool " + m_spool.Dir() + " took a batch again");
        m_spoolRefuses = false;
        m_keeping = KeptAs::Spooled;
        if (batch.table == Table::Ticks) m_stats.spooled += batch.rows;
        m_shared.sendWake.notify_one();
        return KeptAs::Spooled;
    }
    *cause = put == Spool::PutResult::Full ? LossCause::SpoolFull : LossCause::SpoolUnwritable;
    if (!m_spoolRefuses) {
        m_log("WARNING: " + error + ": batches go straight to ClickHouse until the spool takes them again");
        m_spoolRefuses = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_directRetry) {
        // The tables are made or checked first on each replica, as the sender does. An
        // outcome left unknown on one replica goes to the next in the same bytes.
        ReplicaSet::Outcome r = m_direct->Insert(m_settings.names, batch.table, batch.payload, batch.Columns());
        if (!r.ok && r.unknown && m_direct->Size() > 1)
            r = m_direct->Insert(m_settings.names, batch.table, batch.payload, batch.Columns());
        m_shared.NoteAnswer(m_stats, r);
        if (r.ok) {
            if (m_straightFails) m_log("ClickHouse takes the batches the spool cannot take again");
            m_straightFails = false;
            m_keeping = KeptAs::Sent;
            m_directBackoffMs = 0;
            ++m_stats.inserts;
            ++m_stats.batchesSent;
            if (batch.table == Table::Ticks) {
                m_stats.inserted += batch.rows;
                m_stats.sentStraight += batch.rows;
            }
            return KeptAs::Sent;
        }
        ++m_stats.insertFailures;
        m_directFailure = r.failure;
        if (!m_straightFails && !r.refusedForGood) {
            m_log("WARNING: ClickHouse did not take a batch the spool cannot take (" + r.failure +
                  "): holding such batches in memory, in order, for " + std::to_string(m_settings.holdMs) + " ms or " +
                  std::to_string(m_settings.holdBytes >> 20) + " MiB at most, and sending them again");
            m_straightFails = true;
        }
        if (!r.refusedForGood) {
            m_directBackoffMs = std::min<uint32_t>(m_directBackoffMs == 0 ? 100 : m_directBackoffMs * 2, 500);
            m_directRetry = now + std::chrono::milliseconds(m_directBackoffMs);
        }
    }
    *why = error + ", and ClickHouse did not take the batch either (" + m_directFailure + ")";
    m_keeping = KeptAs::Lost;
    return KeptAs::Lost;
}

void Keeper::Lose(Batch& batch, LossCause cause, const std::string& why) {
    const uint64_t updates = batch.table == Table::Ticks ? batch.rows - batch.dumpRows : 0;
    m_stats.spoolLost += updates;
    (cause == LossCause::SpoolFull ? m_stats.spoolFullLost : m_stats.spoolUnwritableLost) += updates;
    m_stats.otherRowsLost += batch.rows - updates;
    m_losses.Lost(batch, cause, why);
    m_lastLoss = std::chrono::steady_clock::now();
    if (batch.table == Table::Ticks) m_dumpOwed = true;
    m_log("ERROR: " + why + ": " + std::to_string(batch.rows) + " rows LOST (" +
          std::to_string(m_stats.spoolLost.load() + m_stats.otherRowsLost.load()) + " in all)");
}

void Keeper::KeepBatch(Batch&& batch) {
    m_heldBytes += batch.payload.size();
    m_held.push_back({std::move(batch), std::chrono::steady_clock::now()});
    KeepHeld(false);
}

void Keeper::KeepHeld(bool giveUp) {
    struct Figures {
        Keeper& k;
        ~Figures() {
            k.m_stats.heldBatches = k.m_held.size();
            k.m_stats.heldBytes = k.m_heldBytes;
        }
    } figures{*this};
    while (!m_held.empty()) {
        Batch& batch = m_held.front().batch;
        if (batch.rows > 0) {
            LossCause cause = LossCause::SpoolFull;
            std::string why;
            if (Keep(batch, &cause, &why) == KeptAs::Lost) {
                const auto held = std::chrono::steady_clock::now() - m_held.front().since;
                if (!giveUp && held < std::chrono::milliseconds(m_settings.holdMs) &&
                    m_heldBytes <= m_settings.holdBytes)
                    return;  // tried again in the next round
                Lose(batch, cause, why);
                m_heldBytes -= batch.payload.size();
                if (batch.table == Table::Ticks) m_queue.GiveSpare(std::move(batch.payload));
                m_held.pop_front();
                continue;
            }
            // Kept after lost ones: the hole is closed. A table dump kept after it pays the dump
            // owed (batches are kept in the order the reader made them).
            m_losses.Close();
            if (batch.table == Table::Ticks && batch.dumpRows > 0) {
                m_dumpOwed = false;
                m_dumpBackoffMs = 0;
            }
        }
        m_heldBytes -= batch.payload.size();
        if (batch.table == Table::Ticks) {
            m_reader.Kept(batch);
            m_queue.GiveSpare(std::move(batch.payload));
        }
        m_held.pop_front();
    }
}

// The closed holes go on record as spool_loss events, kept as any batch; when they cannot
// be, they wait for the next batch that is kept. With `closeOpen` the open hole is closed
// first (no batch came after it for a while, or the archiver stops).
void Keeper::RecordHoles(bool closeOpen) {
    if (closeOpen) m_losses.Close();
    if (!m_losses.HasClosed()) return;
    const Batch events = m_losses.EventsOfClosed(RealtimeNs());
    LossCause cause;
    std::string why;
    if (Keep(events, &cause, &why) == KeptAs::Lost) {
        if (m_readerDoneSeen) m_log("ERROR: the record of the rows lost could not be kept: " + why);
        return;
    }
    for (const Hole& hole : m_losses.Holes()) {
        m_log("recorded as a spool_loss event: " + hole.Describe() +
              (hole.updateRows + hole.dumpRows > 0 ? "; the whole table is written out after it" : ""));
    }
    m_losses.ForgetClosed();
}

// The reader writes the table out when a dump is owed and batches are kept again; a dump
// that is lost too is asked again after a while, not at once, so that a spool on the edge
// of full does not have the reader dump the table over and over.
void Keeper::AskForDump() {
    const auto now = std::chrono::steady_clock::now();
    if (!m_dumpOwed || m_keeping == KeptAs::Lost || now < m_dumpRetry) return;
    m_queue.dumpWanted.store(true);
    m_dumpBackoffMs = std::min<uint32_t>(m_dumpBackoffMs == 0 ? 2000 : m_dumpBackoffMs * 2, 30000);
    m_dumpRetry = now + std::chrono::milliseconds(m_dumpBackoffMs);
}

void Keeper::Run() {
    for (;;) {
        std::deque<Batch> taken;
        const bool readerDone = m_queue.Take(&taken, std::chrono::milliseconds(50));
        for (Batch& batch : taken) KeepBatch(std::move(batch));
        KeepHeld(false);
        // A hole no batch followed for a second is put on record by itself.
        RecordHoles(m_losses.HasOpen() && std::chrono::steady_clock::now() - m_lastLoss >= std::chrono::seconds(1));
        AskForDump();
        // At the stop, batches still held wait until the stop's drain ends.
        if (readerDone && taken.empty() && m_queue.Empty() && (m_held.empty() || m_shared.cancel.load())) break;
    }
    KeepHeld(true);
    m_readerDoneSeen = true;
    RecordHoles(true);
    {
        std::lock_guard<std::mutex> lock(m_shared.mutex);
        m_shared.keeperDone = true;
    }
    m_shared.sendWake.notify_one();
    m_shared.doneWake.notify_all();
}

}  // namespace mdarchive
