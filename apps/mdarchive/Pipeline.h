// What the archiver's stages share: its settings, its figures, and the spool that the
// keeper writes and the sender empties (one lock, the database's time spent outside it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ArchiveSchema.h"
#include "ReplicaSet.h"
#include "Spool.h"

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
    // While the spool cannot take batches and ClickHouse does not take them straight either,
    // they are held in memory and sent again, in order, for this long or up to this many
    // bytes (the oldest go first); only then are they lost.
    uint32_t holdMs = 10000;
    // A publisher run that plays history back (the companion's MDSHM_FLAG_PLAYBACK) is
    // refused unless this is set; then its rows carry sources of their own (2 and 3).
    bool allowPlayback = false;
    uint64_t holdBytes = 256ull << 20;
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
    std::atomic<uint64_t> alreadyTaken{0};     // spooled batches found in the archive, not sent again
    std::atomic<uint64_t> spoolBytes{0};       // the spool as it stands
    std::atomic<uint64_t> spoolFiles{0};
    std::atomic<uint64_t> heldBatches{0};  // held in memory: neither the spool nor ClickHouse took them yet
    std::atomic<uint64_t> heldBytes{0};
    std::atomic<int> clickhouseUp{-1};  // the last request: 1 answered, 0 no answer, -1 none yet
};

// The spool between the keeper (writes every batch) and the sender (sends the oldest).
struct SharedSpool {
    explicit SharedSpool(Spool& s) : spool(s) {}
    Spool& spool;
    std::mutex mutex;
    std::condition_variable sendWake;  // the sender: a batch was spooled, or the keeper is done
    std::condition_variable doneWake;  // the stop: the keeper or the sender is done
    bool keeperDone = false;
    bool senderDone = false;
    std::atomic<bool> cancel{false};  // cuts every request short at the end of a stop

    // Under `mutex`.
    void Figures(ArchiverStats& stats) const {
        stats.spoolBytes = spool.Bytes();
        stats.spoolFiles = spool.Files();
    }
    // The last request's answer, for the clickhouse_up figure.
    void NoteAnswer(ArchiverStats& stats, const ReplicaSet::Outcome& r) const {
        // An abandoned request says nothing about the server.
        if (!cancel.load(std::memory_order_relaxed)) stats.clickhouseUp = r.ok || !r.transport ? 1 : 0;
    }
};

}  // namespace mdarchive
