// One change of one instrument and the decode-port frame that carries it.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/market/MarketTypes.h"

namespace sim {

enum class EventKind : uint8_t { AddLevel, ModifyLevel, DeleteLevel, Trade, Statistics, Crossing };

inline const char* EventKindName(EventKind k) {
    switch (k) {
        case EventKind::AddLevel: return "add";
        case EventKind::ModifyLevel: return "modify";
        case EventKind::DeleteLevel: return "delete";
        case EventKind::Trade: return "trade";
        case EventKind::Statistics: return "statistics";
        case EventKind::Crossing: return "crossing";
    }
    return "?";
}

struct MarketChange {
    Exchange exchange = Exchange::SHFE;
    int32_t instNo = 0;
    uint32_t changeNo = 0;  // the instrument's change number after the change
    EventKind kind = EventKind::Statistics;
    bool applied = true;  // false: the model refused the frame (a crossing frame)
    std::vector<uint8_t> frame;
};

}  // namespace sim
