/*
 * Compares the final state recorded for each instrument with the truth table and words the outcome
 * as a text report. Compare walks the recorded instruments, finds each in the truth by type and
 * id, and brings the truth's values into the recorder's format before comparing them field by
 * field. Report takes that Result together with the same two tables, adds the malformed lines and
 * a few order books chosen by Showcase, and ends with a verdict. Truth instruments that were not
 * recorded show up in the totals but cause no mismatch.
 */
#include "sim/tool/RecordingCheck.h"

#include <algorithm>
#include <cstdio>

#include "sim/tool/CsvLineReader.h"

namespace sim {

namespace {

constexpr size_t MAX_LISTED_PROBLEMS = 10;
constexpr size_t MAX_LISTED_MISMATCHES = 40;

std::vector<RecordingCheck::Field> MakeFields() {
    // Each entry holds the recorder's column name, the truth's column name, and whether the value
    // is compared as a two-decimal number.
    std::vector<RecordingCheck::Field> f = {
        {"change_no", "change_no", false},
        {"last_px", "last_px", true},
        {"volume", "volume", false},
        {"turnover", "turnover", true},
        {"open_interest", "open_interest", true},
    };
    for (const char* side : {"bid", "ask"}) {
        for (int k = 1; k <= 5; ++k) {
            const std::string n = std::to_string(k);
            // The two files name the levels differently: recorded "bid3_volume" pairs with
            // "bid_vol3" in the truth, and "bid3_price" with "bid_px3".
            f.push_back({side + n + "_volume", std::string(side) + "_vol" + n, false});
            f.push_back({side + n + "_price", std::string(side) + "_px" + n, true});
        }
    }
    f.push_back({"bid_volume", "bid_totvol", false});
    f.push_back({"bid_amount", "bid_totamount", true});
    f.push_back({"ask_volume", "ask_totvol", false});
    f.push_back({"ask_amount", "ask_totamount", true});
    f.push_back({"highest_price", "highest_price", true});
    f.push_back({"lowest_price", "lowest_price", true});
    return f;
}

// The truth's value as the recorder would print it: two decimals for prices and amounts,
// the whole number otherwise.
std::string AsRecorded(const std::string& truth, bool decimal) {
    if (decimal) {
        double v = 0;
        CsvLineReader::ToNumber(truth, &v);
        // Large enough for any finite double: "%.2f" needs at most 309 digits before the point,
        // plus sign, point, two decimals and the terminator.
        char buf[512];
        // A truth value of 3712.5 becomes "3712.50", the text the recording is expected to hold.
        std::snprintf(buf, sizeof buf, "%.2f", v);
        return buf;
    }
    long long n = 0;
    // Text that is not a whole number is passed on unchanged. Same then fails to parse it, so it
    // appears as a mismatch with its original wording.
    return CsvLineReader::ToInteger(truth, &n) ? std::to_string(n) : truth;
}

// Decimals are compared as text, so a recorded "3712.5" does not equal "3712.50". Whole numbers
// are compared by value, and a side that does not parse counts as different.
bool Same(const std::string& recorded, const std::string& truthAsRecorded, bool decimal) {
    if (decimal) return recorded == truthAsRecorded;
    long long a = 0, b = 0;
    return CsvLineReader::ToInteger(recorded, &a) && CsvLineReader::ToInteger(truthAsRecorded, &b) && a == b;
}

// The first snprintf only measures, the second writes. The extra byte is for the terminator and is
// cut off again. The arguments pass through C varargs, so strings must be given as c_str().
template <typename... Args>
std::string Printf(const char* fmt, Args... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return "";
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), fmt, args...);
    s.resize(static_cast<size_t>(n));
    return s;
}

// HHMMSS and milliseconds as 09:30:12.345.
std::string ClockText(const std::string& hhmmss, const std::string& ms) {
    long long t = 0, m = 0;
    // Values that do not parse are shown as they stand, joined by a dot, so a report can still be
    // printed.
    if (!CsvLineReader::ToInteger(hhmmss, &t) || !CsvLineReader::ToInteger(ms, &m) || t < 0) return hhmmss + "." + ms;
    // For 93012 and 345: 93012 / 10000 is 9, 930 % 100 is 30 and 93012 % 100 is 12, which gives
    // 09:30:12.345.
    return Printf("%02lld:%02lld:%02lld.%03lld", t / 10000, t / 100 % 100, t % 100, m);
}

}  // namespace

const std::vector<RecordingCheck::Field>& RecordingCheck::Fields() {
    static const std::vector<Field> fields = MakeFields();
    return fields;
}

std::string RecordingCheck::Label(int type, const std::string& id) {
    return std::string(type == 0 ? "SHFE " : "INE ") + id;
}

RecordingCheck::Result RecordingCheck::Compare(const RecordedCsv& recorded, const TruthTable& truth) {
    Result r;
    r.updates = recorded.Updates();
    r.instruments = recorded.Instruments().size();
    r.truthInstruments = truth.Records().size();
    for (const RecordedCsv::Instrument& inst : recorded.Instruments()) {
        const std::string label = Label(inst.type, inst.id);
        const TruthTable::Record* t = truth.Find(inst.type, inst.id);
        // An instrument the truth lacks adds a single mismatch and is not counted as matching;
        // there are no fields to compare it with.
        if (t == nullptr) {
            r.mismatches.push_back({label, "instrument", "recorded", "not in the truth"});
            continue;
        }
        bool same = true;
        for (const Field& f : Fields()) {
            const std::string& got = inst.Value(f.recorded);
            const std::string want = AsRecorded(TruthTable::Value(*t, f.truth), f.decimal);
            // The loop goes on after a difference, so one instrument can add several mismatches
            // while it lowers the matching count by only one.
            if (!Same(got, want, f.decimal)) {
                r.mismatches.push_back({label, f.recorded, got, want});
                same = false;
            }
        }
        r.matching += same;
    }
    return r;
}

std::string RecordingCheck::BookText(const RecordedCsv::Instrument& inst) {
    std::string s =
        Printf("%s: %llu updates, last at %s (line %zu): change %s, last %s, volume %s\n",
               Label(inst.type, inst.id).c_str(), static_cast<unsigned long long>(inst.updates),
               ClockText(inst.Value("update_time"), inst.Value("update_milli_sec")).c_str(), inst.lastLineNo,
               inst.Value("change_no").c_str(), inst.Value("last_px").c_str(), inst.Value("volume").c_str());
    s += Printf("  %5s %8s %12s | %-12s %8s\n", "level", "bid vol", "bid price", "ask price", "ask vol");
    for (int k = 1; k <= 5; ++k) {
        const std::string bid = "bid" + std::to_string(k), ask = "ask" + std::to_string(k);
        s += Printf("  %5d %8s %12s | %-12s %8s\n", k, inst.Value(bid + "_volume").c_str(),
                    inst.Value(bid + "_price").c_str(), inst.Value(ask + "_price").c_str(),
                    inst.Value(ask + "_volume").c_str());
    }
    return s;
}

// The result points into recorded, which must outlive it and stay unchanged while it is used. At
// most count instruments are returned.
std::vector<const RecordedCsv::Instrument*> RecordingCheck::Showcase(const RecordedCsv& recorded,
                                                                     const TruthTable& truth, size_t count) {
    // Per exchange, in the truth's order; instruments the truth lacks after them.
    std::vector<std::pair<int64_t, const RecordedCsv::Instrument*>> byExchange[2];
    for (const RecordedCsv::Instrument& inst : recorded.Instruments()) {
        const TruthTable::Record* t = truth.Find(inst.type, inst.id);
        // instNo is a 32-bit number, so INT64_MAX sorts behind every instrument the truth knows.
        const int64_t order = t != nullptr ? t->instNo : INT64_MAX;
        byExchange[inst.type == 0 ? 0 : 1].push_back({order, &inst});
    }
    for (auto& list : byExchange) {
        // Instruments missing from the truth share one key; the stable sort keeps them in the
        // order they were recorded.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::vector<const RecordedCsv::Instrument*> shown;
    // Takes turns between the exchanges so that both are shown. With a and b from the first, x
    // from the second and count 3, the result is a, x, b. When one list runs out, the other fills
    // the remaining places.
    for (size_t k = 0; shown.size() < count && (k < byExchange[0].size() || k < byExchange[1].size()); ++k) {
        for (const auto& list : byExchange) {
            if (k < list.size() && shown.size() < count) shown.push_back(list[k].second);
        }
    }
    return shown;
}

std::string RecordingCheck::Report(const RecordedCsv& recorded, const TruthTable& truth, const Result& result,
                                   size_t show) {
    std::string s;
    s += Printf("updates recorded     %llu\n", static_cast<unsigned long long>(result.updates));
    s += Printf("instruments seen     %zu (the market has %zu)\n", result.instruments, result.truthInstruments);
    s += Printf("malformed lines      %zu\n", recorded.Problems().size());
    for (size_t i = 0; i < recorded.Problems().size() && i < MAX_LISTED_PROBLEMS; ++i) {
        const RecordedCsv::Problem& p = recorded.Problems()[i];
        s += Printf("  line %zu: %s (skipped)\n", p.lineNo, p.reason.c_str());
    }
    if (recorded.Problems().size() > MAX_LISTED_PROBLEMS) {
        s += Printf("  ... and %zu more\n", recorded.Problems().size() - MAX_LISTED_PROBLEMS);
    }
    if (!truth.Problems().empty()) {
        s += Printf("malformed truth lines %zu\n", truth.Problems().size());
        for (size_t i = 0; i < truth.Problems().size() && i < MAX_LISTED_PROBLEMS; ++i) {
            const TruthTable::Problem& p = truth.Problems()[i];
            s += Printf("  line %zu: %s (skipped)\n", p.lineNo, p.reason.c_str());
        }
    }
    for (const RecordedCsv::Instrument* inst : Showcase(recorded, truth, show)) {
        s += "\n" + BookText(*inst);
    }
    s += "\n";
    if (!result.mismatches.empty()) {
        s += "mismatches (instrument, field, recorded, truth):\n";
        // The limit of 40 counts rows, not instruments, so a few instruments that differ in many
        // fields can fill the list.
        for (size_t i = 0; i < result.mismatches.size() && i < MAX_LISTED_MISMATCHES; ++i) {
            const Mismatch& m = result.mismatches[i];
            s += Printf("  %-20s %-16s %14s %14s\n", m.instrument.c_str(), m.field.c_str(), m.recorded.c_str(),
                        m.truth.c_str());
        }
        if (result.mismatches.size() > MAX_LISTED_MISMATCHES) {
            s += Printf("  ... and %zu more\n", result.mismatches.size() - MAX_LISTED_MISMATCHES);
        }
    }
    s += Printf("final states matching the truth: %zu of %zu recorded instruments\n", result.matching,
                result.instruments);
    // Tested before Passed(), so an empty recording gets its own message instead of a count of
    // differing instruments.
    if (result.updates == 0) {
        s += "FAIL: nothing was recorded\n";
    } else if (!result.Passed()) {
        s += Printf("FAIL: %zu of %zu recorded instruments differ from the truth\n",
                    result.instruments - result.matching, result.instruments);
    } else {
        s += Printf("PASS: all %zu recorded instruments end as the market did\n", result.instruments);
    }
    return s;
}

}  // namespace sim
