#include "Sender.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ArchiveDatabase.h"
#include "ChangeReader.h"

namespace mdarchive {

namespace {

// Lowers the calling thread's priority by `steps` (raising one's own nice needs no
// privilege): where threads share a CPU, the reader must never fall a lap behind.
void GiveWay(int steps) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(nice + steps, 19));
}

}  // namespace

Sender::Sender(SharedSpool& spool, ReplicaSet& replicas, const ArchiverSettings& settings, ArchiverStats& stats,
               LogFn log)
    : m_shared(spool),
      m_spool(spool.spool),
      m_replicas(replicas),
      m_settings(settings),
      m_stats(stats),
      m_log(std::move(log)) {}

bool Sender::BuildInsert(std::vector<uint64_t>* ids, uint64_t* rows) {
    Batch& batch = m_sending;
    Batch& more = m_joining;
    uint64_t id = 0;
    for (;;) {
        if (!m_spool.Oldest(&batch, &id)) {
            m_group.clear();
            return false;
        }
        if (m_group.empty() || m_group.front() == id) break;
        if (m_group.front() > id) {
            m_group.clear();  // no note of this spool's
            break;
        }
        // Files go only once ClickHouse took their insert, the first first: the noted
        // insert was taken before the stop. Its files left are removed, not sent again.
        size_t left = 0;
        for (uint64_t sent : m_group) {
            if (!m_spool.Holds(sent)) continue;
            ++left;
            std::string error;
            const Spool::RemoveResult removed = m_spool.Remove(sent, &error);
            if (removed != Spool::RemoveResult::Removed) NoteUnremovable(removed, error);
        }
        if (left > 0) {
            m_log("ClickHouse had taken the insert of spooled batches " + std::to_string(m_group.front()) + " to " +
                  std::to_string(m_group.back()) + ": " + std::to_string(left) +
                  " of its files removed, not sent again");
        }
        m_group.clear();
        m_spool.ClearGroup();
        m_shared.Figures(m_stats);
    }
    ids->assign(1, id);
    *rows = batch.rows;
    if (!m_group.empty()) {
        // The insert whose outcome is not known goes again as it was, byte for byte.
        for (size_t k = 1; k < m_group.size(); ++k) {
            uint64_t next = 0;
            if (!m_spool.After(ids->back(), &more, &next) || next != m_group[k] || more.Columns() != batch.Columns()) {
                m_log("WARNING: spooled batch " + std::to_string(m_group[k]) +
                      " of an insert whose outcome is unknown is gone or unreadable: the rest is sent as it stands");
                break;
            }
            batch.payload += more.payload;
            *rows += more.rows;
            ids->push_back(next);
        }
        return true;
    }
    // A backlog goes in fewer, larger inserts: the spooled batches after the oldest, of the
    // same table, joined up to insertRows (RowBinary rows simply follow one another). Each
    // insert costs ClickHouse a part to write and later merge, whatever its size. After a
    // joined insert was refused for good its batches go one by one, to find the bad one.
    for (uint64_t next = 0; id > m_singleThrough && *rows < m_settings.insertRows;) {
        if (!m_spool.After(ids->back(), &more, &next)) break;
        // Rows of one insert carry the same columns (files of the first release fewer).
        if (more.table != batch.table || more.Columns() != batch.Columns() || *rows + more.rows > m_settings.insertRows)
            break;
        batch.payload += more.payload;
        *rows += more.rows;
        ids->push_back(next);
    }
    return true;
}

bool Sender::SendOldest() {
    // Kept between calls: their capacity serves the next insert without fresh pages.
    Batch& batch = m_sending;
    std::vector<uint64_t> ids;
    uint64_t rows = 0;
    std::unique_lock<std::mutex> spool(m_shared.mutex);
    if (!BuildInsert(&ids, &rows)) return false;
    // The insert of an earlier try (or run), which a replica may hold already.
    const bool again = !m_group.empty();
    if (rows == 0) {
        m_spool.Remove(ids.front());
        m_group.clear();
        return true;
    }
    if (ids.size() > 1 && m_group.empty()) {
        // Noted before it is sent: after a crash the same files go again in one insert.
        std::string error;
        if (!m_spool.SaveGroup(ids, &error) && !m_groupNoteFailed) {
            m_log("WARNING: " + error +
                  ": a start after a crash in the middle of this insert may send its batches "
                  "in other inserts (duplicates fold, see FINAL)");
        }
        m_groupNoteFailed = !error.empty();
    }
    m_group = ids;
    spool.unlock();  // the spooler goes on writing while ClickHouse takes its time
    if (ids.front() <= m_checkThrough && AlreadyTaken(batch, ids.front())) {
        spool.lock();
        m_spool.Remove(ids.front());  // fails again (the folder): out of this run's count
        m_group.clear();
        m_shared.Figures(m_stats);
        return true;
    }
    const ReplicaSet::Outcome r = m_replicas.Insert(m_settings.names, batch.table, batch.payload, batch.Columns());
    m_shared.NoteAnswer(m_stats, r);
    if (!r.ok) {
        ++m_stats.insertFailures;
        if (!r.refusedForGood && !r.sent && !again) {
            // No replica could be reached: nothing was written, and the next try may join
            // the backlog grown meanwhile. Not so after an earlier try whose outcome is
            // unknown (a quorum's wait timed out, an answer cut): until a replica takes it,
            // only the same bytes are dropped as the copy it may hold.
            m_group.clear();
            spool.lock();
            if (ids.size() > 1) m_spool.ClearGroup();
            spool.unlock();
        }
        if (!r.refusedForGood) throw r;
        // Refused: nothing of it was written, so its files may go in other inserts.
        m_group.clear();
        spool.lock();
        m_spool.ClearGroup();
        spool.unlock();
        if (ids.size() > 1) {
            m_singleThrough = ids.back();
            return true;
        }
        SetAside(batch, ids.front(), r.last);
        return true;
    }
    spool.lock();
    for (uint64_t sent : ids) {
        std::string error;
        const Spool::RemoveResult removed = m_spool.Remove(sent, &error);
        if (removed != Spool::RemoveResult::Removed) NoteUnremovable(removed, error);
    }
    if (ids.size() > 1) m_spool.ClearGroup();
    m_group.clear();
    m_shared.Figures(m_stats);
    m_stats.batchesSent += ids.size();
    ++m_stats.inserts;
    if (batch.table == Table::Ticks) m_stats.inserted += rows;
    return true;
}

void Sender::SetAside(const Batch& batch, uint64_t id, const HttpResult& refusal) {
    const std::string file = m_spool.PathOf(id);
    const std::string table = m_settings.names.Qualified(batch.table);
    std::string moved, error;
    std::unique_lock<std::mutex> spool(m_shared.mutex);
    const bool rejected = m_spool.Reject(id, table + ": " + refusal.Describe(), &moved, &error);
    m_shared.Figures(m_stats);
    spool.unlock();
    if (!rejected) {
        // It stays at the head and is retried: nothing is dropped that was not kept.
        m_log("ERROR: ClickHouse refused " + file + " for good (" + refusal.Describe() +
              ") and it cannot be set aside: " + error);
        throw refusal;
    }
    ++m_stats.rejectedBatches;
    if (batch.table == Table::Ticks) m_stats.rejectedRows += batch.rows;
    m_log("ERROR: ClickHouse refused batch " + file + " for good (" + refusal.Describe() + "): its " +
          std::to_string(batch.rows) + " rows for " + table + " are kept as " + moved + " (" +
          std::to_string(m_stats.rejectedBatches.load()) + " batches set aside in all); later batches go on");

    // The hole goes on record at once: the server has just answered.
    EventRow e;
    e.runId = batch.runId;
    e.seq = batch.firstSeq;
    e.eventNs = RealtimeNs();
    e.kind = "rejected";
    e.lost = batch.table == Table::Ticks ? batch.rows : 0;
    e.detail = std::to_string(batch.rows) + " rows for " + table + " at ring positions " +
               std::to_string(batch.firstSeq) + " to " + std::to_string(batch.endSeq) + " refused, kept as " + moved;
    Batch event;
    event.table = Table::Events;
    event.runId = batch.runId;
    event.firstSeq = event.endSeq = batch.firstSeq;
    event.rows = 1;
    AppendEvent(event.payload, e);
    if (m_replicas.Insert(m_settings.names, Table::Events, event.payload).ok) return;
    // A refused events batch gets no spooled event of its own: that could refuse again
    // without end.
    if (batch.table == Table::Events) {
        m_log("the events table did not take the record of " + moved + " either");
        return;
    }
    spool.lock();
    if (m_spool.Append(event, &error) != Spool::PutResult::Ok) {
        m_log("ERROR: the record of " + moved + " could not be spooled: " + error);
    }
    m_shared.Figures(m_stats);
}

bool Sender::AlreadyTaken(const Batch& batch, uint64_t id) {
    std::string error;
    const ArchivedResult r = HoldsBatch(m_replicas.Current(), m_settings.names, batch.table, batch.payload, &error);
    if (r == ArchivedResult::Failed) {
        ReplicaSet::Outcome failed;
        failed.failure = "looking for spooled batch " + m_spool.PathOf(id) + " in the archive: " + error;
        failed.transport = true;
        throw failed;  // retried as a failed insert is
    }
    if (r == ArchivedResult::None) return false;
    const uint64_t n = ++m_stats.alreadyTaken;
    if (n == 1 || n % 100 == 0) {
        m_log("spooled batch " + m_spool.PathOf(id) +
              " is in the archive already (an earlier run sent it but could not remove it): not sent again (" +
              std::to_string(n) + " such batches)");
    }
    return true;
}

void Sender::NoteUnremovable(Spool::RemoveResult result, const std::string& error) {
    const uint64_t n = ++m_stats.unremovable;
    // Each such file is an ERROR, but a backlog of them is told by the first and then by
    // the hundreds.
    if (n != 1 && n % 100 != 0) return;
    m_log("ERROR: ClickHouse took a spooled batch, but " + error +
          (result == Spool::RemoveResult::MarkedSent
               ? ": it is marked sent in its header and not sent again"
               : ": the next start finds its rows in the archive and does not send it again") +
          " (" + std::to_string(n) + " such batches)");
}

void Sender::Run() {
    GiveWay(10);
    using Clock = std::chrono::steady_clock;
    bool down = false;
    {
        // An insert noted by an earlier run that stopped in the middle of it goes first, whole.
        std::lock_guard<std::mutex> spool(m_shared.mutex);
        m_group = m_spool.LoadGroup();
        // An insert of one file needs no note, but only when it goes again alone: an earlier
        // run may have stopped in the middle of sending the oldest file by itself.
        if (m_group.empty() && m_spool.Files() > 0) m_singleThrough = m_spool.OldestId();
        // A folder that cannot be written may hold batches an earlier run had sent but could
        // neither remove nor mark: each is looked for in the archive before it is sent,
        // alone (the check supersedes the note of a joined insert).
        if (access(m_spool.Dir().c_str(), W_OK) != 0 && m_spool.Files() > 0) {
            m_checkThrough = m_spool.NewestId();
            m_singleThrough = std::max(m_singleThrough, m_checkThrough);
            m_group.clear();
            m_log("the spool folder " + m_spool.Dir() + " cannot be written: its " + std::to_string(m_spool.Files()) +
                  " batches are looked for in the archive before they are sent, so that none goes in twice");
        }
    }
    uint32_t backoffMs = 100;
    auto nextTry = Clock::now();
    Clock::time_point lastRefusal{};
    auto files = [&] {
        std::lock_guard<std::mutex> spool(m_shared.mutex);
        return m_spool.Files();
    };
    for (;;) {
        bool spoolerDone = false;
        {
            std::unique_lock<std::mutex> spool(m_shared.mutex);
            m_shared.sendWake.wait_for(spool, std::chrono::milliseconds(50), [&] {
                return (m_spool.Files() > 0 && Clock::now() >= nextTry) || m_shared.keeperDone ||
                       m_shared.cancel.load();
            });
            spoolerDone = m_shared.keeperDone;
        }
        while (Clock::now() >= nextTry && files() > 0 && !m_shared.cancel.load()) {
            std::string failure;
            bool notPermitted = false;
            try {
                if (!SendOldest()) break;
            } catch (const ReplicaSet::Outcome& r) {
                failure = r.failure;
                notPermitted = r.notPermitted;
            }
            if (m_shared.cancel.load()) break;  // an abandoned request is no outage
            if (failure.empty()) {
                if (down) {
                    std::string left = std::to_string(files()) + " spooled batches left";
                    if (m_stats.unremovable > 0) {
                        left += "; " + std::to_string(m_stats.unremovable.load()) +
                                " sent batches could not be removed from " + m_spool.Dir();
                    }
                    m_log("ClickHouse takes batches again; " + left);
                    down = false;
                }
                backoffMs = 100;
                continue;
            }
            // A refusal of who we are does not pass by itself: an ERROR, again every minute.
            if (notPermitted && (!down || Clock::now() - lastRefusal >= std::chrono::minutes(1))) {
                m_log("ERROR: ClickHouse at " + m_replicas.Current().Url() + " refuses the archiver (" + failure +
                      "): " + std::to_string(files()) + " batches wait in the spool " + m_spool.Dir() +
                      " until it may insert again");
                lastRefusal = Clock::now();
            } else if (!down && !notPermitted) {
                m_log("ClickHouse did not take a batch (" + failure + "): spooling to " + m_spool.Dir() +
                      " and retrying");
            }
            down = true;
            nextTry = Clock::now() + std::chrono::milliseconds(backoffMs);
            backoffMs = std::min(backoffMs * 2, m_settings.retryMaxMs);
            break;
        }
        if (m_shared.cancel.load() || (spoolerDone && files() == 0)) break;
    }
    if (files() > 0) {
        m_log("stopping with " + std::to_string(files()) + " batches in the spool " + m_spool.Dir() +
              ": the next start sends them first");
    }
    if (m_stats.unremovable > 0) {
        m_log("ERROR: " + std::to_string(m_stats.unremovable.load()) +
              " batches ClickHouse took could not be removed from " + m_spool.Dir() + " (see the lines above)");
    }
    {
        std::lock_guard<std::mutex> lock(m_shared.mutex);
        m_shared.senderDone = true;
    }
    m_shared.doneWake.notify_all();
}

}  // namespace mdarchive
