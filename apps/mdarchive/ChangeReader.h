// What every reader of changes gives the archiver's pipeline: rows into the current batch
// and events (RowSink), driven on the pipeline's reader thread (ChangeReader). Two readers
// exist: the publisher's shared memory (ShmReader.h) and the fan-outs (FanoutReader.h).
#pragma once

#include <cstdint>
#include <string>

#include "ArchiveSchema.h"
#include "Spool.h"

namespace mdarchive {

uint64_t RealtimeNs();

// The pipeline's side, on the reader thread: rows into the current batch (closed by rows or
// by age), events at the reader's position or at another one.
class RowSink {
public:
    virtual void Tick(const instrument& rec, const TickMeta& meta) = 0;
    virtual void Event(const std::string& kind, uint64_t lost, const std::string& detail) = 0;
    // An event of other positions than the reader's: from `seq` in run `runId`.
    virtual void EventAt(const std::string& kind, uint64_t lost, const std::string& detail, uint64_t runId,
                         uint64_t seq) = 0;
    // Closes the current batch now (before a lap's or a phase's dump, say).
    virtual void CloseBatch() = 0;

protected:
    virtual ~RowSink() = default;
};

// Where a reader stands: batches and events are stamped with it.
struct ReadPosition {
    uint64_t runId = 0;
    uint64_t next = 0;
};

// A feed of changes, driven by the pipeline's reader thread.
class ChangeReader {
public:
    virtual ~ChangeReader() = default;
    // The start event's detail: what is followed.
    virtual std::string Describe() const = 0;
    // The start: its event (and whatever the reader writes first, a table dump say).
    virtual void Begin(RowSink& rows) { rows.Event("start", 0, "following " + Describe()); }
    // Waits at most a few milliseconds for changes and gives each to `rows`.
    virtual void Poll(RowSink& rows) = 0;
    // Every record held, as table-dump rows: after rows were lost to the spool.
    virtual void Dump(RowSink& rows) = 0;
    // The stop: its event.
    virtual void End(RowSink& rows) { rows.Event("stop", 0, "the archiver stopped"); }
    // The position batches and events are stamped with; a reader whose rows name their
    // changes themselves stands at 0.
    virtual ReadPosition Position() const { return {}; }
    // True once the reader will give nothing more (it refused what it reads): the pipeline
    // stops as on a stop.
    virtual bool Done() const { return false; }
    // A ticks batch was kept (spooled or taken by ClickHouse), on the keeper's thread: the
    // reader may note how far it got.
    virtual void Kept(const Batch& batch) { (void)batch; }
};

}  // namespace mdarchive
