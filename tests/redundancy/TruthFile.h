// A host's table against the truth file of an `exanic-sim serve` run, exactly (the truth's
// doubles read back bit for bit), and a consumer's replica against the host's table, byte
// for byte in the recorder's CSV: together, the replica equals the truth. Each says "" when
// equal, else the first differences.
//
// The truth has no update time and no exchange type: a table loaded from a snapshot holds
// 0 in both for an instrument until its next change, so two hosts' tables may differ there
// while both equal the truth.
#pragma once

#include <stdio.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "RecorderCsv.h"
#include "mdfeed/commonheader.h"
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

// The table as mdsub --csv writes a replica: the recorder's header, then every live slot in
// slot order, in the recorder's format.
inline std::string TableCsv(const share_t& table) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    fputs(MDFEED_RECORDER_CSV_HEADER, f);
    for (const instrument& rec : table.instmts)
        if (rec.inst_id[0] != 0) mdfeed_write_csv_line(f, &rec);
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
}

// "" when `got` has as many lines as each of `choices` and each of its lines equals the
// same line of one of them, else the first line that does not.
inline std::string LinesFromAny(const std::string& got, const std::vector<std::string>& choices) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    const std::vector<std::string> g = lines(got);
    std::vector<std::vector<std::string>> c;
    for (const std::string& choice : choices) {
        c.push_back(lines(choice));
        if (c.back().size() != g.size())
            return std::to_string(g.size()) + " lines, a table's " + std::to_string(c.back().size());
    }
    for (size_t i = 0; i < g.size(); ++i) {
        bool found = false;
        std::string want;
        for (const std::vector<std::string>& table : c) {
            found = found || table[i] == g[i];
            want += " [" + table[i] + "]";
        }
        if (!found) return "line " + std::to_string(i + 1) + ": [" + g[i] + "], a table's:" + want;
    }
    return "";
}

}  // namespace redundancy
