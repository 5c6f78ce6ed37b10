// One side of an instrument's book: up to MODEL_DEPTH price levels, best first (bids
// falling, asks rising), every level with a positive volume. The exchange publishes the
// first VISIBLE_DEPTH of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/market/MarketTypes.h"

namespace sim {

class BookSide {
public:
    explicit BookSide(Side side = Side::Bid) : m_side(side) {}

    Side GetSide() const { return m_side; }
    size_t Depth() const { return m_depth; }
    bool Empty() const { return m_depth == 0; }
    const PriceLevel& At(size_t i) const { return m_levels[i]; }
    const PriceLevel& Best() const { return m_levels[0]; }
    const PriceLevel& Deepest() const { return m_levels[m_depth - 1]; }

    // True when price a stands before price b on this side.
    bool Better(int32_t a, int32_t b) const { return m_side == Side::Bid ? a > b : a < b; }

    // Index of the level at `offset`, if any.
    std::optional<size_t> Find(int32_t offset) const;
    // Where a level at `offset` would go; nullopt when the price is present or the side is
    // full and the price would stand behind every level.
    std::optional<size_t> InsertPosition(int32_t offset) const;
    // Inserts at InsertPosition (which must exist). On a full side the deepest level falls
    // off the model and is returned.
    std::optional<PriceLevel> Insert(const PriceLevel& level);
    void Erase(size_t i);
    void SetVolume(size_t i, int32_t volume) { m_levels[i].volume = volume; }

    // The published levels, best first (at most VISIBLE_DEPTH).
    std::vector<PriceLevel> Visible() const;
    int64_t TotalVolume() const;
    // Strictly ordered, positive volumes.
    bool Valid() const;

private:
    Side m_side;
    std::array<PriceLevel, MODEL_DEPTH> m_levels{};
    size_t m_depth = 0;
};

}  // namespace sim
