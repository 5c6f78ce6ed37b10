/*
 * Decides whether an instrument's book can be used: both sides valid, each level inside the limits
 * at a nonzero price, and the two sides not crossed.
 */
#include "sim/market/Instrument.h"

namespace sim {

bool Instrument::UsableLevelPrice(int32_t offset) const {
    if (!InLimits(offset)) {
        return false;
    }
    const double p = Price(offset);
    return !(p > -0.00001 && p < 0.00001);
}

bool Instrument::ValidBook() const {
    for (Side s : {Side::Bid, Side::Ask}) {
        const BookSide& b = Book(s);
        if (!b.Valid()) {
            return false;
        }
        for (size_t i = 0; i < b.Depth(); ++i) {
            if (!UsableLevelPrice(b.At(i).offset)) {
                return false;
            }
        }
    }
    // Equal best prices count as crossed too; a book with one empty side can't cross.
    if (!state.bids.Empty() && !state.asks.Empty() && state.bids.Best().offset >= state.asks.Best().offset) {
        return false;
    }
    return true;
}

}  // namespace sim
