// One published change of the shared-memory build: the tape's entry, then the ring's (whose
// full fence orders every write to the record and the tape before the entry announces them),
// then the ring count readers take positions from. Publisher::Publish, the benchmarks and
// the tests all run this one sequence.
#pragma once

#include <cstdint>

#include "runtime/ShmCompanion.h"
#include "runtime/ShmPublish.h"
#include "runtime/ShmTape.h"

[[gnu::always_inline]] inline void AnnounceChange(ShmTape& tape, ShmCompanion& companion, char* pRingBuf,
                                                  uint16_t& index, const instrument& record, uint32_t slot) {
    if (tape.Enabled()) tape.Append(record, slot, companion.Published(), companion.Epoch());
    ring_md(pRingBuf, index, slot);
    companion.RingPublished();
}
