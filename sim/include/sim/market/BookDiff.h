// The price changes that turn the published levels of one side from what they were into
// what they are, for a reader that applies them in order with a working depth that
// starts at five for every frame: deletes first (shallowest first), then adds and
// modifies from level 1 down. Adds after a delete only ever write levels the deletes have
// emptied, so nothing a previous frame left below level 5 is ever pulled back up.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/market/MarketTypes.h"

namespace sim {

inline constexpr uint8_t EVENT_ADD = 1;
inline constexpr uint8_t EVENT_MODIFY = 2;
inline constexpr uint8_t EVENT_DELETE = 3;

struct PriceOp {
    uint8_t event = EVENT_ADD;
    uint8_t level = 1;  // 1-based
    int32_t offset = 0;
    int32_t volume = 0;
    bool operator==(const PriceOp&) const = default;
};

class BookDiff {
public:
    // `before` and `after` are the published levels (at most five) of one side, best first.
    static std::vector<PriceOp> Ops(const std::vector<PriceLevel>& before, const std::vector<PriceLevel>& after);
};

}  // namespace sim
