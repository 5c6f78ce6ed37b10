#include "sim/serve/FaultPlan.h"

#include <cerrno>
#include <cstdlib>

namespace sim {

namespace {

constexpr const char* NAMES[FAULT_KIND_COUNT] = {"gap",        "crossed",  "short0",       "garbage0",
                                                 "short1",     "garbage1", "reorder",      "duplicate",
                                                 "retransmit", "rst",      "bad-snapshot", "overrun"};

bool ParseCount(const std::string& text, bool allowInf, uint64_t* out) {
    if (allowInf && text == "inf") {
        *out = FaultSpec::UNLIMITED;
        return true;
    }
    // Digits only, which shuts out the signs and spaces strtoull would accept. At most 18 digits
    // always fit in 64 bits, so the conversion can't overflow.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

const char* FaultName(FaultKind k) { return NAMES[static_cast<size_t>(k)]; }

bool IsSnapshotFault(FaultKind k) {
    switch (k) {
        case FaultKind::Short1:
        case FaultKind::Garbage1:
        case FaultKind::Reorder:
        case FaultKind::Duplicate:
        case FaultKind::Retransmit:
        case FaultKind::Rst:
        case FaultKind::BadSnapshot: return true;
        default: return false;
    }
}

bool IsExchangeFault(FaultKind k) { return k == FaultKind::Crossed; }

uint64_t DefaultEvery(FaultKind k) { return IsSnapshotFault(k) ? 1 : 1000; }

bool FaultSpec::Parse(const std::string& text, uint64_t defaultEvery, FaultSpec* out, std::string* error) {
    const size_t slash = text.find('/');
    // Without a slash, find returns npos and substr takes the whole text.
    const std::string countText = text.substr(0, slash);
    FaultSpec spec;
    spec.every = defaultEvery;
    if (!ParseCount(countText, true, &spec.count)) {
        *error = "bad fault count '" + countText + "' (COUNT[/EVERY], COUNT a number or inf)";
        return false;
    }
    if (slash != std::string::npos) {
        const std::string everyText = text.substr(slash + 1);
        // "5/100" gives count 5 and every 100. "5/" and "5/0" are refused, and *out is left
        // untouched on failure.
        if (!ParseCount(everyText, false, &spec.every) || spec.every == 0) {
            *error = "bad fault interval '" + everyText + "' (EVERY is a number of at least 1)";
            return false;
        }
    }
    *out = spec;
    return true;
}

std::string FaultSpec::Text() const {
    // A count of 0 drops the interval from the text.
    if (count == 0) {
        return "off";
    }
    return (count == UNLIMITED ? std::string("inf") : std::to_string(count)) + "/" + std::to_string(every);
}

}  // namespace sim
