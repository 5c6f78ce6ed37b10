#include "SourceLink.h"

#include <algorithm>
#include <cstring>

#include "KeyFile.h"
#include "mdfeed/mdshm.h"

namespace mdfeed {

SourceLink::SourceLink(const SubscriberOptions& options, std::chrono::milliseconds goneAfter, SubscriberSource source,
                       Sink& sink)
    : m_options(options), m_goneAfter(goneAfter), m_source(std::move(source)), m_sink(sink) {}

SourceLink::~SourceLink() {
    if (m_sub != nullptr) zmq_close(m_sub);
    if (m_dealer != nullptr) zmq_close(m_dealer);
}

void SourceLink::_Log(const std::string& line) {
    // Drops can come in floods: the first hundred lines, then every thousandth.
    ++m_logged;
    if (m_logged > 100 && m_logged % 1000 != 0) return;
    m_sink.Log(line);
}

void SourceLink::_SetState(SubscriberState s, const std::string& why) {
    if (s == m_state) return;
    m_state = s;
    m_sink.State(s, why);
}

// Leaves the replica untrusted and starts a new attempt. `streamFlowing`: the message that
// caused it came on SUB, so the subscription is known to be up.
void SourceLink::_Resync(const std::string& why, bool streamFlowing) {
    if (m_state == SubscriberState::Live || m_token != 0) ++m_counters.resyncs;
    _Log("resynchronising: " + why);
    m_buffered.clear();
    m_frontDone = 0;
    m_replay.Drop();
    m_slice.Drop();
    m_pausedOnly = false;
    m_token = 0;
    m_streamSeen = streamFlowing;
    m_requestAt = Clock::now();
    _SetState(SubscriberState::Synchronising, why);
}

// A fan-out that can resume is asked for the changes after the last one held, when the
// replica knows where it stands; else for a snapshot (of version 2 there: it says where the
// stream stands, so that the next recovery can resume).
bool SourceLink::_SendRequest() {
    mdfanout_header h{};
    h.magic = MDFANOUT_MAGIC;
    const bool v2 = m_resumeOn && m_streamResumes;
    m_resumeAsked = v2 && m_positionKnown;
    h.version = v2 ? MDFANOUT_VERSION_2 : MDFANOUT_VERSION;
    h.kind = m_resumeAsked ? MDFANOUT_KIND_RESUME_REQUEST : MDFANOUT_KIND_SNAPSHOT_REQUEST;
    if (m_resumeAsked) {
        h.run_id = m_positionRun;
        h.epoch = m_positionEpoch;
        h.seq = m_nextPosition;
        m_resumeFrom = m_nextPosition;
        m_handedBack = 0;
        ++m_resumes.requests;
    }
    m_token = m_nextToken++;
    if (m_nextToken == 0) m_nextToken = 1;
    h.detail = m_token;
    m_requestAt = Clock::now();
    ++m_requests;
    return zmq_send(m_dealer, &h, sizeof h, ZMQ_DONTWAIT) == static_cast<int>(sizeof h);
}

// Decodes, counting and logging a drop; false when dropped.
bool SourceLink::_Decode(const void* data, size_t size, FanoutMessage* m, const char* where) {
    const DecodeError e = DecodeFanoutMessage(data, size, m);
    if (e == DecodeError::None) return true;
    if (e == DecodeError::ForeignVersion)
        ++m_counters.foreignVersion;
    else
        ++m_counters.malformed;
    _Log(std::string("dropped a ") + std::to_string(size) + "-byte message on the " + where +
         " socket: " + DecodeErrorName(e));
    return false;
}

// Only a snapshot of a live publisher is a live replica: one of a table being rebuilt
// (starting, snapshot), of cached frames being replayed (the move to live that follows is a
// phase event, which resynchronises anyway), of a stopped publisher (its last contents; the
// next run starts from nothing) or taken without a publisher is not loaded.
bool SourceLink::_Loadable(const mdfanout_header& h) {
    return (h.flags & MDFANOUT_FLAG_DETACHED) == 0 && h.state == MDSHM_STATE_LIVE;
}

// Within one publisher run and epoch an instrument's change number never goes down (the
// publisher drops older changes as stale, and a gap makes it rebuild, which moves the
// epoch). A record below the one held is therefore a state the replica already went past: a
// snapshot copied from the live table can hold changes that the tape's stream, a little
// behind it, sends again after the snapshot's seq. Such a record is skipped, so the replica
// and the callback never step back.
void SourceLink::_ApplyRecords(const FanoutMessage& m, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
        uint32_t slot;
        instrument rec;
        m.Entry(i, &slot, &rec);
        if (m_present[slot] && rec.change_no < m_table[slot].change_no &&
            memcmp(rec.inst_id, m_table[slot].inst_id, sizeof rec.inst_id) == 0) {
            ++m_older;
            continue;
        }
        m_table[slot] = rec;
        m_present[slot] = rec.inst_id[0] != 0;
        m_stamps[slot] = m.RecvNs(i);
        ++m_counters.recordsApplied;
        m_sink.Record(slot, m_table[slot], m.header, false, m_stamps[slot]);
    }
}

// One message of the stream while live (or replayed after a snapshot). An update in
// sequence is applied whole, or, with `apply` false, left for the caller to apply (true
// returned) once its seq and position are taken.
bool SourceLink::_HandleLive(const FanoutMessage& m, bool apply) {
    const mdfanout_header& h = m.header;
    if (h.fanout_run != m_fanoutRun) {
        _Resync("a new fan-out run", true);
        return false;
    }
    if (h.kind == MDFANOUT_KIND_HEARTBEAT) {
        m_publisherState = h.state;
        m_publisherSilent = (h.flags & MDFANOUT_FLAG_SILENT) != 0;
        if (h.seq < m_lastSeq) {
            ++m_counters.outOfOrder;
            _Log("dropped a heartbeat of seq " + std::to_string(h.seq) + " behind " + std::to_string(m_lastSeq));
            return false;
        }
        if (h.seq > m_lastSeq) {
            ++m_counters.gaps;
            _Resync("the heartbeat says seq " + std::to_string(h.seq) + ", last applied " + std::to_string(m_lastSeq),
                    true);
            return false;
        }
        if (h.run_id != m_publisherRun || h.epoch != m_epoch) {
            ++m_counters.mismatched;
            _Resync("the publisher's run or epoch changed", true);
            return false;
        }
        return false;
    }
    if (h.kind != MDFANOUT_KIND_UPDATE && h.kind != MDFANOUT_KIND_EVENT) {
        ++m_counters.malformed;
        _Log("dropped a snapshot-kind message on the updates socket");
        return false;
    }
    if (h.seq <= m_lastSeq) {
        ++m_counters.outOfOrder;
        _Log("dropped seq " + std::to_string(h.seq) + " at or behind " + std::to_string(m_lastSeq));
        return false;
    }
    if (h.seq != m_lastSeq + 1) {
        ++m_counters.gaps;
        _Resync("seq " + std::to_string(h.seq) + " after " + std::to_string(m_lastSeq), true);
        return false;
    }
    if (h.kind == MDFANOUT_KIND_EVENT) {
        ++m_counters.events;
        m_lastSeq = h.seq;
        m_publisherState = h.state;
        if (h.detail == MDFANOUT_EVENT_SILENT || h.detail == MDFANOUT_EVENT_ALIVE) {
            m_publisherSilent = h.detail == MDFANOUT_EVENT_SILENT;
            _Log(m_publisherSilent ? "the publisher went silent" : "the publisher is alive again");
            return false;
        }
        _Resync("event " + std::to_string(h.detail) + " from the fan-out", true);
        return false;
    }
    if (h.run_id != m_publisherRun || h.epoch != m_epoch) {
        ++m_counters.mismatched;
        _Resync("an update of another publisher run or epoch", true);
        return false;
    }
    m_lastSeq = h.seq;
    m_publisherState = h.state;
    ++m_counters.updatesApplied;
    // An update from the tape holds the next `count` positions (skipped records too).
    if ((h.flags & MDFANOUT_FLAG_EVERY_CHANGE) != 0)
        m_nextPosition += h.count;
    else
        m_positionKnown = false;
    if (apply) _ApplyRecords(m, 0, m.header.count);
    return !apply;
}

// The runs, epoch and seq of a loaded snapshot or a whole replay: the stream is followed
// from the seq after.
void SourceLink::_Follow(const mdfanout_header& h) {
    m_fanoutRun = h.fanout_run;
    m_publisherRun = h.run_id;
    m_epoch = h.epoch;
    m_lastSeq = h.seq;
    m_publisherState = h.state;
    m_publisherSilent = (h.flags & MDFANOUT_FLAG_SILENT) != 0;
    m_quiet = Clock::duration::zero();
}

// Changes handed back from the tape, in order from the position asked for: `most` of them
// now, the rest of the message in the next turns (its bytes kept: `msg` is taken over), so
// that a message of hundreds of changes does not hold the other sources' copies back.
void SourceLink::_HandleReplay(const FanoutMessage& m, zmq_msg_t* msg, int most) {
    mdfanout_reply r;
    m.Reply(&r);
    if (!m_positionKnown || r.first_position != m_nextPosition) {
        m_positionKnown = false;
        return _Resync("a replay from position " + std::to_string(r.first_position) + ", expected " +
                           std::to_string(m_nextPosition),
                       m_streamSeen);
    }
    m_requestAt = Clock::now();  // the answer is coming: no need to ask again
    m_replay.Take(m, msg);
    _ContinueReplay(most);
}

// Applies up to `most` changes of the replay message in hand; the number applied.
int SourceLink::_ContinueReplay(int most) {
    uint32_t from;
    const uint32_t n = m_replay.Next(most, &from);
    m_nextPosition += n;
    m_handedBack += n;
    m_resumes.handedBack += n;
    _ApplyRecords(m_replay.Message(), from, from + n);
    if (m_replay.Left() == 0) m_replay.Drop();
    return static_cast<int>(n);
}

void SourceLink::_SliceUpdate(const FanoutMessage& m, zmq_msg_t* msg, int most) {
    m_slice.Take(m, msg);
    _ContinueSlice(most);
}

int SourceLink::_ContinueSlice(int most) {
    uint32_t from;
    const uint32_t n = m_slice.Next(most, &from);
    _ApplyRecords(m_slice.Message(), from, from + n);
    if (m_slice.Left() == 0) m_slice.Drop();
    return static_cast<int>(n);
}

bool SourceLink::_Continues(const mdfanout_header& h) const {
    if (h.fanout_run != m_fanoutRun) return false;
    switch (h.kind) {
        case MDFANOUT_KIND_HEARTBEAT: return h.seq == m_lastSeq && h.run_id == m_publisherRun && h.epoch == m_epoch;
        case MDFANOUT_KIND_UPDATE: return h.seq == m_lastSeq + 1 && h.run_id == m_publisherRun && h.epoch == m_epoch;
        case MDFANOUT_KIND_EVENT:  // the others say something was lost or rebuilt
            return h.seq == m_lastSeq + 1 && (h.detail == MDFANOUT_EVENT_SILENT || h.detail == MDFANOUT_EVENT_ALIVE);
        default: return false;
    }
}

// The replay is whole: the replica holds every change before the stream's next update.
void SourceLink::_HandleReplayed(const FanoutMessage& m) {
    const mdfanout_header& h = m.header;
    mdfanout_reply r;
    m.Reply(&r);
    m_token = 0;
    if (!m_positionKnown || r.next_position != m_nextPosition || h.run_id != m_positionRun ||
        h.epoch != m_positionEpoch || !_Loadable(h)) {
        m_positionKnown = false;
        return _Resync("a replay that ends at position " + std::to_string(r.next_position) + ", expected " +
                           std::to_string(m_nextPosition),
                       m_streamSeen);
    }
    _Follow(h);
    ++m_resumes.served;
    const std::string why = "resumed from the fan-out host's tape at position " + std::to_string(m_resumeFrom) + ": " +
                            std::to_string(m_handedBack) + " changes handed back, stream at seq " +
                            std::to_string(h.seq);
    m_sink.Resumed(true, m_handedBack, why);
    _SetState(SubscriberState::Live, why);
    _ReplayBuffered();
}

void SourceLink::_HandleSnapshot(const FanoutMessage& m, zmq_msg_t* msg, int most) {
    const mdfanout_header& h = m.header;
    const bool answer =
        h.kind == MDFANOUT_KIND_SNAPSHOT || h.kind == MDFANOUT_KIND_REPLAY || h.kind == MDFANOUT_KIND_REPLAYED;
    if (!answer || m_token == 0 || h.detail != m_token ||
        (h.kind != MDFANOUT_KIND_SNAPSHOT && (!m_resumeAsked || h.version != MDFANOUT_VERSION_2))) {
        ++m_counters.staleSnapshots;
        return;
    }
    if (h.kind == MDFANOUT_KIND_REPLAY) return _HandleReplay(m, msg, most);
    if (h.kind == MDFANOUT_KIND_REPLAYED) return _HandleReplayed(m);
    m_token = 0;
    if (!_Loadable(h)) {
        // Asked again once the stream shows a live publisher, and not before snapshotRetry.
        m_requestAt = Clock::now() + m_options.snapshotRetry;
        m_streamLoadable = false;
        m_publisherState = h.state;
        return;
    }
    std::fill(m_present.begin(), m_present.end(), 0);
    std::fill(m_stamps.begin(), m_stamps.end(), 0);
    for (uint32_t i = 0; i < h.count; ++i) {
        uint32_t slot;
        instrument rec;
        m.Entry(i, &slot, &rec);
        m_table[slot] = rec;
        m_present[slot] = rec.inst_id[0] != 0;
        m_stamps[slot] = m.RecvNs(i);
    }
    mdfanout_reply r;
    const bool v2 = m.Reply(&r);
    if (m_resumeAsked) {
        // A resume the tape could not serve: the snapshot stands for the changes between.
        const uint64_t lost = v2 && h.run_id == m_positionRun && r.next_position >= r.requested + m_handedBack
                                  ? r.next_position - r.requested - m_handedBack
                                  : 0;
        ++m_resumes.refused;
        m_resumes.notHandedBack += lost;
        m_sink.Resumed(false, lost,
                       "the fan-out could not resume at position " + std::to_string(r.requested) + " (reason " +
                           std::to_string(r.reason) + "): a snapshot stands for " +
                           (lost > 0 ? std::to_string(lost) : std::string("an unknown number of")) + " changes");
    }
    m_resumeAsked = false;
    m_positionKnown = v2 && (h.flags & MDFANOUT_FLAG_RESUME) != 0;
    m_positionRun = h.run_id;
    m_positionEpoch = h.epoch;
    m_nextPosition = r.next_position;
    for (uint32_t s = 0; s < MDFANOUT_MAX_RECORDS; ++s)
        if (!m_present[s]) memset(&m_table[s], 0, sizeof(instrument));
    ++m_counters.snapshots;
    _Follow(h);
    m_snapshotHeader = h;
    for (uint32_t s = 0; s < MDFANOUT_MAX_RECORDS; ++s)
        if (m_present[s]) m_sink.Record(s, m_table[s], h, true, m_stamps[s]);
    _SetState(SubscriberState::Live, "snapshot at seq " + std::to_string(h.seq) + " loaded");
    _ReplayBuffered();
}

// The updates that came while the request was out are handled, in order, before anything
// newer is read off the stream: up to `most` changes at a call (Receive), a long update
// (the fan-out sends its backlog in few messages of many changes) a slice at a time, so
// that a long buffer after a replay or a snapshot does not hold the other sources' copies
// back for its whole length. Those the snapshot or the replay already holds are skipped.
int SourceLink::_DrainBuffered(int most) {
    int n = 0;
    while (n < most && !m_buffered.empty() && m_state == SubscriberState::Live) {
        FanoutMessage b;
        const std::vector<unsigned char>& front = m_buffered.front();
        if (DecodeFanoutMessage(front.data(), front.size(), &b) != DecodeError::None) {
            m_buffered.pop_front();
            ++n;
            continue;
        }
        if (m_frontDone == 0) {
            // Another fan-out run's leftovers, or what the snapshot already holds.
            if (b.header.fanout_run != m_fanoutRun || b.header.seq <= m_lastSeq) {
                m_buffered.pop_front();
                ++n;
                continue;
            }
            if (b.header.kind != MDFANOUT_KIND_UPDATE || b.header.count <= static_cast<uint32_t>(most - n)) {
                const std::vector<unsigned char> bytes = std::move(m_buffered.front());
                m_buffered.pop_front();
                n += std::max<int>(1, static_cast<int>(b.header.count));
                _HandleLive(b);  // b points into bytes, alive here
                continue;
            }
            if (!_HandleLive(b, false)) {  // dropped, or a resynchronisation cleared the buffer
                if (m_state == SubscriberState::Live && !m_buffered.empty()) m_buffered.pop_front();
                ++n;
                continue;
            }
        }
        const uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(most - n), b.header.count - m_frontDone);
        _ApplyRecords(b, m_frontDone, m_frontDone + k);
        n += static_cast<int>(k);
        m_frontDone += k;
        if (m_frontDone == b.header.count) {
            m_buffered.pop_front();
            m_frontDone = 0;
        }
    }
    return n;
}

void SourceLink::_ReplayBuffered() { _DrainBuffered(kDrainFirst); }

// The changes handled (at least one for any message).
int SourceLink::_OnSubMessage(zmq_msg_t* msg, int most) {
    const void* data = zmq_msg_data(msg);
    const size_t size = zmq_msg_size(msg);
    FanoutMessage m;
    if (!_Decode(data, size, &m, "updates")) return 1;
    m_lastMessage = m_lastLook = Clock::now();
    m_quiet = m_unheard = Clock::duration::zero();
    m_heard = true;
    m_streamLoadable = _Loadable(m.header);
    m_streamResumes = (m.header.flags & MDFANOUT_FLAG_RESUME) != 0;
    const int changes = std::max<int>(1, static_cast<int>(m.header.count));
    if (m_pausedOnly && m_state != SubscriberState::Live && m_token == 0) {
        // A fan-out that was only quiet (stopped, descheduled, its link down while its
        // queue held) goes on where it was: the replica is whole, no request is needed.
        m_pausedOnly = false;
        if (_Continues(m.header)) {
            _Log("the stream carries on in sequence after the silence, at seq " + std::to_string(m.header.seq) +
                 ": nothing lost, no request");
            _SetState(SubscriberState::Live,
                      "the stream carries on in sequence at seq " + std::to_string(m.header.seq));
        }
    }
    if (m_state == SubscriberState::Live) {
        if (m.header.kind == MDFANOUT_KIND_UPDATE && changes > most) {
            if (_HandleLive(m, false)) _SliceUpdate(m, msg, most);
            return most;
        }
        _HandleLive(m);
        return changes;
    }
    m_streamSeen = true;
    if (m.header.kind == MDFANOUT_KIND_HEARTBEAT) {
        m_publisherState = m.header.state;
        return 1;
    }
    if (m_token == 0) return 1;  // nothing asked yet: the snapshot will hold it
    if (m_buffered.size() >= m_options.maxBufferedMessages) {
        _Resync("too many updates buffered", true);
        return 1;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    m_buffered.emplace_back(p, p + size);
    return changes;
}

void SourceLink::_OnDealerMessage(zmq_msg_t* msg, int most) {
    FanoutMessage m;
    if (!_Decode(zmq_msg_data(msg), zmq_msg_size(msg), &m, "snapshot")) return;
    _HandleSnapshot(m, msg, most);
}

bool SourceLink::_Readable(void* socket) const {
    int events = 0;
    size_t size = sizeof events;
    return zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN) != 0;
}

void SourceLink::_Timers() {
    const auto now = Clock::now();
    if (m_state == SubscriberState::Live) {
        // Messages still queued are read first: the stream is not silent.
        if (m_quiet > m_options.silence && !_Readable(m_sub)) {
            m_quiet = Clock::duration::zero();
            _Resync("no message from the fan-out for " + std::to_string(m_options.silence.count()) + " ms", false);
            m_pausedOnly = true;
        }
        return;
    }
    if (!m_streamSeen || (m_token == 0 && !m_streamLoadable)) return;
    if (m_token == 0 && now >= m_requestAt) {
        _SendRequest();
    } else if (m_token != 0 && now - m_requestAt > m_options.snapshotTimeout) {
        _Log("snapshot request " + std::to_string(m_token) + " unanswered; asking again");
        _SendRequest();
    }
}

void SourceLink::Looked() {
    // The time since the last look was spent listening.
    const auto now = Clock::now();
    const Clock::duration listened = std::min<Clock::duration>(now - m_lastLook, m_options.silence / 4);
    m_quiet += listened;
    m_unheard += listened;
    m_lastLook = now;
    _Timers();
}

SourceHealth SourceLink::Health() const {
    if (!m_heard || m_unheard > m_goneAfter) return SourceHealth::Gone;
    if (m_unheard > m_options.silence) return SourceHealth::Silent;
    return m_state == SubscriberState::Live ? SourceHealth::Live : SourceHealth::Recovering;
}

int SourceLink::Receive(int batch) {
    const bool turns = batch < kWhole;
    int handled = 0;
    // A replay message in hand goes on by `batch` changes; the snapshot socket is read again
    // once it is done. A long update in hand goes on the same way, before anything newer.
    const bool replaying = m_replay.Left() > 0;
    if (replaying) {
        handled = _ContinueReplay(batch);
    } else if (m_slice.Left() > 0) {
        handled = _ContinueSlice(batch);
        if (m_slice.Left() > 0) return handled;
    } else if (Draining()) {
        handled = _DrainBuffered(batch);
        if (Draining()) return handled;  // the stream waits until what came before it is handled
    }
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (turns) {
        // About `batch` changes a call, each message counted by its changes.
        while (handled < batch && m_slice.Left() == 0 && zmq_msg_recv(&msg, m_sub, ZMQ_DONTWAIT) >= 0) {
            ++m_counters.messages;
            handled += _OnSubMessage(&msg, batch - handled);
        }
    } else {
        // A bounded batch of messages per call, so that the timers run under load too.
        for (int i = 0; i < batch && zmq_msg_recv(&msg, m_sub, ZMQ_DONTWAIT) >= 0; ++i, ++handled) {
            ++m_counters.messages;
            _OnSubMessage(&msg, INT32_MAX);
        }
    }
    // A replay comes in messages of hundreds of changes: in the merge's turns one message at
    // a call and `batch` of its changes, so that the stream and the other sources get their
    // turns while it catches up.
    for (int i = 0, most = turns ? 1 : 64; !replaying && m_replay.Left() == 0 && m_slice.Left() == 0 && i < most &&
                                           zmq_msg_recv(&msg, m_dealer, ZMQ_DONTWAIT) >= 0;
         ++i) {
        ++handled;
        ++m_counters.messages;
        _OnDealerMessage(&msg, batch);
    }
    zmq_msg_close(&msg);
    return handled;
}

void SourceLink::PollItems(zmq_pollitem_t* two) const {
    two[0] = {m_sub, 0, ZMQ_POLLIN, 0};
    two[1] = {m_dealer, 0, ZMQ_POLLIN, 0};
}

bool SourceLink::Copy(uint32_t slot, instrument* out) const {
    if (slot >= MDFANOUT_MAX_RECORDS || !m_present[slot]) return false;
    *out = m_table[slot];
    return true;
}

double SourceLink::SecondsSinceLastMessage() const {
    return std::chrono::duration<double>(Clock::now() - m_lastMessage).count();
}

bool SourceLink::Start(void* context, std::string* error, uint64_t ioThreads) {
    m_sub = zmq_socket(context, ZMQ_SUB);
    m_dealer = zmq_socket(context, ZMQ_DEALER);
    if (m_sub == nullptr || m_dealer == nullptr) {
        *error = std::string("ZeroMQ sockets: ") + zmq_strerror(zmq_errno());
        return false;
    }
    const int zero = 0;
    zmq_setsockopt(m_sub, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(m_dealer, ZMQ_LINGER, &zero, sizeof zero);
    if (ioThreads != 0) {
        zmq_setsockopt(m_sub, ZMQ_AFFINITY, &ioThreads, sizeof ioThreads);
        zmq_setsockopt(m_dealer, ZMQ_AFFINITY, &ioThreads, sizeof ioThreads);
    }
    zmq_setsockopt(m_sub, ZMQ_RCVHWM, &m_options.receiveHighWaterMark, sizeof(int));
    // A replay is taken as fast as this thread applies it, no faster: with a short queue the
    // I/O thread reads the next messages off the connection only as these are applied, so a
    // source catching up does not take the CPU from the others' copies (the fan-out waits,
    // its snapshot socket refusing messages for a full queue).
    const int dealerQueue = 4;
    zmq_setsockopt(m_dealer, ZMQ_RCVHWM, &dealerQueue, sizeof dealerQueue);
    if (m_options.receiveBuffer > 0) zmq_setsockopt(m_sub, ZMQ_RCVBUF, &m_options.receiveBuffer, sizeof(int));
    zmq_setsockopt(m_sub, ZMQ_SUBSCRIBE, "", 0);
    if (m_source.updates.rfind("epgm://", 0) == 0 || m_source.updates.rfind("pgm://", 0) == 0) {
        // A PGM receiver sizes its window from rate x recovery interval: ZeroMQ's defaults
        // (100 kbit/s, 10 s) hold about 80 packets, less than two full update messages.
        // mdfanout's defaults, so that a burst is repaired rather than lost.
        const int rateKbps = 100000, recoveryMs = 2000;
        zmq_setsockopt(m_sub, ZMQ_RATE, &rateKbps, sizeof rateKbps);
        zmq_setsockopt(m_sub, ZMQ_RECOVERY_IVL, &recoveryMs, sizeof recoveryMs);
    }

    const SubscriberSource& o = m_source;
    if (!o.curveServerPublicKeyFile.empty() || !o.curveClientPublicKeyFile.empty() ||
        !o.curveClientSecretKeyFile.empty()) {
        if (!zmq_has("curve")) {
            *error = "this libzmq has no CURVE support";
            return false;
        }
        std::string warning;
        const std::string server = ReadKeyFile(o.curveServerPublicKeyFile, false, error, &warning);
        if (server.empty()) return false;
        const std::string pub = ReadKeyFile(o.curveClientPublicKeyFile, false, error, &warning);
        if (pub.empty()) return false;
        const std::string secret = ReadKeyFile(o.curveClientSecretKeyFile, true, error, &warning);
        if (secret.empty()) return false;
        if (!warning.empty()) _Log(warning);
        for (void* s : {m_sub, m_dealer}) {
            if (zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, server.c_str(), 40) != 0 ||
                zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, pub.c_str(), 40) != 0 ||
                zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, secret.c_str(), 40) != 0) {
                *error = std::string("CURVE keys refused: ") + zmq_strerror(zmq_errno());
                return false;
            }
        }
    }
    if (zmq_connect(m_sub, o.updates.c_str()) != 0) {
        *error = "connect " + o.updates + ": " + zmq_strerror(zmq_errno());
        return false;
    }
    if (zmq_connect(m_dealer, o.snapshots.c_str()) != 0) {
        *error = "connect " + o.snapshots + ": " + zmq_strerror(zmq_errno());
        return false;
    }
    m_lastMessage = m_lastLook = Clock::now();
    m_requestAt = Clock::now();
    return true;
}

}  // namespace mdfeed
