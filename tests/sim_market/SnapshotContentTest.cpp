/*
 * Checks the simulated market and its snapshot in memory, with no server or card. A Market is
 * built from a seed and a number of instruments per exchange, MarketSnapshot describes its
 * instruments, SnapshotStream encodes them, and the reference reader decodes the bytes for
 * comparison with the model. The last test also sends the streams through SnapshotRound as TCP
 * frames and puts them together again with Collect. Seeds are fixed, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ModelMatch.h"
#include "RefMdqp.h"
#include "TcpCollector.h"
#include "sim/market/Market.h"
#include "sim/market/MarketSnapshot.h"
#include "sim/serve/SnapshotRound.h"
#include "sim/wire/SnapshotStream.h"

using namespace simtest;
using sim::Exchange;
using sim::Feed;

namespace {

// Writes topic 1000 for either exchange, so the topic says nothing here about which market was
// read. With crossOne set, the book of the CrossTarget instrument goes out crossed.
RefSnapshot Read(const sim::Market& m, Exchange e, bool crossOne = false) {
    return RefReadSnapshot(sim::SnapshotStream::Bytes(1000, sim::MarketSnapshot::Instruments(m, e, crossOne)));
}

TEST(MarketShape, InstrumentKindsIdsAndNumbers) {
    const sim::Market m(5, 300);
    // Summed over both exchanges: the market has a single TAS instrument, at index 3 of INE.
    int tas = 0;
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        std::set<std::string> ids;
        std::map<sim::InstKind, int> kinds;
        const auto& insts = m.Instruments(e);
        ASSERT_EQ(insts.size(), 300u);
        for (size_t i = 0; i < insts.size(); ++i) {
            const sim::InstrumentSpec& s = insts[i].spec;
            // Numbers restart at 0 in each exchange, so a number identifies an instrument only
            // together with its exchange.
            EXPECT_EQ(s.no, static_cast<int32_t>(i));
            EXPECT_EQ(s.exchange, e);
            EXPECT_TRUE(ids.insert(s.id).second) << "twice: " << s.id;
            EXPECT_LE(s.id.size(), 15u) << s.id;
            ++kinds[s.kind];
            // RefPriceCheck learns the kind from the id alone, so spreads must carry a dash and
            // TAS instruments the letters TAS.
            switch (s.kind) {
                case sim::InstKind::Future: EXPECT_EQ(s.id.size(), 6u) << s.id; break;
                case sim::InstKind::Option: EXPECT_GT(s.id.size(), 6u) << s.id; break;
                case sim::InstKind::Spread: EXPECT_NE(s.id.find('-'), std::string::npos) << s.id; break;
                case sim::InstKind::Tas: EXPECT_NE(s.id.find("TAS"), std::string::npos) << s.id; break;
            }
            // A stray TAS in another id would make RefPriceCheck return 0 for any book and hide a
            // bad one.
            if (s.kind != sim::InstKind::Tas) {
                EXPECT_EQ(s.id.find("TAS"), std::string::npos) << s.id;
            }
            EXPECT_GT(s.tick, 0);
            EXPECT_GT(s.multi, 0);
            EXPECT_LT(s.lowerOffset, s.upperOffset);
            EXPECT_TRUE(insts[i].ValidBook()) << s.id;
        }
        EXPECT_EQ(insts[0].spec.kind, sim::InstKind::Future);
        EXPECT_GT(kinds[sim::InstKind::Future], 0);
        EXPECT_GT(kinds[sim::InstKind::Option], 0);
        EXPECT_GT(kinds[sim::InstKind::Spread], 0);
        tas += kinds[sim::InstKind::Tas];
    }
    EXPECT_EQ(tas, 1);
    EXPECT_EQ(m.Instruments(Exchange::INE)[3].spec.kind, sim::InstKind::Tas);
}

// Comparing encoded bytes covers everything the snapshot carries at once. The topic is the same in
// all three streams, so a difference can only come from the market.
TEST(MarketShape, SameSeedSameMarketOtherSeedAnother) {
    const sim::Market a(11, 50), b(11, 50), c(12, 50);
    const std::vector<uint8_t> sa = sim::SnapshotStream::Bytes(1, sim::MarketSnapshot::Instruments(a, Exchange::SHFE));
    EXPECT_EQ(sa, sim::SnapshotStream::Bytes(1, sim::MarketSnapshot::Instruments(b, Exchange::SHFE)));
    EXPECT_NE(sa, sim::SnapshotStream::Bytes(1, sim::MarketSnapshot::Instruments(c, Exchange::SHFE)));
}

// A reader of the snapshot gets exactly the model: books, statistics, change numbers,
// pricing; every book passes the host's price check.
TEST(SnapshotContent, DecodesToTheModelAndPassesThePriceCheck) {
    const sim::Market m(3, 120);
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        const RefSnapshot snap = Read(m, e);
        // Stops here on failure, since a malformed stream leaves the records partly filled.
        ASSERT_TRUE(snap.wellFormed);
        EXPECT_TRUE(snap.opened);
        EXPECT_TRUE(snap.lastSeen);
        // Together with lastSeen this means the flag 0x01 sits on the final message and no earlier
        // one.
        EXPECT_EQ(snap.messagesAfterLast, 0u);
        EXPECT_EQ(snap.topic, 1000);
        ASSERT_EQ(snap.records.size(), m.Instruments(e).size());
        for (const sim::Instrument& inst : m.Instruments(e)) {
            const RefRecord& r = snap.records.at(inst.spec.no);
            EXPECT_EQ(r.id, inst.spec.id);
            EXPECT_TRUE(RecordMatches(r, inst));
            EXPECT_EQ(r.tick, inst.spec.tick);
            // Holds for options too: their codec goes out as the no-value marker, the reader
            // stores 0, and the model holds 0.
            EXPECT_EQ(r.codec, inst.spec.codec) << inst.spec.id;
            EXPECT_EQ(r.multi, inst.spec.multi);
            EXPECT_EQ(RefPriceCheck(r), 0) << inst.spec.id;
            if (inst.spec.kind == sim::InstKind::Spread) {
                EXPECT_EQ(r.upperLimit, 0.0) << "spread limits go out as no value";
            } else {
                // Exact equality is right, as the limits travel as doubles and are not rounded on
                // the way.
                EXPECT_EQ(r.upperLimit, inst.Price(inst.spec.upperOffset));
                EXPECT_EQ(r.lowerLimit, inst.Price(inst.spec.lowerOffset));
            }
        }
    }
}

// Options send their codec price as "no value" and count from 0; untraded instruments
// send no last price.
TEST(SnapshotContent, NoValueMarkers) {
    const sim::Market m(8, 200);
    int options = 0, untraded = 0;
    for (const sim::Instrument& inst : m.Instruments(Exchange::SHFE)) {
        // Looks at the description before encoding. The reader turns the marker into 0, so a plain
        // 0 sent by mistake would look the same after decoding.
        const sim::SnapshotInstrument d = sim::MarketSnapshot::Describe(inst);
        if (inst.spec.kind == sim::InstKind::Option) {
            ++options;
            EXPECT_EQ(d.def.codec, sim::mdqp::NO_VALUE);
            EXPECT_EQ(inst.spec.codec, 0.0);
        }
        if (!inst.state.traded) {
            ++untraded;
            EXPECT_EQ(d.deal->lastPrice, sim::mdqp::NO_VALUE);
            EXPECT_EQ(d.deal->highestPrice, sim::mdqp::NO_VALUE);
            EXPECT_EQ(inst.LastPrice(), 0.0);
        }
    }
    // Without these two counts the test would also pass on a market with no option or no untraded
    // instrument.
    EXPECT_GT(options, 0);
    EXPECT_GT(untraded, 0);
}

TEST(SnapshotContent, CrossedSnapshotFailsOnOneFutureOnly) {
    const sim::Market m(4, 60);
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        const sim::Instrument* target = sim::MarketSnapshot::CrossTarget(m, e);
        ASSERT_NE(target, nullptr);
        const RefSnapshot snap = Read(m, e, true);
        for (const auto& [no, r] : snap.records) {
            // The crossed book must fail by order and not by limits. With ask1 at 100 and bid1 at
            // 101, the scan finds 100 not above 101 and gives -2, but only if 101 is within the
            // limits, as -1 is tested first.
            EXPECT_EQ(RefPriceCheck(r), no == target->spec.no ? -2 : 0) << r.id;
        }
    }
}

// A round mirrors one connection per feed; putting each back together gives the feed's
// snapshot stream byte for byte.
TEST(SnapshotRound, ConnectionsCarryTheSnapshotStreams) {
    const sim::Market m(9, 150);
    sim::FeedSettings settings;
    sim::Rng rng(1);
    sim::SnapshotRound round = sim::SnapshotRound::Build(m, {Feed::SHFE_2PS, Feed::INE_4PS}, settings, 3, {}, {}, rng);
    std::vector<std::vector<uint8_t>> frames;
    // The limit is far above what the round holds, so one call takes every frame; Done confirms
    // that nothing is left.
    round.Take(1000000, &frames);
    EXPECT_TRUE(round.Done());
    for (const auto& f : frames) {
        // Ethernet, IP and TCP headers, the last with 12 bytes of options, plus the payload: 1514
        // bytes, which is a 1500-byte IP packet in its Ethernet frame.
        EXPECT_LE(f.size(), 14u + 20u + 32u + 1448u);
    }
    const Collected c = Collect(frames);
    EXPECT_EQ(c.notSnapshot, 0u);
    EXPECT_GT(c.clientFrames, 0u);
    ASSERT_EQ(c.byClient.size(), 2u);
    const std::vector<uint16_t>& ports = round.ClientPorts();
    ASSERT_EQ(ports.size(), 2u);
    // In the order of the feeds given to Build, so that ports[i] and want[i] belong to the same
    // feed.
    const struct {
        uint16_t serverPort;
        int16_t topic;
        Exchange exchange;
    } want[2] = {{33022, 1000, Exchange::SHFE}, {22000, 5101, Exchange::INE}};
    for (size_t i = 0; i < 2; ++i) {
        const Connection& conn = c.byClient.at(ports[i]);
        EXPECT_EQ(conn.serverPort, want[i].serverPort);
        EXPECT_TRUE(conn.synAck);
        EXPECT_TRUE(conn.fin);
        EXPECT_FALSE(conn.rst);
        EXPECT_TRUE(conn.InOrder());
        EXPECT_TRUE(conn.openingAlone);
        EXPECT_GE(conn.payloadSizes.front(), sim::SnapshotStream::OPENING_MIN_BYTES);
        sim::SnapshotOptions o;
        // The round was built with number 3, which goes out both as snapshot number and as request
        // id. The packet number comes from the market of that exchange. All three must match, or
        // the byte comparison fails even when the instruments are right.
        o.snapNo = 3;
        o.requestId = 3;
        o.packetNo = m.PacketNo(want[i].exchange);
        EXPECT_EQ(conn.Stream(),
                  sim::SnapshotStream::Bytes(want[i].topic, sim::MarketSnapshot::Instruments(m, want[i].exchange), o));
        // Full segments carry exactly the MSS.
        for (size_t k = 1; k + 1 < conn.payloadSizes.size(); ++k) {
            // The first payload is the opening message and the last is whatever remains, so both
            // are left out. Writing k + 1 on the left keeps the bound from wrapping when there are
            // no payloads.
            EXPECT_EQ(conn.payloadSizes[k], 1448u);
        }
    }
}

}  // namespace
