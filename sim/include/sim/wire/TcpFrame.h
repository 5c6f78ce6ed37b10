// One Ethernet (14 bytes, no VLAN) / IPv4 / TCP frame, described by its header values and
// encoded with a correct IP header checksum and a correct TCP checksum over the
// pseudo-header, unless a fault below asks otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

using MacAddr = std::array<uint8_t, 6>;

// Host-order IPv4 address from its dotted parts: Ipv4(10, 0, 0, 1).
constexpr uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d;
}

namespace tcpflag {
inline constexpr uint8_t FIN = 0x01;
inline constexpr uint8_t SYN = 0x02;
inline constexpr uint8_t RST = 0x04;
inline constexpr uint8_t PSH = 0x08;
inline constexpr uint8_t ACK = 0x10;
}  // namespace tcpflag

struct TcpFrame {
    static constexpr size_t ETH_HEADER_SIZE = 14;
    static constexpr size_t IP_HEADER_SIZE = 20;
    static constexpr size_t TCP_HEADER_SIZE = 20;
    static constexpr size_t MAX_FRAME_SIZE = 2048;

    MacAddr dstMac{0x02, 0, 0, 0, 0, 0x02};
    MacAddr srcMac{0x02, 0, 0, 0, 0, 0x01};
    uint32_t srcIp = 0;  // host order
    uint32_t dstIp = 0;
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = tcpflag::ACK;
    uint16_t window = 65535;
    uint16_t ipId = 0;
    uint8_t ttl = 64;
    uint8_t ipProtocol = 6;
    std::vector<uint8_t> ipOptions;   // zero-padded to a multiple of 4; header grows with them
    std::vector<uint8_t> tcpOptions;  // zero-padded to a multiple of 4
    std::vector<uint8_t> payload;

    // Faults.
    bool badTcpChecksum = false;  // stored TCP checksum differs from the right one
    bool badIpChecksum = false;
    std::optional<uint8_t> ipHeaderWords;   // IHL nibble written instead of the true one
    std::optional<uint8_t> tcpHeaderWords;  // data-offset nibble written instead of the true one
    std::optional<uint16_t> ipTotalLength;  // written instead of the true total length
    size_t trailerBytes = 0;                // Ethernet padding after the IP packet, outside its total length
    std::optional<size_t> truncateTo;       // frame cut to this many bytes after encoding

    // Checksums cover the bytes as written (forced nibbles and lengths included) and the
    // true TCP segment length. Throws std::length_error beyond MAX_FRAME_SIZE bytes.
    std::vector<uint8_t> Encode() const;

    // NOP, NOP, timestamp (kind 8, length 10): 12 bytes, a 32-byte TCP header.
    static std::vector<uint8_t> TimestampOption(uint32_t tsval, uint32_t tsecr);
};

}  // namespace sim
