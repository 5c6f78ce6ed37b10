// The writer of the companion segment: identity, state and epoch, the ring's count,
// heartbeat and counters, and the per-slot seqlock words the decoder bumps.
// Driver thread only (one writer per segment, see ShmWriterGuard).
#pragma once

#include <cstdint>

#include "common/BaseDataType.h"
#include "mdfeed/mdshm.h"
#include "runtime/ShmTape.h"
#include "udp/UdpCounters.h"

// Publication (CLOCK_REALTIME now) less recvNs in ns, at most 0xFFFFFFFF; 0 when recvNs is 0
// or not before now.
uint32_t PublicationDelayNs(uint64_t recvNs);

class ShmCompanion {
public:
    // Loop turns between two heartbeats: a turn is well under 100 us, so a beat
    // comes every few ms at most and costs the live path one add and one compare.
    static constexpr uint32_t TURNS_PER_BEAT = 512;

    // Takes the segment (any memory of MDSHM_COMPANION_BYTES) and starts a writer run:
    // state starting, a new epoch, every seqlock word even, ring count 0, the ring
    // (MDSHM_RING_BYTES) refilled with end markers, then a new run id (the tape's, when
    // there is one, before the companion's).
    void Start(mdshm_companion* companion, char* pRingBuf, ShmTape* tape = nullptr);
    mdshm_companion* Segment() const { return m_pCompanion; }
    uint64_t* SlotSeqlock() const { return m_pCompanion != nullptr ? m_pCompanion->seq : nullptr; }

    // The ring count, written after each ring entry (readers take the position from it).
    void RingPublished() { __atomic_store_n(&m_pCompanion->header.ring_count, ++m_published, __ATOMIC_RELEASE); }
    uint64_t Published() const { return m_published; }
    // The epoch readers see now (the writer's own copy).
    uint64_t Epoch() const { return m_epoch; }

    // A pass begins: state snapshot and a new epoch before the table is cleared.
    void BeginSnapshot();
    // The snapshot is complete: its duration, state replay.
    void EndSnapshot();
    void GoLive() { SetState(MDSHM_STATE_LIVE); }
    void Stop(const UdpCounters* counters);

    void Tick(const UdpCounters& counters) {
        if (MD_UNLIKELY(++m_turns >= TURNS_PER_BEAT)) Beat(counters);
    }
    // Heartbeat now, with the counters.
    void Beat(const UdpCounters& counters);
    // True for the first publication after each heartbeat: that one has its publication delay
    // measured (a clock read), so the live path reads the clock once a heartbeat at most.
    bool TakeDelaySample() {
        const bool due = m_delaySampleDue;
        m_delaySampleDue = false;
        return due;
    }

    // A playback run: the flag and the window, then how far it got and how it ended.
    void PlaybackBegin(uint64_t fromNs, uint64_t toNs, uint64_t speedMilli);
    void PlaybackAt(uint64_t atNs) { __atomic_store_n(&m_pCompanion->header.playback_at_ns, atNs, __ATOMIC_RELAXED); }
    void PlaybackEnd(bool complete);

private:
    void SetState(uint32_t state);
    void Heartbeat();

    mdshm_companion* m_pCompanion = nullptr;
    uint64_t m_published = 0;
    uint64_t m_epoch = 0;
    uint64_t m_recoveries = 0;
    uint64_t m_snapshotPhases = 0;
    uint64_t m_snapshotStartNs = 0;
    uint64_t m_lastSnapshotNs = 0;
    uint32_t m_turns = 0;
    bool m_delaySampleDue = true;
};
