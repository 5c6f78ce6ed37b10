#include "Archiver.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace mdarchive {

uint64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

std::string Quoted(const std::string& value) {
    // Values checked as identifiers before they reach here; quoting keeps them literal.
    return "'" + value + "'";
}

}  // namespace

PrepareResult PrepareDatabase(ClickHouseHttp& http, const Names& names, std::string* message) {
    HttpResult r = http.Query("SELECT version()");
    if (r.transport) {
        *message = r.Describe();
        return PrepareResult::Unreachable;
    }
    if (r.AuthFailure()) {
        *message = "ClickHouse at " + http.Url() + " refused the credentials: " + r.Describe();
        return PrepareResult::AuthFailed;
    }
    if (!r.Ok()) {
        *message = "ClickHouse at " + http.Url() + ": " + r.Describe();
        return PrepareResult::Failed;
    }
    // The tables rows go into, then on a cluster the Distributed ones over them.
    struct Object {
        Table table;
        bool distributed;
    };
    std::vector<Object> objects = {{Table::Ticks, false}, {Table::Events, false}};
    if (names.Replicated()) objects.insert(objects.end(), {{Table::Ticks, true}, {Table::Events, true}});
    for (const Object& o : objects) {
        const Table table = o.table;
        const std::string name = o.distributed ? names.Name(table) : names.LocalName(table);
        const std::string qualified = o.distributed ? names.Qualified(table) : names.InsertTarget(table);
        r = http.Query("SELECT name, type FROM system.columns WHERE database = " + Quoted(names.database) +
                       " AND table = " + Quoted(name) + " FORMAT TabSeparated");
        if (!r.Ok()) {
            *message = "reading the columns of " + qualified + ": " + r.Describe();
            return r.transport ? PrepareResult::Unreachable : PrepareResult::Failed;
        }
        std::string expected;
        for (const Column& c : ColumnsOf(table)) expected += c.name + "\t" + TypeName(c.type) + "\n";
        if (r.body.empty()) {
            const std::string create =
                o.distributed ? CreateDistributedSql(names, table) : CreateTableSql(names, table);
            for (const std::string& sql : {CreateDatabaseSql(names), create}) {
                const HttpResult created = http.Query(sql);
                if (created.NotPermitted()) {
                    *message = "ClickHouse user '" + http.UserName() + "' may not create " + qualified + " (" +
                               created.Describe() +
                               "): create the tables as mdarchive --print-schema shows, or give the user the right";
                    return PrepareResult::NotPermitted;
                }
                if (!created.Ok()) {
                    *message = "creating " + qualified + " on " + http.Url() + ": " + created.Describe();
                    return created.transport ? PrepareResult::Unreachable : PrepareResult::Failed;
                }
            }
        } else if (r.body != expected) {
            *message = "table " + qualified +
                       " exists with other columns than the archive writes (see mdarchive --print-schema); "
                       "name another table or database, or rename the old one";
            return PrepareResult::SchemaMismatch;
        }
        if (names.Replicated()) {
            // Told to write a cluster, the archiver never inserts into a table that does not
            // replicate, nor reads through one that is not Distributed.
            r = http.Query("SELECT engine FROM system.tables WHERE database = " + Quoted(names.database) +
                           " AND name = " + Quoted(name) + " FORMAT TabSeparated");
            if (!r.Ok()) {
                *message = "reading the engine of " + qualified + ": " + r.Describe();
                return r.transport ? PrepareResult::Unreachable : PrepareResult::Failed;
            }
            const std::string want = o.distributed ? "Distributed" : "Replicated";
            if (r.body.compare(0, want.size(), want) != 0) {
                std::string engine = r.body;
                while (!engine.empty() && engine.back() == '\n') engine.pop_back();
                *message = "table " + qualified + " on " + http.Url() + " is " + engine + ", not " +
                           (o.distributed ? "Distributed" : "a Replicated*MergeTree") + " as cluster '" +
                           names.cluster + "' wants (see mdarchive --print-schema)";
                return PrepareResult::SchemaMismatch;
            }
        }
        if (o.distributed) continue;
        // An insert of no rows writes nothing but is refused as any other to a user who may
        // not insert (a readonly profile): that does not pass by itself, so it is said now.
        const HttpResult insert = http.Insert(qualified, "");
        if (insert.NotPermitted()) {
            *message = "ClickHouse user '" + http.UserName() + "' may not insert into " + qualified + " (" +
                       insert.Describe() + "): give it a profile without readonly and the right to insert";
            return PrepareResult::NotPermitted;
        }
        if (insert.transport) {
            *message = insert.Describe();
            return PrepareResult::Unreachable;
        }
    }
    return PrepareResult::Ready;
}

Archiver::Archiver(const mdshm_view& view, const mdshm_tape* tape, ClickHouseHttp& http, Spool& spool,
                   ArchiverSettings settings, LogFn log)
    : Archiver(view, tape, *std::make_unique<ReplicaSet>(http).release(), spool, std::move(settings), std::move(log)) {
    m_ownReplicas.reset(m_replicas);
}

Archiver::Archiver(const mdshm_view& view, const mdshm_tape* tape, ReplicaSet& replicas, Spool& spool,
                   ArchiverSettings settings, LogFn log)
    : m_view(view),
      m_tape(tape),
      m_replicas(&replicas),
      m_spool(spool),
      m_settings(std::move(settings)),
      m_log(std::move(log)),
      m_direct(replicas.Clone(m_log)) {
    m_ticks.table = Table::Ticks;
    m_events.table = Table::Events;
    // The position is taken here, as soon as the segments are attached, so that nothing
    // the publisher announces while the database is being prepared is missed.
    mdshm_cursor_at_writer(&m_view, &m_cursor);
    m_writerStart = __atomic_load_n(&m_view.companion->header.writer_start_ns, __ATOMIC_ACQUIRE);
    m_readPosition = m_cursor.next;
}

Archiver::Archiver(ChangeReader& reader, ReplicaSet& replicas, Spool& spool, ArchiverSettings settings, LogFn log)
    : m_view{},
      m_feed(&reader),
      m_tape(nullptr),
      m_replicas(&replicas),
      m_spool(spool),
      m_settings(std::move(settings)),
      m_log(std::move(log)),
      m_direct(replicas.Clone(m_log)) {
    m_ticks.table = Table::Ticks;
    m_events.table = Table::Events;
}

void Archiver::LoadCursor(uint64_t* run, uint64_t* next, bool* found) const {
    std::ifstream in(m_spool.Dir() + "/cursor");
    unsigned long long r = 0, n = 0, start = 0;
    *found = false;
    // A run id alone starts again at 1 when the segments are made anew (a reboot): the
    // writer's start time tells two such runs apart.
    if (in >> r >> n >> start && start == m_writerStart.load()) {
        *run = r;
        *next = n;
        *found = true;
    }
}

void Archiver::SaveCursor(uint64_t run, uint64_t next) const {
    const std::string path = m_spool.Dir() + "/cursor";
    {
        std::ofstream out(path + ".tmp", std::ios::trunc);
        out << run << " " << next << " " << m_writerStart.load() << "\n";
        if (!out) return;
    }
    rename((path + ".tmp").c_str(), path.c_str());
}

void Archiver::Event(const std::string& kind, uint64_t lost, const std::string& detail) {
    EventAt(kind, lost, detail, m_cursor.run_id, m_cursor.next);
}

void Archiver::EventAt(const std::string& kind, uint64_t lost, const std::string& detail, uint64_t runId,
                       uint64_t seq) {
    EventRow e;
    e.runId = runId;
    e.seq = seq;
    e.eventNs = RealtimeNs();
    e.kind = kind;
    e.lost = lost;
    e.detail = detail;
    AppendEvent(m_events.payload, e);
    ++m_events.rows;
    m_events.runId = m_cursor.run_id;
    m_events.firstSeq = m_events.endSeq = m_cursor.next;
}

void Archiver::DumpTable(uint64_t seq) {
    TickMeta meta;
    meta.runId = m_cursor.run_id;
    meta.seq = seq;
    meta.source = kSourceDump;
    meta.utcOffsetMinutes = m_settings.utcOffsetMinutes;
    uint64_t rows = 0, rebuilding = 0;
    for (uint32_t slot = 0; slot < MDSHM_SLOT_COUNT; ++slot) {
        instrument rec;
        const int copy = mdshm_copy_record(&m_view, slot, &rec, nullptr);
        if (copy == MDSHM_COPY_BUSY) continue;
        if (rec.inst_id[0] == '\0' || rec.inst_id[0] == ' ') continue;
        // Half cleared or half rebuilt: the table written out after the phase has it.
        if (copy == MDSHM_COPY_NOT_LIVE) {
            ++rebuilding;
            continue;
        }
        meta.recvNs = RealtimeNs();
        AppendTick(m_ticks.payload, rec, meta);
        ++m_ticks.rows;
        ++m_ticks.dumpRows;
        ++rows;
    }
    Event("dump", 0,
          std::to_string(rows) + " records of the live table" +
              (rebuilding == 0 ? "" : ", " + std::to_string(rebuilding) + " being rebuilt left out"));
}

namespace {

// The table is cleared and rebuilt in these states: a copy is no state any instrument had.
bool Rebuilding(uint32_t state) {
    return state == MDSHM_STATE_NONE || state == MDSHM_STATE_STARTING || state == MDSHM_STATE_SNAPSHOT;
}

}  // namespace

void KeepFreedMemory() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest: batches come from the heap
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Payloads go round between the threads: a fresh one for every batch cost the reader a page
// fault every 4 kB it wrote (a batch of 20000 rows is 5.6 MB), and laps at 1 M updates/s.
std::string Archiver::TakeSpare() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spare.empty()) return std::string();
    std::string s = std::move(m_spare.back());
    m_spare.pop_back();
    return s;
}

void Archiver::GiveSpare(std::string&& payload) {
    payload.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spare.size() < 4) m_spare.push_back(std::move(payload));
}

void Archiver::Hand(Batch&& batch) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(batch));
    }
    m_wake.notify_one();
}

void Archiver::Flush(bool force) {
    const uint64_t now = RealtimeNs();
    const bool due = m_ticks.rows >= m_settings.batchRows ||
                     (now - m_batchStartNs) >= static_cast<uint64_t>(m_settings.batchMs) * 1000000ull;
    if (!force && !due) return;
    // Events first: a query of the holes sees them no later than the rows after them.
    if (m_events.rows > 0) {
        Hand(std::move(m_events));
        m_events = Batch();
        m_events.table = Table::Events;
    }
    if (m_ticks.rows > 0) {
        m_ticks.runId = m_cursor.run_id;
        m_ticks.endSeq = m_cursor.next;
        m_stats.rows += m_ticks.rows;
        Hand(std::move(m_ticks));
        m_ticks = Batch();
        m_ticks.table = Table::Ticks;
        m_ticks.payload = TakeSpare();
        m_ticks.payload.reserve(static_cast<size_t>(m_settings.batchRows) * 280);
    } else if (force || due) {
        // Still tell the spooler where the reader stands, so the cursor file follows it.
        Batch mark;
        mark.table = Table::Ticks;
        mark.runId = m_cursor.run_id;
        mark.firstSeq = mark.endSeq = m_cursor.next;
        Hand(std::move(mark));
    }
    m_ticks.firstSeq = m_cursor.next;
    m_batchStartNs = now;
}

// After rows were lost to the spool the table is written out, as after a lap: history is
// rebuilt across the hole from it. The spooler asks once a batch after the hole was kept.
void Archiver::DumpAfterLoss() {
    if (!m_dumpWanted.load(std::memory_order_relaxed) || !m_dumpWanted.exchange(false)) return;
    Flush(true);
    if (m_feed != nullptr)
        m_feed->Dump(*this);
    else
        DumpTable(m_cursor.next);
    Flush(true);
}

void Archiver::Tick(const instrument& rec, const TickMeta& meta) {
    AppendTick(m_ticks.payload, rec, meta);
    ++m_ticks.rows;
    if (meta.source == kSourceDump) ++m_ticks.dumpRows;
    if (m_ticks.rows >= m_settings.batchRows) Flush(true);
}

void Archiver::FeedLoop(const std::atomic<bool>& stop) {
    Event("start", 0, "following " + m_feed->Describe());
    m_batchStartNs = RealtimeNs();
    while (!stop.load(std::memory_order_relaxed)) {
        m_feed->Poll(*this);
        DumpAfterLoss();
        Flush(false);
    }
    Event("stop", 0, "the archiver stopped");
    Flush(true);
}

int Archiver::NextChange(instrument* rec, uint64_t* position, uint64_t* lost, int* copy, uint64_t* epoch) {
    *copy = MDSHM_COPY_OK;
    if (m_tape != nullptr && !m_ringOnly) {
        mdshm_tape_entry entry;
        const int event = mdshm_tape_next(&m_view, m_tape, &m_cursor, &entry, lost);
        if (event == MDSHM_NEXT_UPDATE) {
            memcpy(rec, &entry.record, sizeof *rec);
            *position = entry.position;
            *epoch = entry.epoch;
            ++m_stats.fromTape;
            return event;
        }
        if (event != MDSHM_NEXT_NO_TAPE) return event;
        m_ringOnly = true;
        m_log("the publisher's run " + std::to_string(m_cursor.run_id) +
              " keeps no tape: reading the ring; a row holds its record as found when read");
    }
    uint32_t slot = 0;
    const int event = mdshm_next(&m_view, &m_cursor, &slot, lost);
    if (event == MDSHM_NEXT_RESTARTED) m_ringOnly = false;  // the new run may keep one
    if (event != MDSHM_NEXT_UPDATE) return event;
    *position = m_cursor.next - 1;
    mdshm_read_info info;
    *copy = mdshm_copy_record(&m_view, slot, rec, &info);
    // A writer preempted in the middle of a record keeps its slot busy until it runs
    // again: give it the CPU a bounded number of times (about 10 ms) before the
    // position is reported lost.
    for (int tries = 0; *copy == MDSHM_COPY_BUSY && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        *copy = mdshm_copy_record(&m_view, slot, rec, &info);
    }
    *epoch = info.epoch;
    if (*copy == MDSHM_COPY_BUSY) Event("busy", 1, "slot " + std::to_string(slot) + " gave no whole copy");
    return event;
}

void Archiver::ReaderLoop(const std::atomic<bool>& stop) {
    if (m_feed != nullptr) {
        FeedLoop(stop);
        return;
    }
    uint64_t savedRun = 0, savedNext = 0;
    bool found = false;
    LoadCursor(&savedRun, &savedNext, &found);
    if (!found) {
        Event("start", 0, "no earlier position in this publisher run");
    } else if (savedRun != m_cursor.run_id) {
        Event("start", 0,
              "the publisher restarted while the archiver was away (last seen run " + std::to_string(savedRun) +
                  " at " + std::to_string(savedNext) + ")");
    } else {
        const uint64_t lost = m_cursor.next > savedNext ? m_cursor.next - savedNext : 0;
        Event("start", lost,
              "archiver away from " + std::to_string(savedNext) + " to " + std::to_string(m_cursor.next));
    }
    // The phase is read before the table: a rebuild that ends during the dump (its records
    // left out) is then seen as a change, and the rebuilt table written out after it.
    uint32_t lastState = mdshm_state_of(&m_view);
    uint64_t lastEpoch = mdshm_epoch(&m_view);
    DumpTable(m_cursor.next);
    m_ticks.firstSeq = m_cursor.next;
    m_batchStartNs = RealtimeNs();
    Event("state", 0, mdshm_state_name(lastState));
    mdshm_counters counters;
    mdshm_read_counters(&m_view, &counters);
    uint64_t recoveries = counters.recoveries;
    uint64_t polls = 0;
    TickMeta meta;
    meta.utcOffsetMinutes = m_settings.utcOffsetMinutes;
    // Positions whose records a snapshot phase had cleared when the reader got to them,
    // consecutive from clearedFrom: put on record as one event once the run of them ends.
    uint64_t clearedRun = 0, clearedFrom = 0, cleared = 0;
    auto recordCleared = [&] {
        if (cleared == 0) return;
        EventAt("cleared", cleared,
                "ring positions " + std::to_string(clearedFrom) + " to " + std::to_string(clearedFrom + cleared - 1) +
                    ": a snapshot phase cleared their records before the archiver copied them",
                clearedRun, clearedFrom);
        cleared = 0;
    };

    // A phase change, seen by a look at the header: on record, and the rebuilt table written
    // out. An update of another epoch than the last seen prompts a look at once, so the table
    // is written out at the first update after a rebuild, not up to 1024 updates later.
    auto notePhase = [&](uint32_t state, uint64_t epoch) {
        if (state == lastState && epoch == lastEpoch) return;
        // The epoch advances when a writer starts and when a snapshot phase begins, and at
        // no other phase change: a new epoch outside a rebuild, or more than one, means a
        // rebuild came and went between two looks.
        const bool unseen = epoch - lastEpoch > 1 || (epoch != lastEpoch && !Rebuilding(state));
        if (state != lastState || unseen) {
            Event("state", 0,
                  unseen ? std::string(mdshm_state_name(state)) + " (phases passed unseen: epoch " +
                               std::to_string(lastEpoch) + " to " + std::to_string(epoch) + ")"
                         : std::string(mdshm_state_name(state)));
        }
        // A snapshot rebuilds the table without ring entries: write it out once rebuilt,
        // so that history goes on from the snapshot's state.
        if (!Rebuilding(state) && (Rebuilding(lastState) || unseen)) {
            Flush(true);
            DumpTable(m_cursor.next);
        }
        lastState = state;
        lastEpoch = epoch;
    };

    while (!stop.load(std::memory_order_relaxed)) {
        uint64_t lost = 0;
        instrument rec;
        uint64_t position = 0;
        int copy = MDSHM_COPY_OK;
        uint64_t epoch = 0;
        const int event = NextChange(&rec, &position, &lost, &copy, &epoch);
        if (event == MDSHM_NEXT_UPDATE) {
            meta.runId = m_cursor.run_id;
            meta.seq = position;
            if (copy == MDSHM_COPY_NOT_LIVE) {
                // The state this entry announced is gone: the table is being cleared and
                // rebuilt, and the record holds no state the instrument had. The rebuilt
                // table is written out once the phase ends.
                if (cleared == 0) {
                    clearedRun = meta.runId;
                    clearedFrom = meta.seq;
                }
                ++cleared;
            } else {
                recordCleared();
                if (copy == MDSHM_COPY_OK) {
                    meta.recvNs = RealtimeNs();
                    AppendTick(m_ticks.payload, rec, meta);
                    ++m_ticks.rows;
                }
            }
            m_readPosition.store(m_cursor.next, std::memory_order_release);
            if (copy != MDSHM_COPY_BUSY && epoch != lastEpoch) notePhase(mdshm_state_of(&m_view), mdshm_epoch(&m_view));
            if (m_ticks.rows >= m_settings.batchRows) Flush(true);
            if ((++polls & 1023) != 0) continue;
        } else if (event == MDSHM_NEXT_LAPPED) {
            recordCleared();
            m_stats.lapped += lost;
            ++m_stats.laps;
            m_readPosition.store(m_cursor.next, std::memory_order_release);
            m_log("lapped by the publisher: " + std::to_string(lost) + " updates lost; writing the live table");
            Flush(true);
            Event("lap", lost, "the archiver fell a lap behind");
            DumpTable(m_cursor.next);
            Flush(true);
            continue;
        } else if (event == MDSHM_NEXT_RESTARTED) {
            recordCleared();
            Flush(true);
            m_writerStart = __atomic_load_n(&m_view.companion->header.writer_start_ns, __ATOMIC_ACQUIRE);
            Event("restart", lost, "a new publisher run began");
            continue;
        }
        recordCleared();
        notePhase(mdshm_state_of(&m_view), mdshm_epoch(&m_view));
        mdshm_read_counters(&m_view, &counters);
        if (counters.recoveries != recoveries) {
            Event("gap", 0,
                  "the publisher recovered from lost incremental data (" +
                      std::to_string(counters.recoveries - recoveries) + " recoveries)");
            recoveries = counters.recoveries;
        }
        DumpAfterLoss();
        Flush(false);
        if (event == MDSHM_NEXT_NONE) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    recordCleared();
    Event("stop", 0, "the archiver stopped");
    Flush(true);
}

bool Archiver::BuildInsert(std::vector<uint64_t>* ids, uint64_t* rows) {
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
        SpoolFigures();
    }
    ids->assign(1, id);
    *rows = batch.rows;
    if (!m_group.empty()) {
        // The insert whose outcome is not known goes again as it was, byte for byte.
        for (size_t k = 1; k < m_group.size(); ++k) {
            uint64_t next = 0;
            if (!m_spool.After(ids->back(), &more, &next) || next != m_group[k]) {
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
        if (more.table != batch.table || *rows + more.rows > m_settings.insertRows) break;
        batch.payload += more.payload;
        *rows += more.rows;
        ids->push_back(next);
    }
    return true;
}

bool Archiver::SendOldest() {
    // Kept between calls: their capacity serves the next insert without fresh pages.
    Batch& batch = m_sending;
    std::vector<uint64_t> ids;
    uint64_t rows = 0;
    std::unique_lock<std::mutex> spool(m_spoolMutex);
    if (!BuildInsert(&ids, &rows)) return false;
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
    const ReplicaSet::Outcome r = m_replicas->Insert(m_settings.names, batch.table, batch.payload);
    NoteAnswer(r);
    if (!r.ok) {
        ++m_stats.insertFailures;
        if (!r.refusedForGood && !r.sent) {
            // No replica could be reached: nothing was written, and the next try may join
            // the backlog grown meanwhile.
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
    SpoolFigures();
    m_stats.batchesSent += ids.size();
    ++m_stats.inserts;
    if (batch.table == Table::Ticks) m_stats.inserted += rows;
    return true;
}

void Archiver::SetAside(const Batch& batch, uint64_t id, const HttpResult& refusal) {
    const std::string file = m_spool.PathOf(id);
    const std::string table = m_settings.names.Qualified(batch.table);
    std::string moved, error;
    std::unique_lock<std::mutex> spool(m_spoolMutex);
    const bool rejected = m_spool.Reject(id, table + ": " + refusal.Describe(), &moved, &error);
    SpoolFigures();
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
    if (m_replicas->Insert(m_settings.names, Table::Events, event.payload).ok) return;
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
    SpoolFigures();
}

// Lowers the calling thread's priority by `steps` (raising one's own nice needs no
// privilege): where threads share a CPU, the reader must never fall a lap behind.
void GiveWay(int steps) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(nice + steps, 19));
}

void Archiver::SpoolFigures() {
    m_stats.spoolBytes = m_spool.Bytes();
    m_stats.spoolFiles = m_spool.Files();
}

void Archiver::NoteAnswer(const ReplicaSet::Outcome& r) {
    // An abandoned request says nothing about the server.
    if (!m_cancel.load(std::memory_order_relaxed)) m_stats.clickhouseUp = r.ok || !r.transport ? 1 : 0;
}

void Archiver::NoteUnremovable(Spool::RemoveResult result, const std::string& error) {
    const uint64_t n = ++m_stats.unremovable;
    // Each such file is an ERROR, but a backlog of them is told by the first and then by
    // the hundreds.
    if (n != 1 && n % 100 != 0) return;
    m_log("ERROR: ClickHouse took a spooled batch, but " + error +
          (result == Spool::RemoveResult::MarkedSent
               ? ": it is marked sent in its header and not sent again"
               : ": the next start sends it again (its rows fold into the ones already taken, see FINAL)") +
          " (" + std::to_string(n) + " such batches)");
}

// The spool first; when it cannot take the batch (full, or a folder that cannot be
// written), ClickHouse straight away on the spooler's own connection, so that no row is lost
// while the database takes them. After a failed straight send the next waits a little
// (100 ms doubling to 500 ms), so that a server away costs the spooler no time per batch.
Archiver::KeptAs Archiver::Keep(const Batch& batch, LossCause* cause, std::string* why) {
    std::string error;
    Spool::PutResult put;
    {
        std::lock_guard<std::mutex> spool(m_spoolMutex);
        put = m_spool.Append(batch, &error);
        SpoolFigures();
    }
    if (put == Spool::PutResult::Ok) {
        if (m_keeping != KeptAs::Spooled) m_log("the spool " + m_spool.Dir() + " took a batch again");
        m_keeping = KeptAs::Spooled;
        if (batch.table == Table::Ticks) m_stats.spooled += batch.rows;
        m_sendWake.notify_one();
        return KeptAs::Spooled;
    }
    *cause = put == Spool::PutResult::Full ? LossCause::SpoolFull : LossCause::SpoolUnwritable;
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_directRetry) {
        // The tables are made or checked first on each replica, as the sender does. An
        // outcome left unknown on one replica goes to the next in the same bytes.
        ReplicaSet::Outcome r = m_direct->Insert(m_settings.names, batch.table, batch.payload);
        if (!r.ok && r.unknown && m_direct->Size() > 1)
            r = m_direct->Insert(m_settings.names, batch.table, batch.payload);
        NoteAnswer(r);
        if (r.ok) {
            if (m_keeping != KeptAs::Sent) {
                m_log("WARNING: " + error + ": batches go straight to ClickHouse until the spool takes them again");
            }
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
        if (!r.refusedForGood) {
            m_directBackoffMs = std::min<uint32_t>(m_directBackoffMs == 0 ? 100 : m_directBackoffMs * 2, 500);
            m_directRetry = now + std::chrono::milliseconds(m_directBackoffMs);
        }
    }
    *why = error + ", and ClickHouse did not take the batch either (" + m_directFailure + ")";
    m_keeping = KeptAs::Lost;
    return KeptAs::Lost;
}

void Archiver::KeepBatch(Batch& batch) {
    if (batch.rows > 0) {
        LossCause cause = LossCause::SpoolFull;
        std::string why;
        if (Keep(batch, &cause, &why) == KeptAs::Lost) {
            const uint64_t updates = batch.table == Table::Ticks ? batch.rows - batch.dumpRows : 0;
            m_stats.spoolLost += updates;
            (cause == LossCause::SpoolFull ? m_stats.spoolFullLost : m_stats.spoolUnwritableLost) += updates;
            m_stats.otherRowsLost += batch.rows - updates;
            m_losses.Lost(batch, cause, why);
            m_lastLoss = std::chrono::steady_clock::now();
            if (batch.table == Table::Ticks) m_dumpOwed = true;
            m_log("ERROR: " + why + ": " + std::to_string(batch.rows) + " rows LOST (" +
                  std::to_string(m_stats.spoolLost.load() + m_stats.otherRowsLost.load()) + " in all)");
            if (batch.table == Table::Ticks) GiveSpare(std::move(batch.payload));
            return;
        }
        // Kept after lost ones: the hole is closed. A table dump kept after it pays the dump
        // owed (batches are kept in the order the reader made them).
        m_losses.Close();
        if (batch.table == Table::Ticks && batch.dumpRows > 0) {
            m_dumpOwed = false;
            m_dumpBackoffMs = 0;
        }
    }
    if (batch.table == Table::Ticks) {
        if (m_feed == nullptr) SaveCursor(batch.runId, batch.endSeq);
        GiveSpare(std::move(batch.payload));
    }
}

// The closed holes go on record as spool_loss events, kept as any batch; when they cannot
// be, they wait for the next batch that is kept. With `closeOpen` the open hole is closed
// first (no batch came after it for a while, or the archiver stops).
void Archiver::RecordHoles(bool closeOpen) {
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
void Archiver::AskForDump() {
    const auto now = std::chrono::steady_clock::now();
    if (!m_dumpOwed || m_keeping == KeptAs::Lost || now < m_dumpRetry) return;
    m_dumpWanted.store(true);
    m_dumpBackoffMs = std::min<uint32_t>(m_dumpBackoffMs == 0 ? 2000 : m_dumpBackoffMs * 2, 30000);
    m_dumpRetry = now + std::chrono::milliseconds(m_dumpBackoffMs);
}

void Archiver::SpoolerLoop() {
    for (;;) {
        std::deque<Batch> taken;
        bool readerDone = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return !m_queue.empty() || m_readerDone; });
            taken.swap(m_queue);
            readerDone = m_readerDone;
        }
        for (Batch& batch : taken) KeepBatch(batch);
        // A hole no batch followed for a second is put on record by itself.
        RecordHoles(m_losses.HasOpen() && std::chrono::steady_clock::now() - m_lastLoss >= std::chrono::seconds(1));
        AskForDump();
        if (readerDone && taken.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty()) break;
        }
    }
    m_readerDoneSeen = true;
    RecordHoles(true);
    {
        std::lock_guard<std::mutex> lock(m_spoolMutex);
        m_spoolerDone = true;
    }
    m_sendWake.notify_one();
    m_doneWake.notify_all();
}

void Archiver::SenderLoop() {
    GiveWay(10);
    using Clock = std::chrono::steady_clock;
    bool down = false;
    {
        // An insert noted by an earlier run that stopped in the middle of it goes first, whole.
        std::lock_guard<std::mutex> spool(m_spoolMutex);
        m_group = m_spool.LoadGroup();
    }
    uint32_t backoffMs = 100;
    auto nextTry = Clock::now();
    Clock::time_point lastRefusal{};
    auto files = [&] {
        std::lock_guard<std::mutex> spool(m_spoolMutex);
        return m_spool.Files();
    };
    for (;;) {
        bool spoolerDone = false;
        {
            std::unique_lock<std::mutex> spool(m_spoolMutex);
            m_sendWake.wait_for(spool, std::chrono::milliseconds(50), [&] {
                return (m_spool.Files() > 0 && Clock::now() >= nextTry) || m_spoolerDone || m_cancel.load();
            });
            spoolerDone = m_spoolerDone;
        }
        while (Clock::now() >= nextTry && files() > 0 && !m_cancel.load()) {
            std::string failure;
            bool notPermitted = false;
            try {
                if (!SendOldest()) break;
            } catch (const ReplicaSet::Outcome& r) {
                failure = r.failure;
                notPermitted = r.notPermitted;
            }
            if (m_cancel.load()) break;  // an abandoned request is no outage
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
                m_log("ERROR: ClickHouse at " + m_replicas->Current().Url() + " refuses the archiver (" + failure +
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
        if (m_cancel.load() || (spoolerDone && files() == 0)) break;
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
        std::lock_guard<std::mutex> lock(m_spoolMutex);
        m_senderDone = true;
    }
    m_doneWake.notify_all();
}

void Archiver::Run(const std::atomic<bool>& stop) {
    m_cancel = false;
    const std::atomic<bool>* before = m_replicas->SetCancel(&m_cancel);
    m_direct->SetCancel(&m_cancel);
    {
        std::lock_guard<std::mutex> spool(m_spoolMutex);
        SpoolFigures();
    }
    std::thread spooler([this] { SpoolerLoop(); });
    std::thread sender([this] { SenderLoop(); });
    ReaderLoop(stop);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readerDone = true;
    }
    m_wake.notify_one();
    // The last batches are kept and the spool sent for drainMs at most; then every request
    // in flight is abandoned, and what is left waits in the spool for the next start.
    {
        std::unique_lock<std::mutex> spool(m_spoolMutex);
        m_doneWake.wait_for(spool, std::chrono::milliseconds(m_settings.drainMs),
                            [&] { return m_spoolerDone && m_senderDone; });
    }
    m_cancel = true;
    m_sendWake.notify_all();
    m_wake.notify_all();
    spooler.join();
    sender.join();
    m_replicas->SetCancel(before);
    m_direct->SetCancel(nullptr);
}

}  // namespace mdarchive
