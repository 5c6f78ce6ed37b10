// mdfanout: carries mdpublisher's updates to other hosts over ZeroMQ (mdfeed/mdfanout.h).
//
// Reads the publisher's segments read-only through mdfeed/mdshm.h only, so it can neither
// slow nor corrupt the publisher. One thread: it drains the ring, batches the updates
// already pending into one message (never waiting for more while ZeroMQ's way is free; see
// FlushWhenDue), answers snapshot requests between two drains, and sends heartbeats when
// idle. Laps, publisher restarts, phases and a silent publisher become events on the stream.
//
// Waiting: after the last work it keeps polling for spin-us, yielding its CPU at every empty
// turn so that ZeroMQ's I/O thread and the subscribers sharing the CPU run at once (a plain
// spin holds the CPU until the scheduler's tick and cost 0.5 ms at 100 k updates/s); then
// it naps idle-sleep-us between polls.
#include "mdfeed/mdfanout.h"

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MessagePool.h"
#include "mdfeed/mdshm.h"

namespace {

std::atomic<bool> g_running{true};
void OnSignal(int) { g_running.store(false, std::memory_order_relaxed); }

struct Options {
    std::string tableKey = MDSHM_DEFAULT_TABLE_KEY_FILE;
    std::string ringKey = MDSHM_DEFAULT_RING_KEY_FILE;
    std::string companionKey;  // empty: derived from the table key file
    std::vector<std::string> updates;
    std::string snapshots = MDFANOUT_DEFAULT_SNAPSHOTS;
    size_t maxMessageBytes = 65536;
    int heartbeatMs = 100;
    int silenceMs = 1000;
    int sendHighWaterMark = 100000;
    int sendBuffer = -1;
    int spinUs = 1000;
    int coalesceUs = 50;
    int pgmRateKbps = 100000;  // multicast: ZeroMQ's default of 100 kbit/s carries 36 updates a second
    int pgmRecoveryMs = 2000;
    int idleSleepUs = 50;
    std::string curveSecretKey;  // the server's secret key file: CURVE on both sockets
    std::string curveAllowed;    // allowed client public keys, one a line
};

void Usage(const char* prog) {
    fprintf(stderr,
            "usage: %s [--config FILE] [--table-key FILE] [--ring-key FILE] [--companion-key FILE]\n"
            "          [--updates ENDPOINT]... [--snapshots ENDPOINT] [--max-message-bytes N]\n"
            "          [--heartbeat-ms N] [--silence-ms N] [--sndhwm N] [--sndbuf N]\n"
            "          [--coalesce-us N] [--spin-us N] [--idle-sleep-us N]\n"
            "          [--pgm-rate-kbps N] [--pgm-recovery-ms N]\n"
            "          [--curve-secret-key FILE --curve-allowed FILE]\n"
            "       %s --keygen PREFIX     (writes PREFIX.key, mode 600, and PREFIX.pub)\n",
            prog, prog);
}

bool ParseInt(const std::string& text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// One setting by its name (the long option without dashes, as in the [fanout] section).
bool Set(Options* o, const std::string& key, const std::string& value, std::string* error) {
    long v = 0;
    auto number = [&](long min, long max) {
        if (ParseInt(value, min, max, &v)) return true;
        *error = key + " wants a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" +
                 value + "'";
        return false;
    };
    if (key == "table-key") {
        o->tableKey = value;
    } else if (key == "ring-key") {
        o->ringKey = value;
    } else if (key == "companion-key") {
        o->companionKey = value;
    } else if (key == "updates") {
        // A comma-separated list in the file; repeated on the command line.
        size_t start = 0;
        while (start <= value.size()) {
            const size_t comma = value.find(',', start);
            const std::string one =
                Trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!one.empty()) o->updates.push_back(one);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (key == "snapshots") {
        o->snapshots = value;
    } else if (key == "max-message-bytes") {
        if (!number(static_cast<long>(mdfanout_message_bytes(1)), 64L << 20)) return false;
        o->maxMessageBytes = static_cast<size_t>(v);
    } else if (key == "heartbeat-ms") {
        if (!number(1, 60000)) return false;
        o->heartbeatMs = static_cast<int>(v);
    } else if (key == "silence-ms") {
        if (!number(1, 3600000)) return false;
        o->silenceMs = static_cast<int>(v);
    } else if (key == "sndhwm") {
        if (!number(0, 100000000)) return false;
        o->sendHighWaterMark = static_cast<int>(v);
    } else if (key == "sndbuf") {
        if (!number(-1, 1L << 30)) return false;
        o->sendBuffer = static_cast<int>(v);
    } else if (key == "pgm-rate-kbps") {
        if (!number(1, 100000000)) return false;
        o->pgmRateKbps = static_cast<int>(v);
    } else if (key == "pgm-recovery-ms") {
        if (!number(1, 600000)) return false;
        o->pgmRecoveryMs = static_cast<int>(v);
    } else if (key == "coalesce-us") {
        if (!number(0, 10000000)) return false;
        o->coalesceUs = static_cast<int>(v);
    } else if (key == "spin-us") {
        if (!number(0, 10000000)) return false;
        o->spinUs = static_cast<int>(v);
    } else if (key == "idle-sleep-us") {
        if (!number(0, 1000000)) return false;
        o->idleSleepUs = static_cast<int>(v);
    } else if (key == "curve-secret-key") {
        o->curveSecretKey = value;
    } else if (key == "curve-allowed") {
        o->curveAllowed = value;
    } else {
        *error = "unknown setting '" + key + "'";
        return false;
    }
    return true;
}

// The [fanout] section of an INI file; other sections (the publisher's) are skipped.
bool ReadConfig(const std::string& path, Options* o, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line, section;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = Trim(line.substr(1, line.find(']') == std::string::npos ? 0 : line.find(']') - 1));
            continue;
        }
        if (section != "fanout") continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = path + ":" + std::to_string(number) + ": no '=' in '" + line + "'";
            return false;
        }
        std::string key = Trim(line.substr(0, eq));
        for (char& c : key)
            if (c == '_') c = '-';
        if (!Set(o, key, Trim(line.substr(eq + 1)), error)) {
            *error = path + ":" + std::to_string(number) + ": " + *error;
            return false;
        }
    }
    return true;
}

int Keygen(const std::string& prefix) {
    char pub[41], secret[41];
    if (zmq_curve_keypair(pub, secret) != 0) {
        fprintf(stderr, "mdfanout: no CURVE key pair: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    const std::string secretPath = prefix + ".key", publicPath = prefix + ".pub";
    const int fd = open(secretPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        fprintf(stderr, "mdfanout: %s: %s (an existing key is never overwritten)\n", secretPath.c_str(),
                strerror(errno));
        return 1;
    }
    std::string line = std::string(secret) + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    memset(secret, 0, sizeof secret);
    FILE* f = fopen(publicPath.c_str(), "w");
    if (!ok || f == nullptr || fprintf(f, "%s\n", pub) < 0 || fclose(f) != 0) {
        fprintf(stderr, "mdfanout: cannot write the key pair %s / %s\n", secretPath.c_str(), publicPath.c_str());
        return 1;
    }
    printf("mdfanout: secret key in %s (mode 600), public key %s in %s\n", secretPath.c_str(), pub, publicPath.c_str());
    return 0;
}

// A Z85 key (40 characters) from the first line of a file. A secret key file readable by
// others is refused, by its group only warned about.
bool ReadKey(const std::string& path, bool secret, std::string* key, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (secret && (st.st_mode & 0004)) {
        *error = "secret key file " + path + " is readable by others; chmod 600 it";
        return false;
    }
    if (secret && (st.st_mode & 0040))
        printf("mdfanout: warning: secret key file %s is readable by its group\n", path.c_str());
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    line = Trim(line);
    if (line.size() != 40) {
        *error = path + " does not hold a 40-character Z85 key";
        return false;
    }
    *key = line;
    return true;
}

// Allowed client keys, one Z85 key a line ('#' comments), held as their 32 raw bytes.
bool ReadAllowed(const std::string& path, std::set<std::string>* allowed, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the allowed keys file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        uint8_t raw[32];
        if (line.size() != 40 || zmq_z85_decode(raw, line.c_str()) == nullptr) {
            *error = path + ":" + std::to_string(number) + ": not a 40-character Z85 public key";
            return false;
        }
        allowed->insert(std::string(reinterpret_cast<char*>(raw), sizeof raw));
    }
    return true;
}

// The ZAP handler: lets a CURVE client in only with an allowed public key.
class Authenticator {
public:
    Authenticator(void* context, std::set<std::string> allowed) : m_allowed(std::move(allowed)) {
        m_socket = zmq_socket(context, ZMQ_REP);
        m_ok = m_socket != nullptr && zmq_bind(m_socket, "inproc://zeromq.zap.01") == 0;
        if (m_ok) m_thread = std::thread([this] { Run(); });
    }
    ~Authenticator() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        if (m_socket != nullptr) zmq_close(m_socket);
    }
    bool Ok() const { return m_ok; }
    uint64_t Refused() const { return m_refused.load(); }

private:
    void Run() {
        while (!m_stop.load()) {
            zmq_pollitem_t item = {m_socket, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 100) <= 0) continue;
            std::vector<std::string> frames;
            int more = 1;
            while (more) {
                zmq_msg_t msg;
                zmq_msg_init(&msg);
                if (zmq_msg_recv(&msg, m_socket, 0) < 0) {
                    zmq_msg_close(&msg);
                    break;
                }
                frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
                more = zmq_msg_more(&msg);
                zmq_msg_close(&msg);
            }
            // version, request id, domain, address, identity, mechanism, credentials...
            const bool allowed =
                frames.size() >= 7 && frames[0] == "1.0" && frames[5] == "CURVE" && m_allowed.count(frames[6]) != 0;
            if (!allowed) {
                m_refused.fetch_add(1);
                printf("mdfanout: refused a client from %s (key not allowed)\n",
                       frames.size() >= 4 ? frames[3].c_str() : "?");
                fflush(stdout);
            }
            const std::string requestId = frames.size() >= 2 ? frames[1] : "";
            const std::string reply[] = {"1.0", requestId, allowed ? "200" : "400", allowed ? "OK" : "key not allowed",
                                         "",    ""};
            for (size_t i = 0; i < 6; ++i)
                zmq_send(m_socket, reply[i].data(), reply[i].size(), i < 5 ? ZMQ_SNDMORE : 0);
        }
    }

    void* m_socket = nullptr;
    bool m_ok = false;
    std::set<std::string> m_allowed;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_refused{0};
    std::thread m_thread;
};

uint64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

class Fanout {
public:
    // `pool` holds buffers of at least max-message-bytes and outlives ZeroMQ's context.
    Fanout(const Options& o, void* pub, void* router, MessagePool* pool)
        : m_o(o), m_pub(pub), m_router(router), m_pool(pool) {
        std::random_device rd;
        m_run = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ RealtimeNs() ^ (static_cast<uint64_t>(getpid()) << 16);
        if (m_run == 0) m_run = 1;
        m_coalesceNs = static_cast<uint64_t>(o.coalesceUs) * 1000u;
        m_perMessage = static_cast<uint32_t>((o.maxMessageBytes - sizeof(mdfanout_header)) / sizeof(mdfanout_entry));
        if (m_perMessage == 0) m_perMessage = 1;
        m_batch = m_pool->Take();
        m_snapshot.resize(mdfanout_message_bytes(MDFANOUT_MAX_RECORDS));
        mdshm_view_init(&m_view, nullptr, nullptr, nullptr);
    }
    ~Fanout() {
        m_pool->GiveBack(m_batch);
        mdshm_detach(&m_view);
    }

    uint64_t Run() const { return m_run; }
    bool Pending() const { return m_pending > 0; }

    void Loop() {
        uint64_t lastAttachTry = 0, lastWork = 0;
        const uint64_t spinNs = static_cast<uint64_t>(m_o.spinUs) * 1000u;
        while (g_running.load(std::memory_order_relaxed)) {
            const uint64_t now = mdshm_monotonic_ns();
            bool worked = false;
            if (!m_attached) {
                if (now - lastAttachTry >= 200000000ull) {
                    lastAttachTry = now;
                    TryAttach();
                }
            } else {
                worked = Drain();
            }
            if (now - m_lastSilenceCheck >= 1000000ull) {
                m_lastSilenceCheck = now;
                CheckSilence();
            }
            worked |= Requests();
            if (mdshm_monotonic_ns() - m_lastSend >= static_cast<uint64_t>(m_o.heartbeatMs) * 1000000ull) Heartbeat();
            if (worked) {
                lastWork = now;
            } else if (now - lastWork < spinNs || m_o.idleSleepUs == 0 || Pending()) {
                sched_yield();
            } else {
                const timespec nap = {0, m_o.idleSleepUs * 1000L};
                nanosleep(&nap, nullptr);
            }
        }
    }

    void PrintCounters() const {
        printf(
            "mdfanout: %llu updates read, %llu update messages (%llu records), %llu events, %llu heartbeats, "
            "%llu snapshots served, %llu bad requests, %llu laps, %llu publisher restarts, %llu busy copies, "
            "last seq %llu, %llu update messages held behind earlier ones\n",
            (unsigned long long)m_updatesRead, (unsigned long long)m_updateMessages, (unsigned long long)m_records,
            (unsigned long long)m_events, (unsigned long long)m_heartbeats, (unsigned long long)m_snapshots,
            (unsigned long long)m_badRequests, (unsigned long long)m_laps, (unsigned long long)m_restarts,
            (unsigned long long)m_busy, (unsigned long long)m_seq, (unsigned long long)m_heldMessages);
        fflush(stdout);
    }

private:
    void TryAttach() {
        char err[512];
        if (mdshm_attach(&m_view, m_o.tableKey.c_str(), m_o.ringKey.c_str(),
                         m_o.companionKey.empty() ? nullptr : m_o.companionKey.c_str(), err, sizeof err) != 0) {
            if (m_attachError != err) {
                m_attachError = err;
                printf("mdfanout: waiting for the publisher: %s\n", err);
                fflush(stdout);
            }
            return;
        }
        m_attached = true;
        m_attachError.clear();
        mdshm_cursor_at_writer(&m_view, &m_cursor);
        m_pubRun = m_cursor.run_id;
        m_state = mdshm_state_of(&m_view);
        m_epoch = mdshm_epoch(&m_view);
        printf("mdfanout: attached to the publisher (run %llu, epoch %llu, state %s)\n", (unsigned long long)m_pubRun,
               (unsigned long long)m_epoch, mdshm_state_name(m_state));
        fflush(stdout);
        Event(MDFANOUT_EVENT_ATTACHED);
    }

    void Fill(mdfanout_header* h, uint16_t kind, uint32_t count, uint32_t detail) const {
        h->magic = MDFANOUT_MAGIC;
        h->version = MDFANOUT_VERSION;
        h->kind = kind;
        h->count = count;
        h->state = m_attached ? m_state : static_cast<uint32_t>(MDSHM_STATE_NONE);
        h->detail = detail;
        h->flags = (m_attached ? 0u : MDFANOUT_FLAG_DETACHED) | (m_silent ? MDFANOUT_FLAG_SILENT : 0u);
        h->fanout_run = m_run;
        h->run_id = m_pubRun;
        h->epoch = m_epoch;
        h->seq = m_seq;
        h->send_ns = RealtimeNs();
    }

    void Send(const void* data, size_t size) {
        // Never blocks: past the high-water mark ZeroMQ drops for that subscriber, who sees the gap.
        zmq_send(m_pub, data, size, ZMQ_DONTWAIT);
        m_lastSend = mdshm_monotonic_ns();
    }

    void Event(uint32_t event) {
        Flush();
        ++m_seq;
        ++m_events;
        mdfanout_header h;
        Fill(&h, MDFANOUT_KIND_EVENT, 0, event);
        Send(&h, sizeof h);
    }

    void Heartbeat() {
        mdfanout_header h;
        Fill(&h, MDFANOUT_KIND_HEARTBEAT, 0, 0);
        ++m_heartbeats;
        Send(&h, sizeof h);
    }

    void Flush() {
        if (m_pending == 0) return;
        ++m_seq;
        ++m_updateMessages;
        m_records += m_pending;
        mdfanout_header h;
        Fill(&h, MDFANOUT_KIND_UPDATE, m_pending, 0);
        memcpy(m_batch->data, &h, sizeof h);
        // Handed to ZeroMQ as it is; the pool has it back once it is written (or dropped).
        zmq_msg_t msg;
        zmq_msg_init_data(&msg, m_batch->data, mdfanout_message_bytes(m_pending), MessagePool::Release, m_batch);
        m_pool->Handed();
        if (zmq_msg_send(&msg, m_pub, ZMQ_DONTWAIT) < 0) zmq_msg_close(&msg);
        m_lastSend = mdshm_monotonic_ns();
        m_batch = m_pool->Take();
        m_pending = 0;
        m_pendingSince = 0;
        m_held = false;
    }

    // A copy of `slot` into an entry at `dst`, straight from the table (entries sit at
    // 8-byte offsets, records 8 bytes into them); false when no whole copy could be had.
    bool CopyEntry(uint32_t slot, unsigned char* dst) {
        const uint32_t head[2] = {slot, 0};
        memcpy(dst, head, sizeof head);
        if (mdshm_copy_record(&m_view, slot, reinterpret_cast<instrument*>(dst + offsetof(mdfanout_entry, record)),
                              nullptr) == MDSHM_COPY_BUSY) {
            ++m_busy;
            return false;
        }
        return true;
    }

    // Asks for the record a few ring entries ahead, so that its cache lines (written by the
    // publisher on another CPU) travel while the ones before it are copied. Only a hint: a
    // stale entry costs a useless prefetch, nothing else.
    void PrefetchAhead(uint64_t count) const {
        constexpr uint64_t kAhead = 4;
        const uint64_t at = m_cursor.next + kAhead;
        if (at >= count) return;
        const uint16_t entry = __atomic_load_n(&m_view.ring[at & (MDSHM_RING_ENTRIES - 1)], __ATOMIC_RELAXED);
        if (entry >= MDSHM_SLOT_COUNT) return;
        const char* rec = reinterpret_cast<const char*>(&m_view.table->instmts[entry]);
        for (size_t line = 0; line < sizeof(instrument) + 64; line += 64) __builtin_prefetch(rec + line);
        __builtin_prefetch(&m_view.companion->seq[entry]);
    }

    // A changed state or epoch is announced before any update read under it.
    void CheckPhase() {
        const uint32_t state = mdshm_state_of(&m_view);
        const uint64_t epoch = mdshm_epoch(&m_view);
        if (state == m_state && epoch == m_epoch) return;
        Flush();
        m_state = state;
        m_epoch = epoch;
        Event(MDFANOUT_EVENT_PHASE);
    }

    // Everything pending on the ring, in messages of at most m_perMessage records.
    bool Drain() {
        CheckPhase();
        bool worked = false;
        const uint64_t count = __atomic_load_n(&m_view.companion->header.ring_count, __ATOMIC_RELAXED);
        for (int budget = 0; budget < 65536; ++budget) {
            uint32_t slot = 0;
            uint64_t lost = 0;
            PrefetchAhead(count);
            const int r = mdshm_next(&m_view, &m_cursor, &slot, &lost);
            if (r == MDSHM_NEXT_NONE) break;
            worked = true;
            if (r == MDSHM_NEXT_UPDATE) {
                ++m_updatesRead;
                if (CopyEntry(slot, m_batch->data + mdfanout_message_bytes(m_pending))) ++m_pending;
                if (m_pending == m_perMessage) Flush();
            } else if (r == MDSHM_NEXT_LAPPED) {
                ++m_laps;
                printf("mdfanout: the publisher's ring lapped mdfanout: %llu updates lost\n", (unsigned long long)lost);
                fflush(stdout);
                Event(MDFANOUT_EVENT_LAPPED);
            } else if (r == MDSHM_NEXT_RESTARTED) {
                ++m_restarts;
                Flush();
                m_pubRun = m_cursor.run_id;
                m_state = mdshm_state_of(&m_view);
                m_epoch = mdshm_epoch(&m_view);
                printf("mdfanout: the publisher restarted (run %llu)\n", (unsigned long long)m_pubRun);
                fflush(stdout);
                Event(MDFANOUT_EVENT_RESTARTED);
            }
        }
        FlushWhenDue();
        return worked;
    }

    // The pending updates go out at once when ZeroMQ has written every earlier update
    // message: their way is free. While one is still being written, a message sent now would
    // only queue behind it, so the batch keeps collecting for at most coalesce-us: at 1 M
    // updates/s that turns messages of a few records, whose wake-ups and system calls the
    // CPU could not carry, into messages of a hundred and more.
    void FlushWhenDue() {
        if (m_pending == 0) return;
        const uint64_t now = mdshm_monotonic_ns();
        if (m_pendingSince == 0) m_pendingSince = now;
        if (m_pool->InFlight() == 0 || now - m_pendingSince >= m_coalesceNs) {
            Flush();
        } else if (!m_held) {
            m_held = true;
            ++m_heldMessages;
        }
    }

    void CheckSilence() {
        if (!m_attached) return;
        const bool silent = mdshm_state_of(&m_view) != MDSHM_STATE_STOPPED &&
                            mdshm_heartbeat_age_ns(&m_view) > static_cast<int64_t>(m_o.silenceMs) * 1000000LL;
        if (silent == m_silent) return;
        m_silent = silent;
        printf("mdfanout: the publisher %s\n", silent ? "went silent (no heartbeat)" : "is beating again");
        fflush(stdout);
        Event(silent ? MDFANOUT_EVENT_SILENT : MDFANOUT_EVENT_ALIVE);
    }

    // Snapshot requests: [identity][request] from a DEALER.
    bool Requests() {
        bool worked = false;
        for (int n = 0; n < 16; ++n) {
            std::vector<std::string> frames;
            int more = 1;
            while (more) {
                zmq_msg_t msg;
                zmq_msg_init(&msg);
                if (zmq_msg_recv(&msg, m_router, ZMQ_DONTWAIT) < 0) {
                    zmq_msg_close(&msg);
                    break;
                }
                frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
                more = zmq_msg_more(&msg);
                zmq_msg_close(&msg);
            }
            if (frames.empty()) break;
            worked = true;
            mdfanout_header req;
            if (frames.size() != 2 || frames[1].size() != sizeof req) {
                ++m_badRequests;
                continue;
            }
            memcpy(&req, frames[1].data(), sizeof req);
            if (req.magic != MDFANOUT_MAGIC || req.version != MDFANOUT_VERSION ||
                req.kind != MDFANOUT_KIND_SNAPSHOT_REQUEST || req.count != 0) {
                ++m_badRequests;
                if (m_badRequests <= 100)
                    printf("mdfanout: dropped a snapshot request that is not one of version %u\n", MDFANOUT_VERSION);
                continue;
            }
            Snapshot(frames[0], req.detail);
        }
        return worked;
    }

    // Every live record, after the pending updates went out: the snapshot then corresponds
    // to m_seq, and every later update carries a copy taken after this one.
    void Snapshot(const std::string& identity, uint32_t token) {
        uint32_t count = 0;
        if (m_attached) {
            Drain();
            Flush();  // nothing read before the snapshot may follow it
            for (uint32_t slot = 0; slot < MDSHM_SLOT_COUNT; ++slot) {
                if (__atomic_load_n(&m_view.table->instmts[slot].inst_id[0], __ATOMIC_RELAXED) == 0) continue;
                unsigned char* dst = m_snapshot.data() + mdfanout_message_bytes(count);
                if (!CopyEntry(slot, dst)) continue;
                if (reinterpret_cast<mdfanout_entry*>(dst)->record.inst_id[0] == 0) continue;
                ++count;
            }
        }
        mdfanout_header h;
        Fill(&h, MDFANOUT_KIND_SNAPSHOT, count, token);
        memcpy(m_snapshot.data(), &h, sizeof h);
        zmq_send(m_router, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
        zmq_send(m_router, m_snapshot.data(), mdfanout_message_bytes(count), ZMQ_DONTWAIT);
        ++m_snapshots;
    }

    const Options& m_o;
    void* m_pub;
    void* m_router;
    uint64_t m_run = 0;
    mdshm_view m_view;
    mdshm_cursor m_cursor{};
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
    uint64_t m_updatesRead = 0, m_updateMessages = 0, m_records = 0, m_events = 0, m_heartbeats = 0;
    uint64_t m_snapshots = 0, m_badRequests = 0, m_laps = 0, m_restarts = 0, m_busy = 0;
};

bool IsMulticast(const std::string& endpoint) {
    return endpoint.rfind("epgm://", 0) == 0 || endpoint.rfind("pgm://", 0) == 0;
}

bool Bind(void* socket, const std::string& endpoint, const char* what) {
    if (IsMulticast(endpoint) && !zmq_has("pgm")) {
        fprintf(stderr, "mdfanout: %s endpoint %s: this libzmq has no PGM multicast support\n", what, endpoint.c_str());
        return false;
    }
    if (zmq_bind(socket, endpoint.c_str()) != 0) {
        fprintf(stderr, "mdfanout: cannot bind the %s endpoint %s: %s\n", what, endpoint.c_str(),
                zmq_strerror(zmq_errno()));
        return false;
    }
    char bound[256];
    size_t len = sizeof bound;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &len) != 0)
        snprintf(bound, sizeof bound, "%s", endpoint.c_str());
    printf("mdfanout: %s on %s\n", what, bound);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    Options o;
    static const option longOptions[] = {
        {"config", required_argument, nullptr, 'C'},
        {"keygen", required_argument, nullptr, 'K'},
        {"table-key", required_argument, nullptr, 0},
        {"ring-key", required_argument, nullptr, 0},
        {"companion-key", required_argument, nullptr, 0},
        {"updates", required_argument, nullptr, 0},
        {"snapshots", required_argument, nullptr, 0},
        {"max-message-bytes", required_argument, nullptr, 0},
        {"heartbeat-ms", required_argument, nullptr, 0},
        {"silence-ms", required_argument, nullptr, 0},
        {"sndhwm", required_argument, nullptr, 0},
        {"sndbuf", required_argument, nullptr, 0},
        {"coalesce-us", required_argument, nullptr, 0},
        {"pgm-rate-kbps", required_argument, nullptr, 0},
        {"pgm-recovery-ms", required_argument, nullptr, 0},
        {"spin-us", required_argument, nullptr, 0},
        {"idle-sleep-us", required_argument, nullptr, 0},
        {"curve-secret-key", required_argument, nullptr, 0},
        {"curve-allowed", required_argument, nullptr, 0},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // The file first, so that options on the command line override it.
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--config") == 0) {
            std::string error;
            if (!ReadConfig(argv[i + 1], &o, &error)) {
                fprintf(stderr, "mdfanout: %s\n", error.c_str());
                return 2;
            }
        }
    }
    std::vector<std::string> fileUpdates;
    fileUpdates.swap(o.updates);
    std::vector<std::string> cliUpdates;
    int index = 0, c;
    while ((c = getopt_long(argc, argv, "h", longOptions, &index)) != -1) {
        if (c == 'h') {
            Usage(argv[0]);
            return 0;
        }
        if (c == 'K') return Keygen(optarg);
        if (c == 'C') continue;
        if (c != 0) {
            Usage(argv[0]);
            return 2;
        }
        std::string error;
        if (!Set(&o, longOptions[index].name, optarg, &error)) {
            fprintf(stderr, "mdfanout: %s\n", error.c_str());
            return 2;
        }
    }
    if (optind != argc) {
        fprintf(stderr, "mdfanout: unexpected argument '%s'\n", argv[optind]);
        Usage(argv[0]);
        return 2;
    }
    if (o.updates.empty()) o.updates = fileUpdates;
    if (o.updates.empty()) o.updates.push_back(MDFANOUT_DEFAULT_UPDATES);
    if (o.curveSecretKey.empty() != o.curveAllowed.empty()) {
        fprintf(stderr, "mdfanout: CURVE needs both curve-secret-key and curve-allowed\n");
        return 2;
    }
    // PGM has no handshake: every host on the network receives a multicast stream, so with
    // CURVE it would hand the feed to clients without an allowed key.
    for (const std::string& e : o.updates) {
        if (!o.curveSecretKey.empty() && IsMulticast(e)) {
            fprintf(stderr,
                    "mdfanout: CURVE cannot protect the multicast endpoint %s (every host on the network "
                    "receives it); remove it or CURVE\n",
                    e.c_str());
            return 2;
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // the idle nap is short
    // ZeroMQ copies every message into a fresh allocation and frees it on its I/O thread;
    // with glibc's default trimming those pages went back to the kernel and were faulted in
    // again for the next message (a sixth of mdfanout's time at 1 M updates/s).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    // Declared before the context: ZeroMQ gives the last buffers back as the context ends.
    MessagePool pool(o.maxMessageBytes);
    void* context = zmq_ctx_new();
    int rc = 1;
    {
        std::unique_ptr<Authenticator> auth;
        void* pub = zmq_socket(context, ZMQ_PUB);
        void* router = zmq_socket(context, ZMQ_ROUTER);
        const int linger = 100;
        zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(router, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(pub, ZMQ_SNDHWM, &o.sendHighWaterMark, sizeof(int));
        if (o.sendBuffer > 0) zmq_setsockopt(pub, ZMQ_SNDBUF, &o.sendBuffer, sizeof(int));
        bool ok = true;
        if (!o.curveSecretKey.empty()) {
            std::string secret, error;
            std::set<std::string> allowed;
            if (!zmq_has("curve")) {
                fprintf(stderr, "mdfanout: this libzmq has no CURVE support\n");
                ok = false;
            } else if (!ReadKey(o.curveSecretKey, true, &secret, &error) ||
                       !ReadAllowed(o.curveAllowed, &allowed, &error)) {
                fprintf(stderr, "mdfanout: %s\n", error.c_str());
                ok = false;
            } else {
                const size_t clients = allowed.size();
                auth = std::make_unique<Authenticator>(context, std::move(allowed));
                const int server = 1;
                for (void* s : {pub, router}) {
                    zmq_setsockopt(s, ZMQ_ZAP_DOMAIN, "mdfanout", 8);
                    zmq_setsockopt(s, ZMQ_CURVE_SERVER, &server, sizeof server);
                    zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, secret.c_str(), 40);
                }
                std::fill(secret.begin(), secret.end(), '\0');
                ok = auth->Ok();
                printf("mdfanout: CURVE on, %zu allowed client keys\n", clients);
            }
        }
        for (const std::string& e : o.updates) {
            if (IsMulticast(e)) {
                zmq_setsockopt(pub, ZMQ_RATE, &o.pgmRateKbps, sizeof(int));
                zmq_setsockopt(pub, ZMQ_RECOVERY_IVL, &o.pgmRecoveryMs, sizeof(int));
            }
        }
        for (const std::string& e : o.updates) ok = ok && Bind(pub, e, "updates");
        ok = ok && Bind(router, o.snapshots, "snapshots");
        fflush(stdout);
        if (ok) {
            Fanout fanout(o, pub, router, &pool);
            printf("mdfanout: fan-out run %llu\n", (unsigned long long)fanout.Run());
            fflush(stdout);
            fanout.Loop();
            fanout.PrintCounters();
            rc = 0;
        }
        zmq_close(pub);
        zmq_close(router);
        auth.reset();
    }
    zmq_ctx_term(context);
    return rc;
}
