// Builds one exchange's instruments from a random source: ids, numbers, ticks, codec
// prices, multipliers, limits and an opening book with trade statistics.
#pragma once

#include <vector>

#include "sim/market/Instrument.h"
#include "sim/market/Rng.h"

namespace sim {

class InstrumentFactory {
public:
    // `count` instruments numbered 0 to count-1. Number 0 is always a future; INE carries
    // the market's one TAS instrument as number 3 (when count > 3); the rest are futures
    // (six-character ids), options (longer ids) and spreads (ids with '-').
    static std::vector<Instrument> Build(Exchange exchange, int count, Rng& rng);

    // A fresh opening state for an instrument whose spec is set: book, statistics,
    // change number.
    static void InitState(Instrument& inst, Rng& rng);
};

}  // namespace sim
