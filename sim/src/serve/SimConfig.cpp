/*
 * Decides whether a serve configuration can run, and derives from it the list of cards and the
 * fault plan of each card. Check returns the first problem as text, or an empty string when it
 * finds none. It takes the cards from Devices, as the server does, so both see the same names in
 * the same order.
 */
#include "sim/serve/SimConfig.h"

#include <algorithm>
#include <cmath>

namespace sim {

std::string SimConfig::Check() const {
    if (device.empty()) return "no device name";
    if (feeds.empty()) return "no feed to serve";
    if (instruments < 1 || instruments > INE_MAX_NO + 1) return "instruments per exchange must be 1 to 4096";
    // Written as !(rate >= 0) rather than rate < 0 so that NaN is refused too; isfinite then takes
    // out infinity.
    if (!(rate >= 0) || !std::isfinite(rate)) return "rate must be 0 or more frames per second";
    if (!(duration >= 0) || !std::isfinite(duration)) return "duration must be 0 or more seconds";
    if (!(resnapshot > 0) || !std::isfinite(resnapshot)) return "resnapshot interval must be more than 0 seconds";
    if (clockMs >= 86400000u) return "clock must be a time of day, 00:00:00 to 23:59:59.999";
    if (clockStepMs < 1 || clockStepMs > 3600000u) return "clock step must be 1 to 3600000 ms";
    if (mss < 64 || mss > 1948) return "mss must be 64 to 1948";
    if (burst < 1) return "burst must be at least 1 frame";
    if (burstPauseUs < 0) return "burst pause must be 0 or more microseconds";
    if (!(status >= 0) || !std::isfinite(status)) return "status interval must be 0 or more seconds";
    const std::vector<std::string> devices = Devices();
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].empty()) return "no device name";
        // Searches only the cards before i, so a name does not match itself and the second of two
        // equal names is reported.
        if (std::find(devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(i), devices[i]) !=
            devices.begin() + static_cast<std::ptrdiff_t>(i))
            return "card " + devices[i] + " given twice";
    }
    for (const CardFault& f : cardFaults) {
        if (std::find(devices.begin(), devices.end(), f.device) == devices.end())
            return std::string("fault ") + FaultName(f.kind) + " for card " + f.device + ", which is not served";
        if (IsExchangeFault(f.kind))
            return std::string("fault ") + FaultName(f.kind) +
                   " is in the exchange's stream and reaches every card: give it without a card";
    }
    return "";
}

std::vector<std::string> SimConfig::Devices() const {
    std::vector<std::string> d{device};
    d.insert(d.end(), moreDevices.begin(), moreDevices.end());
    return d;
}

// A card's entry replaces the whole common spec of that kind; the counts are not added. Entries
// apply in the order given, so of two for the same card and kind the last one wins.
FaultPlan SimConfig::PlanOf(const std::string& card) const {
    FaultPlan plan = faults;
    for (const CardFault& f : cardFaults) {
        if (f.device == card) plan[static_cast<size_t>(f.kind)] = f.spec;
    }
    return plan;
}

}  // namespace sim
