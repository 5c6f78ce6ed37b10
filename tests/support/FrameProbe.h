// Hand decoding of an Ethernet/IPv4/TCP frame and an independent RFC 1071 checksum, for
// checking the frame builders without their own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "WireProbe.h"

namespace simtest {

// Straightforward RFC 1071: sum all big-endian 16-bit words (odd byte padded) in 64 bits,
// fold at the end. Over data that contain a correct checksum the result is 0xFFFF.
inline uint16_t OnesSum(const Bytes& data) {
    uint64_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 2) {
        const uint64_t hi = data[i];
        const uint64_t lo = i + 1 < data.size() ? data[i + 1] : 0;
        sum += hi << 8 | lo;
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

struct ParsedFrame {
    uint16_t etherType = 0;
    size_t ipHeaderLen = 0;
    uint16_t ipTotalLen = 0;
    uint16_t ipId = 0;
    uint8_t protocol = 0;
    uint32_t srcIp = 0, dstIp = 0;
    uint16_t srcPort = 0, dstPort = 0;
    uint32_t seq = 0, ack = 0;
    size_t tcpHeaderLen = 0;
    uint8_t flags = 0;
    Bytes ipHeader;    // as captured
    Bytes tcpSegment;  // header and payload, by the IP total length
    Bytes payload;
};

inline ParsedFrame Parse(const Bytes& f) {
    ParsedFrame p;
    p.etherType = static_cast<uint16_t>(Be(f, 12, 2));
    p.ipHeaderLen = static_cast<size_t>(f.at(14) & 0x0F) * 4;
    p.ipTotalLen = static_cast<uint16_t>(Be(f, 16, 2));
    p.ipId = static_cast<uint16_t>(Be(f, 18, 2));
    p.protocol = f.at(23);
    p.srcIp = static_cast<uint32_t>(Be(f, 26, 4));
    p.dstIp = static_cast<uint32_t>(Be(f, 30, 4));
    p.ipHeader = Slice(f, 14, p.ipHeaderLen);
    const size_t tcp = 14 + p.ipHeaderLen;
    p.srcPort = static_cast<uint16_t>(Be(f, tcp, 2));
    p.dstPort = static_cast<uint16_t>(Be(f, tcp + 2, 2));
    p.seq = static_cast<uint32_t>(Be(f, tcp + 4, 4));
    p.ack = static_cast<uint32_t>(Be(f, tcp + 8, 4));
    p.tcpHeaderLen = static_cast<size_t>(f.at(tcp + 12) >> 4) * 4;
    p.flags = f.at(tcp + 13);
    p.tcpSegment = Slice(f, tcp, p.ipTotalLen - p.ipHeaderLen);
    p.payload = Slice(f, tcp + p.tcpHeaderLen, p.ipTotalLen - p.ipHeaderLen - p.tcpHeaderLen);
    return p;
}

// The pseudo-header of RFC 793 followed by the segment: sums to 0xFFFF when the TCP
// checksum is right.
inline uint16_t TcpSumWithPseudoHeader(const ParsedFrame& p) {
    Bytes all;
    for (int s = 24; s >= 0; s -= 8) all.push_back(static_cast<uint8_t>(p.srcIp >> s));
    for (int s = 24; s >= 0; s -= 8) all.push_back(static_cast<uint8_t>(p.dstIp >> s));
    all.push_back(0);
    all.push_back(6);
    all.push_back(static_cast<uint8_t>(p.tcpSegment.size() >> 8));
    all.push_back(static_cast<uint8_t>(p.tcpSegment.size()));
    all.insert(all.end(), p.tcpSegment.begin(), p.tcpSegment.end());
    return OnesSum(all);
}

}  // namespace simtest
