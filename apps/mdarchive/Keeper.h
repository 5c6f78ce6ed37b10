// The keeping: on a thread of its own, every batch the reader closed is written to the spool
// first; when the spool cannot take it (full, or a folder that cannot be written) it goes
// straight to ClickHouse on a connection of the keeper's, so that no row is lost while the
// database takes them. One neither takes is held in memory and tried again, in order, for a
// bounded time and size (holdMs, holdBytes); only then is it lost, loudly, its hole recorded
// as a spool_loss event once a later batch is kept, and the whole table is asked of the
// reader after it.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "Batcher.h"
#include "ChangeReader.h"
#include "Pipeline.h"
#include "SpoolLoss.h"

namespace mdarchive {

class Keeper {
public:
    Keeper(ChangeReader& reader, BatchQueue& queue, SharedSpool& spool, const ReplicaSet& replicas,
           const ArchiverSettings& settings, ArchiverStats& stats, LogFn log);

    // Its own connections, for the stop to cut short.
    ReplicaSet& Direct() { return *m_direct; }
    // Until the reader is done and every batch it handed is kept (or lost).
    void Run();

private:
    enum class KeptAs { Spooled, Sent, Lost };
    void KeepBatch(Batch&& batch);
    // Keeps the held batches in order, as far as they can be kept now; with `giveUp` (the
    // stop's end) those that cannot are lost at once.
    void KeepHeld(bool giveUp);
    void Lose(Batch& batch, LossCause cause, const std::string& why);
    KeptAs Keep(const Batch& batch, LossCause* cause, std::string* why);
    void RecordHoles(bool closeOpen);
    void AskForDump();

    ChangeReader& m_reader;
    BatchQueue& m_queue;
    SharedSpool& m_shared;
    Spool& m_spool;
    std::unique_ptr<ReplicaSet> m_direct;
    const ArchiverSettings& m_settings;
    ArchiverStats& m_stats;
    LogFn m_log;

    // How it kept the last batch, when to try ClickHouse straight again, and the holes not
    // yet on record.
    KeptAs m_keeping = KeptAs::Spooled;
    std::chrono::steady_clock::time_point m_directRetry{};
    uint32_t m_directBackoffMs = 0;
    std::string m_directFailure;
    bool m_spoolRefuses = false;   // said once until the spool takes a batch again
    bool m_straightFails = false;  // said once until ClickHouse takes one straight again
    struct Held {
        Batch batch;
        std::chrono::steady_clock::time_point since;
    };
    std::deque<Held> m_held;  // not kept yet, in the reader's order
    uint64_t m_heldBytes = 0;
    SpoolLoss m_losses;
    std::chrono::steady_clock::time_point m_lastLoss{};
    // A dump owed since ticks rows were lost, asked of the reader once batches are kept
    // again, and asked again (2 s doubling to 30 s) until one is kept.
    bool m_dumpOwed = false;
    bool m_readerDoneSeen = false;  // the last round
    uint32_t m_dumpBackoffMs = 0;
    std::chrono::steady_clock::time_point m_dumpRetry{};
};

}  // namespace mdarchive
