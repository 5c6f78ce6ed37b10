// Compares a reference record with the market model's instrument, bit for bit: levels 1
// to 5 of both sides (an empty level is price 0, volume 0), last, volume, turnover, open
// interest, order totals, highs and lows, change number.
#pragma once

#include <gtest/gtest.h>

#include <sstream>

#include "sim/market/Instrument.h"
#include "support/RefMirp.h"

namespace simtest {

// Collects the differences of all fields before answering, so one failed assertion lists
// everything that is off, with the instrument's id in front. An empty list means a match.
inline ::testing::AssertionResult RecordMatches(const RefRecord& r, const sim::Instrument& inst) {
    std::ostringstream bad;
    auto num = [&](const char* what, double got, double want) {
        // Exact comparison without a tolerance. A NaN on either side counts as a difference,
        // because it equals nothing.
        if (!(got == want)) bad << what << " " << got << " != " << want << "; ";
    };
    auto integer = [&](const char* what, int64_t got, int64_t want) {
        if (got != want) bad << what << " " << got << " != " << want << "; ";
    };
    const sim::InstrumentState& s = inst.state;
    integer("change_no", r.changeNo, s.changeNo);
    num("last", r.lastPx, inst.LastPrice());
    integer("volume", r.volume, s.volume);
    num("turnover", r.turnover, s.turnover);
    num("open_interest", r.openInterest, s.openInterest);
    integer("bid_totvol", r.bidTotVol, s.bidTotVol);
    integer("ask_totvol", r.askTotVol, s.askTotVol);
    num("bid_totamount", r.bidTotAmount, s.bidTotAmount);
    num("ask_totamount", r.askTotAmount, s.askTotAmount);
    num("highest", r.highest, inst.HighestPrice());
    num("lowest", r.lowest, inst.LowestPrice());
    // Deeper levels are left out, so whatever a reader's record keeps there cannot fail the match.
    for (size_t k = 0; k < sim::VISIBLE_DEPTH; ++k) {
        // At(k) is called only for a level that exists. With three bids, k = 3 expects price 0 and
        // volume 0, so a stale fourth level in the record is reported as bid4.
        const bool hasBid = k < s.bids.Depth();
        const bool hasAsk = k < s.asks.Depth();
        const double bidPx = hasBid ? inst.Price(s.bids.At(k).offset) : 0.0;
        const double askPx = hasAsk ? inst.Price(s.asks.At(k).offset) : 0.0;
        // Price and volume are reported together, as price x volume, even if only one of them
        // differs, since a shifted level is easier to recognise from the pair.
        if (!(r.bidPx[k] == bidPx) || r.bidVol[k] != (hasBid ? s.bids.At(k).volume : 0)) {
            bad << "bid" << k + 1 << " " << r.bidPx[k] << "x" << r.bidVol[k] << " != " << bidPx << "x"
                << (hasBid ? s.bids.At(k).volume : 0) << "; ";
        }
        if (!(r.askPx[k] == askPx) || r.askVol[k] != (hasAsk ? s.asks.At(k).volume : 0)) {
            bad << "ask" << k + 1 << " " << r.askPx[k] << "x" << r.askVol[k] << " != " << askPx << "x"
                << (hasAsk ? s.asks.At(k).volume : 0) << "; ";
        }
    }
    if (bad.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << inst.spec.id << ": " << bad.str();
}

}  // namespace simtest
