// Frames of one mirrored TCP connection between an exchange snapshot server and a client,
// mostly of the server-to-client direction: handshake, the byte stream cut into segments
// at the MSS with running sequence numbers (wrapping at 2^32), reset and close.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/wire/TcpFrame.h"

namespace sim {

struct TcpEndpoints {
    uint32_t serverIp = Ipv4(10, 0, 0, 1);
    uint16_t serverPort = 33022;
    MacAddr serverMac{0x02, 0, 0, 0, 0, 0x01};
    uint32_t clientIp = Ipv4(10, 0, 0, 2);
    uint16_t clientPort = 50000;
    MacAddr clientMac{0x02, 0, 0, 0, 0, 0x02};
};

class TcpStreamBuilder {
public:
    using Frame = std::vector<uint8_t>;
    static constexpr uint16_t DEFAULT_MSS = 1448;

    explicit TcpStreamBuilder(const TcpEndpoints& endpoints = {}, uint32_t serverIsn = 1000000,
                              uint32_t clientIsn = 5000, uint16_t mss = DEFAULT_MSS);

    // Every server frame starts as a copy of this one: change options, window, trailer or a
    // fault here to have it on all later frames.
    TcpFrame& Template() { return m_template; }

    // Handshake. SynAck consumes the server ISN; the client frames carry no data.
    Frame ClientSyn();
    Frame SynAck();
    Frame ClientAck();
    std::vector<Frame> Handshake();  // ClientSyn, SynAck, ClientAck

    // A server segment with no data at the next sequence number.
    Frame Ack();
    // The bytes cut at the MSS, in order; every segment ACK, the last also PSH.
    std::vector<Frame> Data(const std::vector<uint8_t>& stream);
    // One write per message: each message starts a new segment and is cut at the MSS.
    std::vector<Frame> Messages(const std::vector<std::vector<uint8_t>>& messages);
    // One segment with these bytes and flags, whatever the MSS.
    Frame Segment(const std::vector<uint8_t>& payload, uint8_t flags = tcpflag::ACK | tcpflag::PSH);
    // RST+ACK, with or without data; data advance the sequence number.
    Frame Rst(const std::vector<uint8_t>& payload = {});
    // FIN+ACK; consumes one sequence number.
    Frame Fin();

    // The next server segment as a description, not yet encoded, so one frame can be made
    // odd (set a fault, then Encode()). Advances the sequence number like Segment.
    TcpFrame NextFrame(const std::vector<uint8_t>& payload, uint8_t flags = tcpflag::ACK | tcpflag::PSH);
    // A client-to-server segment (filtered out by a watcher of the server's port).
    TcpFrame ClientFrame(const std::vector<uint8_t>& payload, uint8_t flags = tcpflag::ACK | tcpflag::PSH);

    uint32_t NextSeq() const { return m_serverSeq; }
    void SetNextSeq(uint32_t seq) { m_serverSeq = seq; }
    uint16_t Mss() const { return m_mss; }
    void SetMss(uint16_t mss);
    const TcpEndpoints& Endpoints() const { return m_endpoints; }

private:
    TcpEndpoints m_endpoints;
    TcpFrame m_template;
    uint32_t m_serverSeq;
    uint32_t m_clientSeq;
    uint16_t m_mss;
    uint16_t m_ipId = 1;
    uint16_t m_clientIpId = 1;
};

}  // namespace sim
