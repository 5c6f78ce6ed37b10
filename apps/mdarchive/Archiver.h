// mdarchive's threads. The reader follows the publisher's ring through the reader API
// (read-only) and turns every update into a ticks row, closing a batch by rows or by age;
// it never waits on the database. The spooler writes each batch to the spool first; the
// sender sends the spool in order, removing a file only once ClickHouse has taken it: a
// crash mid-insert resends that batch, and its rows fold by (run_id, seq, source); on a
// replicated cluster the resend is the same bytes (the same spool files joined as before),
// which ClickHouse's block deduplication drops when it holds them already. A slow
// insert never holds up the spooling, so the reader's batches never pile up in memory. A
// batch that ClickHouse refuses for good (its rows do not fit the table) is set aside in the
// spool's rejected folder with a log line and an event, and the batches after it go on.
// A batch the spool cannot take (full, or a folder that cannot be written) goes straight
// to ClickHouse; one neither takes is lost loudly, its hole recorded as a spool_loss event
// once a later batch is kept, and the whole table is written out after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArchiveSchema.h"
#include "ClickHouseHttp.h"
#include "ReplicaSet.h"
#include "Spool.h"
#include "SpoolLoss.h"
#include "mdfeed/mdshm.h"

namespace mdarchive {

struct ArchiverSettings {
    Names names;
    uint32_t batchRows = 20000;
    uint32_t insertRows = 200000;  // spooled batches joined into one insert, rows at most
    uint32_t batchMs = 200;
    int utcOffsetMinutes = 480;
    uint32_t retryMaxMs = 2000;
    // On stop, how long the spool is still sent; then every request in flight is abandoned
    // (the spool keeps its batches for the next start), so a stop never waits on a server.
    uint32_t drainMs = 500;
};

struct ArchiverStats {
    std::atomic<uint64_t> rows{0};          // ticks rows read
    std::atomic<uint64_t> inserted{0};      // ticks rows ClickHouse took
    std::atomic<uint64_t> spooled{0};       // ticks rows written to the spool
    std::atomic<uint64_t> sentStraight{0};  // ticks rows sent straight on: the spool could not take them
    std::atomic<uint64_t> batchesSent{0};
    std::atomic<uint64_t> inserts{0};  // inserts ClickHouse took (a backlog joins batches)
    std::atomic<uint64_t> lapped{0};   // updates lost to laps
    std::atomic<uint64_t> laps{0};
    std::atomic<uint64_t> fromTape{0};  // ticks rows read whole from the tape
    // Update rows neither the spool nor ClickHouse took (the sum of the spool_loss events),
    // and of them those lost while the spool was full or its folder could not be written.
    std::atomic<uint64_t> spoolLost{0};
    std::atomic<uint64_t> spoolFullLost{0};
    std::atomic<uint64_t> spoolUnwritableLost{0};
    std::atomic<uint64_t> otherRowsLost{0};  // rows of table dumps and events lost that way
    std::atomic<uint64_t> insertFailures{0};
    std::atomic<uint64_t> rejectedBatches{0};  // refused by ClickHouse for good, set aside
    std::atomic<uint64_t> rejectedRows{0};     // ticks rows in them
    std::atomic<uint64_t> unremovable{0};      // batches ClickHouse took whose file stays
    std::atomic<uint64_t> spoolBytes{0};       // the spool as it stands
    std::atomic<uint64_t> spoolFiles{0};
    std::atomic<int> clickhouseUp{-1};  // the last request: 1 answered, 0 no answer, -1 none yet
};

// What the database said when the archiver prepared it.
enum class PrepareResult { Ready, Unreachable, AuthFailed, NotPermitted, SchemaMismatch, Failed };

// Creates the database and tables when missing, checks that existing tables have the
// archive's columns and that the user may insert into them (an insert of no rows);
// `message` says what is wrong otherwise.
PrepareResult PrepareDatabase(ClickHouseHttp& http, const Names& names, std::string* message);

// Has the process keep the memory it frees for the next batches instead of giving it back to
// the kernel: batches are megabytes, and fresh pages cost the reader a fault and a zeroing
// every 4 kB (most of its time at 1 M updates/s while inserts held the queue up). Called
// once at start by mdarchive's main.
void KeepFreedMemory();

// The archiver's side of a reader other than the publisher's shared memory, on the reader
// thread: rows into the current batch (closed by rows or by age as the ring's are), events.
class RowSink {
public:
    virtual void Tick(const instrument& rec, const TickMeta& meta) = 0;
    virtual void Event(const std::string& kind, uint64_t lost, const std::string& detail) = 0;

protected:
    virtual ~RowSink() = default;
};

// A feed of changes other than the shared memory (the fan-outs, FanoutReader.h), driven by
// the archiver's reader thread.
class ChangeReader {
public:
    virtual ~ChangeReader() = default;
    // The start event's detail: what is followed.
    virtual std::string Describe() const = 0;
    // Waits at most a few milliseconds for changes and gives each to `rows`.
    virtual void Poll(RowSink& rows) = 0;
    // Every record held, as table-dump rows: after rows were lost to the spool.
    virtual void Dump(RowSink& rows) = 0;
};

class Archiver : private RowSink {
public:
    Archiver(const mdshm_view& view, ClickHouseHttp& http, Spool& spool, ArchiverSettings settings, LogFn log)
        : Archiver(view, nullptr, http, spool, std::move(settings), std::move(log)) {}
    // `tape` (may be null): read every change from it while the publisher's run writes it.
    Archiver(const mdshm_view& view, const mdshm_tape* tape, ClickHouseHttp& http, Spool& spool,
             ArchiverSettings settings, LogFn log);
    // Into the first of `replicas` that takes a batch (see ReplicaSet).
    Archiver(const mdshm_view& view, const mdshm_tape* tape, ReplicaSet& replicas, Spool& spool,
             ArchiverSettings settings, LogFn log);

    // From `reader` instead of the shared memory: the same batches, spool, sender and stats;
    // no cursor file (the reader's rows name their changes themselves).
    Archiver(ChangeReader& reader, ReplicaSet& replicas, Spool& spool, ArchiverSettings settings, LogFn log);

    // Reads on the calling thread and inserts on a second one until `stop` is set; then
    // closes the last batch, writes a stop event and sends the spool for a while.
    void Run(const std::atomic<bool>& stop);

    const ArchiverStats& Stats() const { return m_stats; }
    // The ring position the reader has taken so far (for monitoring and tests).
    uint64_t ReadPosition() const { return m_readPosition.load(std::memory_order_acquire); }

private:
    void ReaderLoop(const std::atomic<bool>& stop);
    void FeedLoop(const std::atomic<bool>& stop);
    void Tick(const instrument& rec, const TickMeta& meta) override;
    // The next change: from the tape while the run writes one (the record as published), else
    // from the ring and the table (the record as found). MDSHM_NEXT_*; on an update *rec and
    // *position are set, *copy says how whole the record is (MDSHM_COPY_*: a tape's is
    // always whole; a copy from the table may be busy, or not live while it is rebuilt) and
    // *epoch the publisher's epoch it was published or copied under.
    int NextChange(instrument* rec, uint64_t* position, uint64_t* lost, int* copy, uint64_t* epoch);
    void SpoolerLoop();
    void SenderLoop();
    void Flush(bool force);
    void DumpAfterLoss();
    void Event(const std::string& kind, uint64_t lost, const std::string& detail) override;
    // An event of other positions than the reader's: from `seq` in run `runId`.
    void EventAt(const std::string& kind, uint64_t lost, const std::string& detail, uint64_t runId, uint64_t seq);
    void DumpTable(uint64_t seq);
    void Hand(Batch&& batch);
    std::string TakeSpare();
    void GiveSpare(std::string&& payload);
    bool SendOldest();
    void SetAside(const Batch& batch, uint64_t id, const HttpResult& refusal);
    enum class KeptAs { Spooled, Sent, Lost };
    void KeepBatch(Batch& batch);
    KeptAs Keep(const Batch& batch, LossCause* cause, std::string* why);
    void RecordHoles(bool closeOpen);
    void AskForDump();
    void NoteUnremovable(Spool::RemoveResult result, const std::string& error);
    void SpoolFigures();  // under m_spoolMutex
    void NoteAnswer(const ReplicaSet::Outcome& r);
    // Joins the oldest spooled batches into m_sending: the group noted when there is one.
    bool BuildInsert(std::vector<uint64_t>* ids, uint64_t* rows);
    void LoadCursor(uint64_t* run, uint64_t* next, bool* found) const;
    void SaveCursor(uint64_t run, uint64_t next) const;

    const mdshm_view m_view;
    ChangeReader* m_feed = nullptr;             // set: read from it, not the shared memory
    const mdshm_tape* m_tape;                   // null: the ring alone
    bool m_ringOnly = false;                    // the current writer run keeps no tape
    std::unique_ptr<ReplicaSet> m_ownReplicas;  // around the one connection given
    ReplicaSet* m_replicas;
    Spool& m_spool;
    ArchiverSettings m_settings;
    LogFn m_log;
    ArchiverStats m_stats;

    // reader state
    mdshm_cursor m_cursor{};
    Batch m_ticks;
    Batch m_events;
    uint64_t m_batchStartNs = 0;
    std::atomic<uint64_t> m_writerStart{0};
    std::atomic<uint64_t> m_readPosition{0};
    std::atomic<bool> m_dumpWanted{false};  // set by the spooler once rows were lost

    // hand-over
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Batch> m_queue;
    std::vector<std::string> m_spare;  // spooled batches' payloads, for the reader to fill again
    // The spool, shared by the spooler (writes every batch) and the sender (sends the oldest,
    // the database's time spent outside the lock).
    std::mutex m_spoolMutex;
    std::condition_variable m_sendWake;
    std::condition_variable m_doneWake;
    bool m_spoolerDone = false;
    bool m_senderDone = false;
    bool m_readerDone = false;
    std::atomic<bool> m_cancel{false};  // cuts every request short at the end of a stop
    // The spooler's: its own connection for batches the spool cannot take, how it kept the
    // last batch, when to try ClickHouse straight again, and the holes not yet on record.
    std::unique_ptr<ReplicaSet> m_direct;
    KeptAs m_keeping = KeptAs::Spooled;
    std::chrono::steady_clock::time_point m_directRetry{};
    uint32_t m_directBackoffMs = 0;
    std::string m_directFailure;
    SpoolLoss m_losses;
    std::chrono::steady_clock::time_point m_lastLoss{};
    // A dump owed since ticks rows were lost, asked of the reader once batches are kept
    // again, and asked again (2 s doubling to 30 s) until one is kept.
    bool m_dumpOwed = false;
    bool m_readerDoneSeen = false;  // the spooler's last round
    uint32_t m_dumpBackoffMs = 0;
    std::chrono::steady_clock::time_point m_dumpRetry{};
    uint64_t m_singleThrough = 0;  // spool ids up to this one are sent alone
    // The spool files of the last insert ClickHouse did not take, sent again as they were
    // (also noted in the spool, for a start after a crash): its outcome may be unknown.
    std::vector<uint64_t> m_group;
    bool m_groupNoteFailed = false;
    Batch m_sending, m_joining;  // the sender's buffers
};

uint64_t RealtimeNs();

}  // namespace mdarchive
