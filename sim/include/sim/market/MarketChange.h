// One change of one instrument and the decode-port frame that carries it.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/market/MarketTypes.h"

namespace sim {

// NewDay: the trading day's volume and turnover taken back to 0 (the night's new trading day).
enum class EventKind : uint8_t { AddLevel, ModifyLevel, DeleteLevel, Trade, Statistics, Crossing, NewDay };

inline const char* EventKindName(EventKind k) {
    switch (k) {
        case EventKind::AddLevel: return "add";
        case EventKind::ModifyLevel: return "modify";
        case EventKind::DeleteLevel: return "delete";
        case EventKind::Trade: return "trade";
        case EventKind::Statistics: return "statistics";
        case EventKind::Crossing: return "crossing";
        case EventKind::NewDay: return "new-day";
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
