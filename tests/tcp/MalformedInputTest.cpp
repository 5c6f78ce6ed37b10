// Truncated and damaged input: every cut of a valid MDQP message and of a valid snapshot
// frame is handled within the bytes handed over (each is passed in a buffer of exactly its
// own size, so an overread shows under AddressSanitizer) and gets the documented outcome.
#include <gtest/gtest.h>

#include <set>

#include "SnapshotMarket.h"
#include "TcpTestSupport.h"
#include "support/LogCapture.h"

namespace {

using sim::MdqpBuilder;
using sim::TcpStreamBuilder;
namespace mdqp = sim::mdqp;

constexpr uint16_t CLIENT = 50000;

// One instrument's data, every field the size of its record, so a cut strictly inside a
// field always cuts its header or its record.
Bytes RecordOnlyMessage(uint8_t flag = mdqp::FLAG_NORMAL) {
    const auto inst = snaptest::MakeMarket(1, "cu", 7)[0];
    sim::DealInfo deal = *inst.deal;
    deal.instNo = 7;
    return MdqpBuilder(flag)
        .Inst(inst.def)
        .Deal(deal)
        .Level(7, '0', inst.bids[0].price, 3)
        .Level(7, '1', inst.asks[0].price, 4)
        .Statis({7, 1, 2.0, 3, 4.0})
        .PacketNo(55)
        .Build();
}

std::set<size_t> FieldBoundaries(const Bytes& msg) {
    std::set<size_t> out;
    for (size_t pos = 8; pos <= msg.size();) {
        out.insert(pos);
        if (pos + 4 > msg.size()) break;
        pos += 4 + (msg[pos + 2] | (msg[pos + 3] << 8));
    }
    return out;
}

Bytes WithLength(Bytes msg, size_t total) {
    msg.resize(total);
    const size_t length = total - 8;
    msg[2] = static_cast<uint8_t>(length);
    msg[3] = static_cast<uint8_t>(length >> 8);
    return msg;
}

TEST(MalformedInput, EveryCutOfAnMdqpMessage) {
    SnapshotEnv env;
    const Bytes full = RecordOnlyMessage(mdqp::FLAG_LAST);
    const std::set<size_t> boundaries = FieldBoundaries(full);
    ASSERT_EQ(boundaries.size(), 7u);
    for (size_t n = 8; n <= full.size(); ++n) {
        Peer::Cleandata(env.Tcp());
        env.Bind(CLIENT, SHFE_2PS);
        LogCapture log(LOG_ERROR);
        Peer::ParseMdqp(env.Tcp(), WithLength(full, n), CLIENT);
        const bool atBoundary = boundaries.count(n) != 0;
        EXPECT_EQ(log.Count("passes message end"), atBoundary ? 0u : 1u) << "cut at " << n;
        EXPECT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS) << "the last message finishes whatever its fields";
        EXPECT_EQ(env.share->shfe_inst_cnt, n >= 8 + 4 + 112 ? 8 : 0) << "cut at " << n;
        EXPECT_EQ(env.share->shfe_pktno, n == full.size() ? 55 : 0) << "cut at " << n;
    }
}

// A bound session on CLIENT, with instrument 7 registered, ready for one data segment.
class MalformedFrames : public ::testing::Test {
protected:
    SnapshotEnv env;
    void Feed(const Bytes& frame) { Peer::PacketHandler(env.Tcp(), frame); }
    void Reset() {
        Peer::Cleandata(env.Tcp());
        env.finished.mask = 0;
    }
};

TEST_F(MalformedFrames, EveryCutOfTheOpeningFrame) {
    TcpStreamBuilder tcp{snaptest::Endpoints(CLIENT)};
    const Bytes frame = tcp.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1));
    for (size_t n = 0; n <= frame.size(); ++n) {
        Reset();
        Feed(Bytes(frame.begin(), frame.begin() + static_cast<long>(n)));
        EXPECT_EQ(Peer::Session(env.Tcp(), CLIENT).init, n == frame.size() ? 1 : 0) << "cut at " << n;
    }
}

TEST_F(MalformedFrames, EveryCutOfTheOpeningPayloadWithSoundHeaders) {
    const Bytes opening = sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1);
    for (size_t n = 1; n <= opening.size(); ++n) {
        for (bool fixLength : {false, true}) {
            Reset();
            TcpStreamBuilder tcp{snaptest::Endpoints(CLIENT)};
            const Bytes payload = fixLength && n >= 8 ? WithLength(opening, n)
                                                      : Bytes(opening.begin(), opening.begin() + static_cast<long>(n));
            Feed(tcp.Segment(payload));
            // Binding needs 45 bytes and the whole SnapField (bytes 8 to 17).
            EXPECT_EQ(Peer::Session(env.Tcp(), CLIENT).init, n >= 45 ? 1 : 0) << "cut at " << n;
        }
    }
}

TEST_F(MalformedFrames, EveryCutOfADataFrame) {
    const Bytes msg = RecordOnlyMessage();
    TcpStreamBuilder tcp{snaptest::Endpoints(CLIENT)};
    const Bytes opening = tcp.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1));
    const Bytes frame = tcp.Segment(msg);
    for (size_t n = 0; n <= frame.size(); ++n) {
        Reset();
        Feed(opening);
        Feed(Bytes(frame.begin(), frame.begin() + static_cast<long>(n)));
        EXPECT_EQ(env.share->shfe_inst_cnt, n == frame.size() ? 8 : 0) << "cut at " << n;
    }
}

TEST_F(MalformedFrames, EveryCutOfADataPayloadWithSoundHeaders) {
    const Bytes msg = RecordOnlyMessage();
    const std::set<size_t> boundaries = FieldBoundaries(msg);
    for (size_t n = 1; n <= msg.size(); ++n) {
        Reset();
        TcpStreamBuilder tcp{snaptest::Endpoints(CLIENT)};
        Feed(tcp.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1)));
        // As sent: the message waits for the rest of its bytes.
        Feed(tcp.Segment(Bytes(msg.begin(), msg.begin() + static_cast<long>(n))));
        const TcpSession& s = Peer::Session(env.Tcp(), CLIENT);
        if (n < msg.size()) {
            EXPECT_EQ(s.frag_flag, 1) << "cut at " << n;
            EXPECT_EQ(s.frag_buf_offset, static_cast<int32_t>(n));
        }
        if (n < 8) continue;
        // With its length cut too: decoded at once, up to the last whole field.
        Reset();
        TcpStreamBuilder again{snaptest::Endpoints(CLIENT)};
        Feed(again.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1)));
        LogCapture log(LOG_ERROR);
        Feed(again.Segment(WithLength(msg, n)));
        EXPECT_EQ(log.Count("passes message end"), boundaries.count(n) ? 0u : 1u) << "cut at " << n;
    }
}

TEST_F(MalformedFrames, GarbageAfterHeadersNeverReadsPastTheFrame) {
    // Payloads that look like an opening message with absurd field sizes and lengths.
    const std::vector<Bytes> payloads = {
        {0x11, 0x32, 0xff, 0xff, 0, 0, 0, 0, 0x01, 0x10, 0x06, 0x00, 0xd1, 0x07},
        {0x11, 0x32, 0x30, 0x00, 0, 0, 0, 0, 0x01, 0x10, 0x06, 0x00, 0xe9, 0x03, 1, 0, 0, 0, 0x01, 0x01, 0xff, 0xff},
        {0x01, 0x32, 0x00, 0x00},
        {0x11},
    };
    for (const Bytes& p : payloads) {
        Bytes padded = p;
        padded.resize(std::max<size_t>(p.size(), 45), 0x01);
        for (const Bytes& payload : {p, padded}) {
            Reset();
            TcpStreamBuilder tcp{snaptest::Endpoints(CLIENT)};
            Feed(tcp.Segment(sim::SnapshotStream::OpeningMessage(TOPIC_SHFE2PS, 1)));
            Feed(tcp.Segment(payload));
            TcpStreamBuilder fresh{snaptest::Endpoints(CLIENT + 1)};
            Feed(fresh.Segment(payload));
            EXPECT_EQ(env.share->shfe_inst_cnt, 0);
        }
    }
}

}  // namespace
