/*
 * Writes the market's state as CSV, one row per instrument, for comparison with what a receiver
 * decoded. Text joins Header and one Line per instrument, and Write puts the result on disk
 * through a temporary file. Header and Line each spell out the column order, so a column must be
 * added to both at the same place.
 */
#include "sim/market/TruthWriter.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace sim {

std::string TruthWriter::Number(double v) {
    // Negative zero compares equal to 0.0 and so ends up here too.
    if (v == 0.0) {
        return "0";  // no "-0"
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // and it ignores the locale. 64 bytes are more than enough for that.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string TruthWriter::Header() {
    std::string h =
        "exchange,inst_no,slot,inst_id,change_no,last_px,volume,turnover,open_interest,"
        "bid_totvol,ask_totvol,bid_totamount,ask_totamount,highest_price,lowest_price";
    for (const char* side : {"bid", "ask"}) {
        for (int k = 1; k <= static_cast<int>(VISIBLE_DEPTH); ++k) {
            h += std::string(",") + side + "_px" + std::to_string(k) + "," + side + "_vol" + std::to_string(k);
        }
    }
    return h;
}

std::string TruthWriter::Line(const Instrument& inst) {
    const InstrumentState& s = inst.state;
    std::string l;
    l += ExchangeName(inst.spec.exchange);
    l += ',' + std::to_string(inst.spec.no);
    l += ',' + std::to_string(inst.Slot());
    l += ',' + inst.spec.id;
    l += ',' + std::to_string(s.changeNo);
    l += ',' + Number(inst.LastPrice());
    l += ',' + std::to_string(s.volume);
    l += ',' + Number(s.turnover);
    l += ',' + Number(s.openInterest);
    l += ',' + std::to_string(s.bidTotVol);
    l += ',' + std::to_string(s.askTotVol);
    l += ',' + Number(s.bidTotAmount);
    l += ',' + Number(s.askTotAmount);
    l += ',' + Number(inst.HighestPrice());
    l += ',' + Number(inst.LowestPrice());
    // Bids before asks, best level first, as in Header.
    for (const BookSide* book : {&s.bids, &s.asks}) {
        for (size_t k = 0; k < VISIBLE_DEPTH; ++k) {
            if (k < book->Depth()) {
                l += ',' + Number(inst.Price(book->At(k).offset)) + ',' + std::to_string(book->At(k).volume);
            } else {
                // Missing levels are filled with zeros so that each row has the same number of
                // columns.
                l += ",0,0";
            }
        }
    }
    return l;
}

std::string TruthWriter::Text(const Market& market, const std::vector<Exchange>& exchanges) {
    std::string text = Header() + "\n";
    // The outer loop fixes the row order as SHFE, then INE. The order of the caller's list has no
    // effect, and an exchange listed twice is written once.
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        bool wanted = false;
        for (Exchange x : exchanges) {
            wanted = wanted || x == e;
        }
        if (!wanted) {
            continue;
        }
        for (const Instrument& inst : market.Instruments(e)) {
            text += Line(inst) + "\n";
        }
    }
    return text;
}

bool TruthWriter::Write(const Market& market, const std::vector<Exchange>& exchanges, const std::string& path,
                        std::string* error) {
    const std::string text = Text(market, exchanges);
    // Written next to the target and renamed at the end, so a reader of path doesn't meet a
    // half-written file.
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the test so that the file is closed even after a short write. It also
    // flushes the buffer, so a full disk may show up only here.
    if (std::fclose(f) != 0 || !ok) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
