/*
 * Turns the market's internal state, kept as tick offsets, into snapshot records with real prices.
 * Instruments calls Describe for each instrument in market order and can, on request, make one
 * book crossed. The change is made to the output copy, so the market itself stays as it was.
 */
#include "sim/market/MarketSnapshot.h"

#include <cstdio>

namespace sim {

namespace {

std::string TimeText(uint32_t ms) {
    const uint32_t s = ms / 1000;
    char text[16];
    // The remainders keep each field to two digits, so the text is 8 characters and fits. 33154321
    // ms gives 09:12:34, and Describe sends the other 321 ms separately.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", s / 3600 % 100, s / 60 % 60, s % 60);
    return text;
}

}  // namespace

SnapshotInstrument MarketSnapshot::Describe(const Instrument& inst) {
    const InstrumentSpec& spec = inst.spec;
    const InstrumentState& st = inst.state;
    SnapshotInstrument out;

    out.def.id = spec.id;
    out.def.no = spec.no;
    out.def.tick = spec.tick;
    out.def.codec = spec.codecOnWire ? spec.codec : mdqp::NO_VALUE;
    out.def.multi = spec.multi;
    out.def.underlying = spec.underlying;
    out.def.productClass = spec.productClass;
    out.def.strikePrice = spec.kind == InstKind::Option ? spec.strike : mdqp::NO_VALUE;
    out.def.optionsType = spec.optionsType;

    DealInfo deal;
    deal.instNo = spec.no;
    // Before the first trade there is no last, highest or lowest price, so NO_VALUE goes out
    // instead of a price worked out from an unset offset.
    deal.lastPrice = st.traded ? inst.LastPrice() : mdqp::NO_VALUE;
    deal.volume = static_cast<int32_t>(st.volume);
    deal.turnover = st.turnover;
    deal.openInterest = st.openInterest;
    deal.highestPrice = st.traded ? inst.HighestPrice() : mdqp::NO_VALUE;
    deal.lowestPrice = st.traded ? inst.LowestPrice() : mdqp::NO_VALUE;
    if (spec.limitsOnWire) {
        deal.upperLimitPrice = inst.Price(spec.upperOffset);
        deal.lowerLimitPrice = inst.Price(spec.lowerOffset);
    }
    deal.updateTime = TimeText(st.updateMs);
    deal.updateMillisec = static_cast<int32_t>(st.updateMs % 1000);
    deal.changeNo = static_cast<int32_t>(st.changeNo);
    out.deal = deal;

    // Only the visible levels are listed, while the totals further down also include deeper levels
    // and hidden volume.
    for (const PriceLevel& l : st.bids.Visible()) {
        out.bids.push_back(BookLevel{inst.Price(l.offset), l.volume});
    }
    for (const PriceLevel& l : st.asks.Visible()) {
        out.asks.push_back(BookLevel{inst.Price(l.offset), l.volume});
    }

    OrderStatis statis;
    statis.instNo = spec.no;
    statis.bidTotVol = st.bidTotVol;
    statis.bidTotAmount = st.bidTotAmount;
    statis.askTotVol = st.askTotVol;
    statis.askTotAmount = st.askTotAmount;
    out.statis = statis;
    return out;
}

const Instrument* MarketSnapshot::CrossTarget(const Market& market, Exchange e) {
    for (const Instrument& inst : market.Instruments(e)) {
        // Takes the first future with orders on both sides, since crossing needs a best bid and a
        // best ask. Returns nullptr if there is none, and then no book is altered.
        if (inst.spec.kind == InstKind::Future && !inst.state.bids.Empty() && !inst.state.asks.Empty()) {
            return &inst;
        }
    }
    return nullptr;
}

std::vector<SnapshotInstrument> MarketSnapshot::Instruments(const Market& market, Exchange e, bool crossOne) {
    const Instrument* target = crossOne ? CrossTarget(market, e) : nullptr;
    std::vector<SnapshotInstrument> out;
    out.reserve(market.Instruments(e).size());
    for (const Instrument& inst : market.Instruments(e)) {
        out.push_back(Describe(inst));
        // Compares addresses, so both functions must walk the same stored vector and not copies of
        // it.
        if (&inst == target) {
            // Raises the best bid to the best ask, which is enough for Instrument::ValidBook's
            // rule to call a book crossed.
            out.back().bids.front().price = out.back().asks.front().price;
        }
    }
    return out;
}

}  // namespace sim
