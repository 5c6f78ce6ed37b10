// mdarchive's pipeline, which every reader of changes feeds: the reader (the publisher's
// shared memory, ShmReader.h, or the fan-outs, FanoutReader.h) on the calling thread, its
// rows and events into batches closed by rows or by age (Batcher.h); the keeper writes each
// batch to the spool first, or straight to ClickHouse when the spool cannot take it
// (Keeper.h); the sender sends the spool in order (Sender.h). The reader never waits on the
// database, and a slow insert never holds up the keeping, so batches never pile up in memory.
#pragma once

#include <atomic>
#include <memory>

#include "ArchiveDatabase.h"
#include "Batcher.h"
#include "ChangeReader.h"
#include "ClickHouseHttp.h"
#include "Keeper.h"
#include "Pipeline.h"
#include "ReplicaSet.h"
#include "Sender.h"
#include "ShmReader.h"
#include "Spool.h"
#include "mdfeed/mdshm.h"

namespace mdarchive {

// Has the process keep the memory it frees for the next batches instead of giving it back to
// the kernel: batches are megabytes, and fresh pages cost the reader a fault and a zeroing
// every 4 kB (most of its time at 1 M updates/s while inserts held the queue up). Called
// once at start by mdarchive's main.
void KeepFreedMemory();

class Archiver {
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

    // Reads on the calling thread and keeps and sends on two more until `stop` is set; then
    // closes the last batch, writes a stop event and sends the spool for a while.
    void Run(const std::atomic<bool>& stop);

    const ArchiverStats& Stats() const { return m_stats; }
    // The shared memory's reader refused the publisher's run (a playback run, not allowed).
    bool Refused() const { return m_shm && m_shm->Done(); }
    // The ring position the reader has taken so far (for monitoring and tests).
    uint64_t ReadPosition() const { return m_shm ? m_shm->Taken() : 0; }

private:
    void ReaderLoop(const std::atomic<bool>& stop);
    ResumeHint Hint(uint64_t runId, uint64_t writerStartNs);

    ArchiverSettings m_settings;
    LogFn m_log;
    ArchiverStats m_stats;
    std::unique_ptr<ReplicaSet> m_ownReplicas;  // around the one connection given
    ReplicaSet* m_replicas;
    std::unique_ptr<ShmReader> m_shm;  // the shared memory's reader, when it is the one
    ChangeReader* m_reader;
    SharedSpool m_spool;
    BatchQueue m_queue;
    Batcher m_batcher;
    Keeper m_keeper;
    Sender m_sender;
    std::unique_ptr<ReplicaSet> m_ask;  // the reader's own connections, for the start's question
};

}  // namespace mdarchive
