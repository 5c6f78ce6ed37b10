/*
 * Serialises one Ethernet, IPv4 and TCP frame. The headers are appended in wire order with zero
 * checksums, which are patched in once the bytes they cover are present. Optional overrides alter
 * the claimed lengths or spoil the checksums without changing the layout, and the trailer and the
 * cut come last, so neither affects a checksum.
 */
#include "sim/wire/TcpFrame.h"

#include <stdexcept>

#include "ByteWriter.h"
#include "sim/wire/InternetChecksum.h"

namespace sim {

namespace {

std::vector<uint8_t> PaddedTo4(std::vector<uint8_t> bytes) {
    // Header lengths count 4-byte words, so 5 option bytes become 8, while 8 stay 8 and 0 stay 0.
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    return bytes;
}

}  // namespace

std::vector<uint8_t> TcpFrame::Encode() const {
    const std::vector<uint8_t> ipOpts = PaddedTo4(ipOptions);
    const std::vector<uint8_t> tcpOpts = PaddedTo4(tcpOptions);
    const size_t ipHeaderLen = IP_HEADER_SIZE + ipOpts.size();
    const size_t tcpHeaderLen = TCP_HEADER_SIZE + tcpOpts.size();
    // The header length is a 4-bit count of words: at most 15 * 4 = 60 bytes.
    if (ipHeaderLen > 60 || tcpHeaderLen > 60) {
        throw std::length_error("IP or TCP options over 40 bytes");
    }
    const size_t tcpLen = tcpHeaderLen + payload.size();
    const size_t ipLen = ipHeaderLen + tcpLen;
    // With truncateTo set, the cut may still bring the frame under the limit, so the check on the
    // final size decides.
    if (ETH_HEADER_SIZE + ipLen + trailerBytes > MAX_FRAME_SIZE && !truncateTo) {
        throw std::length_error("frame over 2048 bytes");
    }

    std::vector<uint8_t> out;
    out.reserve(ETH_HEADER_SIZE + ipLen + trailerBytes);
    ByteWriter w(out);

    // Ethernet.
    for (uint8_t b : dstMac) w.Be<uint8_t>(b);
    for (uint8_t b : srcMac) w.Be<uint8_t>(b);
    w.Be<uint16_t>(0x0800);

    // IPv4.
    const size_t ip = out.size();
    // An override changes only what the header claims; the checksum still covers the real
    // ipHeaderLen bytes.
    const uint8_t ihl = ipHeaderWords ? *ipHeaderWords : static_cast<uint8_t>(ipHeaderLen / 4);
    w.Be<uint8_t>(static_cast<uint8_t>(0x40 | (ihl & 0x0F)));
    w.Be<uint8_t>(0);  // DSCP/ECN
    w.Be<uint16_t>(ipTotalLength ? *ipTotalLength : static_cast<uint16_t>(ipLen));
    w.Be<uint16_t>(ipId);
    w.Be<uint16_t>(0x4000);  // don't fragment
    w.Be<uint8_t>(ttl);
    w.Be<uint8_t>(ipProtocol);
    w.Be<uint16_t>(0);  // checksum, below
    w.Be<uint32_t>(srcIp);
    w.Be<uint32_t>(dstIp);
    w.Bytes(ipOpts);
    uint16_t ipSum = InternetChecksum(out.data() + ip, ipHeaderLen);
    if (badIpChecksum) {
        ipSum ^= 0x5A5A;
    }
    PokeBe16(out, ip + 10, ipSum);

    // TCP.
    const size_t tcp = out.size();
    const uint8_t dataOffset = tcpHeaderWords ? *tcpHeaderWords : static_cast<uint8_t>(tcpHeaderLen / 4);
    w.Be<uint16_t>(srcPort);
    w.Be<uint16_t>(dstPort);
    w.Be<uint32_t>(seq);
    w.Be<uint32_t>(ack);
    // The data offset is the upper half of the byte: 5 words give 0x50.
    w.Be<uint8_t>(static_cast<uint8_t>(dataOffset << 4));
    w.Be<uint8_t>(flags);
    w.Be<uint16_t>(window);
    w.Be<uint16_t>(0);  // checksum, below
    w.Be<uint16_t>(0);  // urgent pointer
    w.Bytes(tcpOpts);
    w.Bytes(payload);

    std::vector<uint8_t> pseudo;
    ByteWriter p(pseudo);
    p.Be<uint32_t>(srcIp);
    p.Be<uint32_t>(dstIp);
    p.Be<uint8_t>(0);
    p.Be<uint8_t>(6);  // the pseudo-header names TCP whatever the IP header claims
    p.Be<uint16_t>(static_cast<uint16_t>(tcpLen));
    // The pseudo-header is 12 bytes, an even number, so its sum carries into the segment's without
    // shifting the 16-bit words.
    uint16_t tcpSum =
        InternetChecksumFinish(InternetSum(out.data() + tcp, tcpLen, InternetSum(pseudo.data(), pseudo.size())));
    if (badTcpChecksum) {
        tcpSum ^= 0x5A5A;
    }
    PokeBe16(out, tcp + 16, tcpSum);

    for (size_t i = 0; i < trailerBytes; ++i) {
        out.push_back(static_cast<uint8_t>(0xC0 + i % 16));
    }
    if (truncateTo && *truncateTo < out.size()) {
        out.resize(*truncateTo);
    }
    if (out.size() > MAX_FRAME_SIZE) {
        throw std::length_error("frame over 2048 bytes");
    }
    return out;
}

// Two no-operation bytes before the 10-byte option make 12, so the timestamps are 4-byte aligned
// and PaddedTo4 adds nothing.
std::vector<uint8_t> TcpFrame::TimestampOption(uint32_t tsval, uint32_t tsecr) {
    std::vector<uint8_t> opt;
    ByteWriter w(opt);
    w.Be<uint8_t>(1);
    w.Be<uint8_t>(1);
    w.Be<uint8_t>(8);
    w.Be<uint8_t>(10);
    w.Be<uint32_t>(tsval);
    w.Be<uint32_t>(tsecr);
    return opt;
}

}  // namespace sim
