// Counters of the serve loop, as SimServer::Stats() copies them.
#pragma once

#include <array>
#include <cstdint>

#include "sim/serve/FaultPlan.h"

namespace sim {

struct SimStats {
    uint64_t port0Frames = 0;  // every frame pushed on port 0, faults included
    uint64_t port1Frames = 0;
    uint64_t changes = 0;          // market changes (each took a change number)
    uint64_t roundsStarted = 0;    // snapshot rounds begun
    uint64_t roundsCompleted = 0;  // rounds whose every frame went out
    uint64_t roundsCut = 0;        // rounds cut short by register 512 turning off
    uint64_t truthWrites = 0;
    std::array<uint64_t, FAULT_KIND_COUNT> faults{};  // injections by FaultKind
};

}  // namespace sim
