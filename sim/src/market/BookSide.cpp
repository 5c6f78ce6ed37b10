/*
 * Keeps one side of a book in a fixed array whose first m_depth entries are in use, best price
 * first and without duplicates. Callers ask for an insert position before inserting; the other
 * operations take indexes into the used part.
 */
#include "sim/market/BookSide.h"

namespace sim {

std::optional<size_t> BookSide::Find(int32_t offset) const {
    for (size_t i = 0; i < m_depth; ++i) {
        if (m_levels[i].offset == offset) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<size_t> BookSide::InsertPosition(int32_t offset) const {
    size_t i = 0;
    while (i < m_depth && Better(m_levels[i].offset, offset)) {
        ++i;
    }
    if (i < m_depth && m_levels[i].offset == offset) {
        return std::nullopt;
    }
    // The book is full and every level is better than this price.
    if (i == MODEL_DEPTH) {
        return std::nullopt;
    }
    return i;
}

std::optional<PriceLevel> BookSide::Insert(const PriceLevel& level) {
    // Requires that InsertPosition has a value for this offset; check it before the call.
    const size_t at = *InsertPosition(level.offset);
    std::optional<PriceLevel> dropped;
    // Dropping the worst level first keeps the shift below inside the array; the caller gets it
    // back to account for its volume.
    if (m_depth == MODEL_DEPTH) {
        dropped = m_levels[MODEL_DEPTH - 1];
        --m_depth;
    }
    for (size_t k = m_depth; k > at; --k) {
        m_levels[k] = m_levels[k - 1];
    }
    m_levels[at] = level;
    ++m_depth;
    return dropped;
}

void BookSide::Erase(size_t i) {
    for (size_t k = i; k + 1 < m_depth; ++k) {
        m_levels[k] = m_levels[k + 1];
    }
    --m_depth;
    m_levels[m_depth] = PriceLevel{};
}

std::vector<PriceLevel> BookSide::Visible() const {
    const size_t n = m_depth < VISIBLE_DEPTH ? m_depth : VISIBLE_DEPTH;
    return std::vector<PriceLevel>(m_levels.begin(), m_levels.begin() + static_cast<std::ptrdiff_t>(n));
}

int64_t BookSide::TotalVolume() const {
    int64_t sum = 0;
    for (size_t i = 0; i < m_depth; ++i) {
        sum += m_levels[i].volume;
    }
    return sum;
}

bool BookSide::Valid() const {
    for (size_t i = 0; i < m_depth; ++i) {
        if (m_levels[i].volume <= 0) {
            return false;
        }
        // Strict order also rules out equal prices.
        if (i > 0 && !Better(m_levels[i - 1].offset, m_levels[i].offset)) {
            return false;
        }
    }
    return true;
}

}  // namespace sim
