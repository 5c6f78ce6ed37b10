// Compares what mdrecorder recorded with the simulator's truth: the last line of every
// recorded instrument against its true final state, at the recording's precision (prices
// and amounts as the recorder prints them, two decimals), and writes the summary the demo
// prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/tool/RecordedCsv.h"
#include "sim/tool/TruthTable.h"

namespace sim {

class RecordingCheck {
public:
    // A compared field: the recorder's column, the truth's column, and whether it is a
    // price or amount (compared as the recorder prints it) or a whole number.
    struct Field {
        std::string recorded;
        std::string truth;
        bool decimal;
    };
    static const std::vector<Field>& Fields();

    struct Mismatch {
        std::string instrument;  // "SHFE cu2409"
        std::string field;       // the recorder's column, or "instrument" when the truth lacks it
        std::string recorded;
        std::string truth;
    };

    struct Result {
        uint64_t updates = 0;
        size_t instruments = 0;  // recorded instruments
        size_t matching = 0;     // of them, those whose last line equals the truth
        size_t truthInstruments = 0;
        std::vector<Mismatch> mismatches;

        // Something was recorded and every recorded instrument matches.
        bool Passed() const { return updates > 0 && matching == instruments; }
    };

    static Result Compare(const RecordedCsv& recorded, const TruthTable& truth);

    // "SHFE cu2409" / "INE sc2501".
    static std::string Label(int type, const std::string& id);
    // An instrument's last recorded book: a title line, then levels 1 to 5 of both sides.
    static std::string BookText(const RecordedCsv::Instrument& inst);
    // Up to `count` recorded instruments to show, taking the exchanges in turn, each in
    // the truth's order (instruments unknown to the truth last).
    static std::vector<const RecordedCsv::Instrument*> Showcase(const RecordedCsv& recorded, const TruthTable& truth,
                                                                size_t count);
    // The whole summary: counts, skipped lines, `show` books, mismatches, the verdict.
    static std::string Report(const RecordedCsv& recorded, const TruthTable& truth, const Result& result, size_t show);
};

}  // namespace sim
