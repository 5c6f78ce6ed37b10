// One instrument of the simulated market: its definition (what the snapshot's definition
// and deal summary tell) and its state (what the host's record should hold). Prices are
// kept as tick offsets; Price() turns them into the doubles the host computes.
#pragma once

#include <cstdint>
#include <string>

#include "sim/market/BookSide.h"
#include "sim/market/MarketTypes.h"

namespace sim {

struct InstrumentSpec {
    Exchange exchange = Exchange::SHFE;
    InstKind kind = InstKind::Future;
    std::string id;
    int32_t no = 0;
    double tick = 1.0;
    double codec = 0.0;       // base of the tick offsets
    bool codecOnWire = true;  // false: the definition sends "no value" (the host then uses 0)
    int32_t multi = 1;
    int32_t lowerOffset = 0;  // limit prices, as offsets
    int32_t upperOffset = 0;
    int32_t refOffset = 0;     // where the opening book centres (an option's premium)
    bool limitsOnWire = true;  // false: the deal summary sends "no value" limits (spreads)
    std::string underlying;
    double strike = 0.0;
    char optionsType = 0;     // '1' call, '2' put
    char productClass = '1';  // '1' future, '2' option, '3' combination
};

struct InstrumentState {
    uint32_t changeNo = 0;
    BookSide bids{Side::Bid};
    BookSide asks{Side::Ask};
    bool traded = false;  // last, highest and lowest are known
    int32_t lastOffset = 0;
    int32_t highOffset = 0;
    int32_t lowOffset = 0;
    bool tradedToday = false;  // highest and lowest are the trading day's
    uint32_t volume = 0;       // the trading day's
    double turnover = 0.0;
    int64_t turnoverOffsets = 0;  // the trading day's deals: sum of volume x price offset
    double openInterest = 0.0;
    int32_t bidTotVol = 0;
    int32_t askTotVol = 0;
    double bidTotAmount = 0.0;
    double askTotAmount = 0.0;
    int32_t bidHidden = 0;  // resting volume beyond the modelled levels, part of the totals
    int32_t askHidden = 0;
    uint32_t updateMs = 0;  // exchange time of the last change, ms of the day
};

class Instrument {
public:
    InstrumentSpec spec;
    InstrumentState state;

    uint32_t Slot() const { return SlotOf(spec.exchange, spec.no); }

    // offset x tick + codec: the multiplication first, then the addition, never fused.
    double Price(int32_t offset) const { return static_cast<double>(offset) * spec.tick + spec.codec; }
    // (volume x codec + offsetSum x tick) x multiplier: the value of `volume` contracts whose
    // prices add up to `offsetSum` ticks.
    double Amount(int32_t volume, int64_t offsetSum) const {
        const double a = static_cast<double>(volume) * spec.codec;
        const double b = static_cast<double>(offsetSum) * spec.tick;
        return (a + b) * static_cast<double>(spec.multi);
    }

    double LastPrice() const { return state.traded ? Price(state.lastOffset) : 0.0; }
    double HighestPrice() const { return state.traded ? Price(state.highOffset) : 0.0; }
    double LowestPrice() const { return state.traded ? Price(state.lowOffset) : 0.0; }

    BookSide& Book(Side s) { return s == Side::Bid ? state.bids : state.asks; }
    const BookSide& Book(Side s) const { return s == Side::Bid ? state.bids : state.asks; }
    int32_t& TotVol(Side s) { return s == Side::Bid ? state.bidTotVol : state.askTotVol; }
    double& TotAmount(Side s) { return s == Side::Bid ? state.bidTotAmount : state.askTotAmount; }
    int32_t& Hidden(Side s) { return s == Side::Bid ? state.bidHidden : state.askHidden; }

    bool IsTas() const { return spec.kind == InstKind::Tas; }
    bool InLimits(int32_t offset) const { return offset >= spec.lowerOffset && offset <= spec.upperOffset; }
    // A price a level may carry: inside the limits and not within 0.00001 of zero (a level
    // with a zero price would read as empty).
    bool UsableLevelPrice(int32_t offset) const;

    // Both sides ordered with positive volumes, best ask above best bid, every level
    // inside the limits at a usable price.
    bool ValidBook() const;
};

}  // namespace sim
