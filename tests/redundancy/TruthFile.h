// A host's table and a consumer's replica against the truth file of an `exanic-sim serve`
// run: the table exactly (the truth's doubles read back bit for bit), the replica's CSV as
// the recorder's check does (prices and amounts at its two decimals). Each says "" when
// every instrument of the truth is there and equal, else the first differences.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

#include "mdfeed/commonheader.h"
#include "sim/tool/RecordedCsv.h"
#include "sim/tool/RecordingCheck.h"
#include "sim/tool/TruthTable.h"

namespace redundancy {

inline std::string RecordVersusTruth(const instrument& rec, const sim::TruthTable::Record& truth) {
    std::ostringstream bad;
    auto value = [&](const std::string& column) { return sim::TruthTable::Value(truth, column); };
    auto compare = [&](const std::string& column, double got) {
        const std::string& want = value(column);
        if (!(std::strtod(want.c_str(), nullptr) == got)) bad << column << " " << got << " != " << want << "; ";
    };
    if (std::string(reinterpret_cast<const char*>(rec.inst_id)) != truth.id) bad << "inst_id [" << rec.inst_id << "]; ";
    compare("change_no", rec.change_no);
    compare("last_px", rec.last_px);
    compare("volume", rec.volume);
    compare("turnover", rec.turnover);
    compare("open_interest", rec.open_interest);
    compare("bid_totvol", rec.bid_totvol);
    compare("ask_totvol", rec.ask_totvol);
    compare("bid_totamount", rec.bid_totamount);
    compare("ask_totamount", rec.ask_totamount);
    compare("highest_price", rec.highest_price);
    compare("lowest_price", rec.lowest_price);
    for (int k = 0; k < 5; ++k) {
        const std::string n = std::to_string(k + 1);
        compare("bid_px" + n, rec.bid_px[k]);
        compare("bid_vol" + n, rec.bid_vol[k]);
        compare("ask_px" + n, rec.ask_px[k]);
        compare("ask_vol" + n, rec.ask_vol[k]);
    }
    return bad.str().empty() ? "" : truth.id + ": " + bad.str();
}

inline std::string TableVersusTruth(const share_t& table, const std::string& truthPath) {
    sim::TruthTable truth;
    std::string error;
    if (!truth.ReadFile(truthPath, &error)) return error;
    if (truth.Records().empty()) return "the truth file holds no instrument";
    std::string differences;
    int shown = 0;
    for (const sim::TruthTable::Record& r : truth.Records()) {
        const long slot = std::strtol(sim::TruthTable::Value(r, "slot").c_str(), nullptr, 10);
        if (slot < 0 || slot >= static_cast<long>(sizeof table.instmts / sizeof table.instmts[0]))
            return "a slot out of the table: " + r.id;
        const std::string d = RecordVersusTruth(table.instmts[slot], r);
        if (!d.empty() && shown++ < 3) differences += d + "\n";
    }
    return differences;
}

// `csvPath`: a CSV in the recorder's format holding one line per instrument (mdsub --csv).
inline std::string CsvVersusTruth(const std::string& csvPath, const std::string& truthPath) {
    sim::TruthTable truth;
    sim::RecordedCsv recorded;
    std::string error;
    if (!truth.ReadFile(truthPath, &error) || !recorded.ReadFile(csvPath, &error)) return error;
    const sim::RecordingCheck::Result r = sim::RecordingCheck::Compare(recorded, truth);
    if (r.Passed() && r.instruments == r.truthInstruments && r.truthInstruments == truth.Records().size() &&
        !truth.Records().empty())
        return "";
    std::ostringstream out;
    out << r.instruments << " instruments in the replica, " << r.matching << " matching, " << truth.Records().size()
        << " in the truth";
    for (size_t i = 0; i < r.mismatches.size() && i < 3; ++i) {
        const auto& m = r.mismatches[i];
        out << "; " << m.instrument << " " << m.field << " " << m.recorded << " != " << m.truth;
    }
    return out.str();
}

}  // namespace redundancy
