/*
 * Runs the comparison of a recording with a truth file: Parse turns the arguments into a
 * CheckConfig, and Run loads both files, compares them, prints a report and returns the exit
 * status.
 */
#include "sim/tool/CheckCommand.h"

#include "sim/tool/Options.h"
#include "sim/tool/RecordedCsv.h"
#include "sim/tool/RecordingCheck.h"
#include "sim/tool/TruthTable.h"

namespace sim {

namespace {

constexpr long long MAX_SHOW = 1000;

}  // namespace

// Returns the first problem as text, or an empty string when both paths are given.
std::string CheckConfig::Check() const {
    if (truthPath.empty()) return "check needs --truth FILE";
    if (csvPath.empty()) return "check needs --csv FILE";
    return "";
}

// Fills a local config and copies it to *out at the end, so an error or a help request leaves *out
// as it was.
bool CheckCommand::Parse(const std::vector<std::string>& args, CheckConfig* out, bool* help, std::string* error) {
    CheckConfig c;
    *help = false;
    // The setters hold pointers into c, which must outlive this table.
    std::vector<Option> options = {
        {"truth", "FILE", "truth file written by serve --truth", "required", Text(&c.truthPath)},
        {"csv", "FILE", "exanic_md_*.csv written by mdrecorder", "required", Text(&c.csvPath)},
        {"show", "N", "books of N recorded instruments to print", "4", Int(&c.show, 0, MAX_SHOW)},
    };
    if (!ParseOptions(args, 0, options, help, error)) return false;
    // Comes before the test for the required files, so help can be asked for without them.
    if (*help) return true;
    const std::string bad = c.Check();
    if (!bad.empty()) {
        *error = bad;
        return false;
    }
    *out = c;
    return true;
}

std::string CheckCommand::Usage() {
    return "exanic-sim check: compares a CSV file of mdrecorder with a truth file of serve: the last line\n"
           "of every recorded instrument against its true final state (prices and amounts at two\n"
           "decimals). Exit status 0 when all match, 1 when one differs or nothing was recorded,\n"
           "2 when a file cannot be used.\n"
           "  --truth FILE                        truth file written by serve --truth [required]\n"
           "  --csv FILE                          exanic_md_*.csv written by mdrecorder [required]\n"
           "  --show N                            books of N recorded instruments to print [4]\n";
}

// The truth is read first, and either unreadable file ends the run with UNUSABLE before anything
// goes to out. Problems go to err, the report to out.
int CheckCommand::Run(const CheckConfig& config, std::FILE* out, std::FILE* err) {
    TruthTable truth;
    RecordedCsv recorded;
    std::string error;
    if (!truth.ReadFile(config.truthPath, &error)) {
        std::fprintf(err, "exanic-sim: truth %s: %s\n", config.truthPath.c_str(), error.c_str());
        return UNUSABLE;
    }
    if (!recorded.ReadFile(config.csvPath, &error)) {
        std::fprintf(err, "exanic-sim: recording %s: %s\n", config.csvPath.c_str(), error.c_str());
        return UNUSABLE;
    }
    const RecordingCheck::Result result = RecordingCheck::Compare(recorded, truth);
    std::fprintf(out, "recording %s\ntruth     %s\n%s", config.csvPath.c_str(), config.truthPath.c_str(),
                 RecordingCheck::Report(recorded, truth, result, config.show).c_str());
    std::fflush(out);
    return result.Passed() ? PASSED : FAILED;
}

}  // namespace sim
