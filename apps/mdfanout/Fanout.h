// The fan-out loop: one thread drains the publisher's ring (read-only, through
// mdfeed/mdshm.h), batches the updates already pending into one message (never waiting for
// more while ZeroMQ's way is free; see FlushWhenDue), answers snapshot requests between two
// drains, and sends heartbeats when idle. Laps, publisher restarts, phases and a silent
// publisher become events on the stream.
//
// Resuming (version 2): a reader's resume request names the tape position after its last
// change; while the tape holds it, the changes from there are handed back on the snapshot
// socket, a message at a turn between two drains (so that the stream does not wait for
// them), until the replay reaches the stream's cursor; then the pending updates go out and a
// REPLAYED says at which seq the stream follows. A replay the tape no longer holds, of another
// publisher run or epoch, ends in a snapshot instead.
//
// Waiting: after the last work it keeps polling for spin-us, yielding its CPU at every empty
// turn so that ZeroMQ's I/O thread and the subscribers sharing the CPU run at once (a plain
// spin holds the CPU until the scheduler's tick and cost 0.5 ms at 100 k updates/s); then
// it naps idle-sleep-us between polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "FanoutMetrics.h"
#include "FanoutOptions.h"
#include "MessagePool.h"
#include "SnapshotRequest.h"
#include "mdfeed/mdfanout.h"
#include "mdfeed/mdshm.h"

namespace mdfanout {

class Fanout {
public:
    // `pub` and `router` are bound; `pool` holds buffers of at least max-message-bytes and
    // outlives ZeroMQ's context.
    Fanout(const FanoutOptions& o, void* pub, void* router, MessagePool* pool);
    ~Fanout();
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    uint64_t Run() const { return m_run; }
    bool Pending() const { return m_pending > 0; }

    // Serves until `running` turns false.
    void Loop(const std::atomic<bool>& running);
    // The closing line of counters.
    void PrintCounters() const;
    // The loop copies its counters there every millisecond (for the metrics file).
    void ShareFigures(FanoutFigures* figures) { m_figures = figures; }

private:
    void TryAttach();
    void Fill(mdfanout_header* h, uint16_t kind, uint32_t count, uint32_t detail) const;
    void Send(const void* data, size_t size);
    void Event(uint32_t event);
    void Heartbeat();
    void Flush();
    bool CopyEntry(uint32_t slot, unsigned char* dst);
    int NextFromTape(uint64_t* lost);
    void FollowTapeOfRun();
    void PrefetchAhead(uint64_t count) const;
    void CheckPhase();
    bool Drain();
    void FlushWhenDue();
    void CheckSilence();
    bool Requests();
    void Snapshot(const SnapshotRequest& request);
    // A version-2 snapshot, saying why it answers a resume request (mdfanout_resume_reason).
    void SnapshotV2(const SnapshotRequest& request, uint32_t reason);
    void StartReplay(const SnapshotRequest& request);
    bool Replays();
    // Sends [identity][(delimiter)][body]; 0, or the errno of a refusal (EAGAIN: the peer's
    // queue is full; EHOSTUNREACH: it is gone).
    int Reply(const SnapshotRequest& to, const void* body, size_t size);
    void FillReply(unsigned char* buffer, uint16_t kind, uint32_t count, uint32_t token, const mdfanout_reply& r) const;
    void CopyFigures() const;  // FanoutMetrics.cpp

    const FanoutOptions& m_o;
    void* m_pub;
    void* m_router;
    uint64_t m_run = 0;
    mdshm_view m_view;
    mdshm_cursor m_cursor{};
    mdshm_tape m_tape{};
    bool m_fromTape = false;  // the publisher's run writes the tape: every change is read from it
    bool m_attached = false;
    std::string m_attachError;
    uint64_t m_pubRun = 0, m_epoch = 0;
    uint32_t m_state = MDSHM_STATE_NONE;
    bool m_silent = false;
    uint64_t m_seq = 0;
    uint64_t m_lastSend = 0, m_lastSilenceCheck = 0;
    uint32_t m_perMessage = 1, m_pending = 0;
    MessagePool* m_pool;
    MessagePool::Buffer* m_batch = nullptr;  // the message being filled
    uint64_t m_pendingSince = 0;             // when the first pending update was read
    uint64_t m_coalesceNs = 0;
    bool m_held = false;  // the pending batch has waited for an earlier message
    uint64_t m_heldMessages = 0;
    std::vector<unsigned char> m_snapshot;
    uint32_t m_batchHigh = 0;  // the upper half of the pending records' receive times
    // Publication times (host ns) of the pending records that have one: about one a heartbeat
    // turn is sampled by the publisher, so a few per message are plenty.
    static constexpr uint32_t kPendingPubs = 8;
    uint64_t m_pendingPub[kPendingPubs] = {};
    uint32_t m_pendingPubs = 0;
    uint64_t m_sendLatency[kSendLatencyBounds + 1] = {};
    uint64_t m_sendLatencySumNs = 0;
    struct Replay {
        SnapshotRequest request;
        mdshm_cursor cursor;                 // the next position to hand back
        uint64_t epoch = 0;                  // the request's: entries of another end the replay
        std::vector<unsigned char> pending;  // a message the peer's queue had no room for
        mdshm_cursor pendingCursor{};        // the cursor once it is sent
    };
    std::vector<Replay> m_replays;
    std::vector<unsigned char> m_replayBuffer;
    uint64_t m_replaysServed = 0, m_replayedRecords = 0, m_resumesRefused = 0;
    uint64_t m_updatesRead = 0, m_updateMessages = 0, m_records = 0, m_events = 0, m_heartbeats = 0;
    uint64_t m_snapshots = 0, m_badRequests = 0, m_laps = 0, m_restarts = 0, m_busy = 0, m_tapeUpdates = 0;
    FanoutFigures* m_figures = nullptr;
};

}  // namespace mdfanout
