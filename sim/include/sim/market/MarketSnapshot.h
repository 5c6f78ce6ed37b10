// The market of one exchange as its snapshot service describes it: definitions, deal
// summaries with limit prices, the published levels and order totals, change numbers as
// they stand.
#pragma once

#include <vector>

#include "sim/market/Market.h"
#include "sim/wire/SnapshotStream.h"

namespace sim {

class MarketSnapshot {
public:
    static SnapshotInstrument Describe(const Instrument& inst);

    // Every instrument of the exchange, by number. With `crossOne`, the book of CrossTarget
    // is sent crossed (its best bid at its best ask price), so the snapshot fails the
    // host's price check.
    static std::vector<SnapshotInstrument> Instruments(const Market& market, Exchange e, bool crossOne = false);

    // The instrument a failing snapshot crosses: the first future with both sides, or
    // nullptr when there is none.
    static const Instrument* CrossTarget(const Market& market, Exchange e);
};

}  // namespace sim
