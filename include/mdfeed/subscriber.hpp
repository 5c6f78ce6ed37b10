// mdfeed::Subscriber: a replica of mdpublisher's table on another host, kept from
// mdfanout's messages (mdfeed/mdfanout.h) over ZeroMQ.
//
// It subscribes to the updates, fetches a snapshot, applies the updates after the
// snapshot's sequence number and resynchronises by a fresh snapshot on anything it cannot
// trust: a gap in the sequence (a message dropped at a high-water mark), a new fan-out run
// or publisher run, a changed epoch, an event that says updates were lost, or silence.
// Nothing suspicious is ever applied; what was dropped is counted.
//
// Several sources (SubscriberSources: one fan-out per card host fed the same
// exchange stream) make a merged replica: each source is followed exactly as one fan-out
// is (its own sockets, sequence checks, snapshots and health), and per instrument the first
// copy of each exchange change number (instrument::change_no) wins; later copies are
// dropped and counted, a later copy that differs is a counted and logged divergence, and
// no source's restart, recovery or replay moves an instrument backwards. One source is
// exactly the single-source subscriber. docs/redundancy.md tells the whole story.
//
// Single-threaded: Poll() does the work on the caller's thread, and the callbacks run
// inside it. Link with mdfeed::subscriber (CMake) or `pkg-config --libs mdfeed-subscriber`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mdfeed/mdfanout.h"

namespace mdfeed {

// ---- decoding: bytes in, a checked message or an error out ----------------------------

enum class DecodeError {
    None = 0,
    Short,           // shorter than a header
    BadMagic,        // not an mdfanout message
    ForeignVersion,  // another version of the format
    UnknownKind,
    BadLength,  // the length does not match count entries
    BadCount,   // count not allowed for the kind (an empty update, a heartbeat with records)
    BadSlot,    // an entry names a slot outside the table
    BadEvent    // an event code this version does not know
};
const char* DecodeErrorName(DecodeError error);

// A message that passed every check; the entries stay in the caller's buffer.
struct FanoutMessage {
    mdfanout_header header{};
    const unsigned char* entries = nullptr;  // header.count entries of sizeof(mdfanout_entry)

    // Entry i (< header.count), copied out of the buffer (which need not be aligned).
    void Entry(uint32_t i, uint32_t* slot, instrument* record) const;
    // The card's receive time of entry i: a version-2 reply's stamp, an update's under
    // MDFANOUT_FLAG_RECV_NS; 0 when none was sent.
    uint64_t RecvNs(uint32_t i) const;
    // A version-2 reply's block after the header; false (and *out zeroed) for any other message.
    bool Reply(mdfanout_reply* out) const;
};

// Checks `size` bytes at `data` against the format (version 1, and the requests and replies
// of version 2); never reads past them.
DecodeError DecodeFanoutMessage(const void* data, size_t size, FanoutMessage* out);

// ---- the subscriber ----------------------------------------------------------------------

enum class SubscriberState {
    Synchronising,  // waiting for the stream, a snapshot, or the updates after it
    Live            // the replica equals the fan-out's table as of LastSeq()
};
const char* SubscriberStateName(SubscriberState state);

// One fan-out among several (SubscriberSources).
struct SubscriberSource {
    std::string name;       // in logs and status; "" gives "A", "B", ... by position
    std::string updates;    // mdfanout's PUB endpoint
    std::string snapshots;  // mdfanout's ROUTER endpoint
    // CURVE for this source; all empty: SubscriberOptions' curve files.
    std::string curveServerPublicKeyFile;
    std::string curveClientPublicKeyFile;
    std::string curveClientSecretKeyFile;
};

struct SubscriberOptions {
    std::string updates = MDFANOUT_DEFAULT_UPDATES;      // mdfanout's PUB endpoint
    std::string snapshots = MDFANOUT_DEFAULT_SNAPSHOTS;  // mdfanout's ROUTER endpoint
    int receiveHighWaterMark = 100000;                   // messages queued before ZeroMQ drops
    int receiveBuffer = -1;                              // kernel buffer bytes; -1: the system's
    // No message at all for this long while live: resynchronise. Keep it well above the
    // fan-out's heartbeat_ms (100 ms by default). Only time spent listening counts: a pause
    // of the polling thread counts for at most a quarter of it, and what queued meanwhile
    // is read before silence is judged.
    std::chrono::milliseconds silence{2000};
    // A snapshot request unanswered for this long is sent again.
    std::chrono::milliseconds snapshotTimeout{3000};
    // Only a snapshot of a live publisher (state 4, not detached) is loaded, and asked for
    // only while the stream shows one; after one that was not, no new request before this.
    std::chrono::milliseconds snapshotRetry{200};
    // CURVE: the server's public key file, and this client's key pair (files of 40 Z85
    // characters made by `mdfanout --keygen`). All empty: plain connections.
    std::string curveServerPublicKeyFile;
    std::string curveClientPublicKeyFile;
    std::string curveClientSecretKeyFile;
    // Updates buffered while a snapshot is awaited; past it the attempt starts again.
    size_t maxBufferedMessages = 1u << 20;
};

// Several fan-outs merged into one replica, given beside the options (whose layout stays
// that of earlier releases; their endpoints then go unused).
struct SubscriberSources {
    // Empty: the one fan-out of SubscriberOptions. One entry is exactly the single-source
    // subscriber.
    std::vector<SubscriberSource> sources;
    // A source that has said nothing for this long is gone; 0: five times `silence`.
    std::chrono::milliseconds goneAfter{0};
};

struct SubscriberCounters {
    uint64_t messages = 0;        // frames received on either socket
    uint64_t updatesApplied = 0;  // update messages applied
    uint64_t recordsApplied = 0;  // records written into the replica by updates
    uint64_t snapshots = 0;       // snapshots loaded
    uint64_t resyncs = 0;         // synchronisations started after the first
    uint64_t gaps = 0;            // sequence gaps seen (messages lost)
    uint64_t malformed = 0;       // dropped: failed decoding (any reason but the version)
    uint64_t foreignVersion = 0;  // dropped: another version of the format
    uint64_t outOfOrder = 0;      // dropped: sequence at or below the last applied
    uint64_t mismatched = 0;      // dropped: run or epoch not the replica's (resynchronised)
    uint64_t events = 0;          // events received in order
    uint64_t staleSnapshots = 0;  // snapshot replies of an older request, ignored
};

// How a source came back after a gap, a silence or a fan-out restart (version 2 fan-outs).
struct ResumeCounters {
    uint64_t requests = 0;       // resume requests sent (the position after the last change held)
    uint64_t served = 0;         // answered from the fan-out host's tape: every change, no snapshot
    uint64_t handedBack = 0;     // changes those replays handed back
    uint64_t refused = 0;        // answered with a snapshot instead (the tape no longer held them, ...)
    uint64_t notHandedBack = 0;  // changes those snapshots stood for (0 where unknown: a new publisher run)
};

// One source's health.
enum class SourceHealth {
    Live,        // in sequence, applying
    Recovering,  // synchronising: awaiting a snapshot after a gap, a new run or epoch
    Silent,      // no message for the silence limit (it resynchronises when the stream returns)
    Gone         // silent for goneAfter, or never heard from since the start
};
const char* SourceHealthName(SourceHealth health);

// The snapshot endpoint that goes with an updates endpoint: tcp://HOST:PORT gives
// tcp://HOST:PORT+1 (mdfanout's defaults), anything else "" (it must be named).
std::string DefaultSnapshotEndpoint(const std::string& updates);

// What the merge of several sources did with the copies they delivered.
struct MergeCounters {
    uint64_t accepted = 0;     // copies that advanced an instrument (delivered to the callback)
    uint64_t duplicates = 0;   // later copies of a change already taken, dropped
    uint64_t stale = 0;        // copies older than the merged view or of an older numbering, dropped
    uint64_t divergences = 0;  // duplicates that differ from the copy taken (logged), dropped
    uint64_t restarts = 0;     // instruments whose change numbers started again (followed)
    // Copies that would have skipped changes another source was still streaming (a source
    // just back from a snapshot), left to that stream (taken later only if it stopped or
    // lagged first).
    uint64_t held = 0;
};

// One source as the subscriber sees it.
struct SourceStatus {
    std::string name;
    std::string updates;
    SourceHealth health = SourceHealth::Gone;
    SubscriberState state = SubscriberState::Synchronising;
    uint64_t lastSeq = 0;
    uint64_t fanoutRun = 0;
    uint64_t publisherRun = 0;
    uint64_t epoch = 0;
    uint32_t publisherState = 0;
    bool publisherSilent = false;
    double secondsSinceLastMessage = 0;
    SubscriberCounters counters;    // this source's own, as a single subscriber counts them
    uint64_t snapshotRequests = 0;  // requests sent to this source's fan-out
    uint64_t wins = 0;              // copies of this source that were first (delivered)
    uint64_t duplicates = 0;        // copies of this source that came after another's
    uint64_t divergences = 0;       // ... and differed from it
    uint64_t stale = 0;             // copies of this source older than the merged view
    // Update records older than the one this source's own replica held (a snapshot a little
    // ahead of the stream that follows it), skipped before any merge.
    uint64_t older = 0;
};

class Subscriber {
public:
    // slot, the record as now held in the replica, the message's header.
    using UpdateCallback = std::function<void(uint32_t, const instrument&, const mdfanout_header&)>;
    // the new state and why it changed.
    using StateCallback = std::function<void(SubscriberState, const std::string&)>;
    // a line worth logging (drops, resynchronisations); never holds a key.
    using LogCallback = std::function<void(const std::string&)>;
    // As UpdateCallback, with the index (into the sources) of the source whose copy won.
    using SourcedUpdateCallback =
        std::function<void(uint32_t, const instrument&, const mdfanout_header&, size_t source)>;
    // A source's new health and why.
    using HealthCallback = std::function<void(size_t source, SourceHealth, const std::string&)>;
    // A resume's outcome: `fromTape` true, `changes` were handed back from the fan-out host's
    // tape (each delivered as an update); false, a snapshot stood for `changes` changes that
    // the tape no longer held (0 when unknown), and why.
    using ResumeCallback = std::function<void(size_t source, bool fromTape, uint64_t changes, const std::string&)>;

    explicit Subscriber(SubscriberOptions options);
    // Several fan-outs, each followed with `options` (silence, timeouts, queues, and the
    // CURVE files of a source that names none), merged.
    Subscriber(SubscriberOptions options, SubscriberSources sources);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    void OnUpdate(UpdateCallback callback);
    void OnState(StateCallback callback);
    void OnLog(LogCallback callback);
    // Called beside OnUpdate's callback. With several sources the callbacks also see the
    // snapshot records that advance the merged view (a source's snapshot delivers only
    // what is newer than what the others gave; the header is then the snapshot's, of kind
    // MDFANOUT_KIND_SNAPSHOT); with one source, updates only, as ever.
    void OnSourcedUpdate(SourcedUpdateCallback callback);
    void OnHealth(HealthCallback callback);
    void OnResume(ResumeCallback callback);
    // Whether a source that comes back asks for the changes after its last one (on by
    // default; it does so only where the fan-out says it can, MDFANOUT_FLAG_RESUME). Off:
    // every recovery is a snapshot, as with a fan-out of the last release. Before Start().
    void ResumeFromTape(bool on);

    // Creates the sockets and connects; false with a reason when it cannot.
    bool Start(std::string* error);
    // Handles what arrives within `timeout` (0: only what is queued); returns the number of
    // messages handled.
    int Poll(std::chrono::milliseconds timeout);

    // With several sources: Live while at least one source is live.
    SubscriberState State() const;
    // A whole copy of slot `slot`; false when the replica has no record there.
    bool Copy(uint32_t slot, instrument* out) const;
    // Slots holding a record, ascending.
    std::vector<uint32_t> Slots() const;
    // The card's receive time of the change the replica holds in `slot` (in the update
    // callback: of the change delivered), ns since the epoch; 0 when unknown (a snapshot's
    // record, a change no frame made, a fan-out that sends no receive times).
    uint64_t RecvNs(uint32_t slot) const;
    uint64_t LastSeq() const;
    uint64_t FanoutRun() const;
    uint64_t PublisherRun() const;
    uint64_t Epoch() const;
    uint32_t PublisherState() const;
    bool PublisherSilent() const;
    // Since the last message of the fan-out (heartbeats come every 100 ms).
    double SecondsSinceLastMessage() const;
    // With several sources the run, epoch, state and seq above are those of the first live
    // source (the first source when none is), the time since the last message that of the
    // source heard last, and Counters() the sum over the sources.
    SubscriberCounters Counters() const;

    size_t SourceCount() const;
    SourceStatus Source(size_t index) const;
    // All zero with one source (nothing to merge).
    MergeCounters Merge() const;
    // The resumes of all sources, and of source `index`.
    ResumeCounters Resumes() const;
    ResumeCounters SourceResumes(size_t index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace mdfeed
