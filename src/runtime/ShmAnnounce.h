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

// recvNs: the card's receive time of the change's frame (0: none); pubDelayNs: the sampled
// publication delay (0: not measured).
[[gnu::always_inline]] inline void AnnounceChange(ShmTape& tape, ShmCompanion& companion, char* pRingBuf,
                                                  uint16_t& index, const instrument& record, uint32_t slot,
                                                  uint64_t recvNs = 0, uint32_t pubDelayNs = 0) {
    ring_md(pRingBuf, index, slot);
    if (tape.Enabled()) tape.Append(record, slot, companion.Published(), companion.Epoch(), recvNs, pubDelayNs);
    companion.RingPublished();
}
