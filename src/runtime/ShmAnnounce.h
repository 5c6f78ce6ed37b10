// One published change of the shared-memory build: the ring's entry (whose full fence orders
// every write to the record before the entry announces it), then the tape's entry (after the
// fence, so that the fence never waits for its stores; x86 keeps plain stores in order), then
// the ring count that announces both. Publisher::Publish, the benchmarks and the tests all run
// this one sequence.
#pragma once

#include <cstdint>

#include "runtime/ShmCompanion.h"
#include "runtime/ShmPublish.h"
#include "runtime/ShmTape.h"
#include "udp/ExanicUdpFunc.h"

// recvNs: the card's receive time of the change's frame (0: none); pubDelayNs: the sampled
// publication delay (0: not measured).
[[gnu::always_inline]] inline void AnnounceChange(ShmTape& tape, ShmCompanion& companion, char* pRingBuf,
                                                  uint16_t& index, const instrument& record, uint32_t slot,
                                                  uint64_t recvNs = 0, uint32_t pubDelayNs = 0) {
    ring_md(pRingBuf, index, slot);
    if (tape.Enabled()) tape.Append(record, slot, companion.Published(), companion.Epoch(), recvNs, pubDelayNs);
    companion.RingPublished();
}

// The same with the stamps of the frame the decoder just applied: its receive time, and the
// publication delay for the first change after each heartbeat (one clock read a beat).
[[gnu::always_inline]] inline void AnnounceStampedChange(ShmTape& tape, ShmCompanion& companion, char* pRingBuf,
                                                         uint16_t& index, const instrument& record, uint32_t slot,
                                                         const CExanicUdpFunc& udp) {
    const uint64_t recvNs = udp.FrameRecvNs();
    uint32_t delayNs = 0;
    if (MD_UNLIKELY(companion.TakeDelaySample())) delayNs = PublicationDelayNs(recvNs);
    AnnounceChange(tape, companion, pRingBuf, index, record, slot, recvNs, delayNs);
}
