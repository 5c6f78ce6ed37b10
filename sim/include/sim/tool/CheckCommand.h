// "exanic-sim check": compares a CSV file of mdrecorder with a truth file of
// "exanic-sim serve" and prints the summary (see RecordingCheck).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

struct CheckConfig {
    std::string truthPath;
    std::string csvPath;
    size_t show = 4;  // books printed

    // One line naming the first missing setting, or "".
    std::string Check() const;
};

class CheckCommand {
public:
    // Exit statuses of Run.
    static constexpr int PASSED = 0;
    static constexpr int FAILED = 1;    // a recorded instrument differs, or nothing was recorded
    static constexpr int UNUSABLE = 2;  // a file cannot be read or is not of its kind

    // The options after "check" (`args` without the program name and the command; the
    // same --name VALUE / --name=VALUE forms as serve and replay). False with one line in
    // *error; *help is set for --help.
    static bool Parse(const std::vector<std::string>& args, CheckConfig* out, bool* help, std::string* error);
    static std::string Usage();
    // Reads both files and writes the summary to `out`; a file that cannot be used is one
    // line on `err`. Returns PASSED, FAILED or UNUSABLE.
    static int Run(const CheckConfig& config, std::FILE* out, std::FILE* err);
};

}  // namespace sim
