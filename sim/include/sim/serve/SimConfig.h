// Settings of one run of the serve loop (SimServer); the defaults are the tool's. One
// market is served to one card or to several at once, as the exchange's multicast and
// snapshot servers reach every subscribing host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/serve/FaultPlan.h"
#include "sim/serve/Feeds.h"

namespace sim {

// A fault in one card's plan only (it replaces that card's entry of SimConfig::faults).
struct CardFault {
    std::string device;
    FaultKind kind = FaultKind::Gap;
    FaultSpec spec;
};

struct SimConfig {
    std::string device = "exanic0";        // the first (or only) card
    std::vector<std::string> moreDevices;  // further cards served the same market
    std::vector<Feed> feeds{Feed::SHFE_2PS, Feed::INE_2PS};
    FeedSettings feedSettings;
    uint64_t seed = 1;
    int instruments = 64;                             // per exchange, 1 to 4096
    double rate = 2000;                               // decode-port frames per second; 0: as fast as possible
    double duration = 0;                              // seconds; 0: until Stop()
    double resnapshot = 2.0;                          // seconds after a round before the next while 512 stays on
    uint32_t clockMs = 9u * 3600000u + 30u * 60000u;  // exchange time before the first change, ms of the day
    uint32_t clockStepMs = 1;                         // exchange time each change adds, 1 to 3600000
    uint16_t mss = 1448;
    int burst = 64;                     // snapshot frames pushed back to back
    int burstPauseUs = 2000;            // pause between two bursts
    FaultPlan faults;                   // every card's faults (each card counts its own); all off
    std::vector<CardFault> cardFaults;  // one card's own, the later of two for a card and kind winning
    std::string truthPath;              // "" : no truth file
    std::string recordDir;              // "" : no recording
    double status = 5;                  // seconds between status lines on stderr; 0: none

    // One line naming the first bad setting, or "" when all are usable.
    std::string Check() const;
    // Every card served: `device`, then `moreDevices`.
    std::vector<std::string> Devices() const;
    // The fault plan of one card: `faults` with that card's own entries in place.
    FaultPlan PlanOf(const std::string& device) const;
};

}  // namespace sim
