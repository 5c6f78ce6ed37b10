// Puts mirrored snapshot connections back together for the tests: server-to-client data
// of each connection (keyed by client port) placed by sequence number from the SYN+ACK,
// with what arrived how: resets, repeated and out-of-order segments.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "support/FrameProbe.h"

namespace simtest {

struct Connection {
    uint16_t serverPort = 0;
    bool synAck = false;
    uint32_t isn = 0;                  // server's initial sequence number
    std::map<uint32_t, Bytes> data;    // by sequence number
    std::vector<uint32_t> arrival;     // sequence numbers of data segments as they came
    std::vector<size_t> payloadSizes;  // of data segments as they came
    bool rst = false;
    size_t rstData = 0;
    bool fin = false;
    bool openingAlone = false;  // the first data segment holds exactly one whole message

    // The bytes from the first data byte on, as far as they run without a hole.
    Bytes Stream() const {
        Bytes out;
        uint32_t next = isn + 1;
        auto it = data.find(next);
        while (it != data.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            next += static_cast<uint32_t>(it->second.size());
            it = data.find(next);
        }
        return out;
    }
    bool InOrder() const {
        for (size_t i = 1; i < arrival.size(); ++i) {
            if (arrival[i] <= arrival[i - 1]) return false;
        }
        return true;
    }
    size_t Repeats() const { return arrival.size() - std::set<uint32_t>(arrival.begin(), arrival.end()).size(); }
};

struct Collected {
    std::map<uint16_t, Connection> byClient;  // client port
    size_t clientFrames = 0;                  // client-to-server segments
    size_t shortFrames = 0;                   // shorter than Ethernet + IPv4 headers
    size_t notSnapshot = 0;                   // anything else that is no server segment of a snapshot port
};

inline Collected Collect(const std::vector<std::vector<uint8_t>>& frames, uint16_t port2ps = 33022,
                         uint16_t port4ps = 22000) {
    Collected c;
    for (const auto& f : frames) {
        if (f.size() < 34) {
            ++c.shortFrames;
            continue;
        }
        if (f.size() < 54 || f[23] != 6) {
            ++c.notSnapshot;
            continue;
        }
        const ParsedFrame p = Parse(f);
        if (p.dstPort == port2ps || p.dstPort == port4ps) {
            ++c.clientFrames;
            continue;
        }
        if (p.srcPort != port2ps && p.srcPort != port4ps) {
            ++c.notSnapshot;
            continue;
        }
        if (p.tcpSegment.size() < 20 || TcpSumWithPseudoHeader(p) != 0xFFFF) {
            ++c.notSnapshot;
            continue;
        }
        Connection& conn = c.byClient[p.dstPort];
        conn.serverPort = p.srcPort;
        if (p.flags & 0x02) {
            conn.synAck = true;
            conn.isn = p.seq;
        }
        if (p.flags & 0x04) {
            conn.rst = true;
            conn.rstData = p.payload.size();
        }
        if (p.flags & 0x01) conn.fin = true;
        if (!p.payload.empty() && !(p.flags & 0x04)) {
            if (conn.arrival.empty()) {
                conn.openingAlone = p.payload.size() >= 8 &&
                                    p.payload.size() == 8u + static_cast<size_t>(p.payload[2] | p.payload[3] << 8);
            }
            conn.arrival.push_back(p.seq);
            conn.payloadSizes.push_back(p.payload.size());
            conn.data[p.seq] = p.payload;
        }
    }
    return c;
}

}  // namespace simtest
