// TCP checksum of a captured IPv4 segment (RFC 793 pseudo-header, RFC 1071 sum).
//
// The headers may sit at any alignment inside a captured frame, so every field is
// read bytewise; the struct pointers only name where the headers start.
#pragma once

#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <cstring>

constexpr uint32_t TCP_CHECK_BUF_SIZE = 2048;
constexpr uint32_t TCP_PSEUDO_HDR_SIZE = 12;
constexpr uint32_t TCP_MIN_HDR_SIZE = 20;
constexpr uint32_t TCP_CHECKSUM_OFFSET = 16;

// Internet checksum of `length` bytes: 16-bit one's-complement sum of the words as
// they lie in memory (an odd last byte padded with a zero byte), folded and complemented.
// The result compares equal to a checksum field read from the wire in the same way.
inline uint16_t _TcpCheckSum(void* buffer, int32_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    uint64_t sum = 0;
    while (length > 1) {
        uint16_t word;
        std::memcpy(&word, p, sizeof word);
        sum += word;
        p += 2;
        length -= 2;
    }
    if (length == 1) {
        const unsigned char last[2] = {*p, 0};
        uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// True when the segment's checksum is right. `tcp_bytes_in_capture` is how many bytes of
// the frame follow the IP header; a segment longer than that, or than the work buffer, fails.
inline bool CheckTcpChecksum(struct ip* ip_hdr, struct tcphdr* tcp_hdr, uint32_t tcp_bytes_in_capture) {
    const unsigned char* ipb = reinterpret_cast<const unsigned char*>(ip_hdr);
    const unsigned char* tcpb = reinterpret_cast<const unsigned char*>(tcp_hdr);
    const uint32_t ipHdrLen = (ipb[0] & 0x0Fu) * 4u;
    const uint32_t ipTotalLen = (static_cast<uint32_t>(ipb[2]) << 8) | ipb[3];
    if (ipTotalLen < ipHdrLen + TCP_MIN_HDR_SIZE) return false;
    const uint32_t tcpLen = ipTotalLen - ipHdrLen;
    if (tcpLen < TCP_MIN_HDR_SIZE) return false;
    if (tcp_bytes_in_capture < tcpLen) return false;
    if (tcpLen > TCP_CHECK_BUF_SIZE - TCP_PSEUDO_HDR_SIZE) return false;

    unsigned char buf[TCP_CHECK_BUF_SIZE];
    std::memcpy(buf, ipb + 12, 8);  // source and destination address, network order
    buf[8] = 0;
    buf[9] = IPPROTO_TCP;
    buf[10] = static_cast<unsigned char>(tcpLen >> 8);
    buf[11] = static_cast<unsigned char>(tcpLen);
    std::memcpy(buf + TCP_PSEUDO_HDR_SIZE, tcpb, tcpLen);
    buf[TCP_PSEUDO_HDR_SIZE + TCP_CHECKSUM_OFFSET] = 0;
    buf[TCP_PSEUDO_HDR_SIZE + TCP_CHECKSUM_OFFSET + 1] = 0;

    uint16_t wireSum;
    std::memcpy(&wireSum, tcpb + TCP_CHECKSUM_OFFSET, sizeof wireSum);
    return _TcpCheckSum(buf, static_cast<int32_t>(TCP_PSEUDO_HDR_SIZE + tcpLen)) == wireSum;
}
