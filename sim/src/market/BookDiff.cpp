#include "sim/market/BookDiff.h"

#include <algorithm>

namespace sim {

namespace {

bool Holds(const std::vector<PriceLevel>& levels, int32_t offset) {
    return std::any_of(levels.begin(), levels.end(), [offset](const PriceLevel& l) { return l.offset == offset; });
}

}  // namespace

std::vector<PriceOp> BookDiff::Ops(const std::vector<PriceLevel>& before, const std::vector<PriceLevel>& after) {
    std::vector<PriceOp> ops;
    std::vector<PriceLevel> work = before;

    // Levels whose price is gone.
    for (size_t i = 0; i < work.size();) {
        if (!Holds(after, work[i].offset)) {
            ops.push_back(PriceOp{EVENT_DELETE, static_cast<uint8_t>(i + 1), work[i].offset, 0});
            work.erase(work.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    // What is left is in `after`, in the same order: add the new prices where they
    // belong and correct volumes.
    for (size_t j = 0; j < after.size(); ++j) {
        const PriceLevel& want = after[j];
        const uint8_t level = static_cast<uint8_t>(j + 1);
        if (j >= work.size() || work[j].offset != want.offset) {
            ops.push_back(PriceOp{EVENT_ADD, level, want.offset, want.volume});
            work.insert(work.begin() + static_cast<std::ptrdiff_t>(j), want);
        } else if (work[j].volume != want.volume) {
            ops.push_back(PriceOp{EVENT_MODIFY, level, want.offset, want.volume});
            work[j].volume = want.volume;
        }
    }
    return ops;
}

}  // namespace sim
