// What mdtop needs from a publisher's shared memory, behind one small interface: the
// terminal views and their tests work on it, the shared-memory reader API implements it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LatencyWindow.h"
#include "mdfeed/commonheader.h"

namespace mdtop {

enum class HandlerState { Unknown, Starting, Snapshot, Replay, Live, Stopped };

const char* StateName(HandlerState state);
// The state a publisher's companion header holds (mdshm_state), as mdtop shows it.
HandlerState StateOfCode(uint32_t code);

// The handler's counters as the publisher keeps them (cumulative since its start).
struct FeedCounters {
    uint64_t framesReceived = 0;
    uint64_t published = 0;
    uint64_t stale = 0;
    uint64_t notSubscribed = 0;
    uint64_t undone = 0;
    uint64_t dropped = 0;
    uint64_t ringLaps = 0;
    uint64_t recoveries = 0;
    uint64_t snapshotPhases = 0;
    double lastSnapshotSeconds = 0;
};

// A remote feed's source (one fan-out) as its subscriber sees it.
struct RemoteSourceStatus {
    std::string name;
    std::string health;  // live, recovering, silent, gone; "live, publisher silent"
    double messagesPerSecond = 0;
    uint64_t gaps = 0;
    uint64_t resyncs = 0;
    uint64_t divergences = 0;
};

// What the subscriber of a remote feed knows, in place of the publisher's counters.
struct RemoteStatus {
    bool present = false;  // a remote feed: shown instead of the publisher's pid and counters
    std::vector<RemoteSourceStatus> sources;
    uint64_t delivered = 0;  // updates delivered to the replica
    uint64_t snapshots = 0;
    uint64_t resyncs = 0;
    uint64_t gaps = 0;
    uint64_t duplicates = 0;
    uint64_t divergences = 0;
};

// One reading of the publisher's header and the table's counters.
struct FeedStatus {
    HandlerState state = HandlerState::Unknown;
    uint64_t epoch = 0;
    int64_t writerPid = 0;
    uint64_t writerStart = 0;        // with the pid, tells one publisher process from the next
    double uptimeSeconds = 0;        // since the publisher started
    double heartbeatAgeSeconds = 0;  // since the publisher last showed it is alive
    FeedCounters counters;
    int32_t shfeCount = 0;  // table slots in use: SHFE [0, shfeCount)
    int32_t ineCount = 0;   // INE [20480 - ineCount, 20480)
    RemoteStatus remote;
    LatencyFigures latency;  // receive to publication over the last seconds, from the tape
    // A publisher playing history back (MDSHM_FLAG_PLAYBACK): its window, speed and progress.
    bool playback = false;
    uint64_t playbackFromNs = 0, playbackToNs = 0, playbackSpeedMilli = 0, playbackAtNs = 0, playbackEnd = 0;
};

enum class AttachOutcome {
    Attached,
    NoPublisher,  // the key files are fine but no publisher has created the segments: wait
    Fatal,        // waiting cannot help (a missing key file, a segment of the wrong size or kind)
};

struct AttachResult {
    AttachOutcome outcome = AttachOutcome::Fatal;
    std::string message;  // one line, without a newline
};

class FeedSource {
public:
    virtual ~FeedSource() = default;
    virtual AttachResult Attach() = 0;
    virtual void Detach() = 0;
    // Only while attached.
    virtual FeedStatus ReadStatus() = 0;
    // A consistent copy of record `slot`; false when none could be had (the record was
    // being rewritten on every try) and `out` is then left as it was.
    virtual bool CopyRecord(uint32_t slot, instrument& out) = 0;
    // A remote feed (its status carries RemoteStatus, never the publisher's counters).
    virtual bool IsRemote() const { return false; }
};

}  // namespace mdtop
