/*
 * Turns lists of instruments into snapshot streams and parses them back with an independent
 * reader, then compares what was recovered with what went in. Market makes the instruments,
 * SnapshotStream encodes them, and Walk collects the fields by instrument number along with the
 * message structure. The tests then check framing, message order, size limits and values, and also
 * an instrument with no market data and one too large to send.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/wire/SnapshotStream.h"
#include "support/WireProbe.h"

using namespace simtest;
using sim::SnapshotInstrument;
using sim::SnapshotStream;

namespace {

// What a reader recovers from a stream, walking messages by `length` and fields by
// `field_size`.
struct Level {
    char dir;
    double price;
    int32_t volume;
    // Prices are compared exactly, which suits values that are carried as raw doubles and never
    // computed on.
    bool operator==(const Level&) const = default;
};
struct Recovered {
    struct Message {
        uint8_t flag;
        size_t size;
        std::vector<uint16_t> fieldIds;
    };
    std::vector<Message> messages;
    int16_t topic = 0;
    int32_t snapNo = 0;
    std::vector<int32_t> packetNos;
    std::map<int32_t, std::string> ids;
    std::map<int32_t, double> ticks, codecs;
    std::map<int32_t, int32_t> multis;
    std::map<int32_t, double> lastPrices, upperLimits;
    std::map<int32_t, int32_t> changeNos;
    std::map<int32_t, std::vector<Level>> levels;
    std::map<int32_t, size_t> levelMessage;  // message index holding an instrument's levels
    std::map<int32_t, int32_t> bidTotVols;
    std::map<int32_t, double> askTotAmounts;
    bool wellFormed = true;
};

// Each length is checked against what is left before it is used. A bad message header ends the
// walk, while a bad field ends only its own message, as the next one's start is already known.
// Either way wellFormed turns false and the result is partial, so callers must assert it first.
Recovered Walk(const Bytes& s) {
    Recovered r;
    size_t at = 0;
    while (at < s.size()) {
        if (s.size() - at < 8) {
            r.wellFormed = false;
            break;
        }
        const size_t len = U16(s, at + 2);
        const size_t end = at + 8 + len;
        if (end > s.size() || s[at + 1] != 0x32) {
            r.wellFormed = false;
            break;
        }
        Recovered::Message m{s[at], 8 + len, {}};
        size_t f = at + 8;
        while (f < end) {
            if (end - f < 4) {
                r.wellFormed = false;
                break;
            }
            const uint16_t id = U16(s, f);
            const size_t size = U16(s, f + 2);
            const size_t d = f + 4;
            if (d + size > end) {
                r.wellFormed = false;
                break;
            }
            // The id is noted before its size is looked at, so a known id with an unexpected size
            // is listed but not decoded.
            m.fieldIds.push_back(id);
            if (id == 0x1001 && size == 6) {
                r.topic = I16(s, d);
                r.snapNo = I32(s, d + 2);
            } else if (id == 0x1004 && size == 4) {
                r.packetNos.push_back(I32(s, d));
            } else if (id == 0x0101 && size == 112) {
                const int32_t no = I32(s, d + 108);
                r.ids[no] = Chars(s, d, 31);
                r.ticks[no] = F64(s, d + 92);
                r.codecs[no] = F64(s, d + 100);
                r.multis[no] = I32(s, d + 72);
            } else if (id == 0x0102 && size == 154) {
                const int32_t no = I32(s, d);
                r.lastPrices[no] = F64(s, d + 4);
                r.upperLimits[no] = F64(s, d + 72);
                r.changeNos[no] = I32(s, d + 150);
            } else if (id == 0x0103 && size == 17) {
                const int32_t no = I32(s, d);
                r.levels[no].push_back({static_cast<char>(s[d + 4]), F64(s, d + 5), I32(s, d + 13)});
                // emplace does nothing when the number is already there, so the index of the first
                // level's message stays. The current message is added to the list only after its
                // fields, which makes the list's size its index. A first level in message 3 and
                // another in message 4 thus differ and are caught.
                r.levelMessage.emplace(no, r.messages.size());
                if (r.levelMessage[no] != r.messages.size()) {
                    r.wellFormed = false;  // levels split over messages
                }
            } else if (id == 0x0104 && size == 28) {
                const int32_t no = I32(s, d);
                r.bidTotVols[no] = I32(s, d + 4);
                r.askTotAmounts[no] = F64(s, d + 20);
            }
            f = d + size;
        }
        r.messages.push_back(m);
        at = end;
    }
    return r;
}

// Ids repeat after 90 instruments, so numbers and not ids tell them apart. Prices and change
// numbers rise with the index, so data given to the wrong instrument is noticed.
std::vector<SnapshotInstrument> Market(int count, int32_t firstNo) {
    std::vector<SnapshotInstrument> v;
    for (int i = 0; i < count; ++i) {
        SnapshotInstrument in;
        in.def.id = "cu24" + std::to_string(10 + i % 90);
        in.def.no = firstNo + i;
        in.def.tick = 10.0;
        in.def.codec = 70000.0 + i;
        in.def.multi = 5;
        sim::DealInfo deal;
        deal.lastPrice = 70010.0 + i;
        deal.upperLimitPrice = 80000.0;
        deal.lowerLimitPrice = 60000.0;
        deal.changeNo = 1000 + i;
        // The number is set only in the definition; the deal and the totals do not get it here.
        // The later lookups by number therefore also show that the stream fills it in for them.
        in.deal = deal;
        for (int k = 0; k < 5; ++k) {
            in.bids.push_back({70000.0 - 10 * k, 1 + k});
            in.asks.push_back({70020.0 + 10 * k, 2 + k});
        }
        in.statis = sim::OrderStatis{0, 100 + i, 7.0e6, 200, 8.0e6 + i};
        v.push_back(in);
    }
    return v;
}

}  // namespace

TEST(SnapshotStream, ParsesBackToTheInstrumentsGiven) {
    struct Case {
        const char* name;
        int count;
        int32_t firstNo;
        size_t maxBytes;
    };
    // An instrument's deal, ten levels and totals take 158 + 210 + 32 = 400 bytes. A limit of 600
    // holds one such instrument but not two, and 300 instruments at 4000 need many messages.
    const Case cases[] = {
        {"empty market", 0, 0, 4000},
        {"one instrument", 1, 16383, 4000},
        {"several messages", 300, 0, 4000},
        {"tight batches", 20, 4000, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto market = Market(c.count, c.firstNo);
        sim::SnapshotOptions opt;
        opt.snapNo = 42;
        opt.packetNo = 777;
        opt.maxMessageBytes = c.maxBytes;
        const Bytes stream = SnapshotStream::Bytes(-5, market, opt);
        const Recovered r = Walk(stream);
        ASSERT_TRUE(r.wellFormed);
        // Even an empty market has an opening and a last message.
        ASSERT_GE(r.messages.size(), 2u);

        // Opening message first, last message last, 0x11 in between.
        const auto& open = r.messages.front();
        EXPECT_EQ(open.flag, 0x11);
        EXPECT_GE(open.size, SnapshotStream::OPENING_MIN_BYTES);
        ASSERT_FALSE(open.fieldIds.empty());
        EXPECT_EQ(open.fieldIds[0], 0x1001);
        EXPECT_EQ(r.topic, -5);
        EXPECT_EQ(r.snapNo, 42);
        EXPECT_EQ(r.messages.back().flag, 0x01);
        // Writing i + 1 < size leaves out the last message without subtracting from an unsigned
        // size. The limit is checked on these middle messages; the opening one has a minimum
        // instead.
        for (size_t i = 1; i + 1 < r.messages.size(); ++i) {
            EXPECT_EQ(r.messages[i].flag, 0x11) << "message " << i;
            EXPECT_LE(r.messages[i].size, c.maxBytes) << "message " << i;
        }
        // Comparing the whole list shows that the packet number occurs exactly once in the stream.
        EXPECT_EQ(r.packetNos, std::vector<int32_t>{777});

        // Every definition comes before every deal summary.
        size_t lastDef = 0, firstDeal = r.messages.size();
        for (size_t i = 0; i < r.messages.size(); ++i) {
            for (uint16_t id : r.messages[i].fieldIds) {
                if (id == 0x0101) lastDef = i;
                if (id == 0x0102 && i < firstDeal) firstDeal = i;
            }
        }
        if (c.count > 0) {
            // The comparison is strict, so no message may hold both a definition and a deal.
            EXPECT_LT(lastDef, firstDeal);
        }

        // Equal counts rule out invented or merged instruments; the at() calls below throw if a
        // number is missing.
        ASSERT_EQ(r.ids.size(), market.size());
        for (const SnapshotInstrument& in : market) {
            const int32_t no = in.def.no;
            EXPECT_EQ(r.ids.at(no), in.def.id);
            EXPECT_EQ(r.ticks.at(no), in.def.tick);
            EXPECT_EQ(r.codecs.at(no), in.def.codec);
            EXPECT_EQ(r.multis.at(no), in.def.multi);
            EXPECT_EQ(r.lastPrices.at(no), in.deal->lastPrice);
            EXPECT_EQ(r.upperLimits.at(no), 80000.0);
            EXPECT_EQ(r.changeNos.at(no), in.deal->changeNo);
            // Levels must come back as all bids, then all asks, each side in the order given.
            std::vector<Level> want;
            for (const auto& l : in.bids) want.push_back({'0', l.price, l.volume});
            for (const auto& l : in.asks) want.push_back({'1', l.price, l.volume});
            EXPECT_EQ(r.levels.at(no), want);
            EXPECT_EQ(r.bidTotVols.at(no), in.statis->bidTotVol);
            EXPECT_EQ(r.askTotAmounts.at(no), in.statis->askTotAmount);
        }
    }
}

TEST(SnapshotStream, InstrumentWithoutDataGetsOnlyItsDefinition) {
    SnapshotInstrument bare;
    bare.def.id = "al2410";
    bare.def.no = 3;
    const Recovered r = Walk(SnapshotStream::Bytes(1, {bare}));
    ASSERT_TRUE(r.wellFormed);
    EXPECT_EQ(r.ids.at(3), "al2410");
    EXPECT_TRUE(r.lastPrices.empty());
    EXPECT_TRUE(r.levels.empty());
    EXPECT_TRUE(r.bidTotVols.empty());
    // opening, definitions, last: no empty data message
    EXPECT_EQ(r.messages.size(), 3u);
}

TEST(SnapshotStream, AnInstrumentTooLargeForOneMessageIsRefused) {
    SnapshotInstrument huge;
    huge.def.no = 1;
    huge.bids.assign(4000, {1.0, 1});  // 4000 * 21 bytes > 65535
    // All levels of an instrument must share one message, so these 84000 bytes cannot be split and
    // the call has to throw.
    EXPECT_THROW(SnapshotStream::Messages(1, {huge}), std::length_error);
}
