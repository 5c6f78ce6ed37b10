// One fan-out followed as the single-source subscriber follows it (the ZeroMQ guide's Clone
// pattern): SUB for updates, DEALER for snapshots, a replica of that fan-out's table, its own
// sequence checks, resynchronisation, counters and health. What it applies goes to a sink:
// the caller's callback with one source, the merge with several.
#pragma once

#include <zmq.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "MessageInHand.h"
#include "mdfeed/subscriber.hpp"

namespace mdfeed {

class SourceLink {
public:
    using Clock = std::chrono::steady_clock;

    struct Sink {
        virtual ~Sink() = default;
        // A record written into this source's replica, by an update (or a change handed back
        // from the tape) or by a loaded snapshot, with its receive time (0: unknown).
        virtual void Record(uint32_t slot, const instrument& record, const mdfanout_header& header, bool fromSnapshot,
                            uint64_t recvNs) = 0;
        // A resume's outcome (Subscriber::ResumeCallback).
        virtual void Resumed(bool fromTape, uint64_t changes, const std::string& why) = 0;
        virtual void State(SubscriberState state, const std::string& why) = 0;
        virtual void Log(const std::string& line) = 0;
    };

    // `goneAfter`: silent this long, the source is gone.
    SourceLink(const SubscriberOptions& options, std::chrono::milliseconds goneAfter, SubscriberSource source,
               Sink& sink);
    ~SourceLink();
    SourceLink(const SourceLink&) = delete;
    SourceLink& operator=(const SourceLink&) = delete;

    // Sockets in `context`, keys, connections; false with a reason. `ioThreads`: a mask of
    // the context's I/O threads the sockets' traffic goes through (0: any).
    bool Start(void* context, std::string* error, uint64_t ioThreads = 0);
    // This source's two sockets for zmq_poll.
    void PollItems(zmq_pollitem_t* two) const;
    // Reads what is queued, the number read. `kWhole` (one source): up to that many
    // messages. Less (the merge's turns): about `batch` changes, a long update applied a
    // slice at a call, so that another source's copy never waits behind a whole backlog.
    static constexpr int kWhole = 4096;
    int Receive(int batch = kWhole);
    // Changes already read are still to be handled (Receive does it): messages buffered while
    // a request was out, or the rest of a message applied in slices. The poll must not wait
    // for the sockets.
    bool Draining() const {
        return m_replay.Left() > 0 || m_slice.Left() > 0 || (m_state == SubscriberState::Live && !m_buffered.empty());
    }
    // After each look at the sockets: listening time, silence, snapshot requests.
    void Looked();

    const SubscriberSource& Config() const { return m_source; }
    SubscriberState GetState() const { return m_state; }
    SourceHealth Health() const;
    bool Copy(uint32_t slot, instrument* out) const;
    bool Present(uint32_t slot) const { return m_present[slot] != 0; }
    const instrument& Held(uint32_t slot) const { return m_table[slot]; }
    uint64_t RecvNs(uint32_t slot) const { return m_stamps[slot]; }
    void ResumeFromTape(bool on) { m_resumeOn = on; }
    const ResumeCounters& Resumes() const { return m_resumes; }
    uint64_t LastSeq() const { return m_lastSeq; }
    uint64_t FanoutRun() const { return m_fanoutRun; }
    uint64_t PublisherRun() const { return m_publisherRun; }
    uint64_t Epoch() const { return m_epoch; }
    uint32_t PublisherState() const { return m_publisherState; }
    bool PublisherSilent() const { return m_publisherSilent; }
    // The header of the last snapshot loaded, which its records came with.
    const mdfanout_header& SnapshotHeader() const { return m_snapshotHeader; }
    double SecondsSinceLastMessage() const;
    const SubscriberCounters& Counters() const { return m_counters; }
    uint64_t SnapshotRequests() const { return m_requests; }
    // Update records skipped: the replica already held a later change.
    uint64_t Older() const { return m_older; }

private:
    void _Log(const std::string& line);
    void _SetState(SubscriberState s, const std::string& why);
    void _Resync(const std::string& why, bool streamFlowing);
    bool _SendRequest();
    bool _Decode(const void* data, size_t size, FanoutMessage* m, const char* where);
    static bool _Loadable(const mdfanout_header& h);
    void _ApplyRecords(const FanoutMessage& m, uint32_t from, uint32_t to);
    void _Follow(const mdfanout_header& h);
    void _HandleReplay(const FanoutMessage& m, zmq_msg_t* msg, int most);
    int _ContinueReplay(int most);
    void _HandleReplayed(const FanoutMessage& m);
    void _ReplayBuffered();
    int _DrainBuffered(int most);
    // Buffered changes handled at once when a snapshot or a replay is loaded; the rest in
    // Receive's turns.
    static constexpr int kDrainFirst = 64;
    bool _HandleLive(const FanoutMessage& m, bool apply = true);
    void _HandleSnapshot(const FanoutMessage& m, zmq_msg_t* msg, int most);
    // `msg` is taken over when its update is applied in slices (`most` changes now); the
    // changes handled.
    int _OnSubMessage(zmq_msg_t* msg, int most);
    // Keeps the update `m` (read from `msg`, already taken in sequence) and applies `most`
    // of its changes; the rest in the next calls of _ContinueSlice.
    void _SliceUpdate(const FanoutMessage& m, zmq_msg_t* msg, int most);
    int _ContinueSlice(int most);
    // A message of the stream after a silence that carries on from the last one applied
    // (same fan-out run, publisher run and epoch, the next seq): nothing was lost.
    bool _Continues(const mdfanout_header& h) const;
    void _OnDealerMessage(zmq_msg_t* msg, int most);
    bool _Readable(void* socket) const;
    void _Timers();

    const SubscriberOptions& m_options;
    std::chrono::milliseconds m_goneAfter;
    SubscriberSource m_source;
    Sink& m_sink;
    void* m_sub = nullptr;
    void* m_dealer = nullptr;

    SubscriberState m_state = SubscriberState::Synchronising;
    std::vector<instrument> m_table = std::vector<instrument>(MDFANOUT_MAX_RECORDS);
    std::vector<uint8_t> m_present = std::vector<uint8_t>(MDFANOUT_MAX_RECORDS, 0);
    std::vector<uint64_t> m_stamps = std::vector<uint64_t>(MDFANOUT_MAX_RECORDS, 0);
    // Where the replica stands on the publisher's tape: the position of the first change it
    // does not hold, in the publisher run and epoch named (known after a version-2 snapshot
    // or a replay, moved on by every update from the tape it applies).
    bool m_positionKnown = false;
    uint64_t m_positionRun = 0, m_positionEpoch = 0, m_nextPosition = 0;
    bool m_resumeOn = true;
    bool m_streamResumes = false;  // the last message on the stream said the fan-out can resume
    bool m_resumeAsked = false;    // the request in flight is a resume request
    uint64_t m_resumeFrom = 0, m_handedBack = 0;
    ResumeCounters m_resumes;
    uint64_t m_lastSeq = 0;
    uint64_t m_fanoutRun = 0;
    uint64_t m_publisherRun = 0;
    uint64_t m_epoch = 0;
    uint32_t m_publisherState = 0;
    bool m_publisherSilent = false;
    mdfanout_header m_snapshotHeader{};
    SubscriberCounters m_counters;
    uint64_t m_requests = 0;
    uint64_t m_older = 0;

    // Synchronising: the stream is flowing (a message came on SUB since the attempt began),
    // the last message on it showed a publisher whose snapshot may be loaded, the token of
    // the request in flight (0: none), when it was sent or may be resent.
    bool m_streamSeen = false;
    bool m_streamLoadable = false;
    uint32_t m_token = 0;
    uint32_t m_nextToken = 1;
    Clock::time_point m_requestAt{};
    Clock::time_point m_lastMessage = Clock::now();
    // Silence is time spent listening without a message. A pause of this thread (its
    // process stopped, or the caller away from Poll) counts for at most a quarter of the
    // limit: what came meanwhile is still queued, in ZeroMQ's pipe or, when the I/O thread
    // was stopped with the process, in the kernel's buffers, and is read first. `m_quiet`
    // starts again at every resynchronisation; `m_unheard`, the health's, only at a message.
    Clock::duration m_quiet{};
    Clock::duration m_unheard{};
    bool m_heard = false;
    Clock::time_point m_lastLook = Clock::now();
    std::deque<std::vector<unsigned char>> m_buffered;
    uint32_t m_frontDone = 0;  // changes of the first buffered update already applied
    // A replay message being applied a slice at a time (Receive's turns), and a long update
    // of the stream applied so in the merge's turns.
    MessageInHand m_replay, m_slice;
    // Resynchronised by silence alone: the replica and the last seq are kept, and a stream
    // that comes back in sequence is followed again without a request.
    bool m_pausedOnly = false;
    uint64_t m_logged = 0;
};

}  // namespace mdfeed
