// Compares the handler's table with the simulator's market, exactly: a correct decoder
// computes every price and amount bit-equal to the model, so doubles are compared with ==.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "mdfeed/commonheader.h"
#include "sim/market/Market.h"

namespace e2e {

using SlotMap = std::map<std::string, uint32_t, std::less<>>;

// The id of a record as the table holds it (at most 16 bytes, NUL-terminated when shorter).
inline std::string_view IdOf(const instrument& rec) {
    const char* id = reinterpret_cast<const char*>(rec.inst_id);
    return std::string_view(id, strnlen(id, sizeof(rec.inst_id)));
}

// inst_id -> table slot of every instrument of both exchanges.
inline SlotMap SlotsOf(const sim::Market& market) {
    SlotMap slots;
    for (sim::Exchange e : {sim::Exchange::SHFE, sim::Exchange::INE}) {
        for (const sim::Instrument& inst : market.Instruments(e)) slots.emplace(inst.spec.id, inst.Slot());
    }
    return slots;
}

// Levels 1 to 5 (an empty level is 0 x 0), last, volume, turnover, open interest, order
// totals, highest, lowest and change number of one record against the model.
inline testing::AssertionResult RecordEqualsTruth(const instrument& rec, const sim::Instrument& inst) {
    std::ostringstream bad;
    bad.precision(17);
    auto real = [&](const char* what, double got, double want) {
        if (!(got == want)) bad << what << " " << got << " != " << want << "; ";
    };
    auto integer = [&](const char* what, int64_t got, int64_t want) {
        if (got != want) bad << what << " " << got << " != " << want << "; ";
    };
    const sim::InstrumentState& s = inst.state;
    if (IdOf(rec) != inst.spec.id) bad << "inst_id [" << IdOf(rec) << "]; ";
    integer("change_no", rec.change_no, s.changeNo);
    real("last_px", rec.last_px, inst.LastPrice());
    integer("volume", rec.volume, s.volume);
    real("turnover", rec.turnover, s.turnover);
    real("open_interest", rec.open_interest, s.openInterest);
    integer("bid_totvol", rec.bid_totvol, s.bidTotVol);
    integer("ask_totvol", rec.ask_totvol, s.askTotVol);
    real("bid_totamount", rec.bid_totamount, s.bidTotAmount);
    real("ask_totamount", rec.ask_totamount, s.askTotAmount);
    real("highest_price", rec.highest_price, inst.HighestPrice());
    real("lowest_price", rec.lowest_price, inst.LowestPrice());
    for (size_t k = 0; k < sim::VISIBLE_DEPTH; ++k) {
        for (sim::Side side : {sim::Side::Bid, sim::Side::Ask}) {
            const sim::BookSide& book = inst.Book(side);
            const double px = k < book.Depth() ? inst.Price(book.At(k).offset) : 0.0;
            const int32_t vol = k < book.Depth() ? book.At(k).volume : 0;
            const bool bid = side == sim::Side::Bid;
            const double gotPx = bid ? rec.bid_px[k] : rec.ask_px[k];
            const int32_t gotVol = bid ? rec.bid_vol[k] : rec.ask_vol[k];
            if (!(gotPx == px) || gotVol != vol) {
                bad << (bid ? "bid" : "ask") << k + 1 << " " << gotPx << "x" << gotVol << " != " << px << "x" << vol
                    << "; ";
            }
        }
    }
    if (bad.str().empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << inst.spec.id << " (slot " << inst.Slot() << "): " << bad.str();
}

// Every instrument of both exchanges against its slot of the table; "" when all match,
// else one line per differing record (at most `limit`) and the count.
inline std::string TableDifferences(const share_t& table, const sim::Market& market, size_t limit = 8) {
    std::string out;
    size_t bad = 0;
    for (sim::Exchange e : {sim::Exchange::SHFE, sim::Exchange::INE}) {
        for (const sim::Instrument& inst : market.Instruments(e)) {
            const testing::AssertionResult r = RecordEqualsTruth(table.instmts[inst.Slot()], inst);
            if (r) continue;
            if (++bad <= limit) out += std::string(r.message()) + "\n";
        }
    }
    if (bad > 0) out += std::to_string(bad) + " records differ from the truth\n";
    return out;
}

}  // namespace e2e
