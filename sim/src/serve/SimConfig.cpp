/*
 * Validates the settings, returning the message for the first bad one or an empty string if they
 * pass.
 */
#include "sim/serve/SimConfig.h"

#include <cmath>

namespace sim {

std::string SimConfig::Check() const {
    if (device.empty()) return "no device name";
    if (feeds.empty()) return "no feed to serve";
    // Numbers start at 0, so the highest count is INE_MAX_NO + 1.
    if (instruments < 1 || instruments > INE_MAX_NO + 1) return "instruments per exchange must be 1 to 4096";
    // The negated comparison also catches NaN, for which rate >= 0 is false; isfinite then rules
    // out infinity.
    if (!(rate >= 0) || !std::isfinite(rate)) return "rate must be 0 or more frames per second";
    if (!(duration >= 0) || !std::isfinite(duration)) return "duration must be 0 or more seconds";
    if (!(resnapshot > 0) || !std::isfinite(resnapshot)) return "resnapshot interval must be more than 0 seconds";
    if (mss < 64 || mss > 1948) return "mss must be 64 to 1948";
    if (burst < 1) return "burst must be at least 1 frame";
    if (burstPauseUs < 0) return "burst pause must be 0 or more microseconds";
    if (!(status >= 0) || !std::isfinite(status)) return "status interval must be 0 or more seconds";
    return "";
}

}  // namespace sim
