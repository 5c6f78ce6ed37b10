// Per-slot pricing data learnt from the snapshot and used to decode incremental prices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/InstSlot.h"

struct PriceCalcInfo {
    double priceTick[INST_SLOT_CNT];     // minimum price step
    double codecPrice[INST_SLOT_CNT];    // base of tick offsets: price = k * tick + codec
    int32_t volumeMulti[INST_SLOT_CNT];  // contract multiplier
};

static_assert(sizeof(PriceCalcInfo) == 409600);
static_assert(offsetof(PriceCalcInfo, priceTick) == 0);
static_assert(offsetof(PriceCalcInfo, codecPrice) == 0x28000);
static_assert(offsetof(PriceCalcInfo, volumeMulti) == 0x50000);
