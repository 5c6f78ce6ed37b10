/*
 * Builds TCP frames, encodes them to raw bytes and parses them back, so that header fields,
 * lengths and checksums are judged from the bytes alone. The first tests fill in a single TcpFrame
 * by hand and call Encode. The later ones drive a TcpStreamBuilder, whose sequence number carries
 * over from one call to the next, so the numbers expected there depend on the order of the calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/wire/TcpStreamBuilder.h"
#include "support/FrameProbe.h"

using namespace simtest;
using sim::TcpFrame;
using sim::TcpStreamBuilder;
namespace tcpflag = sim::tcpflag;

namespace {

// Byte i is start + i * 7 cut to 8 bits, so Pattern(3, 9) gives 9, 16, 23. As 7 is odd, the values
// repeat only after 256 bytes, which makes a shift by a few bytes show up in a comparison.
Bytes Pattern(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
    return b;
}

// The bytes within the sequence and acknowledgement numbers all differ, so a wrong byte order or
// two swapped fields cannot pass unnoticed. Tests change just the fields they are about.
TcpFrame BaseFrame() {
    TcpFrame f;
    f.srcIp = sim::Ipv4(192, 168, 10, 1);
    f.dstIp = sim::Ipv4(192, 168, 10, 200);
    f.srcPort = 22000;
    f.dstPort = 61000;
    f.seq = 0xDEADBEEF;
    f.ack = 0x01020304;
    f.flags = tcpflag::ACK | tcpflag::PSH;
    return f;
}

}  // namespace

TEST(TcpFrame, HeadersAndChecksumsForEveryShape) {
    struct Case {
        const char* name;
        size_t payload;
        size_t ipOptions;
        Bytes tcpOptions;
        size_t trailer;
        size_t ipHeaderLen;
        size_t tcpHeaderLen;
    };
    // Header lengths are counted in 4-byte words. The 5 option bytes of the unpadded case
    // therefore grow to 8, giving a 28-byte TCP header. The largest case uses 40 option bytes in
    // both headers, since a 4-bit length field ends at 15 words or 60 bytes, and its payload of
    // 1914 fills the frame to exactly 2048.
    const Case cases[] = {
        {"plain", 100, 0, {}, 0, 20, 20},
        {"odd payload", 101, 0, {}, 0, 20, 20},
        {"no payload", 0, 0, {}, 0, 20, 20},
        {"one byte", 1, 0, {}, 0, 20, 20},
        {"timestamps", 1448, 0, TcpFrame::TimestampOption(0x11223344, 0x55667788), 0, 20, 32},
        {"ip options", 57, 8, {}, 0, 28, 20},
        {"unpadded tcp option", 9, 0, {2, 4, 0x05, 0xb4, 1}, 0, 20, 28},
        {"ethernet trailer", 3, 0, {}, 6, 20, 20},
        {"largest", 2048 - 14 - 60 - 60, 40, Bytes(40, 1), 0, 60, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpFrame f = BaseFrame();
        f.payload = Pattern(c.payload, 3);
        f.ipOptions = Bytes(c.ipOptions, 0x01);
        f.tcpOptions = c.tcpOptions;
        f.trailerBytes = c.trailer;
        const Bytes bytes = f.Encode();
        ASSERT_EQ(bytes.size(), 14 + c.ipHeaderLen + c.tcpHeaderLen + c.payload + c.trailer);
        ASSERT_LE(bytes.size(), 2048u);
        const ParsedFrame p = Parse(bytes);
        EXPECT_EQ(p.etherType, 0x0800);
        EXPECT_EQ(bytes[14] >> 4, 4);
        EXPECT_EQ(p.ipHeaderLen, c.ipHeaderLen);
        // With 3 payload bytes and a 6-byte trailer the total length is 43, while the frame has 14
        // + 43 + 6 = 63 bytes.
        EXPECT_EQ(p.ipTotalLen, c.ipHeaderLen + c.tcpHeaderLen + c.payload) << "the trailer is outside the IP packet";
        EXPECT_EQ(p.protocol, 6);
        EXPECT_EQ(p.srcIp, 0xC0A80A01u);
        EXPECT_EQ(p.dstIp, 0xC0A80AC8u);
        // Two address bytes are also read at fixed offsets, without the parser, so that a byte
        // order mistake made alike by encoder and parser would still be caught. The addresses lie
        // in the fixed part of the IP header, so options do not move them.
        EXPECT_EQ(bytes[26], 192);
        EXPECT_EQ(bytes[33], 200);
        EXPECT_EQ(p.srcPort, 22000);
        EXPECT_EQ(p.dstPort, 61000);
        EXPECT_EQ(p.seq, 0xDEADBEEFu);
        EXPECT_EQ(p.ack, 0x01020304u);
        EXPECT_EQ(p.tcpHeaderLen, c.tcpHeaderLen);
        EXPECT_EQ(p.flags, tcpflag::ACK | tcpflag::PSH);
        EXPECT_EQ(p.payload, Pattern(c.payload, 3));
        // A ones' complement sum that includes the stored checksum comes to all ones when that
        // checksum is right.
        EXPECT_EQ(OnesSum(p.ipHeader), 0xFFFF) << "IP header checksum";
        EXPECT_EQ(TcpSumWithPseudoHeader(p), 0xFFFF) << "TCP checksum";
    }
}

TEST(TcpFrame, KnownChecksumValues) {
    // A worked example: checksum fields read back directly and compared with the values
    // an independent sum gives when the field is zeroed.
    TcpFrame f = BaseFrame();
    f.payload = Pattern(33);
    const Bytes bytes = f.Encode();
    const ParsedFrame p = Parse(bytes);
    Bytes ipHdr = p.ipHeader;
    const uint16_t storedIp = static_cast<uint16_t>(Be(ipHdr, 10, 2));
    // The checksum is defined with its own field counted as zero, so the two bytes are cleared
    // before summing.
    ipHdr[10] = ipHdr[11] = 0;
    EXPECT_EQ(storedIp, static_cast<uint16_t>(~OnesSum(ipHdr)));
    ParsedFrame zeroed = p;
    const uint16_t storedTcp = static_cast<uint16_t>(Be(zeroed.tcpSegment, 16, 2));
    zeroed.tcpSegment[16] = zeroed.tcpSegment[17] = 0;
    EXPECT_EQ(storedTcp, static_cast<uint16_t>(~TcpSumWithPseudoHeader(zeroed)));
}

// The blocks that spoil one checksum also check that the other stays right, so a fault does not
// spread to a part nobody asked to break.
TEST(TcpFrame, FaultsAreWrittenAsAsked) {
    {
        TcpFrame f = BaseFrame();
        f.payload = Pattern(10);
        f.badTcpChecksum = true;
        const ParsedFrame p = Parse(f.Encode());
        EXPECT_NE(TcpSumWithPseudoHeader(p), 0xFFFF);
        EXPECT_EQ(OnesSum(p.ipHeader), 0xFFFF);
    }
    {
        TcpFrame f = BaseFrame();
        f.badIpChecksum = true;
        const ParsedFrame p = Parse(f.Encode());
        EXPECT_NE(OnesSum(p.ipHeader), 0xFFFF);
        EXPECT_EQ(TcpSumWithPseudoHeader(p), 0xFFFF);
    }
    {
        TcpFrame f = BaseFrame();
        f.ipProtocol = 47;
        const Bytes b = f.Encode();
        EXPECT_EQ(b[23], 47);
        EXPECT_EQ(OnesSum(Parse(b).ipHeader), 0xFFFF);
    }
    {
        TcpFrame f = BaseFrame();
        f.payload = Pattern(40);
        f.truncateTo = 60;
        EXPECT_EQ(f.Encode().size(), 60u);
        // The whole frame is 14 + 20 + 20 + 40 = 94 bytes, and 33 cuts it one byte before the end
        // of the IP header.
        f.truncateTo = 33;
        const Bytes b = f.Encode();
        ASSERT_EQ(b.size(), 33u);
        f.truncateTo.reset();
        const Bytes whole = f.Encode();
        EXPECT_EQ(whole.size(), 94u);
        EXPECT_EQ(b, Slice(whole, 0, 33)) << "only the tail is cut";
    }
    {
        TcpFrame f = BaseFrame();
        // These overrides change the written fields and not the layout: the TCP header still
        // starts 34 bytes in and the frame keeps its 54 bytes.
        f.ipHeaderWords = 4;
        f.tcpHeaderWords = 16 - 1;
        f.ipTotalLength = 30;
        const Bytes b = f.Encode();
        EXPECT_EQ(b[14], 0x44);
        EXPECT_EQ(b[14 + 20 + 12], 0xF0);
        EXPECT_EQ(Be(b, 16, 2), 30u);
        EXPECT_EQ(b.size(), 54u);
    }
}

TEST(TcpFrame, FramesOverTheBufferSizeAreRefused) {
    TcpFrame f = BaseFrame();
    // The headers take 54 bytes, so this payload of 1995 makes 2049, one over the limit.
    f.payload = Pattern(2048 - 54 + 1);
    EXPECT_THROW(f.Encode(), std::length_error);
    f.payload.pop_back();
    EXPECT_EQ(f.Encode().size(), 2048u);
    f.trailerBytes = 1;
    EXPECT_THROW(f.Encode(), std::length_error);
    f.ipOptions = Bytes(41, 1);
    EXPECT_THROW(f.Encode(), std::length_error);
}

TEST(TcpStreamBuilder, HandshakeThenDataSequenceNumbers) {
    sim::TcpEndpoints ep;
    ep.serverPort = 33022;
    ep.clientPort = 40001;
    // 7000 is the server's first sequence number and 300 the client's. A SYN uses up one number,
    // which is why the two sides go on from 7001 and 301.
    TcpStreamBuilder b(ep, 7000, 300);
    const std::vector<Bytes> hs = b.Handshake();
    ASSERT_EQ(hs.size(), 3u);
    const ParsedFrame syn = Parse(hs[0]), synAck = Parse(hs[1]), ack = Parse(hs[2]);
    EXPECT_EQ(syn.flags, tcpflag::SYN);
    EXPECT_EQ(syn.srcPort, 40001);
    EXPECT_EQ(syn.dstPort, 33022);
    EXPECT_EQ(syn.seq, 300u);
    EXPECT_EQ(synAck.flags, tcpflag::SYN | tcpflag::ACK);
    EXPECT_EQ(synAck.srcPort, 33022);
    EXPECT_EQ(synAck.dstPort, 40001);
    EXPECT_EQ(synAck.srcIp, ep.serverIp);
    EXPECT_EQ(synAck.seq, 7000u);
    EXPECT_EQ(synAck.ack, 301u);
    EXPECT_TRUE(synAck.payload.empty());
    EXPECT_EQ(ack.flags, tcpflag::ACK);
    EXPECT_EQ(ack.seq, 301u);
    EXPECT_EQ(ack.ack, 7001u);
    for (const Bytes& f : hs) {
        const ParsedFrame p = Parse(f);
        EXPECT_EQ(TcpSumWithPseudoHeader(p), 0xFFFF);
        EXPECT_EQ(OnesSum(p.ipHeader), 0xFFFF);
    }
    EXPECT_EQ(b.NextSeq(), 7001u);
    const ParsedFrame first = Parse(b.Data(Pattern(10))[0]);
    EXPECT_EQ(first.seq, 7001u);
    EXPECT_EQ(first.ack, 301u);
    EXPECT_EQ(b.NextSeq(), 7011u);
}

TEST(TcpStreamBuilder, SegmentsAtTheMssWithContiguousSequenceNumbers) {
    struct Case {
        size_t bytes;
        uint16_t mss;
        uint32_t isn;
        std::vector<size_t> payloads;
    };
    // An exact multiple such as 2896 leaves no empty segment behind. In the 5000-byte case the
    // segments start at 2^32 - 2001, then 2^32 - 553, then 895 after the wrap. No SYN is sent
    // here, so the first data byte carries the initial number itself.
    const Case cases[] = {
        {3000, 1448, 100, {1448, 1448, 104}},
        {2896, 1448, 100, {1448, 1448}},
        {1, 1448, 0, {1}},
        {5000, 1448, 0xFFFFFFFFu - 2000, {1448, 1448, 1448, 656}},  // wraps inside the second segment
        {4000, 1000, 0xFFFFFFFFu - 999, {1000, 1000, 1000, 1000}},  // second segment starts exactly at 0
        {10, 4, 0xFFFFFFFEu, {4, 4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes from " + std::to_string(c.isn));
        TcpStreamBuilder b({}, c.isn, 1, c.mss);
        const Bytes stream = Pattern(c.bytes, 9);
        const std::vector<Bytes> frames = b.Data(stream);
        ASSERT_EQ(frames.size(), c.payloads.size());
        Bytes joined;
        uint64_t expected = c.isn;  // counted without wrapping, then cut to 32 bits
        for (size_t i = 0; i < frames.size(); ++i) {
            const ParsedFrame p = Parse(frames[i]);
            EXPECT_EQ(p.payload.size(), c.payloads[i]) << "segment " << i;
            EXPECT_EQ(p.seq, static_cast<uint32_t>(expected)) << "segment " << i;
            EXPECT_EQ(p.flags, i + 1 == frames.size() ? (tcpflag::ACK | tcpflag::PSH) : tcpflag::ACK);
            EXPECT_EQ(TcpSumWithPseudoHeader(p), 0xFFFF);
            EXPECT_EQ(OnesSum(p.ipHeader), 0xFFFF);
            EXPECT_LE(frames[i].size(), 14u + 20 + 20 + c.mss);
            expected += p.payload.size();
            joined.insert(joined.end(), p.payload.begin(), p.payload.end());
        }
        EXPECT_EQ(joined, stream);
        EXPECT_EQ(b.NextSeq(), static_cast<uint32_t>(expected));
    }
}

TEST(TcpStreamBuilder, SequenceNumbersWrapToZero) {
    TcpStreamBuilder b({}, 0xFFFFFFFFu, 1, 1448);
    // The SYN takes 0xFFFFFFFF, so the data begins at 0.
    const ParsedFrame synAck = Parse(b.SynAck());
    EXPECT_EQ(synAck.seq, 0xFFFFFFFFu);
    const std::vector<Bytes> frames = b.Data(Pattern(3000));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(Parse(frames[0]).seq, 0u);
    EXPECT_EQ(Parse(frames[1]).seq, 1448u);
    EXPECT_EQ(Parse(frames[2]).seq, 2896u);
}

TEST(TcpStreamBuilder, OneWritePerMessageStartsEachMessageInItsOwnSegment) {
    TcpStreamBuilder b({}, 1, 1, 100);
    // Joined into one stream, the 300 bytes would fill three segments of 100. Kept apart, the
    // 150-byte message gives 100 and 50.
    const std::vector<Bytes> frames = b.Messages({Pattern(50), Pattern(150), Pattern(100)});
    ASSERT_EQ(frames.size(), 4u);
    const size_t sizes[] = {50, 100, 50, 100};
    uint32_t seq = 1;
    for (size_t i = 0; i < 4; ++i) {
        const ParsedFrame p = Parse(frames[i]);
        EXPECT_EQ(p.payload.size(), sizes[i]);
        EXPECT_EQ(p.seq, seq);
        seq += static_cast<uint32_t>(p.payload.size());
    }
}

TEST(TcpStreamBuilder, ResetAndClose) {
    TcpStreamBuilder b({}, 500, 1);
    // A bare reset leaves the sequence number at 500. The 60 bytes sent with the second one do
    // advance it, so the FIN comes at 560.
    const ParsedFrame bare = Parse(b.Rst());
    EXPECT_EQ(bare.flags, tcpflag::RST | tcpflag::ACK);
    EXPECT_TRUE(bare.payload.empty());
    EXPECT_EQ(bare.seq, 500u);
    const ParsedFrame withData = Parse(b.Rst(Pattern(60)));
    EXPECT_EQ(withData.flags, tcpflag::RST | tcpflag::ACK);
    EXPECT_EQ(withData.payload.size(), 60u);
    EXPECT_EQ(withData.seq, 500u);
    EXPECT_EQ(TcpSumWithPseudoHeader(withData), 0xFFFF);
    const ParsedFrame fin = Parse(b.Fin());
    EXPECT_EQ(fin.flags, tcpflag::FIN | tcpflag::ACK);
    EXPECT_EQ(fin.seq, 560u);
    EXPECT_EQ(b.NextSeq(), 561u) << "FIN takes one sequence number";
    const ParsedFrame pureAck = Parse(b.Ack());
    EXPECT_EQ(pureAck.flags, tcpflag::ACK);
    EXPECT_EQ(pureAck.seq, 561u);
    EXPECT_EQ(b.NextSeq(), 561u);
}

TEST(TcpStreamBuilder, TemplateShapesEveryLaterFrameAndNextFrameOneOnly) {
    TcpStreamBuilder b({}, 10, 1, 1448);
    b.Template().tcpOptions = TcpFrame::TimestampOption(1, 2);
    b.Template().trailerBytes = 4;
    // NextFrame moves the sequence number on by 20 even though the checksum is spoilt afterwards,
    // so the next segment starts at 30. The change to this copy does not reach the template.
    TcpFrame odd = b.NextFrame(Pattern(20));
    odd.badTcpChecksum = true;
    const ParsedFrame pOdd = Parse(odd.Encode());
    EXPECT_NE(TcpSumWithPseudoHeader(pOdd), 0xFFFF);
    EXPECT_EQ(pOdd.tcpHeaderLen, 32u);
    const Bytes next = b.Segment(Pattern(20));
    const ParsedFrame p = Parse(next);
    EXPECT_EQ(p.seq, 30u);
    EXPECT_EQ(p.tcpHeaderLen, 32u);
    EXPECT_EQ(next.size(), 14u + 20 + 32 + 20 + 4);
    EXPECT_EQ(TcpSumWithPseudoHeader(p), 0xFFFF);
    EXPECT_NE(p.ipId, pOdd.ipId);
    // Client frames come from the client's port and are not shaped by the template.
    const ParsedFrame c = Parse(b.ClientFrame(Pattern(5)).Encode());
    EXPECT_EQ(c.srcPort, b.Endpoints().clientPort);
    EXPECT_EQ(c.dstPort, b.Endpoints().serverPort);
    EXPECT_EQ(c.tcpHeaderLen, 20u);
    EXPECT_EQ(TcpSumWithPseudoHeader(c), 0xFFFF);
}
