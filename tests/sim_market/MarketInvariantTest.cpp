/*
 * Checks the market model against an independent reader: the generator changes the market in place
 * and hands out a frame for each change, and a reference record updated from that frame alone has
 * to end up equal to the model. The starting records come from the snapshot, which therefore has
 * to be read before the first change is generated. After that, each event goes through header
 * check, apply, comparison and book check, so a failure names the first event where the two part.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ModelMatch.h"
#include "RefMdqp.h"
#include "sim/market/EventGenerator.h"
#include "sim/market/Market.h"
#include "sim/market/MarketSnapshot.h"
#include "sim/wire/SnapshotStream.h"
#include "support/RefMirp.h"

using namespace simtest;
using sim::Exchange;

namespace {

constexpr uint16_t SHFE_TOPIC = 1000;
constexpr uint16_t INE_TOPIC = 5000;

// Each exchange's records as a reader builds them from the snapshot, with junk in levels
// 6 to 10 (a real table keeps whatever earlier frames pushed there).
std::map<Exchange, std::map<int32_t, RefRecord>> SnapshotState(const sim::Market& m) {
    std::map<Exchange, std::map<int32_t, RefRecord>> out;
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        const RefSnapshot snap = RefReadSnapshot(sim::SnapshotStream::Bytes(1, sim::MarketSnapshot::Instruments(m, e)));
        EXPECT_TRUE(snap.wellFormed);
        out[e] = snap.records;
        for (auto& [no, r] : out[e]) {
            // Zero-based 5 to 9 are levels 6 to 10, which RecordMatches does not look at. If one
            // of these values ever ends up in a visible level, it shows as a price like 1000005
            // instead of a harmless zero.
            for (int k = 5; k < 10; ++k) {
                r.bidPx[k] = 1e6 + k;
                r.bidVol[k] = 77;
                r.askPx[k] = -1e6 - k;
                r.askVol[k] = 88;
            }
        }
    }
    return out;
}

Exchange ByTopic(uint16_t topic) { return topic == SHFE_TOPIC ? Exchange::SHFE : Exchange::INE; }

struct Seeded {
    uint64_t seed;
    int instruments;
    int events;
};

// googletest finds this overload by argument-dependent lookup and uses it to print the parameter
// of a failing case.
void PrintTo(const Seeded& s, std::ostream* os) {
    *os << "seed " << s.seed << ", " << s.instruments << " instruments, " << s.events << " events";
}

class MarketInvariant : public ::testing::TestWithParam<Seeded> {};

// Every frame, applied by a correct reader to the state it had, gives the model's new
// state; every book stays valid; every change takes the next change number.
TEST_P(MarketInvariant, FramesReproduceTheModel) {
    const Seeded p = GetParam();
    sim::Market market(p.seed, p.instruments);
    auto state = SnapshotState(market);
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (const sim::Instrument& inst : market.Instruments(e)) {
            ASSERT_TRUE(inst.ValidBook()) << inst.spec.id;
            ASSERT_TRUE(RecordMatches(state[e].at(inst.spec.no), inst)) << "snapshot";
        }
    }
    // The generator works on the same market object, so a lookup after Next() sees the state the
    // new frame has to lead to.
    sim::EventGenerator gen(market, p.seed);
    gen.SetExchange(Exchange::SHFE, true, SHFE_TOPIC);
    gen.SetExchange(Exchange::INE, true, INE_TOPIC);

    std::map<sim::EventKind, int> kinds;
    int multiOpFrames = 0;  // frames whose price changes depend on each other's moves
    for (int i = 0; i < p.events; ++i) {
        const sim::MarketChange c = gen.Next();
        ++kinds[c.kind];
        RefHeader h;
        // The assertions on the header come before the record is looked up, because the exchange
        // and number select which record the frame is applied to.
        ASSERT_TRUE(RefReadHeader(c.frame.data(), c.frame.size(), &h));
        const Exchange e = ByTopic(h.topic);
        ASSERT_EQ(e, c.exchange);
        ASSERT_EQ(static_cast<int32_t>(h.instNo), c.instNo);
        const sim::Instrument& inst = *market.Find(e, c.instNo);
        RefRecord& r = state[e].at(c.instNo);
        // The record is updated in place and carried to the next event. One wrong frame would
        // spoil later comparisons too, hence ASSERT and not EXPECT.
        const RefResult res = RefApply(r, c.frame.data(), c.frame.size());
        ASSERT_EQ(res, RefResult::Applied) << "event " << i << " (" << sim::EventKindName(c.kind) << ") on "
                                           << inst.spec.id << ": " << RefResultName(res);
        ASSERT_TRUE(RecordMatches(r, inst)) << "after event " << i << " (" << sim::EventKindName(c.kind) << ")";
        ASSERT_TRUE(inst.ValidBook()) << inst.spec.id << " after event " << i;
        int priceOps = 0;
        // Walks the fields behind the first 24 bytes, stepping 16, 32 or 8 bytes by id. A 56-byte
        // frame with two 0x1001 fields is read at 24 and 40, stops at 56 and counts as a multi-op
        // frame.
        for (size_t at = 24; at + 16 <= c.frame.size();) {
            const uint16_t id = static_cast<uint16_t>(c.frame[at] | c.frame[at + 1] << 8);
            priceOps += id == 0x1001;
            at += id == 0x1001 || id == 0x1019 || id == 0x101a ? 16 : id == 0x1002 ? 32 : 8;
        }
        multiOpFrames += priceOps >= 2;
    }
    // The mix moved every kind of change.
    for (sim::EventKind k : {sim::EventKind::AddLevel, sim::EventKind::ModifyLevel, sim::EventKind::DeleteLevel,
                             sim::EventKind::Trade, sim::EventKind::Statistics}) {
        // With 20000 events each kind has to occur more than 400 times, with 5000 more than 100,
        // so a passing run cannot have missed a kind.
        EXPECT_GT(kinds[k], p.events / 50) << sim::EventKindName(k);
    }
    EXPECT_GT(multiOpFrames, p.events / 50);
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (const sim::Instrument& inst : market.Instruments(e)) {
            EXPECT_TRUE(RecordMatches(state[e].at(inst.spec.no), inst)) << "at the end";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MarketInvariant,
                         ::testing::Values(Seeded{1, 40, 20000}, Seeded{7, 8, 20000}, Seeded{42, 200, 20000},
                                           Seeded{99, 1, 5000}),
                         [](const ::testing::TestParamInfo<Seeded>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // first becomes seed1_40instruments.
                             return "seed" + std::to_string(info.param.seed) + "_" +
                                    std::to_string(info.param.instruments) + "instruments";
                         });

}  // namespace
