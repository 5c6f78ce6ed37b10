/*
 * Builds the encoded frames of both sides of one TCP connection. Each side has its own running
 * sequence number and IP id; building a frame advances its sender's, and the other side's next
 * acknowledgement reports the new value. The order of calls is therefore the order of the
 * conversation, and a frame that is built but never sent leaves a gap.
 */
#include "sim/wire/TcpStreamBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

TcpStreamBuilder::TcpStreamBuilder(const TcpEndpoints& endpoints, uint32_t serverIsn, uint32_t clientIsn, uint16_t mss)
    : m_endpoints(endpoints), m_serverSeq(serverIsn), m_clientSeq(clientIsn), m_mss(mss) {
    SetMss(mss);
    m_template.srcMac = endpoints.serverMac;
    m_template.dstMac = endpoints.clientMac;
    m_template.srcIp = endpoints.serverIp;
    m_template.dstIp = endpoints.clientIp;
    m_template.srcPort = endpoints.serverPort;
    m_template.dstPort = endpoints.clientPort;
}

// Zero is refused because Data advances by m_mss and would never reach the end of its stream.
void TcpStreamBuilder::SetMss(uint16_t mss) {
    if (mss == 0) {
        throw std::invalid_argument("MSS of 0");
    }
    m_mss = mss;
}

// The frame carries the sequence number from before its payload, and the counter then moves past
// it: 100 bytes with FIN at 1000 leave m_serverSeq at 1101. The unsigned sum wraps at 2^32, as TCP
// sequence numbers do.
TcpFrame TcpStreamBuilder::NextFrame(const std::vector<uint8_t>& payload, uint8_t flags) {
    TcpFrame f = m_template;
    f.seq = m_serverSeq;
    f.ack = m_clientSeq;
    f.flags = flags;
    f.ipId = m_ipId++;
    f.payload = payload;
    // SYN and FIN take one sequence number each, like a byte of data.
    m_serverSeq +=
        static_cast<uint32_t>(payload.size()) + ((flags & tcpflag::SYN) ? 1 : 0) + ((flags & tcpflag::FIN) ? 1 : 0);
    return f;
}

TcpFrame TcpStreamBuilder::ClientFrame(const std::vector<uint8_t>& payload, uint8_t flags) {
    TcpFrame f;
    f.srcMac = m_endpoints.clientMac;
    f.dstMac = m_endpoints.serverMac;
    f.srcIp = m_endpoints.clientIp;
    f.dstIp = m_endpoints.serverIp;
    f.srcPort = m_endpoints.clientPort;
    f.dstPort = m_endpoints.serverPort;
    f.seq = m_clientSeq;
    // The acknowledgement field means nothing without the ACK flag, so the opening SYN carries 0.
    f.ack = (flags & tcpflag::ACK) ? m_serverSeq : 0;
    f.flags = flags;
    f.ipId = m_clientIpId++;
    f.payload = payload;
    m_clientSeq +=
        static_cast<uint32_t>(payload.size()) + ((flags & tcpflag::SYN) ? 1 : 0) + ((flags & tcpflag::FIN) ? 1 : 0);
    return f;
}

TcpStreamBuilder::Frame TcpStreamBuilder::ClientSyn() { return ClientFrame({}, tcpflag::SYN).Encode(); }
TcpStreamBuilder::Frame TcpStreamBuilder::SynAck() { return NextFrame({}, tcpflag::SYN | tcpflag::ACK).Encode(); }
TcpStreamBuilder::Frame TcpStreamBuilder::ClientAck() { return ClientFrame({}, tcpflag::ACK).Encode(); }

// On a new builder with ISNs S and C, the frames carry seq C, then seq S with ack C+1, then seq
// C+1 with ack S+1. Server data then starts at S+1.
std::vector<TcpStreamBuilder::Frame> TcpStreamBuilder::Handshake() {
    std::vector<Frame> frames;
    frames.push_back(ClientSyn());
    frames.push_back(SynAck());
    frames.push_back(ClientAck());
    return frames;
}

TcpStreamBuilder::Frame TcpStreamBuilder::Ack() { return NextFrame({}, tcpflag::ACK).Encode(); }

// With an MSS of 1000, 2500 bytes become frames of 1000, 1000 and 500, and only the last has PSH.
// An empty stream yields no frames.
std::vector<TcpStreamBuilder::Frame> TcpStreamBuilder::Data(const std::vector<uint8_t>& stream) {
    std::vector<Frame> frames;
    for (size_t at = 0; at < stream.size(); at += m_mss) {
        const size_t n = std::min<size_t>(m_mss, stream.size() - at);
        const bool last = at + n == stream.size();
        const std::vector<uint8_t> piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                         stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        frames.push_back(NextFrame(piece, last ? (tcpflag::ACK | tcpflag::PSH) : tcpflag::ACK).Encode());
    }
    return frames;
}

// Each message is cut on its own, so no frame holds bytes of two messages.
std::vector<TcpStreamBuilder::Frame> TcpStreamBuilder::Messages(const std::vector<std::vector<uint8_t>>& messages) {
    std::vector<Frame> frames;
    for (const auto& m : messages) {
        std::vector<Frame> part = Data(m);
        frames.insert(frames.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return frames;
}

// The payload goes into one frame whatever the MSS; only the size limits in Encode apply.
TcpStreamBuilder::Frame TcpStreamBuilder::Segment(const std::vector<uint8_t>& payload, uint8_t flags) {
    return NextFrame(payload, flags).Encode();
}

// RST takes no sequence number itself, so only the payload advances the counter.
TcpStreamBuilder::Frame TcpStreamBuilder::Rst(const std::vector<uint8_t>& payload) {
    return NextFrame(payload, tcpflag::RST | tcpflag::ACK).Encode();
}

TcpStreamBuilder::Frame TcpStreamBuilder::Fin() { return NextFrame({}, tcpflag::FIN | tcpflag::ACK).Encode(); }

}  // namespace sim
