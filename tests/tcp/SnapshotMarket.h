// A deterministic market for snapshot tests and benchmarks: instruments with sound
// five-level books inside their limits, and the frames of one feed's snapshot connection.
#pragma once

#include <string>
#include <vector>

#include "sim/wire/MdqpBuilder.h"
#include "sim/wire/SnapshotStream.h"
#include "sim/wire/TcpStreamBuilder.h"

namespace snaptest {

// `count` instruments numbered from `firstNo`, ids of six characters from `product`.
inline std::vector<sim::SnapshotInstrument> MakeMarket(int count, const std::string& product, int firstNo = 0,
                                                       int levels = 5) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<sim::SnapshotInstrument> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int no = firstNo + i;
        std::string id = product;
        for (int d = 3, v = no; d >= 0; --d, v /= 36) id.insert(product.size(), 1, digits[v % 36]);
        const double base = 1000.0 + (no % 500) * 10.0;
        sim::SnapshotInstrument inst;
        inst.def.id = id;
        inst.def.no = no;
        inst.def.tick = 1.0;
        inst.def.codec = base;
        inst.def.multi = 10;
        sim::DealInfo deal;
        deal.lastPrice = base;
        deal.volume = 100 + i;
        deal.turnover = base * 1000.0;
        deal.openInterest = 5000.0;
        deal.highestPrice = base + 20.0;
        deal.lowestPrice = base - 20.0;
        deal.upperLimitPrice = base + 100.0;
        deal.lowerLimitPrice = base - 100.0;
        deal.changeNo = 10 + i;
        inst.deal = deal;
        for (int k = 0; k < levels; ++k) {
            inst.bids.push_back({base - 1.0 - k, 10 + k});
            inst.asks.push_back({base + 1.0 + k, 20 + k});
        }
        inst.statis = sim::OrderStatis{no, 1000, 1.0e6, 2000, 2.0e6};
        out.push_back(inst);
    }
    return out;
}

// The server's frames of one feed's snapshot: one write per message, cut at the MSS.
inline std::vector<std::vector<uint8_t>> SnapshotFrames(sim::TcpStreamBuilder& tcp, int16_t topic,
                                                        const std::vector<sim::SnapshotInstrument>& market,
                                                        const sim::SnapshotOptions& options = {}) {
    return tcp.Messages(sim::SnapshotStream::Messages(topic, market, options));
}

inline sim::TcpEndpoints Endpoints(uint16_t clientPort, uint16_t serverPort = 33022) {
    sim::TcpEndpoints ep;
    ep.clientPort = clientPort;
    ep.serverPort = serverPort;
    return ep;
}

}  // namespace snaptest
