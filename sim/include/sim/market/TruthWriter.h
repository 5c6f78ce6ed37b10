// The truth file: the true final state of every instrument, for comparing the host's table
// with the market it watched.
//
// CSV, comma-separated, no quoting (ids hold no commas). The first line names the columns:
//   exchange,inst_no,slot,inst_id,change_no,last_px,volume,turnover,open_interest,
//   bid_totvol,ask_totvol,bid_totamount,ask_totamount,highest_price,lowest_price,
//   bid_px1,bid_vol1,...,bid_px5,bid_vol5,ask_px1,ask_vol1,...,ask_px5,ask_vol5
// then one line per instrument, SHFE first, each exchange by instrument number:
//   exchange   SHFE or INE
//   inst_no    the exchange's instrument number
//   slot       the host table slot (SHFE n: n; INE n: 20479 - n)
//   change_no  the instrument's last change number (frames the host never applied,
//              dropped or refused, count too)
//   last_px, highest_price, lowest_price  0 until the instrument has traded
//   level columns: level 1 is the best; an empty level is price 0 and volume 0
// Prices and amounts are doubles written in the shortest form that reads back to the
// same double (so "equal" means bit-equal to what a correct decoder computes).
#pragma once

#include <string>
#include <vector>

#include "sim/market/Market.h"

namespace sim {

class TruthWriter {
public:
    static std::string Header();
    static std::string Line(const Instrument& inst);
    // Every instrument of the exchanges, header first.
    static std::string Text(const Market& market, const std::vector<Exchange>& exchanges);
    // Writes Text to `path` through a temporary file and a rename, so a reader never sees
    // half a file.
    static bool Write(const Market& market, const std::vector<Exchange>& exchanges, const std::string& path,
                      std::string* error);
    // A double as the file writes it.
    static std::string Number(double v);
};

}  // namespace sim
