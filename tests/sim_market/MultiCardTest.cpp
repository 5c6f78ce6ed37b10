// One market served to several cards at once: the same incremental frames on every card,
// byte for byte and in the same order; a snapshot service per card, following that card's
// own register 512; and faults in one card's plan that leave every other card's stream
// as it would have been.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "ModelMatch.h"
#include "ServeFixture.h"
#include "support/RefMirp.h"

using namespace simtest;
using sim::Exchange;
using sim::FaultKind;

namespace {

// A server of `cards` cards and a reader on each, made before any frame goes out.
struct ServedCards {
    explicit ServedCards(sim::SimConfig config, size_t cards) {
        for (size_t i = 1; i < cards; ++i) config.moreDevices.push_back(config.device + "-" + std::to_string(i));
        server = std::make_unique<sim::SimServer>(config);
        std::string error;
        started = server->Start(&error);
        EXPECT_TRUE(started) << error;
        for (const std::string& d : config.Devices()) {
            readers.push_back(std::make_unique<CardReader>(d));
            EXPECT_TRUE(readers.back()->Ok()) << d;
        }
    }
    bool Ok() const {
        return started && std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->Ok(); });
    }
    CardReader& operator[](size_t i) { return *readers[i]; }

    // Switches 513 on card by card in `order`, reads every card for `seconds` while all are
    // on, then switches them off in the reverse order and takes what is left.
    std::vector<std::vector<Frame>> Incremental(const std::vector<size_t>& order, double seconds) {
        std::vector<std::vector<Frame>> frames(readers.size());
        auto drain = [&] {
            for (size_t i = 0; i < readers.size(); ++i)
                for (Frame& f : readers[i]->Drain(0)) frames[i].push_back(std::move(f));
        };
        for (size_t i : order) {
            readers[i]->Set(513, 1);
            Sleep(0.01);  // a few changes reach the cards switched on so far only
            drain();
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            drain();
            Sleep(0.0002);
        }
        for (auto i = order.rbegin(); i != order.rend(); ++i) {
            readers[*i]->Set(513, 0);
            Sleep(0.01);
            drain();
        }
        drain();
        return frames;
    }

    std::unique_ptr<sim::SimServer> server;
    bool started = false;
    std::vector<std::unique_ptr<CardReader>> readers;
};

// Where `inner` stands as one unbroken run within `outer`, or npos.
size_t RunWithin(const std::vector<Frame>& outer, const std::vector<Frame>& inner) {
    if (inner.empty()) return std::string::npos;
    const auto at = std::search(outer.begin(), outer.end(), inner.begin(), inner.end());
    return at == outer.end() ? std::string::npos : static_cast<size_t>(at - outer.begin());
}

// Every frame of the stream applied in order, from a snapshot, as a correct reader does.
std::map<RefResult, int> ApplyAll(std::map<Exchange, RefSnapshot>& snaps, const std::vector<Frame>& frames) {
    std::map<RefResult, int> results;
    for (const Frame& f : frames) {
        RefHeader h;
        if (!RefReadHeader(f.data(), f.size(), &h) || (h.topic != 1000 && h.topic != 5000)) {
            ++results[RefResult::Malformed];
            continue;
        }
        const Exchange e = h.topic == 1000 ? Exchange::SHFE : Exchange::INE;
        ++results[RefApply(snaps[e].records.at(static_cast<int32_t>(h.instNo)), f.data(), f.size())];
    }
    return results;
}

void ExpectEqualsMarket(const std::map<Exchange, RefSnapshot>& snaps, const sim::Market& market, const char* what) {
    ASSERT_EQ(snaps.size(), 2u) << what;
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (const sim::Instrument& inst : market.Instruments(e)) {
            EXPECT_TRUE(RecordMatches(snaps.at(e).records.at(inst.spec.no), inst)) << what;
        }
    }
}

// Cards switched on A, B, C and off C, B, A: each later card's frames are one unbroken run
// of the earlier card's, byte for byte; nothing differs where both took the market.
TEST(MultiCard, EveryCardGetsTheSameFramesInTheSameOrder) {
    ServedCards s(TestConfig("same"), 3);
    ASSERT_TRUE(s.Ok());
    const auto frames = s.Incremental({0, 1, 2}, 0.3);
    s.server->Stop();
    ASSERT_GT(frames[2].size(), 500u);
    EXPECT_GT(frames[0].size(), frames[1].size()) << "card A was on before and after B";
    EXPECT_GT(frames[1].size(), frames[2].size());
    EXPECT_NE(RunWithin(frames[0], frames[1]), std::string::npos) << "B's frames are a run of A's";
    EXPECT_NE(RunWithin(frames[1], frames[2]), std::string::npos) << "C's frames are a run of B's";
    for (size_t i = 0; i < 3; ++i) {
        const sim::SimStats c = s.server->CardStats(i);
        EXPECT_EQ(c.port0Frames, frames[i].size()) << "card " << i << " lapped";
        EXPECT_EQ(s[i].Errors(), 0);
        EXPECT_EQ(c.changes, s.server->Stats().changes) << "one market";
    }
    EXPECT_EQ(s.server->Stats().port0Frames, frames[0].size() + frames[1].size() + frames[2].size());
}

// Each host asks for its snapshot through its own 512 and gets a round of its own, of the
// market as it stands then: A's before the market moves, B's after; nothing on the port 1
// of a card that did not ask.
TEST(MultiCard, EachCardGetsItsOwnSnapshotOfTheMarketAsItStands) {
    ServedCards s(TestConfig("ownsnap"), 2);
    ASSERT_TRUE(s.Ok());
    const sim::Market opening(3, 16);  // TestConfig's seed and instruments

    s[0].Set(512, 1);
    std::vector<Frame> a;
    EXPECT_TRUE(s[0].ReadUntil(
        1, a, [](const std::vector<Frame>& f) { return EndedConnections(f) >= 2; }, 10));
    s[0].Set(512, 0);
    EXPECT_TRUE(s[1].ReadFor(1, 0.05).empty()) << "B did not ask";

    s.Incremental({0}, 0.1);  // the market moves: B is off and misses it
    s[1].Set(512, 1);
    std::vector<Frame> b;
    EXPECT_TRUE(s[1].ReadUntil(
        1, b, [](const std::vector<Frame>& f) { return EndedConnections(f) >= 2; }, 10));
    s[1].Set(512, 0);
    Sleep(0.01);
    EXPECT_TRUE(s[0].Drain(1).empty()) << "A did not ask again";
    s.server->Stop();

    ExpectEqualsMarket(SnapshotsByExchange(a), opening, "A's snapshot: the opening market");
    ExpectEqualsMarket(SnapshotsByExchange(b), s.server->GetMarket(), "B's snapshot: the market after the changes");
    EXPECT_EQ(s.server->CardStats(0).roundsCompleted, 1u);
    EXPECT_EQ(s.server->CardStats(1).roundsCompleted, 1u);
    EXPECT_GT(s.server->CardStats(0).port0Frames, 100u);
    EXPECT_EQ(s.server->CardStats(1).port0Frames, 0u);
}

// What card A's stream shows against B's, where both took the market: frames of B missing
// in A (lost) and frames of A that B has not (garbage). An overrun loses the change in hand
// and whatever the reader had not read when it was lapped, and a reader either is told it
// was lapped or, having kept up, reads the filler.
struct CardFaultCase {
    const char* name;
    FaultKind kind;
    sim::FaultSpec spec;
    size_t lost;   // exactly; at least, for an overrun
    size_t extra;  // exactly; not for an overrun
};

void PrintTo(const CardFaultCase& c, std::ostream* os) { *os << c.name; }

const CardFaultCase kIncrementalCases[] = {
    {"gap", FaultKind::Gap, {1, 300}, 1, 0},
    {"overrun", FaultKind::Overrun, {1, 300}, 1, 0},
    {"short0", FaultKind::Short0, {2, 200}, 0, 2},
    {"garbage0", FaultKind::Garbage0, {2, 200}, 0, 2},
};

class CardFault : public ::testing::TestWithParam<CardFaultCase> {};

// The fault is in card A's plan only: B takes a clean snapshot, then every change, and ends
// with exactly the market; A shows the fault and nothing else differs.
TEST_P(CardFault, OnCardAOnlyLeavesCardBUntouched) {
    const CardFaultCase& c = GetParam();
    sim::SimConfig cfg = TestConfig(c.name);
    cfg.cardFaults.push_back({cfg.device, c.kind, c.spec});
    ServedCards s(cfg, 2);
    ASSERT_TRUE(s.Ok());

    s[1].Set(512, 1);
    std::vector<Frame> snapB;
    EXPECT_TRUE(s[1].ReadUntil(
        1, snapB, [](const std::vector<Frame>& f) { return EndedConnections(f) >= 2; }, 10));
    s[1].Set(512, 0);
    const auto frames = s.Incremental({1, 0}, 0.25);  // B on first, off last: B takes every change
    s.server->Stop();

    auto snaps = SnapshotsByExchange(snapB);
    std::map<RefResult, int> results = ApplyAll(snaps, frames[1]);
    EXPECT_EQ(results[RefResult::Gap] + results[RefResult::Undone] + results[RefResult::Malformed], 0);
    EXPECT_EQ(static_cast<uint64_t>(results[RefResult::Applied]), s.server->Stats().changes);
    ExpectEqualsMarket(snaps, s.server->GetMarket(), "B's replica");
    const sim::SimStats statsB = s.server->CardStats(1);
    for (size_t k = 0; k < sim::FAULT_KIND_COUNT; ++k) EXPECT_EQ(statsB.faults[k], 0u) << sim::FaultName(FaultKind(k));
    EXPECT_EQ(s[1].Errors(), 0);

    const sim::SimStats statsA = s.server->CardStats(0);
    EXPECT_EQ(statsA.faults[static_cast<size_t>(c.kind)], c.spec.count);
    const std::set<Frame> inA(frames[0].begin(), frames[0].end()), inB(frames[1].begin(), frames[1].end());
    // Within the stretch both took: from A's first frame of the market to its last.
    std::vector<Frame> kept;
    for (const Frame& f : frames[0])
        if (inB.count(f)) kept.push_back(f);
    ASSERT_FALSE(kept.empty());
    const auto first = std::find(frames[1].begin(), frames[1].end(), kept.front());
    const auto last = std::find(frames[1].begin(), frames[1].end(), kept.back());
    size_t lost = 0;
    std::vector<Frame> windowB;
    for (auto it = first; it <= last; ++it) {
        if (inA.count(*it)) {
            windowB.push_back(*it);
        } else {
            ++lost;
        }
    }
    EXPECT_EQ(windowB, kept) << "what A got of the market is B's, in B's order";
    const size_t extra = frames[0].size() - kept.size();
    if (c.kind == FaultKind::Overrun) {
        EXPECT_GE(lost, c.lost);
        EXPECT_TRUE(s[0].Errors() > 0 || extra > 200) << s[0].Errors() << " errors, " << extra << " filler frames";
    } else {
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(extra, c.extra);
    }
}

INSTANTIATE_TEST_SUITE_P(Incremental, CardFault, ::testing::ValuesIn(kIncrementalCases),
                         [](const ::testing::TestParamInfo<CardFaultCase>& info) { return info.param.name; });

// Snapshot faults in A's plan spoil A's round only; B asking at the same time gets a whole,
// correct snapshot.
TEST(MultiCard, SnapshotFaultsOnCardAOnly) {
    for (const FaultKind kind : {FaultKind::Rst, FaultKind::BadSnapshot}) {
        SCOPED_TRACE(sim::FaultName(kind));
        sim::SimConfig cfg = TestConfig("snapfault");
        cfg.cardFaults.push_back({cfg.device, kind, {1, 1}});
        ServedCards s(cfg, 2);
        ASSERT_TRUE(s.Ok());
        s[0].Set(512, 1);
        s[1].Set(512, 1);
        std::vector<Frame> a, b;
        auto ended = [](const std::vector<Frame>& f) { return EndedConnections(f) >= 2; };
        EXPECT_TRUE(s[0].ReadUntil(1, a, ended, 10));
        EXPECT_TRUE(s[1].ReadUntil(1, b, ended, 10));
        s[0].Set(512, 0);
        s[1].Set(512, 0);
        s.server->Stop();

        size_t spoiled = 0;
        for (const auto& [port, conn] : Collect(a).byClient) {
            const RefSnapshot snap = RefReadSnapshot(conn.Stream());
            for (const auto& [no, r] : snap.records) spoiled += RefPriceCheck(r) != 0;
            spoiled += conn.rst;
        }
        EXPECT_GE(spoiled, 1u) << "A's round carries the fault";
        for (const auto& [port, conn] : Collect(b).byClient) {
            EXPECT_FALSE(conn.rst);
            const RefSnapshot snap = RefReadSnapshot(conn.Stream());
            EXPECT_TRUE(snap.wellFormed && snap.lastSeen);
            for (const auto& [no, r] : snap.records) EXPECT_EQ(RefPriceCheck(r), 0);
        }
        ExpectEqualsMarket(SnapshotsByExchange(b), s.server->GetMarket(), "B's snapshot");
        EXPECT_EQ(s.server->CardStats(0).faults[static_cast<size_t>(kind)], 1u);
        EXPECT_EQ(s.server->CardStats(1).faults[static_cast<size_t>(kind)], 0u);
    }
}

// The crossed frame is the exchange's: it reaches every card, counted once.
TEST(MultiCard, CrossedFrameReachesEveryCard) {
    sim::SimConfig cfg = TestConfig("crossed");
    cfg.faults[static_cast<size_t>(FaultKind::Crossed)] = {1, 300};
    ServedCards s(cfg, 2);
    ASSERT_TRUE(s.Ok());
    const auto frames = s.Incremental({0, 1}, 0.25);
    s.server->Stop();
    EXPECT_NE(RunWithin(frames[0], frames[1]), std::string::npos);
    EXPECT_EQ(s.server->Stats().faults[static_cast<size_t>(FaultKind::Crossed)], 1u);
    EXPECT_EQ(s.server->CardStats(0).faults[static_cast<size_t>(FaultKind::Crossed)], 1u);
    EXPECT_EQ(s.server->CardStats(1).faults[static_cast<size_t>(FaultKind::Crossed)], 1u);
}

TEST(MultiCard, SettingsThatDoNotGoTogether) {
    const struct {
        std::function<void(sim::SimConfig&)> set;
        const char* error;
    } cases[] = {
        {[](sim::SimConfig& c) {
             c.moreDevices = {"b", "a"};
         },
         "card a given twice"},
        {[](sim::SimConfig& c) { c.moreDevices = {""}; }, "no device name"},
        {[](sim::SimConfig& c) {
             c.cardFaults = {{"z", FaultKind::Gap, {1, 1}}};
         },
         "fault gap for card z, which is not served"},
        {[](sim::SimConfig& c) {
             c.cardFaults = {{"a", FaultKind::Crossed, {1, 1}}};
         },
         "fault crossed is in the exchange's stream and reaches every card: give it without a card"},
    };
    for (const auto& c : cases) {
        sim::SimConfig cfg;
        cfg.device = "a";
        c.set(cfg);
        EXPECT_EQ(cfg.Check(), c.error);
    }
    // A card's own entry replaces the common one, the later of two winning.
    sim::SimConfig cfg;
    cfg.device = "a";
    cfg.moreDevices = {"b"};
    cfg.faults[static_cast<size_t>(FaultKind::Gap)] = {5, 10};
    cfg.cardFaults = {{"a", FaultKind::Gap, {1, 2}}, {"a", FaultKind::Gap, {0, 1}}, {"b", FaultKind::Rst, {2, 1}}};
    EXPECT_EQ(cfg.Check(), "");
    EXPECT_EQ(cfg.PlanOf("a")[static_cast<size_t>(FaultKind::Gap)].count, 0u);
    EXPECT_EQ(cfg.PlanOf("b")[static_cast<size_t>(FaultKind::Gap)].count, 5u);
    EXPECT_EQ(cfg.PlanOf("b")[static_cast<size_t>(FaultKind::Rst)].count, 2u);
    EXPECT_EQ(cfg.PlanOf("a")[static_cast<size_t>(FaultKind::Rst)].count, 0u);
}

}  // namespace
