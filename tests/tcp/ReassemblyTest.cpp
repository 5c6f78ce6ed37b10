// TCP reassembly of the mirrored snapshot connections: filtering and checksum, binding,
// sequence handling, the out-of-order list, fragments, resets and the completion test.
#include <gtest/gtest.h>

#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <cfloat>

#include "SnapshotMarket.h"
#include "TcpTestSupport.h"
#include "common/tcpcheck.h"
#include "sim/wire/SegmentOps.h"
#include "support/LogCapture.h"

namespace {

using sim::MdqpBuilder;
using sim::TcpStreamBuilder;
namespace mdqp = sim::mdqp;
using Frames = std::vector<Bytes>;

// Serves both as the client port of the default stream and as the key under which Session() looks
// up its entry. Tests that need a second connection use an offset such as CLIENT + 1, so the two
// entries stay apart.
constexpr uint16_t CLIENT = 50000;

sim::InstInfo Def(const char* id, int32_t no) {
    sim::InstInfo d;
    d.id = id;
    d.no = no;
    return d;
}

class Reassembly : public ::testing::Test {
protected:
    SnapshotEnv env;
    // The builder carries the stream's sequence number, and each Segment or NextFrame call moves
    // it on. The order in which frames are built therefore fixes their place in the stream, while
    // the order of Feed calls is the arrival order. A frame that is built but not fed leaves a
    // gap.
    TcpStreamBuilder tcp{snaptest::Endpoints(CLIENT)};

    void Feed(const Bytes& frame) { Peer::PacketHandler(env.Tcp(), frame); }
    void FeedAll(const Frames& frames) {
        for (const Bytes& f : frames) Feed(f);
    }
    TcpSession& Session(uint16_t port = CLIENT) { return Peer::Session(env.Tcp(), port); }
    Bytes Opening(int16_t topic = TOPIC_SHFE2PS) { return tcp.Segment(sim::SnapshotStream::OpeningMessage(topic, 1)); }
    // A message that rebuilds instrument `no`'s bid side with one level.
    static Bytes BidMessage(int32_t no, double price, uint8_t flag = mdqp::FLAG_NORMAL) {
        return MdqpBuilder(flag).Level(no, '0', price, 1).Build();
    }
    // Registers instrument 1 (SHFE) over a bound session of CLIENT.
    void BindWithInstrument() {
        // The opening has to go first: it ties the session to SHFE, and without a feed the
        // following Inst field is refused. An ASSERT that fails here leaves this helper but not
        // the calling test, which then carries on with an unbound session.
        Feed(Opening());
        Feed(tcp.Segment(MdqpBuilder().Inst(Def("cu2409", 1)).Build()));
        ASSERT_EQ(Session().init, 1);
        ASSERT_EQ(env.Id(1), "cu2409");
    }
};

// ---- filtering and checksum ----

TEST(TcpChecksum, InternetChecksumOfTheClassicExample) {
    // The 16-bit words 0x0001, 0xf203, 0xf4f5 and 0xf6f7 add up to 0x2ddf0. Folding the carry
    // gives 0xddf0 + 2 = 0xddf2, and its complement is 0x220d.
    unsigned char bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t sum = _TcpCheckSum(bytes, sizeof bytes);
    unsigned char out[2];
    // Copying the result to bytes checks how it lies in memory, which is what goes into the
    // header, so the expectation does not depend on the host's byte order.
    memcpy(out, &sum, 2);
    EXPECT_EQ(out[0], 0x22);  // ~0xddf2, stored in wire order
    EXPECT_EQ(out[1], 0x0d);
    // An odd length pads the last byte with a zero on its right: 0x0102 + 0x0300 = 0x0402, whose
    // complement is 0xfbfd.
    unsigned char odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300
    sum = _TcpCheckSum(odd, sizeof odd);
    memcpy(out, &sum, 2);
    EXPECT_EQ(out[0], 0xfb);
    EXPECT_EQ(out[1], 0xfd);
}

TEST(TcpChecksum, AcceptsBuilderFramesAndRejectsDamage) {
    TcpStreamBuilder tcp;
    // The sizes cover a bare header, odd and even lengths, and 1448, the largest payload that the
    // stream builder puts into one segment when it splits a message.
    for (size_t payload : {0u, 1u, 45u, 1447u, 1448u}) {
        Bytes frame = tcp.Segment(Bytes(payload, 0x5a));
        auto* ip = reinterpret_cast<struct ip*>(frame.data() + 14);
        auto* th = reinterpret_cast<struct tcphdr*>(frame.data() + 34);
        // 34 is the 14-byte Ethernet header plus a 20-byte IP header, so this counts the TCP
        // header and payload. Passing one less makes the capture shorter than the length the IP
        // header announces, which must fail before any sum can match.
        const uint32_t captured = static_cast<uint32_t>(frame.size() - 34);
        EXPECT_TRUE(CheckTcpChecksum(ip, th, captured)) << payload;
        EXPECT_FALSE(CheckTcpChecksum(ip, th, captured - 1)) << "capture shorter than the segment";
        // One flipped bit in the last byte is enough to break the sum. With an empty payload that
        // byte belongs to the TCP header, so the header is shown to be covered as well.
        frame.back() ^= 0x01;
        EXPECT_FALSE(CheckTcpChecksum(ip, th, captured)) << payload;
    }
}

TEST(TcpChecksum, LengthRules) {
    // 14 + 20 + a 2040-byte segment: longer than the work buffer takes.
    std::vector<uint8_t> frame(14 + 20 + 2040, 0);
    frame[14] = 0x45;
    // Writes the IP total length in network byte order at offsets 2 and 3 of the IP header. The
    // check takes the segment length from this field, so changing it resizes the segment without
    // touching the buffer.
    auto setTotal = [&](uint16_t total) {
        frame[16] = static_cast<uint8_t>(total >> 8);
        frame[17] = static_cast<uint8_t>(total);
    };
    frame[14 + 20 + 12] = 0x50;
    auto* ip = reinterpret_cast<struct ip*>(frame.data() + 14);
    auto* th = reinterpret_cast<struct tcphdr*>(frame.data() + 34);
    // A zero segment of n bytes: checksum is ~(pseudo-header sum); compute it once per size.
    auto fix = [&](uint32_t tcpLen) {
        // The checksum field must be zero while the sum is taken, otherwise the value left by the
        // previous size would be counted in. The 12 bytes in front form the pseudo-header: zero
        // addresses, protocol 6 and the TCP length.
        frame[34 + 16] = frame[34 + 17] = 0;
        std::vector<uint8_t> buf(12 + tcpLen, 0);
        buf[9] = 6;
        buf[10] = static_cast<uint8_t>(tcpLen >> 8);
        buf[11] = static_cast<uint8_t>(tcpLen);
        memcpy(buf.data() + 12, frame.data() + 34, tcpLen);
        uint16_t s = _TcpCheckSum(buf.data(), static_cast<int32_t>(buf.size()));
        memcpy(frame.data() + 34 + 16, &s, 2);
    };
    // 2036 bytes plus the 12-byte pseudo-header make 2048, the largest size accepted. The capture
    // of 2040 bytes is longer than the segment, which is allowed.
    setTotal(20 + 2036);
    fix(2036);
    EXPECT_TRUE(CheckTcpChecksum(ip, th, 2040));
    setTotal(20 + 2037);
    // The checksum is made valid for 2037 bytes too, so the refusal below can come from the length
    // limit alone and not from a wrong sum.
    fix(2037);
    EXPECT_FALSE(CheckTcpChecksum(ip, th, 2040)) << "a segment over 2036 bytes";
    setTotal(20 + 19);
    EXPECT_FALSE(CheckTcpChecksum(ip, th, 2040)) << "total length below IP header + 20";
}

struct FilterCase {
    const char* name;
    std::function<Bytes(TcpStreamBuilder&)> make;
    const char* line;  // expected line, empty for a silent drop
};

class Filtering : public ::testing::TestWithParam<FilterCase> {};

// Builds an opening message that would bind its session if it got through, so changing the
// protocol number is the sole reason for the drop.
Bytes Opening45(TcpStreamBuilder& t, uint8_t proto = 6) {
    sim::TcpFrame f = t.NextFrame(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1));
    f.ipProtocol = proto;
    return f.Encode();
}

TEST_P(Filtering, DropsTheFrame) {
    const FilterCase& c = GetParam();
    SnapshotEnv env;
    TcpStreamBuilder tcp{snaptest::Endpoints(CLIENT)};
    const Bytes frame = c.make(tcp);
    // Capturing starts after the frame has been built, so the text holds what the handler logs.
    // For the silent cases this text must be completely empty, not merely free of one message.
    LogCapture log;
    Peer::PacketHandler(env.Tcp(), frame);
    if (*c.line != '\0') {
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    } else {
        EXPECT_EQ(log.Text(), "");
    }
    // frag_buf is set up as soon as a segment reaches its entry, even one too short to bind, as
    // the 44-byte opening shows. A null pointer therefore proves that the frame was stopped
    // earlier.
    EXPECT_EQ(Peer::Session(env.Tcp(), CLIENT).frag_buf, nullptr) << "the frame never reached its session";
}

INSTANTIATE_TEST_SUITE_P(
    Reassembly, Filtering,
    ::testing::Values(
        FilterCase{"ShortForIp",
                   [](TcpStreamBuilder& t) {
                       // 33 bytes are one short of the 14-byte Ethernet header plus the smallest
                       // IP header of 20.
                       const Bytes f = Opening45(t);
                       return Bytes(f.begin(), f.begin() + 33);
                   },
                   "packet too short for IP, packetLen=33"},
        FilterCase{"IpHeaderTooShort",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame(Bytes(50, 1));
                       // Four words are 16 bytes, below the minimum IP header of 20. The frame
                       // keeps its real size of 54 + 50 = 104 bytes, the packetLen in the expected
                       // line.
                       f.ipHeaderWords = 4;
                       return f.Encode();
                   },
                   "invalid IP header, ip_hdr_len=16 packetLen=104"},
        FilterCase{"IpHeaderPastFrame",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame({});
                       // Fifteen words claim 60 bytes of IP header, but the 54-byte frame has just
                       // 40 after the Ethernet header.
                       f.ipHeaderWords = 15;
                       return f.Encode();
                   },
                   "invalid IP header, ip_hdr_len=60 packetLen=54"},
        FilterCase{"Udp", [](TcpStreamBuilder& t) { return Opening45(t, 17); }, ""},
        FilterCase{"Icmp", [](TcpStreamBuilder& t) { return Opening45(t, 1); }, ""},
        FilterCase{"Igmp", [](TcpStreamBuilder& t) { return Opening45(t, 2); }, ""},
        FilterCase{"Gre", [](TcpStreamBuilder& t) { return Opening45(t, 47); }, "ip_p [47]"},
        FilterCase{"ShortForTcp",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame(Bytes(50, 1));
                       // Leaves 19 bytes after the IP header, one short of the smallest TCP
                       // header.
                       f.truncateTo = 14 + 20 + 19;
                       return f.Encode();
                   },
                   "packet too short for TCP header"},
        FilterCase{"OtherSourcePort",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1));
                       f.srcPort = 33023;
                       // The wrong checksum fixes the order of the tests: a frame from an
                       // unwatched port must be dropped before its checksum is looked at, or the
                       // checksum line would appear in a log that has to stay empty.
                       f.badTcpChecksum = true;
                       return f.Encode();
                   },
                   ""},
        FilterCase{"ClientDirection", [](TcpStreamBuilder& t) { return t.ClientFrame(Bytes(60, 0x11)).Encode(); }, ""},
        FilterCase{"TcpHeaderTooShort",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame(Bytes(50, 1));
                       f.tcpHeaderWords = 4;
                       return f.Encode();
                   },
                   "invalid TCP header or truncated packet"},
        FilterCase{"TcpHeaderPastFrame",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame(Bytes(10, 1));
                       // A 60-byte TCP header is claimed, while 20 + 10 = 30 bytes follow the IP
                       // header.
                       f.tcpHeaderWords = 15;
                       return f.Encode();
                   },
                   "invalid TCP header or truncated packet"},
        FilterCase{"PureAck", [](TcpStreamBuilder& t) { return t.Ack(); }, "payloadSize<=0, max_payload=0"},
        FilterCase{"TotalLengthShorterThanHeaders",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame(Bytes(30, 1));
                       // 40 bytes cover exactly the two 20-byte headers, so the announced payload
                       // is 0 although the frame still carries 30 bytes. The expected line shows
                       // both views: payloadSize<=0 and max_payload=30.
                       f.ipTotalLength = 40;
                       return f.Encode();
                   },
                   "payloadSize<=0, max_payload=30"},
        FilterCase{"BadChecksum",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1));
                       f.badTcpChecksum = true;
                       return f.Encode();
                   },
                   "tcp checksum is not correct"},
        FilterCase{"CaptureShorterThanSegment",
                   [](TcpStreamBuilder& t) {
                       auto f = t.NextFrame(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1));
                       // Keeps 47 of the opening's 50 payload bytes. The IP header still announces
                       // all 50, so the segment fails the checksum test instead of being decoded
                       // in part.
                       f.truncateTo = 14 + 40 + 47;
                       return f.Encode();
                   },
                   "tcp checksum is not correct"},
        FilterCase{"BareReset", [](TcpStreamBuilder& t) { return t.Rst(); }, "payloadSize<=0"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST_F(Reassembly, ChecksumLineIsADebugLine) {
    sim::TcpFrame f = tcp.NextFrame(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1));
    f.badTcpChecksum = true;
    LogCapture log(LOG_DEBUG);
    Feed(f.Encode());
    EXPECT_TRUE(log.Contains("[D]"));
    EXPECT_TRUE(log.Contains("tcp checksum is not correct"));
}

TEST_F(Reassembly, SecondSnapshotPortIsWatchedToo) {
    TcpStreamBuilder tcp4{snaptest::Endpoints(CLIENT + 1, PORT_4PS)};
    // A topic binds when its feed is enabled, so the mask has to be switched to this feed before
    // the opening arrives.
    env.enabled.mask = ENABLE_MASK_SHFE4PS;
    Feed(tcp4.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE4PS, 1)));
    EXPECT_EQ(Session(CLIENT + 1).init, 1);
    EXPECT_EQ(Session(CLIENT + 1).em_dqp_data_type, SHFE_4PS);
}

TEST_F(Reassembly, EthernetTrailerIsNotPayload) {
    sim::TcpFrame f = tcp.NextFrame(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1));
    f.trailerBytes = 6;
    // The sequence number is read from the frame itself, because NextFrame has already moved the
    // builder past it.
    const uint32_t seq = f.seq;
    Feed(f.Encode());
    ASSERT_EQ(Session().init, 1);
    EXPECT_EQ(Session().next_expt_seq, seq + 50) << "the IP total length bounds the payload";
    EXPECT_EQ(Session().frag_flag, 0) << "no trailer byte was taken as the start of a message";
    // This segment is accepted as the next in order, which works because the six trailer bytes
    // were not counted. Had they been, the expected number would be 56 past the opening's start
    // and this segment would look old.
    Feed(tcp.Segment(MdqpBuilder(mdqp::FLAG_LAST).Build()));
    EXPECT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
}

// ---- binding ----

TEST_F(Reassembly, OpeningSegmentOf45BytesBindsAnd44DoesNot) {
    // The message header and one field header take 12 bytes and the Snap field 10, so a filler of
    // 22 gives 44 bytes and one of 23 gives 45, the smallest opening that binds.
    const Bytes open44 = MdqpBuilder().Snap(TOPIC_SHFE2PS, 1).Ignored(mdqp::FID_IGNORED_1002, 22).Build();
    const Bytes open45 = MdqpBuilder().Snap(TOPIC_SHFE2PS, 1).Ignored(mdqp::FID_IGNORED_1002, 23).Build();
    ASSERT_EQ(open44.size(), 44u);
    ASSERT_EQ(open45.size(), 45u);
    Feed(tcp.Segment(open44));
    EXPECT_EQ(Session().init, 0);
    EXPECT_NE(Session().frag_buf, nullptr) << "the entry was prepared for binding";
    // Must be read before Segment is called, which advances it. The 44-byte segment sent earlier
    // does not matter to the session: an unbound entry takes its starting number from the segment
    // that binds it.
    const uint32_t seq = tcp.NextSeq();
    Feed(tcp.Segment(open45));
    EXPECT_EQ(Session().init, 1);
    EXPECT_EQ(Session().em_dqp_data_type, SHFE_2PS);
    EXPECT_EQ(Session().current_seq, seq);
    EXPECT_EQ(Session().next_expt_seq, seq + 45);
    // Addresses are kept in network byte order, hence htonl, while the two ports below are
    // compared in host order.
    EXPECT_EQ(Session().src_host, htonl(tcp.Endpoints().serverIp));
    EXPECT_EQ(Session().dst_host, htonl(tcp.Endpoints().clientIp));
    EXPECT_EQ(Session().src_port, PORT_2PS);
    EXPECT_EQ(Session().dst_port, CLIENT);
}

TEST_F(Reassembly, OpeningNeedsFlag0x11AndType0x32) {
    // The filler of 40 lifts the message well above 45 bytes, so the flag, and in the next message
    // the type, is what prevents the binding.
    Bytes lastFlag = MdqpBuilder(mdqp::FLAG_LAST).Snap(TOPIC_SHFE2PS, 1).Ignored(mdqp::FID_IGNORED_1002, 40).Build();
    Feed(tcp.Segment(lastFlag));
    EXPECT_EQ(Session().init, 0);
    EXPECT_EQ(env.finished.mask, 0) << "the data of a segment that opens nothing is not used";
    Bytes otherType = MdqpBuilder(mdqp::FLAG_NORMAL, 0, 0x33).Snap(TOPIC_SHFE2PS, 1).Ignored(0x1002, 40).Build();
    Feed(tcp.Segment(otherType));
    EXPECT_EQ(Session().init, 0);
}

TEST_F(Reassembly, BindingRulesByTopicAndFeedState) {
    struct Case {
        const char* name;
        uint8_t enabled;
        uint8_t finished;
        int16_t topic;
        bool sameTopics;  // shfe2ps and ine2ps share one topic id
        EMdqpDataType bound;
    };
    // The masks hold one bit per feed: 0x05 is the pair of 2ps feeds and 0x0A the pair of 4ps
    // feeds. Every row uses the same server port, so the 4ps rows also show that the topic decides
    // the feed, not the port.
    const Case cases[] = {
        {"Shfe2ps", 0x05, 0x00, TOPIC_SHFE2PS, false, SHFE_2PS},
        {"Ine2ps", 0x05, 0x00, TOPIC_INE2PS, false, INE_2PS},
        {"Shfe4ps", 0x0A, 0x00, TOPIC_SHFE4PS, false, SHFE_4PS},
        {"Ine4ps", 0x0A, 0x00, TOPIC_INE4PS, false, INE_4PS},
        {"Disabled", 0x05, 0x00, TOPIC_SHFE4PS, false, MDQP_DATA_TYPE_UNKNOW},
        {"Finished", 0x05, 0x01, TOPIC_SHFE2PS, false, MDQP_DATA_TYPE_UNKNOW},
        {"UnknownTopic", 0x0F, 0x00, 4242, false, MDQP_DATA_TYPE_UNKNOW},
        {"Ine2psRuleFirst", 0x05, 0x00, TOPIC_SHFE2PS, true, INE_2PS},
        {"Shfe2psWhenIneFinished", 0x05, 0x04, TOPIC_SHFE2PS, true, SHFE_2PS},
    };
    for (const Case& c : cases) {
        // Each row gets its own environment, since a session bound by one row would no longer
        // treat the next row's message as an opening.
        SnapshotEnv e;
        e.enabled.mask = c.enabled;
        e.finished.mask = c.finished;
        // With equal topic ids both 2ps rules match. INE wins while it is still open; once its bit
        // 0x04 is set in the finished mask, the same opening falls through to SHFE.
        if (c.sameTopics) e.config.ine2ps_topic_id = TOPIC_SHFE2PS;
        TcpStreamBuilder t{snaptest::Endpoints(CLIENT)};
        LogCapture log;
        Peer::PacketHandler(e.Tcp(), t.Segment(sim::SnapshotStream::OpeningMessage(c.topic, 77)));
        const TcpSession& s = Peer::Session(e.Tcp(), CLIENT);
        EXPECT_EQ(s.em_dqp_data_type, c.bound) << c.name;
        EXPECT_EQ(s.init, c.bound != MDQP_DATA_TYPE_UNKNOW ? 1 : 0) << c.name;
        EXPECT_TRUE(log.Contains("topic ID: " + std::to_string(c.topic) + ", snap No: 77, TCP dst port: 50000"))
            << c.name;
    }
}

TEST_F(Reassembly, LaterSnapFieldIsMatchedTheSameWay) {
    // The second SnapField names a disabled feed: the entry ends unbound.
    Feed(tcp.Segment(MdqpBuilder().Snap(TOPIC_SHFE2PS, 1).Snap(TOPIC_SHFE4PS, 1).Ignored(0x1002, 30).Build()));
    EXPECT_EQ(Session().init, 0);
    EXPECT_EQ(Session().em_dqp_data_type, MDQP_DATA_TYPE_UNKNOW);
    // Both name enabled feeds: the last match wins.
    Feed(tcp.Segment(MdqpBuilder().Snap(TOPIC_SHFE2PS, 1).Snap(TOPIC_INE2PS, 1).Ignored(0x1002, 30).Build()));
    EXPECT_EQ(Session().init, 1);
    EXPECT_EQ(Session().em_dqp_data_type, INE_2PS);
}

TEST_F(Reassembly, MalformedOpeningFieldUnbinds) {
    // The Snap field matches first, then a field of declared size 0 breaks the walk. This takes
    // the binding back, unlike a field header that runs past the payload's end, which leaves it in
    // place.
    Bytes open = MdqpBuilder().Snap(TOPIC_SHFE2PS, 1).FieldSized(0x1002, 0, {}).Ignored(0x1003, 40).Build();
    LogCapture log;
    Feed(tcp.Segment(open));
    EXPECT_TRUE(
        log.Contains("invalid field data, break field iteration, iter=2 payloadSize=" + std::to_string(open.size())));
    EXPECT_EQ(Session().init, 0);
    EXPECT_EQ(Session().em_dqp_data_type, MDQP_DATA_TYPE_UNKNOW);
}

TEST_F(Reassembly, OpeningWalkStopsAtAFieldHeaderPastThePayload) {
    // Two bytes after the last whole field: a header that would pass the payload's end.
    Bytes open = MdqpBuilder().Snap(TOPIC_SHFE2PS, 1).Ignored(0x1002, 33).Raw({0x31, 0x00}).Build();
    LogCapture log;
    Feed(tcp.Segment(open));
    EXPECT_TRUE(log.Contains("passes opening segment end"));
    EXPECT_EQ(Session().init, 1) << "the binding found before stands";
}

TEST_F(Reassembly, OpeningWithoutSnapFieldDecodesAsUnbound) {
    // Without a feed the instrument is refused, but the packet number is still stored, and it
    // lands in the INE counter. Code that relies on ine_pktno must allow for unbound messages.
    Feed(tcp.Segment(MdqpBuilder().Inst(Def("cu2409", 3)).PacketNo(99).Build()));
    EXPECT_EQ(Session().init, 0);
    EXPECT_EQ(env.share->shfe_inst_cnt, 0) << "no instrument is accepted without a feed";
    EXPECT_EQ(env.share->ine_pktno, 99);
}

TEST_F(Reassembly, TwoConnectionsOfOneFeedBothBind) {
    TcpStreamBuilder other{snaptest::Endpoints(CLIENT + 7)};
    Feed(Opening());
    Feed(other.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 2)));
    EXPECT_EQ(Session().em_dqp_data_type, SHFE_2PS);
    EXPECT_EQ(Session(CLIENT + 7).em_dqp_data_type, SHFE_2PS);
    Feed(tcp.Segment(MdqpBuilder().Inst(Def("cu2409", 1)).Build()));
    Feed(other.Segment(MdqpBuilder().Inst(Def("cu2410", 2)).Build()));
    EXPECT_EQ(env.Id(1), "cu2409");
    EXPECT_EQ(env.Id(2), "cu2410");
    // Two registrations, numbers 1 and 2, give a count of 3, because the count is the highest
    // number plus one and so includes the unused number 0.
    EXPECT_EQ(env.share->shfe_inst_cnt, 3);
}

TEST_F(Reassembly, FramesOfAnotherHostPairAreIgnored) {
    BindWithInstrument();
    // The frame has the expected sequence number and the right ports; the source address alone
    // differs. It must neither be decoded nor advance the stream of the bound connection.
    sim::TcpFrame f = tcp.NextFrame(BidMessage(1, 50.0));
    f.srcIp = sim::Ipv4(10, 9, 9, 9);
    const uint32_t expected = Session().next_expt_seq;
    Feed(f.Encode());
    EXPECT_EQ(env.Inst(1).bid_px[0], 0.0);
    EXPECT_EQ(Session().next_expt_seq, expected);
}

TEST_F(Reassembly, BindingAgainEmptiesTheListOfThePreviousConnection) {
    BindWithInstrument();
    // Built to use up its sequence range but not fed, so the two segments that follow are early
    // and wait in the list.
    Bytes skipped = tcp.Segment(BidMessage(1, 10.0));
    Feed(tcp.Segment(BidMessage(1, 11.0)));
    Feed(tcp.Segment(BidMessage(1, 12.0)));
    ASSERT_EQ(Session().lost_buf_size, 2u);
    // Clearing init by hand leaves the waiting nodes behind. The new connection starts at an
    // unrelated sequence number, so old nodes that survived the binding could be mixed into its
    // stream.
    Session().init = 0;  // as after the feed's last message
    TcpStreamBuilder next{snaptest::Endpoints(CLIENT), 777};
    Feed(next.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_INE2PS, 3)));
    EXPECT_EQ(Session().init, 1);
    EXPECT_EQ(Session().lost_flag, 0);
    EXPECT_EQ(Session().lost_buf_size, 0u);
    EXPECT_EQ(Session().lost_buf_head, nullptr);
}

// ---- sequence handling ----

TEST_F(Reassembly, InOrderSnapshotFillsTheTable) {
    const auto market = snaptest::MakeMarket(40, "cu");
    FeedAll(snaptest::SnapshotFrames(tcp, TOPIC_SHFE2PS, market));
    EXPECT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
    EXPECT_EQ(env.share->shfe_inst_cnt, 40);
    EXPECT_EQ(Session().init, 0) << "the last message unbinds";
    for (const auto& inst : market) {
        const instrument& got = env.Inst(static_cast<uint32_t>(inst.def.no));
        EXPECT_EQ(env.Id(static_cast<uint32_t>(inst.def.no)), inst.def.id);
        EXPECT_EQ(got.bid_px[0], inst.bids[0].price);
        EXPECT_EQ(got.ask_px[4], inst.asks[4].price);
        EXPECT_EQ(got.ask_vol[4], inst.asks[4].volume);
        EXPECT_EQ(got.bid_totvol, 1000);
        EXPECT_EQ(Peer::Limits(env.Tcp(), static_cast<uint32_t>(inst.def.no)).upper_limit_price,
                  inst.deal->upperLimitPrice);
    }
    EXPECT_EQ(env.share->shfe_pktno, 1);
}

TEST_F(Reassembly, EarlySegmentsAreDecodedInSequenceOrder) {
    BindWithInstrument();
    Frames abc = {tcp.Segment(BidMessage(1, 10.0)), tcp.Segment(BidMessage(1, 20.0)), tcp.Segment(BidMessage(1, 30.0))};
    // Arrival order is A, C, B. C waits in the list, B closes the gap, and C is then drained.
    // Decoding C on arrival would leave 20 as the final price.
    FeedAll(sim::Permute(abc, {0, 2, 1}));
    EXPECT_EQ(env.Inst(1).bid_px[0], 30.0) << "C after B";
    EXPECT_EQ(Session().lost_flag, 0);
    EXPECT_EQ(Session().lost_buf_size, 0u);
    EXPECT_EQ(Session().next_expt_seq, tcp.NextSeq());
}

TEST_F(Reassembly, ListIsDrainedRightAfterTheGapEvenWithAMessagePending) {
    BindWithInstrument();
    // B carries the first half of a message whose second half is C.
    const Bytes msg = MdqpBuilder().Level(1, '0', 42.0, 1).Level(1, '0', 41.0, 1).Build();
    const Bytes a = tcp.Segment(BidMessage(1, 10.0));
    const Bytes b = tcp.Segment(Bytes(msg.begin(), msg.begin() + 20));
    // C starts in the middle of a message and so has no message header. When it is drained it must
    // be joined to the half that B left pending; testing it for a header first would reject it.
    const Bytes c = tcp.Segment(Bytes(msg.begin() + 20, msg.end()));
    Feed(a);
    Feed(c);
    EXPECT_EQ(Session().lost_buf_size, 1u);
    Feed(b);
    EXPECT_EQ(env.Inst(1).bid_px[0], 42.0);
    EXPECT_EQ(env.Inst(1).bid_px[1], 41.0);
    EXPECT_EQ(Session().frag_flag, 0);
    EXPECT_EQ(Session().lost_flag, 0);
}

TEST_F(Reassembly, RepeatedAndOldSegmentsAreIgnored) {
    BindWithInstrument();
    const Bytes b = tcp.Segment(BidMessage(1, 10.0));
    const Bytes c = tcp.Segment(BidMessage(1, 20.0));
    // When b comes round again the expected number already lies past c, so both repeats are older
    // than the stream and are dropped instead of being queued.
    FeedAll({b, c, b, c});
    EXPECT_EQ(env.Inst(1).bid_px[0], 20.0);
    EXPECT_EQ(Session().lost_flag, 0) << "old data is not kept";
}

TEST_F(Reassembly, DuplicateEarlySegments) {
    BindWithInstrument();
    Frames f = {tcp.Segment(BidMessage(1, 10.0)), tcp.Segment(BidMessage(1, 20.0)), tcp.Segment(BidMessage(1, 30.0)),
                tcp.Segment(BidMessage(1, 40.0))};
    Feed(f[2]);
    Feed(f[2]);
    EXPECT_EQ(Session().lost_buf_size, 1u) << "a repeat of the head is dropped";
    Feed(f[3]);
    Feed(f[3]);
    EXPECT_EQ(Session().lost_buf_size, 3u) << "a repeat of a later node is stored in front of it";
    Feed(f[1]);
    EXPECT_EQ(Session().lost_buf_size, 4u);
    // Closing the gap drains the whole list in order. The second copy of f[3] is stale by the time
    // it is reached and must be discarded, or the list would not end up empty.
    Feed(f[0]);
    EXPECT_EQ(env.Inst(1).bid_px[0], 40.0);
    EXPECT_EQ(Session().lost_flag, 0);
    EXPECT_EQ(Session().lost_buf_head, nullptr);
}

TEST_F(Reassembly, EarlySegmentsAreKeptInAscendingOrder) {
    BindWithInstrument();
    Frames f;
    for (int i = 0; i < 6; ++i) f.push_back(tcp.Segment(BidMessage(1, 10.0 + i)));
    // This order reaches each kind of insertion: 3 into an empty list, 5 at the tail, 1 as the new
    // head, 4 between 3 and 5, and 2 between 1 and 3.
    for (size_t i : {3u, 5u, 1u, 4u, 2u}) Feed(f[i]);
    ASSERT_EQ(Session().lost_buf_size, 5u);
    uint32_t prev = 0;
    const TcpLostBuf* last = nullptr;
    int n = 0;
    for (const TcpLostBuf* node = Session().lost_buf_head; node != nullptr; node = node->next, ++n) {
        uint32_t seq;
        // A node keeps the complete frame, so the sequence number lies 4 bytes into the TCP
        // header, behind 14 bytes of Ethernet and 20 of IP, in network byte order.
        memcpy(&seq, node->buf + 14 + 20 + 4, 4);
        seq = ntohl(seq);
        if (n > 0) {
            EXPECT_GT(seq, prev);
        }
        // The back links are checked along with the order, since an insertion in the middle has to
        // repair both directions.
        EXPECT_EQ(node->before, last);
        prev = seq;
        last = node;
    }
    EXPECT_EQ(n, 5);
    Feed(f[0]);
    EXPECT_EQ(env.Inst(1).bid_px[0], 15.0);
}

TEST_F(Reassembly, SequenceNumbersCompareAcrossTheWrap) {
    // The stream starts 61 bytes below the wrap, so the 50-byte opening ends just before it and
    // the instrument message straddles it.
    TcpStreamBuilder wrap{snaptest::Endpoints(CLIENT), 0xFFFFFFFFu - 60};
    Feed(wrap.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1)));
    const Bytes inst = wrap.Segment(MdqpBuilder().Inst(Def("cu2409", 1)).Build());  // crosses the wrap
    Frames f = {wrap.Segment(BidMessage(1, 10.0)), wrap.Segment(BidMessage(1, 20.0)),
                wrap.Segment(BidMessage(1, 30.0))};
    ASSERT_GT(Session().next_expt_seq, 0xFFFFFF00u);
    ASSERT_LT(wrap.NextSeq(), 1000u);
    // Its number is small while the expected one is above 0xFFFFFF00. A plain unsigned comparison
    // would call it old and lose it.
    Feed(f[0]);  // early, just past the wrap
    EXPECT_EQ(Session().lost_buf_size, 1u) << "kept, not taken as old";
    Feed(inst);
    EXPECT_EQ(env.Inst(1).bid_px[0], 10.0);
    Feed(f[2]);
    Feed(f[1]);
    EXPECT_EQ(env.Inst(1).bid_px[0], 30.0);
    EXPECT_EQ(Session().lost_flag, 0);
    Feed(inst);  // a resend from before the wrap is old, not early
    EXPECT_EQ(Session().lost_flag, 0);
    EXPECT_EQ(Session().next_expt_seq, wrap.NextSeq());
}

TEST_F(Reassembly, SegmentInOrderThatDoesNotStartAMessageIsDropped) {
    BindWithInstrument();
    const uint32_t before = Session().next_expt_seq;
    LogCapture log;
    Feed(tcp.Segment(Bytes(30, 0x77)));
    // The expected number moves on before the content is judged. If it did not, the next good
    // segment would count as early and wait for a gap that is never filled.
    EXPECT_EQ(Session().next_expt_seq, before + 30) << "the stream stays advanced";
    EXPECT_EQ(log.Text(), "");
    Feed(tcp.Segment(BidMessage(1, 10.0)));
    EXPECT_EQ(env.Inst(1).bid_px[0], 10.0);
}

TEST_F(Reassembly, ListNodeThatDoesNotStartAMessageStopsTheDrain) {
    BindWithInstrument();
    const Bytes gap = tcp.Segment(BidMessage(1, 10.0));
    const Bytes junk = tcp.Segment(Bytes(30, 0x77));
    const Bytes after = tcp.Segment(BidMessage(1, 30.0));
    // An early segment is stored without a look at its content; the missing message header is
    // noticed when the list is drained.
    Feed(junk);
    Feed(after);
    LogCapture log(LOG_ERROR);
    Feed(gap);
    EXPECT_TRUE(log.Contains("not a mdqp header, check program logic"));
    EXPECT_EQ(env.Inst(1).bid_px[0], 10.0);
    EXPECT_EQ(Session().lost_buf_size, 2u) << "the node stays at the head";
    // The stream has passed the bad node; a resend of `after` is in order and the next
    // drain drops both nodes as stale.
    Feed(after);
    EXPECT_EQ(env.Inst(1).bid_px[0], 30.0);
    EXPECT_EQ(Session().lost_flag, 0);
    EXPECT_EQ(Session().lost_buf_head, nullptr);
}

// ---- the out-of-order limit ----

class LostLimit : public Reassembly {
protected:
    Frames frames;  // [0] fills the gap, [1..500] wait, [501] one too many
    void SetUp() override {
        Feed(Opening());
        for (int i = 0; i < 502; ++i) {
            frames.push_back(
                tcp.Segment(MdqpBuilder(i == 500 ? mdqp::FLAG_LAST : mdqp::FLAG_NORMAL).PacketNo(i).Build()));
        }
        for (int i = 1; i <= 500; ++i) Feed(frames[static_cast<size_t>(i)]);
        ASSERT_EQ(Session().lost_buf_size, 500u);
    }
};

TEST_F(LostLimit, FiveHundredAndFirstEarlySegmentClears) {
    // An arbitrary non-zero count, set so that the reset to 0 at the end proves the shared table
    // was cleared.
    env.share->shfe_inst_cnt = 9;
    LogCapture log(LOG_ERROR);
    const uint32_t expected = Session().next_expt_seq;
    Feed(frames[501]);
    uint32_t got;
    memcpy(&got, frames[501].data() + 14 + 20 + 4, 4);
    EXPECT_TRUE(log.Contains("break tcp seq detected. expt: " + std::to_string(expected) +
                             ", got: " + std::to_string(ntohl(got))));
    EXPECT_EQ(Session().init, 0);
    EXPECT_EQ(Session().lost_buf_head, nullptr);
    EXPECT_EQ(env.share->shfe_inst_cnt, 0);
}

TEST_F(LostLimit, SegmentInOrderDrainsTheFullList) {
    Feed(frames[0]);
    EXPECT_EQ(Session().lost_flag, 0);
    EXPECT_EQ(Session().lost_buf_size, 0u);
    // 500 is the number in the final waiting frame, so the drain ran through the whole list and
    // not just its first nodes.
    EXPECT_EQ(env.share->shfe_pktno, 500);
    EXPECT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
}

// ---- messages across segments ----

TEST_F(Reassembly, MessageOver3SegmentsIsDecodedOnceWhenComplete) {
    BindWithInstrument();
    MdqpBuilder big;
    // Each level field takes 21 bytes: 142 * 21 = 2982, plus 12 bytes of headers and 6 of filler
    // make 3000. This splits into segments of 1448, 1448 and 104 bytes.
    for (int i = 0; i < 142; ++i) big.Level(1, '0', 500.0 - i, 1);
    big.Ignored(mdqp::FID_IGNORED_31, 6);
    const Bytes msg = big.Build();
    ASSERT_EQ(msg.size(), 3000u);
    const Frames parts = tcp.Data(msg);
    ASSERT_EQ(parts.size(), 3u);
    ASSERT_EQ(parts[2].size(), 14u + 20 + 20 + 104);
    // The finer log level is needed for the line written once per decoded message; counting it
    // shows that the message was not decoded for each part.
    LogCapture log(LOG_DEBUG_EX);
    Feed(parts[0]);
    Feed(parts[1]);
    EXPECT_EQ(env.Inst(1).bid_px[0], 0.0);
    EXPECT_EQ(Session().frag_flag, 1);
    EXPECT_EQ(Session().frag_buf_offset, 2896);
    Feed(parts[2]);
    EXPECT_EQ(log.Count("MDQP flag:"), 1u);
    EXPECT_EQ(env.Inst(1).bid_px[0], 500.0);
    // The last level has the price 500 - 141 = 359. Bids beyond the fifth share index 5, where
    // each overwrites the one before, so the array is not overrun by a long message.
    EXPECT_EQ(env.Inst(1).bid_px[5], 359.0) << "the 142nd bid at index 5";
    EXPECT_EQ(Session().frag_flag, 0);
    EXPECT_EQ(Session().frag_buf_offset, 0);
}

TEST_F(Reassembly, HeaderSplitAcrossTwoSegments) {
    BindWithInstrument();
    const Bytes stream = sim::ConcatMessages({BidMessage(1, 10.0), BidMessage(1, 20.0), BidMessage(1, 30.0)});
    // Cuts five bytes into the second message, before its header is complete, so its length cannot
    // be known yet. The next segment then holds the rest of that message and the whole third one,
    // and both must be decoded.
    const size_t cut = BidMessage(1, 10.0).size() + 5;
    Feed(tcp.Segment(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut))));
    EXPECT_EQ(env.Inst(1).bid_px[0], 10.0);
    EXPECT_EQ(Session().frag_flag, 1);
    EXPECT_EQ(Session().frag_buf_offset, 5);
    Feed(tcp.Segment(Bytes(stream.begin() + static_cast<long>(cut), stream.end())));
    EXPECT_EQ(env.Inst(1).bid_px[0], 30.0);
    EXPECT_EQ(Session().frag_flag, 0);
}

TEST_F(Reassembly, SegmentsOfOneByte) {
    BindWithInstrument();
    const Bytes stream = sim::ConcatMessages({BidMessage(1, 10.0), BidMessage(1, 20.0, mdqp::FLAG_LAST)});
    // Once bound, the 45-byte minimum no longer applies. Here even the message header is gathered
    // over several segments, and the fragment buffer must start afresh for the second message.
    for (uint8_t b : stream) Feed(tcp.Segment({b}));
    EXPECT_EQ(env.Inst(1).bid_px[0], 20.0);
    EXPECT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
}

TEST_F(Reassembly, FragmentPastTheLimitClears) {
    Feed(Opening());
    // One message of 65543 bytes announced; its bytes arrive in pieces.
    MdqpBuilder huge;
    // 65531 bytes of filler plus 12 of headers announce 65543, more than the 65535 the fragment
    // buffer accepts. The message can therefore not complete before the limit is hit.
    huge.Ignored(mdqp::FID_IGNORED_31, 65531);
    const Bytes msg = huge.Build();
    ASSERT_EQ(msg.size(), 65543u);
    size_t at = 0;
    auto send = [&](size_t n) {
        Feed(tcp.Segment(Bytes(msg.begin() + static_cast<long>(at), msg.begin() + static_cast<long>(at + n))));
        at += n;
    };
    while (at + 1448 <= 65000) send(1448);
    // After 44 full segments, 63712 bytes have been sent, so this one adds 1288 and brings the
    // offset to exactly 65000.
    send(65000 - at);
    ASSERT_EQ(Session().frag_buf_offset, 65000);
    // A marker on the INE side, although the session belongs to SHFE: the clearing is expected to
    // cover both exchanges.
    env.share->ine_inst_cnt = 5;
    {
        LogCapture log;
        send(535);  // exactly 65535: still taken
        EXPECT_FALSE(log.Contains("ignore tcp message!"));
        EXPECT_EQ(Session().frag_buf_offset, 65535);
    }
    LogCapture log;
    // The 65536th byte passes the limit. The session is unbound and its buffer released, along
    // with the shared instrument counts.
    send(1);
    EXPECT_TRUE(log.Contains("ignore tcp message!"));
    EXPECT_EQ(Session().init, 0);
    EXPECT_EQ(Session().frag_buf, nullptr);
    EXPECT_EQ(env.share->ine_inst_cnt, 0);
}

// ---- resets ----

TEST_F(Reassembly, ResetWithDataClearsEverythingWithoutDataNothing) {
    const auto market = snaptest::MakeMarket(3, "cu");
    FeedAll(snaptest::SnapshotFrames(tcp, TOPIC_SHFE2PS, market));
    ASSERT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
    TcpStreamBuilder other{snaptest::Endpoints(CLIENT + 1)};
    Feed(other.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_INE2PS, 1)));
    ASSERT_EQ(Session(CLIENT + 1).init, 1);

    // A reset without payload is dropped by the payload test before its flag can take effect, so
    // the finished feed and its three instruments stay.
    Feed(other.Rst());
    EXPECT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
    EXPECT_EQ(env.share->shfe_inst_cnt, 3);

    // Ten bytes of payload carry the reset past that test. It then clears everything, including
    // the feed that was completed on the other connection.
    Feed(other.Rst(Bytes(10, 0)));
    EXPECT_EQ(env.finished.mask, 0);
    EXPECT_EQ(env.share->shfe_inst_cnt, 0);
    EXPECT_EQ(env.Id(0), "");
    EXPECT_EQ(env.calc->priceTick[0], 0.0);
    EXPECT_EQ(Peer::Limits(env.Tcp(), 0).upper_limit_price, 0.0);
    EXPECT_EQ(Session(CLIENT + 1).init, 0);
    EXPECT_EQ(Session(CLIENT + 1).frag_buf, nullptr);
}

// ---- completion ----

TEST_F(Reassembly, TwoFeedSnapshotCompletesAndPassesTheCheck) {
    TcpStreamBuilder ine{snaptest::Endpoints(CLIENT + 1)};
    const Frames shfe = snaptest::SnapshotFrames(tcp, TOPIC_SHFE2PS, snaptest::MakeMarket(30, "cu"));
    const Frames inef = snaptest::SnapshotFrames(ine, TOPIC_INE2PS, snaptest::MakeMarket(20, "sc"));
    // Interleave the two connections.
    for (size_t i = 0; i < std::max(shfe.size(), inef.size()); ++i) {
        if (i < shfe.size()) Feed(shfe[i]);
        if (i < inef.size()) Feed(inef[i]);
    }
    EXPECT_EQ(env.finished.mask, 0x05);
    EXPECT_EQ(env.share->shfe_inst_cnt, 30);
    EXPECT_EQ(env.share->ine_inst_cnt, 20);
    // INE instruments fill the shared table downwards from index 20479, so number 19 is found at
    // 20460, while SHFE numbers count up from 0.
    EXPECT_EQ(env.Inst(20479 - 19).bid_px[0], snaptest::MakeMarket(20, "sc")[19].bids[0].price);
}

TEST_F(Reassembly, FailedPriceCheckClearsTheSnapshot) {
    auto market = snaptest::MakeMarket(5, "cu");
    market[3].asks[0].price = market[3].bids[0].price;  // crossed at the touch
    // With one feed enabled, its last message completes the snapshot and starts the price check at
    // once; otherwise the check would wait for the other feed.
    env.enabled.mask = ENABLE_MASK_SHFE2PS;
    const Frames frames = snaptest::SnapshotFrames(tcp, TOPIC_SHFE2PS, market);
    FeedAll(Frames(frames.begin(), frames.end() - 1));
    // Done before the last frame, while the snapshot is still incomplete. With one latch already
    // used, finding them all true afterwards proves that the clearing restored them.
    Peer::ProtectInstNo(env.Tcp(), SHFE_2PS, 99999);  // uses one latch
    LogCapture log(LOG_WARNING);
    Feed(frames.back());
    EXPECT_TRUE(log.Contains("price check is error"));
    EXPECT_EQ(env.finished.mask, 0);
    EXPECT_EQ(env.share->shfe_inst_cnt, 0);
    EXPECT_EQ(env.Id(0), "");
    const auto latches = Peer::Latches(env.Tcp());
    for (bool l : latches) EXPECT_TRUE(l);
}

TEST_F(Reassembly, ShieldedPriceCheckKeepsTheSnapshot) {
    auto market = snaptest::MakeMarket(5, "cu");
    market[3].asks[0].price = market[3].bids[0].price;
    env.enabled.mask = ENABLE_MASK_SHFE2PS;
    // The same equal bid and ask as in the failing case, so the setting alone accounts for the
    // snapshot being kept.
    env.config.shield_price_check = true;
    LogCapture log(LOG_WARNING);
    FeedAll(snaptest::SnapshotFrames(tcp, TOPIC_SHFE2PS, market));
    EXPECT_FALSE(log.Contains("price check is error"));
    EXPECT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
    EXPECT_EQ(env.share->shfe_inst_cnt, 5);
}

}  // namespace
