// Settings of one run of the serve loop (SimServer); the defaults are the tool's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/serve/FaultPlan.h"
#include "sim/serve/Feeds.h"

namespace sim {

struct SimConfig {
    std::string device = "exanic0";
    std::vector<Feed> feeds{Feed::SHFE_2PS, Feed::INE_2PS};
    FeedSettings feedSettings;
    uint64_t seed = 1;
    int instruments = 64;     // per exchange, 1 to 4096
    double rate = 2000;       // decode-port frames per second; 0: as fast as possible
    double duration = 0;      // seconds; 0: until Stop()
    double resnapshot = 2.0;  // seconds after a round before the next while 512 stays on
    uint16_t mss = 1448;
    int burst = 64;           // snapshot frames pushed back to back
    int burstPauseUs = 2000;  // pause between two bursts
    FaultPlan faults;         // all off
    std::string truthPath;    // "" : no truth file
    std::string recordDir;    // "" : no recording
    double status = 5;        // seconds between status lines on stderr; 0: none

    // One line naming the first bad setting, or "" when all are usable.
    std::string Check() const;
};

}  // namespace sim
