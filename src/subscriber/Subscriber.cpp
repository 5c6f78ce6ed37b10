// The replica's synchronisation (the ZeroMQ guide's Clone pattern): SUB for updates, DEALER
// for snapshots; everything runs inside Poll on the caller's thread.
#include "mdfeed/subscriber.hpp"

#include <sys/stat.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>

#include "mdfeed/mdshm.h"

namespace mdfeed {

const char* SubscriberStateName(SubscriberState state) {
    return state == SubscriberState::Live ? "live" : "synchronising";
}

namespace {

using Clock = std::chrono::steady_clock;

// A Z85 key of 40 characters from the first line of a file; "" with a reason otherwise.
std::string ReadKeyFile(const std::string& path, bool secret, std::string* error, std::string* warning) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "key file " + path + ": " + strerror(errno);
        return "";
    }
    if (secret && (st.st_mode & 0077) != 0) {
        if (st.st_mode & 0004) {
            *error = "secret key file " + path + " is readable by others (chmod 600 it)";
            return "";
        }
        *warning = "secret key file " + path + " is readable by its group";
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.size() != 40) {
        *error = "key file " + path + " does not hold a 40-character Z85 key";
        return "";
    }
    return line;
}

}  // namespace

struct Subscriber::Impl {
    SubscriberOptions options;
    UpdateCallback onUpdate;
    StateCallback onState;
    LogCallback onLog;

    void* context = nullptr;
    void* sub = nullptr;
    void* dealer = nullptr;

    SubscriberState state = SubscriberState::Synchronising;
    std::vector<instrument> table = std::vector<instrument>(MDFANOUT_MAX_RECORDS);
    std::vector<uint8_t> present = std::vector<uint8_t>(MDFANOUT_MAX_RECORDS, 0);
    uint64_t lastSeq = 0;
    uint64_t fanoutRun = 0;
    uint64_t publisherRun = 0;
    uint64_t epoch = 0;
    uint32_t publisherState = 0;
    bool publisherSilent = false;
    SubscriberCounters counters;

    // Synchronising: the stream is flowing (a message came on SUB since the attempt began),
    // the last message on it showed a publisher whose snapshot may be loaded, the token of
    // the request in flight (0: none), when it was sent or may be resent.
    bool streamSeen = false;
    bool streamLoadable = false;
    uint32_t token = 0;
    uint32_t nextToken = 1;
    Clock::time_point requestAt{};
    Clock::time_point lastMessage = Clock::now();
    // Silence is time spent listening without a message. A pause of this thread (its
    // process stopped, or the caller away from Poll) counts for at most a quarter of the
    // limit: what came meanwhile is still queued, in ZeroMQ's pipe or, when the I/O thread
    // was stopped with the process, in the kernel's buffers, and is read first.
    Clock::duration quiet{};
    Clock::time_point lastLook = Clock::now();
    std::deque<std::vector<unsigned char>> buffered;
    uint64_t logged = 0;

    ~Impl() {
        if (sub != nullptr) zmq_close(sub);
        if (dealer != nullptr) zmq_close(dealer);
        if (context != nullptr) zmq_ctx_term(context);
    }

    void Log(const std::string& line) {
        // Drops can come in floods: the first hundred lines, then every thousandth.
        ++logged;
        if (logged > 100 && logged % 1000 != 0) return;
        if (onLog)
            onLog(line);
        else
            fprintf(stderr, "mdfeed subscriber: %s\n", line.c_str());
    }

    void SetState(SubscriberState s, const std::string& why) {
        if (s == state) return;
        state = s;
        if (onState) onState(s, why);
    }

    // Leaves the replica untrusted and starts a new attempt. `streamFlowing`: the message
    // that caused it came on SUB, so the subscription is known to be up.
    void Resync(const std::string& why, bool streamFlowing) {
        if (state == SubscriberState::Live || token != 0) ++counters.resyncs;
        Log("resynchronising: " + why);
        buffered.clear();
        token = 0;
        streamSeen = streamFlowing;
        requestAt = Clock::now();
        SetState(SubscriberState::Synchronising, why);
    }

    bool SendRequest() {
        mdfanout_header h{};
        h.magic = MDFANOUT_MAGIC;
        h.version = MDFANOUT_VERSION;
        h.kind = MDFANOUT_KIND_SNAPSHOT_REQUEST;
        token = nextToken++;
        if (nextToken == 0) nextToken = 1;
        h.detail = token;
        requestAt = Clock::now();
        return zmq_send(dealer, &h, sizeof h, ZMQ_DONTWAIT) == static_cast<int>(sizeof h);
    }

    // Decodes, counting and logging a drop; false when dropped.
    bool Decode(const void* data, size_t size, FanoutMessage* m, const char* where) {
        const DecodeError e = DecodeFanoutMessage(data, size, m);
        if (e == DecodeError::None) return true;
        if (e == DecodeError::ForeignVersion)
            ++counters.foreignVersion;
        else
            ++counters.malformed;
        Log(std::string("dropped a ") + std::to_string(size) + "-byte message on the " + where +
            " socket: " + DecodeErrorName(e));
        return false;
    }

    // Only a snapshot of a live publisher is a live replica: one of a table being rebuilt
    // (starting, snapshot), of cached frames being replayed (the move to live that follows
    // is a phase event, which resynchronises anyway), of a stopped publisher (its last
    // contents; the next run starts from nothing) or taken without a publisher is not loaded.
    static bool Loadable(const mdfanout_header& h) {
        return (h.flags & MDFANOUT_FLAG_DETACHED) == 0 && h.state == MDSHM_STATE_LIVE;
    }

    bool SameRun(const mdfanout_header& h) const {
        return h.fanout_run == fanoutRun && h.run_id == publisherRun && h.epoch == epoch;
    }

    void ApplyRecords(const FanoutMessage& m) {
        for (uint32_t i = 0; i < m.header.count; ++i) {
            uint32_t slot;
            instrument rec;
            m.Entry(i, &slot, &rec);
            table[slot] = rec;
            present[slot] = rec.inst_id[0] != 0;
            ++counters.recordsApplied;
            if (onUpdate) onUpdate(slot, table[slot], m.header);
        }
    }

    // One message of the stream while live (or replayed after a snapshot).
    void HandleLive(const FanoutMessage& m) {
        const mdfanout_header& h = m.header;
        if (h.fanout_run != fanoutRun) return Resync("a new fan-out run", true);
        if (h.kind == MDFANOUT_KIND_HEARTBEAT) {
            publisherState = h.state;
            publisherSilent = (h.flags & MDFANOUT_FLAG_SILENT) != 0;
            if (h.seq < lastSeq) {
                ++counters.outOfOrder;
                Log("dropped a heartbeat of seq " + std::to_string(h.seq) + " behind " + std::to_string(lastSeq));
                return;
            }
            if (h.seq > lastSeq) {
                ++counters.gaps;
                return Resync(
                    "the heartbeat says seq " + std::to_string(h.seq) + ", last applied " + std::to_string(lastSeq),
                    true);
            }
            if (h.run_id != publisherRun || h.epoch != epoch) {
                ++counters.mismatched;
                return Resync("the publisher's run or epoch changed", true);
            }
            return;
        }
        if (h.kind != MDFANOUT_KIND_UPDATE && h.kind != MDFANOUT_KIND_EVENT) {
            ++counters.malformed;
            Log("dropped a snapshot-kind message on the updates socket");
            return;
        }
        if (h.seq <= lastSeq) {
            ++counters.outOfOrder;
            Log("dropped seq " + std::to_string(h.seq) + " at or behind " + std::to_string(lastSeq));
            return;
        }
        if (h.seq != lastSeq + 1) {
            ++counters.gaps;
            return Resync("seq " + std::to_string(h.seq) + " after " + std::to_string(lastSeq), true);
        }
        if (h.kind == MDFANOUT_KIND_EVENT) {
            ++counters.events;
            lastSeq = h.seq;
            publisherState = h.state;
            if (h.detail == MDFANOUT_EVENT_SILENT || h.detail == MDFANOUT_EVENT_ALIVE) {
                publisherSilent = h.detail == MDFANOUT_EVENT_SILENT;
                Log(publisherSilent ? "the publisher went silent" : "the publisher is alive again");
                return;
            }
            return Resync("event " + std::to_string(h.detail) + " from the fan-out", true);
        }
        if (h.run_id != publisherRun || h.epoch != epoch) {
            ++counters.mismatched;
            return Resync("an update of another publisher run or epoch", true);
        }
        lastSeq = h.seq;
        publisherState = h.state;
        ++counters.updatesApplied;
        ApplyRecords(m);
    }

    void HandleSnapshot(const FanoutMessage& m) {
        const mdfanout_header& h = m.header;
        if (h.kind != MDFANOUT_KIND_SNAPSHOT || token == 0 || h.detail != token) {
            ++counters.staleSnapshots;
            return;
        }
        token = 0;
        if (!Loadable(h)) {
            // Asked again once the stream shows a live publisher, and not before snapshotRetry.
            requestAt = Clock::now() + options.snapshotRetry;
            streamLoadable = false;
            publisherState = h.state;
            return;
        }
        std::fill(present.begin(), present.end(), 0);
        for (uint32_t i = 0; i < h.count; ++i) {
            uint32_t slot;
            instrument rec;
            m.Entry(i, &slot, &rec);
            table[slot] = rec;
            present[slot] = rec.inst_id[0] != 0;
        }
        for (uint32_t s = 0; s < MDFANOUT_MAX_RECORDS; ++s)
            if (!present[s]) memset(&table[s], 0, sizeof(instrument));
        ++counters.snapshots;
        fanoutRun = h.fanout_run;
        publisherRun = h.run_id;
        epoch = h.epoch;
        lastSeq = h.seq;
        publisherState = h.state;
        publisherSilent = (h.flags & MDFANOUT_FLAG_SILENT) != 0;
        quiet = Clock::duration::zero();
        SetState(SubscriberState::Live, "snapshot at seq " + std::to_string(h.seq) + " loaded");
        // The updates that came meanwhile: those the snapshot already holds are skipped.
        std::deque<std::vector<unsigned char>> pending;
        pending.swap(buffered);
        for (const auto& bytes : pending) {
            FanoutMessage b;
            if (DecodeFanoutMessage(bytes.data(), bytes.size(), &b) != DecodeError::None) continue;
            // Another fan-out run's leftovers, or what the snapshot already holds.
            if (b.header.fanout_run != fanoutRun || b.header.seq <= lastSeq) continue;
            HandleLive(b);
            if (state != SubscriberState::Live) break;
        }
    }

    void OnSubMessage(const void* data, size_t size) {
        FanoutMessage m;
        if (!Decode(data, size, &m, "updates")) return;
        lastMessage = lastLook = Clock::now();
        quiet = Clock::duration::zero();
        streamLoadable = Loadable(m.header);
        if (state == SubscriberState::Live) return HandleLive(m);
        streamSeen = true;
        if (m.header.kind == MDFANOUT_KIND_HEARTBEAT) {
            publisherState = m.header.state;
            return;
        }
        if (token == 0) return;  // nothing asked yet: the snapshot will hold it
        if (buffered.size() >= options.maxBufferedMessages) return Resync("too many updates buffered", true);
        const auto* p = static_cast<const unsigned char*>(data);
        buffered.emplace_back(p, p + size);
    }

    void OnDealerMessage(const void* data, size_t size) {
        FanoutMessage m;
        if (!Decode(data, size, &m, "snapshot")) return;
        HandleSnapshot(m);
    }

    // After each look at the SUB socket: the time since the last one was spent listening.
    void Listened() {
        const auto now = Clock::now();
        quiet += std::min<Clock::duration>(now - lastLook, options.silence / 4);
        lastLook = now;
    }

    bool Readable(void* socket) const {
        int events = 0;
        size_t size = sizeof events;
        return zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN) != 0;
    }

    void Timers() {
        const auto now = Clock::now();
        if (state == SubscriberState::Live) {
            // Messages still queued are read first: the stream is not silent.
            if (quiet > options.silence && !Readable(sub)) {
                quiet = Clock::duration::zero();
                Resync("no message from the fan-out for " + std::to_string(options.silence.count()) + " ms", false);
            }
            return;
        }
        if (!streamSeen || (token == 0 && !streamLoadable)) return;
        if (token == 0 && now >= requestAt) {
            SendRequest();
        } else if (token != 0 && now - requestAt > options.snapshotTimeout) {
            Log("snapshot request " + std::to_string(token) + " unanswered; asking again");
            SendRequest();
        }
    }

    // Receives one frame from `socket` without waiting; false when none.
    bool ReceiveOne(void* socket, zmq_msg_t* msg) { return zmq_msg_recv(msg, socket, ZMQ_DONTWAIT) >= 0; }
};

Subscriber::Subscriber(SubscriberOptions options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = std::move(options);
}
Subscriber::~Subscriber() = default;

void Subscriber::OnUpdate(UpdateCallback callback) { m_impl->onUpdate = std::move(callback); }
void Subscriber::OnState(StateCallback callback) { m_impl->onState = std::move(callback); }
void Subscriber::OnLog(LogCallback callback) { m_impl->onLog = std::move(callback); }

bool Subscriber::Start(std::string* error) {
    Impl& d = *m_impl;
    d.context = zmq_ctx_new();
    d.sub = zmq_socket(d.context, ZMQ_SUB);
    d.dealer = zmq_socket(d.context, ZMQ_DEALER);
    if (d.sub == nullptr || d.dealer == nullptr) {
        *error = std::string("ZeroMQ sockets: ") + zmq_strerror(zmq_errno());
        return false;
    }
    const int zero = 0;
    zmq_setsockopt(d.sub, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(d.dealer, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(d.sub, ZMQ_RCVHWM, &d.options.receiveHighWaterMark, sizeof(int));
    if (d.options.receiveBuffer > 0) zmq_setsockopt(d.sub, ZMQ_RCVBUF, &d.options.receiveBuffer, sizeof(int));
    zmq_setsockopt(d.sub, ZMQ_SUBSCRIBE, "", 0);
    if (d.options.updates.rfind("epgm://", 0) == 0 || d.options.updates.rfind("pgm://", 0) == 0) {
        // A PGM receiver sizes its window from rate x recovery interval: ZeroMQ's defaults
        // (100 kbit/s, 10 s) hold about 80 packets, less than two full update messages.
        // mdfanout's defaults, so that a burst is repaired rather than lost.
        const int rateKbps = 100000, recoveryMs = 2000;
        zmq_setsockopt(d.sub, ZMQ_RATE, &rateKbps, sizeof rateKbps);
        zmq_setsockopt(d.sub, ZMQ_RECOVERY_IVL, &recoveryMs, sizeof recoveryMs);
    }

    const SubscriberOptions& o = d.options;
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
        if (!warning.empty()) d.Log(warning);
        for (void* s : {d.sub, d.dealer}) {
            if (zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, server.c_str(), 40) != 0 ||
                zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, pub.c_str(), 40) != 0 ||
                zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, secret.c_str(), 40) != 0) {
                *error = std::string("CURVE keys refused: ") + zmq_strerror(zmq_errno());
                return false;
            }
        }
    }
    if (zmq_connect(d.sub, o.updates.c_str()) != 0) {
        *error = "connect " + o.updates + ": " + zmq_strerror(zmq_errno());
        return false;
    }
    if (zmq_connect(d.dealer, o.snapshots.c_str()) != 0) {
        *error = "connect " + o.snapshots + ": " + zmq_strerror(zmq_errno());
        return false;
    }
    d.lastMessage = d.lastLook = Clock::now();
    d.requestAt = Clock::now();
    return true;
}

int Subscriber::Poll(std::chrono::milliseconds timeout) {
    Impl& d = *m_impl;
    if (d.sub == nullptr) return 0;
    // Wake at least every 50 ms for the timers.
    const long wait = std::min<long>(static_cast<long>(timeout.count()), 50);
    zmq_pollitem_t items[2] = {{d.sub, 0, ZMQ_POLLIN, 0}, {d.dealer, 0, ZMQ_POLLIN, 0}};
    int handled = 0;
    if (zmq_poll(items, 2, wait) > 0) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        // A bounded batch per call, so that the timers run under load too.
        for (int i = 0; i < 4096 && d.ReceiveOne(d.sub, &msg); ++i, ++handled) {
            ++d.counters.messages;
            d.OnSubMessage(zmq_msg_data(&msg), zmq_msg_size(&msg));
        }
        while (d.ReceiveOne(d.dealer, &msg)) {
            ++handled;
            ++d.counters.messages;
            d.OnDealerMessage(zmq_msg_data(&msg), zmq_msg_size(&msg));
        }
        zmq_msg_close(&msg);
    }
    d.Listened();
    d.Timers();
    return handled;
}

SubscriberState Subscriber::State() const { return m_impl->state; }
bool Subscriber::Copy(uint32_t slot, instrument* out) const {
    if (slot >= MDFANOUT_MAX_RECORDS || !m_impl->present[slot]) return false;
    *out = m_impl->table[slot];
    return true;
}
std::vector<uint32_t> Subscriber::Slots() const {
    std::vector<uint32_t> slots;
    for (uint32_t s = 0; s < MDFANOUT_MAX_RECORDS; ++s)
        if (m_impl->present[s]) slots.push_back(s);
    return slots;
}
uint64_t Subscriber::LastSeq() const { return m_impl->lastSeq; }
uint64_t Subscriber::FanoutRun() const { return m_impl->fanoutRun; }
uint64_t Subscriber::PublisherRun() const { return m_impl->publisherRun; }
uint64_t Subscriber::Epoch() const { return m_impl->epoch; }
uint32_t Subscriber::PublisherState() const { return m_impl->publisherState; }
bool Subscriber::PublisherSilent() const { return m_impl->publisherSilent; }
double Subscriber::SecondsSinceLastMessage() const {
    return std::chrono::duration<double>(Clock::now() - m_impl->lastMessage).count();
}
SubscriberCounters Subscriber::Counters() const { return m_impl->counters; }

}  // namespace mdfeed
