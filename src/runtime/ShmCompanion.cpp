#include "runtime/ShmCompanion.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

uint64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

template <typename T, typename V>
void Store(T& field, V value, int order = __ATOMIC_RELAXED) {
    __atomic_store_n(&field, static_cast<T>(value), order);
}

}  // namespace

void ShmCompanion::Start(mdshm_companion* companion, char* pRingBuf, ShmTape* tape) {
    m_pCompanion = companion;
    m_published = 0;
    m_recoveries = 0;
    m_snapshotPhases = 0;
    m_lastSnapshotNs = 0;
    m_turns = 0;
    mdshm_header& h = companion->header;
    const bool ours = h.magic == MDSHM_MAGIC && h.version == MDSHM_VERSION;
    const uint64_t lastRun = ours ? h.run_id : 0;
    const uint64_t lastEpoch = ours ? h.epoch : 0;

    // Readers of the last run see "not live" and a new epoch before anything changes.
    Store(h.state, static_cast<uint32_t>(MDSHM_STATE_STARTING));
    m_epoch = lastEpoch + 1;
    Store(h.epoch, m_epoch, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // A writer killed inside a write left its slot odd.
    for (uint64_t& seq : companion->seq) {
        if (seq & 1u) Store(seq, seq + 1, __ATOMIC_RELEASE);
    }
    Store(h.ring_count, uint64_t{0}, __ATOMIC_RELEASE);
    Store(h.writer_pid, static_cast<int32_t>(getpid()));
    Store(h.writer_start_ns, RealtimeNs());
    Store(h.version, MDSHM_VERSION);
    Store(h.header_bytes, MDSHM_HEADER_BYTES);
    Store(h.slot_count, static_cast<uint32_t>(MDSHM_SLOT_COUNT));
    Store(h.ring_entries, MDSHM_RING_ENTRIES);
    Store(h.flags, uint64_t{0});  // a live run; a playback sets its flag after Start
    Store(h.playback_from_ns, uint64_t{0});
    Store(h.playback_to_ns, uint64_t{0});
    Store(h.playback_speed_milli, uint64_t{0});
    Store(h.playback_at_ns, uint64_t{0});
    Store(h.playback_end, uint64_t{MDSHM_PLAYBACK_RUNNING});
    for (size_t i = 0; i < sizeof(mdshm_counters) / sizeof(uint64_t); ++i) {
        Store(reinterpret_cast<uint64_t*>(&h.counters)[i], uint64_t{0});
    }
    Heartbeat();
    // A reader of the old run sees count 0 (nothing new), then the refilled ring under the
    // new run id, which tells it to start over.
    memset(pRingBuf, 0xFF, MDSHM_RING_BYTES);
    // (T3): a tape reader of the old run sees the tape ahead and waits for the new run id.
    if (tape != nullptr) tape->StartRun(lastRun + 1);
    Store(h.run_id, lastRun + 1, __ATOMIC_RELEASE);
    Store(h.magic, static_cast<uint64_t>(MDSHM_MAGIC), __ATOMIC_RELEASE);
}

void ShmCompanion::SetState(uint32_t state) {
    Store(m_pCompanion->header.state, state, __ATOMIC_RELEASE);
    Heartbeat();
}

void ShmCompanion::BeginSnapshot() {
    mdshm_header& h = m_pCompanion->header;
    if (m_snapshotPhases > 0) ++m_recoveries;  // every pass after the first follows lost data
    ++m_snapshotPhases;
    m_snapshotStartNs = mdshm_monotonic_ns();
    // (9) (10) (11): state and epoch are visible before the first write of the rebuild.
    Store(h.state, static_cast<uint32_t>(MDSHM_STATE_SNAPSHOT));
    Store(h.epoch, ++m_epoch, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    Store(h.counters.recoveries, m_recoveries);
    Store(h.counters.snapshot_phases, m_snapshotPhases);
    Heartbeat();
}

void ShmCompanion::EndSnapshot() {
    m_lastSnapshotNs = mdshm_monotonic_ns() - m_snapshotStartNs;
    Store(m_pCompanion->header.counters.last_snapshot_ns, m_lastSnapshotNs);
    SetState(MDSHM_STATE_REPLAY);
}

void ShmCompanion::Stop(const UdpCounters* counters) {
    if (m_pCompanion == nullptr) return;
    if (counters != nullptr) Beat(*counters);
    SetState(MDSHM_STATE_STOPPED);
    m_pCompanion = nullptr;
}

void ShmCompanion::Heartbeat() { Store(m_pCompanion->header.heartbeat_ns, mdshm_monotonic_ns(), __ATOMIC_RELEASE); }

void ShmCompanion::Beat(const UdpCounters& counters) {
    m_turns = 0;
    m_delaySampleDue = true;
    mdshm_counters& c = m_pCompanion->header.counters;
    Store(c.frames_received, counters.framesReceived);
    Store(c.published, m_published);
    Store(c.stale, counters.stale);
    Store(c.not_subscribed, counters.notSubscribed);
    Store(c.undone, counters.undone);
    Store(c.dropped, counters.dropped);
    Store(c.ring_laps, counters.ringLaps);
    Heartbeat();
}

uint32_t PublicationDelayNs(uint64_t recvNs) {
    if (recvNs == 0) return 0;
    const uint64_t now = RealtimeNs();
    if (now <= recvNs) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(now - recvNs, UINT32_MAX));
}

void ShmCompanion::PlaybackBegin(uint64_t fromNs, uint64_t toNs, uint64_t speedMilli) {
    mdshm_header& h = m_pCompanion->header;
    Store(h.playback_from_ns, fromNs);
    Store(h.playback_to_ns, toNs);
    Store(h.playback_speed_milli, speedMilli);
    Store(h.playback_at_ns, fromNs);
    Store(h.playback_end, uint64_t{MDSHM_PLAYBACK_RUNNING});
    // Before any record of the playback: no reader takes one for the live market.
    Store(h.flags, h.flags | MDSHM_FLAG_PLAYBACK, __ATOMIC_RELEASE);
    Heartbeat();
}

void ShmCompanion::PlaybackEnd(bool complete) {
    Store(m_pCompanion->header.playback_end, uint64_t{complete ? MDSHM_PLAYBACK_COMPLETE : MDSHM_PLAYBACK_CUT},
          __ATOMIC_RELEASE);
    Heartbeat();
}
