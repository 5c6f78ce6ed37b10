// The fan-out loop (see Fanout.h).
#include "Fanout.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>

namespace mdfanout {

namespace {

// Changes a replay message hands back at most: big enough that a catch-up costs few sends,
// small enough that one turn's copy (180 KB) delays the stream's next drain by microseconds.
constexpr uint32_t kReplayRecords = 128;

uint64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

Fanout::Fanout(const FanoutOptions& o, void* pub, void* router, MessagePool* pool)
    : m_o(o), m_pub(pub), m_router(router), m_pool(pool) {
    std::random_device rd;
    m_run = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ RealtimeNs() ^ (static_cast<uint64_t>(getpid()) << 16);
    if (m_run == 0) m_run = 1;
    m_coalesceNs = static_cast<uint64_t>(o.coalesceUs) * 1000u;
    m_perMessage = static_cast<uint32_t>((o.maxMessageBytes - sizeof(mdfanout_header)) / sizeof(mdfanout_entry));
    if (m_perMessage == 0) m_perMessage = 1;
    m_batch = m_pool->Take();
    m_snapshot.resize(
        std::max(mdfanout_message_bytes(MDFANOUT_MAX_RECORDS), mdfanout_reply_bytes(MDFANOUT_MAX_RECORDS)));
    m_replayBuffer.resize(mdfanout_reply_bytes(kReplayRecords));
    m_replays.reserve(64);
    mdshm_view_init(&m_view, nullptr, nullptr, nullptr);
}

Fanout::~Fanout() {
    m_pool->GiveBack(m_batch);
    mdshm_tape_detach(&m_tape);
    mdshm_detach(&m_view);
}

void Fanout::Loop(const std::atomic<bool>& running) {
    uint64_t lastAttachTry = 0, lastWork = 0;
    const uint64_t spinNs = static_cast<uint64_t>(m_o.spinUs) * 1000u;
    while (running.load(std::memory_order_relaxed)) {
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
            if (m_figures != nullptr) CopyFigures();
        }
        worked |= Requests();
        worked |= Replays();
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

void Fanout::PrintCounters() const {
    printf(
        "mdfanout: %llu updates read, %llu update messages (%llu records), %llu events, %llu heartbeats, "
        "%llu snapshots served, %llu bad requests, %llu laps, %llu publisher restarts, %llu busy copies, "
        "last seq %llu, %llu update messages held behind earlier ones\n",
        (unsigned long long)m_updatesRead, (unsigned long long)m_updateMessages, (unsigned long long)m_records,
        (unsigned long long)m_events, (unsigned long long)m_heartbeats, (unsigned long long)m_snapshots,
        (unsigned long long)m_badRequests, (unsigned long long)m_laps, (unsigned long long)m_restarts,
        (unsigned long long)m_busy, (unsigned long long)m_seq, (unsigned long long)m_heldMessages);
    printf("mdfanout: %llu resumes served from the tape (%llu changes handed back), %llu answered with a snapshot\n",
           (unsigned long long)m_replaysServed, (unsigned long long)m_replayedRecords,
           (unsigned long long)m_resumesRefused);
    fflush(stdout);
}

void Fanout::TryAttach() {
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
    // The tape, where the publisher keeps one: every change, not the state found.
    if (m_tape.header == nullptr &&
        mdshm_tape_attach(&m_tape, m_o.tableKey.c_str(), m_o.tapeKey.empty() ? nullptr : m_o.tapeKey.c_str(), err,
                          sizeof err) != 0) {
        printf("mdfanout: no tape (%s): updates carry the state found when the ring is read\n", err);
    }
    mdshm_cursor_at_writer(&m_view, &m_cursor);
    m_fromTape = m_tape.header != nullptr && mdshm_tape_live(&m_view, &m_tape);
    m_pubRun = m_cursor.run_id;
    m_state = mdshm_state_of(&m_view);
    m_epoch = mdshm_epoch(&m_view);
    printf("mdfanout: attached to the publisher (run %llu, epoch %llu, state %s, %s)\n", (unsigned long long)m_pubRun,
           (unsigned long long)m_epoch, mdshm_state_name(m_state),
           m_fromTape ? "every change from its tape" : "the state found at each ring entry");
    fflush(stdout);
    Event(MDFANOUT_EVENT_ATTACHED);
}

void Fanout::Fill(mdfanout_header* h, uint16_t kind, uint32_t count, uint32_t detail) const {
    h->magic = MDFANOUT_MAGIC;
    h->version = MDFANOUT_VERSION;
    h->kind = kind;
    h->count = count;
    h->state = m_attached ? m_state : static_cast<uint32_t>(MDSHM_STATE_NONE);
    h->detail = detail;
    h->flags =
        (m_attached ? 0u : MDFANOUT_FLAG_DETACHED) | (m_silent ? MDFANOUT_FLAG_SILENT : 0u) |
        (m_attached && m_fromTape ? MDFANOUT_FLAG_EVERY_CHANGE | MDFANOUT_FLAG_RECV_NS | MDFANOUT_FLAG_RESUME : 0u) |
        (m_attached && (mdshm_flags(&m_view) & MDSHM_FLAG_PLAYBACK) ? MDFANOUT_FLAG_PLAYBACK : 0u);
    h->fanout_run = m_run;
    h->run_id = m_pubRun;
    h->epoch = m_epoch;
    h->seq = m_seq;
    h->send_ns = RealtimeNs();
}

void Fanout::Send(const void* data, size_t size) {
    // Never blocks: past the high-water mark ZeroMQ drops for that subscriber, who sees the gap.
    zmq_send(m_pub, data, size, ZMQ_DONTWAIT);
    m_lastSend = mdshm_monotonic_ns();
}

void Fanout::Event(uint32_t event) {
    Flush();
    ++m_seq;
    ++m_events;
    mdfanout_header h;
    Fill(&h, MDFANOUT_KIND_EVENT, 0, event);
    Send(&h, sizeof h);
}

void Fanout::Heartbeat() {
    mdfanout_header h;
    Fill(&h, MDFANOUT_KIND_HEARTBEAT, 0, 0);
    ++m_heartbeats;
    Send(&h, sizeof h);
}

void Fanout::Flush() {
    if (m_pending == 0) return;
    ++m_seq;
    ++m_updateMessages;
    m_records += m_pending;
    mdfanout_header h;
    Fill(&h, MDFANOUT_KIND_UPDATE, m_pending, m_fromTape ? m_batchHigh : 0u);
    memcpy(m_batch->data, &h, sizeof h);
    // Handed to ZeroMQ as it is; the pool has it back once it is written (or dropped).
    zmq_msg_t msg;
    zmq_msg_init_data(&msg, m_batch->data, mdfanout_message_bytes(m_pending), MessagePool::Release, m_batch);
    m_pool->Handed();
    if (zmq_msg_send(&msg, m_pub, ZMQ_DONTWAIT) < 0) zmq_msg_close(&msg);
    m_lastSend = mdshm_monotonic_ns();
    // Both times by the host's clock: the header's send time less each sampled publication.
    for (uint32_t i = 0; i < m_pendingPubs; ++i) {
        const uint64_t ns = h.send_ns > m_pendingPub[i] ? h.send_ns - m_pendingPub[i] : 0;
        ++m_sendLatency[SendLatencyBucket(ns)];
        m_sendLatencySumNs += ns;
    }
    m_pendingPubs = 0;
    m_batch = m_pool->Take();
    m_pending = 0;
    m_pendingSince = 0;
    m_held = false;
}

// A copy of `slot` into an entry at `dst`, straight from the table (entries sit at
// 8-byte offsets, records 8 bytes into them); false when no whole copy could be had.
bool Fanout::CopyEntry(uint32_t slot, unsigned char* dst) {
    const uint32_t head[2] = {slot, 0};
    memcpy(dst, head, sizeof head);
    if (mdshm_copy_record(&m_view, slot, reinterpret_cast<instrument*>(dst + offsetof(mdfanout_entry, record)),
                          nullptr) == MDSHM_COPY_BUSY) {
        ++m_busy;
        return false;
    }
    return true;
}

// Whether the run the cursor follows writes the tape; said when it keeps none.
void Fanout::FollowTapeOfRun() {
    m_fromTape = m_tape.header != nullptr && mdshm_tape_live(&m_view, &m_tape);
    if (m_tape.header != nullptr && !m_fromTape) {
        printf("mdfanout: the publisher's run %llu keeps no tape: updates carry the state found at each ring entry\n",
               (unsigned long long)m_cursor.run_id);
    }
    fflush(stdout);
}

// The next change from the tape, its record written straight into the batch; a run without
// a tape turns the reading back to the ring.
int Fanout::NextFromTape(uint64_t* lost) {
    mdshm_tape_entry entry;
    const int r = mdshm_tape_next(&m_view, &m_tape, &m_cursor, &entry, lost);
    if (r == MDSHM_NEXT_NO_TAPE) {
        FollowTapeOfRun();
        return MDSHM_NEXT_NONE;
    }
    if (r != MDSHM_NEXT_UPDATE) return r;
    // The lines of an entry ahead travel while this one is copied.
    const char* ahead = reinterpret_cast<const char*>(&m_tape.entries[(m_cursor.next + 2) & (m_tape.count - 1)]);
    for (size_t line = 0; line < sizeof(mdshm_tape_entry); line += 64) __builtin_prefetch(ahead + line);
    // One message's receive times share their upper half (its `detail`): a batch ends where
    // it changes (every 4.3 s, and between changes with and without a frame).
    const uint32_t high = static_cast<uint32_t>(entry.recv_ns >> 32);
    if (m_pending > 0 && high != m_batchHigh) Flush();
    m_batchHigh = high;
    unsigned char* dst = m_batch->data + mdfanout_message_bytes(m_pending);
    const uint32_t head[2] = {entry.slot, static_cast<uint32_t>(entry.recv_ns)};
    memcpy(dst, head, sizeof head);
    memcpy(dst + offsetof(mdfanout_entry, record), &entry.record, sizeof entry.record);
    // A sampled entry gives its publication time: receive time plus the measured delay (a
    // saturated delay gives none).
    if (entry.recv_ns != 0 && entry.pub_delay_ns != 0 && entry.pub_delay_ns != 0xFFFFFFFFu &&
        m_pendingPubs < kPendingPubs)
        m_pendingPub[m_pendingPubs++] = entry.recv_ns + entry.pub_delay_ns;
    ++m_tapeUpdates;
    return r;
}

// Asks for the record a few ring entries ahead, so that its cache lines (written by the
// publisher on another CPU) travel while the ones before it are copied. Only a hint: a
// stale entry costs a useless prefetch, nothing else.
void Fanout::PrefetchAhead(uint64_t count) const {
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
void Fanout::CheckPhase() {
    const uint32_t state = mdshm_state_of(&m_view);
    const uint64_t epoch = mdshm_epoch(&m_view);
    if (state == m_state && epoch == m_epoch) return;
    Flush();
    m_state = state;
    m_epoch = epoch;
    Event(MDFANOUT_EVENT_PHASE);
}

// Everything pending on the ring, in messages of at most m_perMessage records.
bool Fanout::Drain() {
    CheckPhase();
    bool worked = false;
    const uint64_t count = __atomic_load_n(&m_view.companion->header.ring_count, __ATOMIC_RELAXED);
    for (int budget = 0; budget < 65536; ++budget) {
        uint32_t slot = 0;
        uint64_t lost = 0;
        int r;
        if (m_fromTape) {
            r = NextFromTape(&lost);
        } else {
            PrefetchAhead(count);
            r = mdshm_next(&m_view, &m_cursor, &slot, &lost);
        }
        if (r == MDSHM_NEXT_NONE) break;
        worked = true;
        if (r == MDSHM_NEXT_UPDATE) {
            ++m_updatesRead;
            if (m_fromTape || CopyEntry(slot, m_batch->data + mdfanout_message_bytes(m_pending))) ++m_pending;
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
            FollowTapeOfRun();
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
void Fanout::FlushWhenDue() {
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

void Fanout::CheckSilence() {
    if (!m_attached) return;
    const bool silent = mdshm_state_of(&m_view) != MDSHM_STATE_STOPPED &&
                        mdshm_heartbeat_age_ns(&m_view) > static_cast<int64_t>(m_o.silenceMs) * 1000000LL;
    if (silent == m_silent) return;
    m_silent = silent;
    printf("mdfanout: the publisher %s\n", silent ? "went silent (no heartbeat)" : "is beating again");
    fflush(stdout);
    Event(silent ? MDFANOUT_EVENT_SILENT : MDFANOUT_EVENT_ALIVE);
}

// Snapshot requests: [identity][request] from a DEALER, [identity][empty][request] from a REQ.
bool Fanout::Requests() {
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
        SnapshotRequest request;
        const std::string wrong = ParseSnapshotRequest(frames, &request);
        if (!wrong.empty()) {
            ++m_badRequests;
            if (m_badRequests <= 100) {
                printf("mdfanout: dropped a snapshot request that is not one of version %u: %s\n", MDFANOUT_VERSION,
                       wrong.c_str());
                fflush(stdout);
            }
            continue;
        }
        if (request.version == MDFANOUT_VERSION)
            Snapshot(request);
        else if (request.kind == MDFANOUT_KIND_SNAPSHOT_REQUEST)
            SnapshotV2(request, MDFANOUT_RESUME_ASKED_SNAPSHOT);
        else
            StartReplay(request);
    }
    return worked;
}

int Fanout::Reply(const SnapshotRequest& to, const void* body, size_t size) {
    // The router is mandatory: a peer whose queue is full refuses at the first frame, and
    // nothing of the message is sent.
    if (zmq_send(m_router, to.identity.data(), to.identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return zmq_errno();
    if (to.delimited) zmq_send(m_router, "", 0, ZMQ_SNDMORE | ZMQ_DONTWAIT);  // the envelope a REQ expects
    zmq_send(m_router, body, size, ZMQ_DONTWAIT);
    return 0;
}

void Fanout::FillReply(unsigned char* buffer, uint16_t kind, uint32_t count, uint32_t token,
                       const mdfanout_reply& r) const {
    mdfanout_header h;
    Fill(&h, kind, count, token);
    h.version = MDFANOUT_VERSION_2;
    memcpy(buffer, &h, sizeof h);
    memcpy(buffer + sizeof h, &r, sizeof r);
}

// Every live record as a version-2 reply: the stream's position at its seq beside it, so that
// the reader can resume from the tape later. The table holds no receive times: 0.
void Fanout::SnapshotV2(const SnapshotRequest& request, uint32_t reason) {
    uint32_t count = 0;
    if (m_attached) {
        Drain();
        Flush();
        for (uint32_t slot = 0; slot < MDSHM_SLOT_COUNT; ++slot) {
            if (__atomic_load_n(&m_view.table->instmts[slot].inst_id[0], __ATOMIC_RELAXED) == 0) continue;
            unsigned char* dst = m_snapshot.data() + mdfanout_reply_bytes(count);
            mdfanout_stamped_entry* e = reinterpret_cast<mdfanout_stamped_entry*>(dst);
            const uint32_t head[2] = {slot, 0};
            memcpy(dst, head, sizeof head);
            memset(dst + offsetof(mdfanout_stamped_entry, recv_ns), 0, sizeof(uint64_t));
            if (mdshm_copy_record(&m_view, slot,
                                  reinterpret_cast<instrument*>(dst + offsetof(mdfanout_stamped_entry, record)),
                                  nullptr) == MDSHM_COPY_BUSY) {
                ++m_busy;
                continue;
            }
            if (e->record.inst_id[0] == 0) continue;
            ++count;
        }
    }
    mdfanout_reply r{};
    r.next_position = m_attached && m_fromTape ? m_cursor.next : 0;
    r.requested = request.position;
    r.reason = reason;
    FillReply(m_snapshot.data(), MDFANOUT_KIND_SNAPSHOT, count, request.token, r);
    Reply(request, m_snapshot.data(), mdfanout_reply_bytes(count));
    ++m_snapshots;
    if (reason != MDFANOUT_RESUME_ASKED_SNAPSHOT) {
        ++m_resumesRefused;
        static const char* const kWhy[] = {"",
                                           "",
                                           "the tape no longer holds it",
                                           "another publisher run",
                                           "the publisher's table was rebuilt (another epoch)",
                                           "no tape of a live publisher",
                                           "this fan-out has not reached it"};
        printf("mdfanout: a reader resuming at position %llu got a snapshot: %s\n",
               (unsigned long long)request.position, reason < 7 ? kWhy[reason] : "?");
        fflush(stdout);
    }
}

// A resume request: served from the tape while it holds the position in the publisher's run
// and epoch, else answered with a snapshot.
void Fanout::StartReplay(const SnapshotRequest& request) {
    // A request again from the same reader (its earlier one unanswered for long) replaces it.
    m_replays.erase(std::remove_if(m_replays.begin(), m_replays.end(),
                                   [&](const Replay& r) { return r.request.identity == request.identity; }),
                    m_replays.end());
    if (!m_attached || !m_fromTape || m_state != MDSHM_STATE_LIVE) return SnapshotV2(request, MDFANOUT_RESUME_NO_TAPE);
    if (request.runId != m_cursor.run_id) return SnapshotV2(request, MDFANOUT_RESUME_OTHER_RUN);
    if (request.epoch != m_epoch) return SnapshotV2(request, MDFANOUT_RESUME_OTHER_EPOCH);
    if (request.position > m_cursor.next) return SnapshotV2(request, MDFANOUT_RESUME_AHEAD);
    const uint64_t count = __atomic_load_n(&m_view.companion->header.ring_count, __ATOMIC_ACQUIRE);
    if (count - request.position > m_tape.count - 2) return SnapshotV2(request, MDFANOUT_RESUME_NOT_HELD);
    Replay r;
    r.request = request;
    r.cursor.next = request.position;
    r.cursor.run_id = m_cursor.run_id;
    r.epoch = request.epoch;
    m_replays.push_back(std::move(r));
}

// One message for each replay in progress; a replay that reached the stream's cursor ends
// with the pending updates sent and a REPLAYED naming the seq the stream follows at.
bool Fanout::Replays() {
    bool worked = false;
    for (size_t i = 0; i < m_replays.size();) {
        Replay& r = m_replays[i];
        bool done = false;
        int refused = 0;
        if (!r.pending.empty()) {
            refused = Reply(r.request, r.pending.data(), r.pending.size());
            if (refused == 0) {
                r.cursor = r.pendingCursor;
                r.pending.clear();
                worked = true;
            }
        } else if (!m_attached || !m_fromTape || r.cursor.run_id != m_cursor.run_id) {
            SnapshotV2(r.request, m_fromTape ? MDFANOUT_RESUME_OTHER_RUN : MDFANOUT_RESUME_NO_TAPE);
            done = true;
        } else if (r.cursor.next < m_cursor.next) {
            worked = true;
            mdshm_cursor c = r.cursor;
            uint32_t n = 0;
            int end = -1;
            unsigned char* body = m_replayBuffer.data() + mdfanout_reply_bytes(0);
            while (n < kReplayRecords && c.next < m_cursor.next) {
                mdshm_tape_entry e;
                uint64_t lost = 0;
                const uint64_t at = c.next;
                const int rc = mdshm_tape_next(&m_view, &m_tape, &c, &e, &lost);
                if (rc == MDSHM_NEXT_UPDATE && e.epoch != r.epoch) {
                    c.next = at;
                    end = MDFANOUT_RESUME_OTHER_EPOCH;
                    break;
                }
                if (rc != MDSHM_NEXT_UPDATE) {
                    end = rc == MDSHM_NEXT_LAPPED      ? MDFANOUT_RESUME_NOT_HELD
                          : rc == MDSHM_NEXT_RESTARTED ? MDFANOUT_RESUME_OTHER_RUN
                                                       : MDFANOUT_RESUME_NO_TAPE;
                    break;
                }
                unsigned char* dst = body + static_cast<size_t>(n) * sizeof(mdfanout_stamped_entry);
                const uint32_t head[2] = {e.slot, 0};
                memcpy(dst, head, sizeof head);
                memcpy(dst + offsetof(mdfanout_stamped_entry, recv_ns), &e.recv_ns, sizeof e.recv_ns);
                memcpy(dst + offsetof(mdfanout_stamped_entry, record), &e.record, sizeof e.record);
                ++n;
            }
            if (n > 0) {
                mdfanout_reply reply{};
                reply.first_position = r.cursor.next;
                reply.requested = r.request.position;
                reply.reason = MDFANOUT_RESUME_SERVED;
                FillReply(m_replayBuffer.data(), MDFANOUT_KIND_REPLAY, n, r.request.token, reply);
                refused = Reply(r.request, m_replayBuffer.data(), mdfanout_reply_bytes(n));
                if (refused == EAGAIN) {
                    r.pending.assign(m_replayBuffer.begin(), m_replayBuffer.begin() + mdfanout_reply_bytes(n));
                    r.pendingCursor = c;
                } else if (refused == 0) {
                    r.cursor = c;
                    m_replayedRecords += n;
                }
            }
            if (end >= 0 && refused == 0) {
                SnapshotV2(r.request, static_cast<uint32_t>(end));
                done = true;
            }
        }
        if (!done && refused == 0 && r.pending.empty() && r.cursor.next == m_cursor.next) {
            // Caught up: what was read before the cursor goes out first, so that the stream
            // after the REPLAYED's seq holds only changes after the replay's.
            Flush();
            mdfanout_reply reply{};
            reply.next_position = m_cursor.next;
            reply.requested = r.request.position;
            reply.reason = MDFANOUT_RESUME_SERVED;
            FillReply(m_replayBuffer.data(), MDFANOUT_KIND_REPLAYED, 0, r.request.token, reply);
            refused = Reply(r.request, m_replayBuffer.data(), mdfanout_reply_bytes(0));
            if (refused == 0) {
                ++m_replaysServed;
                printf("mdfanout: handed back %llu changes to a reader resuming at position %llu\n",
                       (unsigned long long)(m_cursor.next - r.request.position),
                       (unsigned long long)r.request.position);
                fflush(stdout);
                done = true;
            }
        }
        // Gone (or any refusal but a full queue): the reader asks again if it still wants to.
        if (refused != 0 && refused != EAGAIN) done = true;
        if (done) {
            m_replays.erase(m_replays.begin() + static_cast<std::ptrdiff_t>(i));
            worked = true;
        } else {
            ++i;
        }
    }
    return worked;
}

// Every live record, after the pending updates went out: the snapshot then corresponds
// to m_seq, and every later update carries a copy taken after this one.
void Fanout::Snapshot(const SnapshotRequest& request) {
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
    Fill(&h, MDFANOUT_KIND_SNAPSHOT, count, request.token);
    memcpy(m_snapshot.data(), &h, sizeof h);
    Reply(request, m_snapshot.data(), mdfanout_message_bytes(count));
    ++m_snapshots;
}

}  // namespace mdfanout
