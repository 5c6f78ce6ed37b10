// The decoder's slot-ordered copy of the pricing the snapshot learnt: the three values of a
// slot in one 32-byte entry, so a cold slot costs one cache line rather than one line in
// each of the three parallel arrays of PriceCalcInfo.
#pragma once

#include <cstdint>

#include "common/InstSlot.h"

// Pricing of one slot: a tick offset decodes to offset * tick + codec (no fused multiply-add).
struct alignas(32) SlotPricing {
    double tick;
    double codec;
    double multi;  // the contract multiplier, as the double the amounts are computed in

    double Price(int32_t offset) const { return static_cast<double>(offset) * tick + codec; }
    double Amount(int32_t volumeChange, int64_t amountOffset) const {
        const double byCodec = static_cast<double>(volumeChange) * codec;
        const double byTick = static_cast<double>(amountOffset) * tick;
        return (byCodec + byTick) * multi;
    }
};
static_assert(sizeof(SlotPricing) == 32, "two slots per cache line, never one across two");

struct SlotPricingTable {
    SlotPricing slot[INST_SLOT_CNT];
};
