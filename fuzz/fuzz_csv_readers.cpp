// libFuzzer target for the CSV readers behind `exanic-sim check`: a recording of
// mdrecorder and a truth file, read back and compared.
//
// Input: the recording, then optionally a NUL byte and the truth file. Each is read on its
// own (every line of either may be hostile), then the two are compared and reported.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "sim/tool/RecordedCsv.h"
#include "sim/tool/RecordingCheck.h"
#include "sim/tool/TruthTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    std::istringstream recordedText(input.substr(0, split));
    std::istringstream truthText(split == std::string::npos ? std::string() : input.substr(split + 1));

    sim::RecordedCsv recorded;
    sim::TruthTable truth;
    std::string error;
    const bool haveRecording = recorded.Read(recordedText, &error);
    const bool haveTruth = truth.Read(truthText, &error);
    if (haveRecording && haveTruth) {
        const sim::RecordingCheck::Result result = sim::RecordingCheck::Compare(recorded, truth);
        const std::string report = sim::RecordingCheck::Report(recorded, truth, result, 4);
        if (report.empty()) __builtin_trap();  // a report always has its verdict
    }
    return 0;
}
