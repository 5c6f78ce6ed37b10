/*
 * Runs the simulator with one fault switched on, reads both ports of the card and checks that this
 * fault, and no other kind, shows up in the traffic and the statistics. The parameterised test
 * collects frames and snapshots into an Observed and hands it to the check function of its case.
 * Those functions replay the frames through the reference reader or regroup them by connection.
 * Two further tests cover the counter that decides when a fault is due, without a card.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ModelMatch.h"
#include "ServeFixture.h"
#include "support/RefMirp.h"

using namespace simtest;
using sim::Exchange;
using sim::FaultKind;

namespace {

struct Observed {
    std::vector<Frame> port0;
    std::vector<Frame> port1;
    sim::SimStats stats;
    std::map<Exchange, RefSnapshot> snapshot;      // taken before the incremental frames
    // Filled only for cases with an incremental part. Elsewhere it is empty and a lookup with at
    // would throw.
    std::map<Exchange, RefSnapshot> lastSnapshot;  // taken after them
    // Points into the server, so it may be used just while the Served object lives.
    const sim::Market* market = nullptr;
};

struct FaultCase {
    const char* name;
    FaultKind kind;
    const char* spec;
    int rounds;          // snapshot rounds to read before the incremental part
    double incremental;  // seconds with 513 on (0: none)
    std::function<void(const Observed&)> check;
};

// What a correct reader makes of the port-0 frames, applied from the first snapshot.
struct Applied {
    std::map<RefResult, int> results;
    std::set<std::pair<Exchange, uint32_t>> gapInstruments;
    std::vector<std::pair<Exchange, uint32_t>> undone;
    std::vector<std::pair<Exchange, uint32_t>> firstGaps;  // instrument of each first gap, in order
    size_t shortFrames = 0;
    size_t unknownTopic = 0;
};

Applied Apply(const Observed& o) {
    Applied a;
    // A copy, because applying a frame changes the records while the checks still need the first
    // snapshot as it was.
    auto snaps = o.snapshot;
    for (const Frame& f : o.port0) {
        RefHeader h;
        // Too short for a header, so the frame cannot be tied to an instrument and is counted
        // without touching a record.
        if (!RefReadHeader(f.data(), f.size(), &h)) {
            ++a.shortFrames;
            continue;
        }
        if (h.topic != 1000 && h.topic != 5000) {
            ++a.unknownTopic;
            continue;
        }
        const Exchange e = h.topic == 1000 ? Exchange::SHFE : Exchange::INE;
        const RefResult r = RefApply(snaps[e].records.at(static_cast<int32_t>(h.instNo)), f.data(), f.size());
        ++a.results[r];
        if (r == RefResult::Undone) a.undone.emplace_back(e, h.instNo);
        // insert reports true just for an instrument's first gap, so repeated gaps of the same one
        // are entered once and the order of first appearance is kept.
        if (r == RefResult::Gap && a.gapInstruments.insert({e, h.instNo}).second) a.firstGaps.emplace_back(e, h.instNo);
    }
    return a;
}

size_t ConnectionsWith(const Observed& o, const std::function<bool(const Connection&)>& pred) {
    size_t n = 0;
    for (const auto& [port, conn] : Collect(o.port1).byClient) n += pred(conn);
    return n;
}

// Some segment arrived twice in a row (a duplicate), rather than again later (a retransmission).
bool RepeatFollowsAtOnce(const Connection& c) {
    // Arrivals A, B, B give true, while A, B, C, B give false.
    for (size_t i = 1; i < c.arrival.size(); ++i) {
        if (c.arrival[i] == c.arrival[i - 1]) return true;
    }
    return false;
}

// Faults checked with this must do no lasting harm: each connection still reads to its last
// message and the records still agree with the model. The cases that use it have no incremental
// part, so the first snapshot can be compared with the final model.
void ExpectSnapshotsComplete(const Observed& o) {
    for (const auto& [port, conn] : Collect(o.port1).byClient) {
        const RefSnapshot s = RefReadSnapshot(conn.Stream());
        EXPECT_TRUE(s.wellFormed && s.lastSeen) << "client port " << port;
    }
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (const sim::Instrument& inst : o.market->Instruments(e)) {
            EXPECT_TRUE(RecordMatches(o.snapshot.at(e).records.at(inst.spec.no), inst));
        }
    }
}

// After the incremental faults the model is still the truth: a fresh snapshot shows it,
// dropped and refused changes counted in the change numbers.
void ExpectModelIsTruth(const Observed& o) {
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (const sim::Instrument& inst : o.market->Instruments(e)) {
            EXPECT_TRUE(RecordMatches(o.lastSnapshot.at(e).records.at(inst.spec.no), inst));
        }
    }
}

const FaultCase CASES[] = {
    {"gap", FaultKind::Gap, "1/300", 1, 0.25,
     [](const Observed& o) {
         const Applied a = Apply(o);
         EXPECT_EQ(o.stats.faults[static_cast<size_t>(FaultKind::Gap)], 1u);
         EXPECT_EQ(a.gapInstruments.size(), 1u) << "one instrument's change numbers skip";
         EXPECT_EQ(a.results.count(RefResult::Undone), 0u);
         // The skipped change is counted by the server but not sent, so 500 changes would leave
         // 499 frames.
         EXPECT_EQ(o.port0.size(), o.stats.changes - 1) << "one change went unsent";
         ExpectModelIsTruth(o);
     }},
    {"crossed", FaultKind::Crossed, "1/300", 1, 0.25,
     [](const Observed& o) {
         const Applied a = Apply(o);
         EXPECT_EQ(o.stats.faults[static_cast<size_t>(FaultKind::Crossed)], 1u);
         ASSERT_EQ(a.undone.size(), 1u) << "the crossing frame is refused";
         ASSERT_FALSE(a.firstGaps.empty());
         // The refused frame leaves the reader's record at the old change number, so that
         // instrument's next frame seems to skip one.
         EXPECT_EQ(a.firstGaps.front(), a.undone.front()) << "its instrument's next frame shows the hole";
         EXPECT_EQ(o.port0.size(), o.stats.changes);
         ExpectModelIsTruth(o);
     }},
    {"short0", FaultKind::Short0, "2/200", 1, 0.2,
     [](const Observed& o) {
         const Applied a = Apply(o);
         EXPECT_EQ(a.shortFrames, 2u);
         EXPECT_EQ(o.stats.faults[static_cast<size_t>(FaultKind::Short0)], 2u);
         // No gap may appear, as the short frames come on top of the real changes and replace
         // none.
         EXPECT_EQ(a.results.count(RefResult::Gap), 0u);
     }},
    {"garbage0", FaultKind::Garbage0, "2/200", 1, 0.2,
     [](const Observed& o) {
         const Applied a = Apply(o);
         EXPECT_EQ(a.unknownTopic, 2u);
         EXPECT_EQ(a.shortFrames, 0u);
         EXPECT_EQ(a.results.count(RefResult::Gap), 0u);
     }},
    {"short1", FaultKind::Short1, "1", 1, 0,
     [](const Observed& o) {
         EXPECT_EQ(Collect(o.port1).shortFrames, 1u);
         ExpectSnapshotsComplete(o);
     }},
    {"garbage1", FaultKind::Garbage1, "1", 1, 0,
     [](const Observed& o) {
         EXPECT_EQ(Collect(o.port1).notSnapshot, 1u);
         ExpectSnapshotsComplete(o);
     }},
    {"reorder", FaultKind::Reorder, "1", 1, 0,
     [](const Observed& o) {
         // Segments out of order, none of them repeated, in two connections. The reset case
         // further down expects its fault in one connection although the spec is the same.
         EXPECT_EQ(ConnectionsWith(o, [](const Connection& c) { return !c.InOrder() && c.Repeats() == 0; }), 2u);
         ExpectSnapshotsComplete(o);
     }},
    {"duplicate", FaultKind::Duplicate, "1", 1, 0,
     [](const Observed& o) {
         EXPECT_EQ(ConnectionsWith(o, [](const Connection& c) { return c.Repeats() == 1 && RepeatFollowsAtOnce(c); }),
                   2u);
         ExpectSnapshotsComplete(o);
     }},
    {"retransmit", FaultKind::Retransmit, "1", 1, 0,
     [](const Observed& o) {
         // The lone repeat comes after other segments, which is what tells it from the duplicate
         // case.
         EXPECT_EQ(ConnectionsWith(o, [](const Connection& c) { return c.Repeats() == 1 && !RepeatFollowsAtOnce(c); }),
                   2u);
         ExpectSnapshotsComplete(o);
     }},
    {"rst", FaultKind::Rst, "1", 2, 0,
     [](const Observed& o) {
         const Collected c = Collect(o.port1);
         size_t resets = 0;
         for (const auto& [port, conn] : c.byClient) {
             if (!conn.rst) continue;
             ++resets;
             EXPECT_GT(conn.rstData, 0u) << "a reset with data";
             EXPECT_FALSE(conn.fin);
             const RefSnapshot s = RefReadSnapshot(conn.Stream());
             EXPECT_TRUE(s.opened);
             EXPECT_FALSE(s.lastSeen) << "cut before the last message";
             EXPECT_EQ(s.snapNo, 1) << "in the first round only";
         }
         EXPECT_EQ(resets, 1u);
         EXPECT_EQ(o.stats.roundsStarted, 2u);
     }},
    {"bad-snapshot", FaultKind::BadSnapshot, "1", 2, 0,
     [](const Observed& o) {
         std::map<int32_t, int> failing;  // by round
         for (const auto& [port, conn] : Collect(o.port1).byClient) {
             const RefSnapshot s = RefReadSnapshot(conn.Stream());
             EXPECT_TRUE(s.lastSeen);
             for (const auto& [no, r] : s.records) failing[s.snapNo] += RefPriceCheck(r) != 0;
         }
         EXPECT_EQ(failing[1], 2) << "one crossed book per feed in the first round";
         EXPECT_EQ(failing[2], 0) << "then correct ones";
     }},
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, SwitchProducesItsFault) {
    const FaultCase& fc = GetParam();
    sim::SimConfig cfg = TestConfig(fc.name);
    // A short interval keeps the cases that read two rounds quick.
    cfg.resnapshot = 0.1;
    std::string error;
    ASSERT_TRUE(
        sim::FaultSpec::Parse(fc.spec, sim::DefaultEvery(fc.kind), &cfg.faults[static_cast<size_t>(fc.kind)], &error))
        << error;
    Served s(cfg);
    ASSERT_TRUE(s.Ok());

    Observed o;
    s.card->Set(512, 1);
    const size_t connections = cfg.feeds.size() * static_cast<size_t>(fc.rounds);
    EXPECT_TRUE(s.card->ReadUntil(
        1, o.port1, [connections](const std::vector<Frame>& f) { return EndedConnections(f) >= connections; }, 10));
    // Snapshots are switched off first, then the pause lets frames already under way arrive.
    // Draining them here keeps them out of the snapshot taken later and completes port1.
    s.card->Set(512, 0);
    Sleep(0.01);
    for (Frame& f : s.card->Drain(1)) o.port1.push_back(std::move(f));
    o.snapshot = SnapshotsByExchange(o.port1);
    if (fc.incremental > 0) {
        o.port0 = s.RunIncremental(fc.incremental);
        o.lastSnapshot = SnapshotsByExchange(s.TakeSnapshot());
    }
    // Stopped before statistics and model are read, so that they stand still and agree with the
    // frames collected.
    s.server.Stop();
    o.stats = s.server.Stats();
    o.market = &s.server.GetMarket();
    EXPECT_EQ(s.card->Errors(), 0);
    // Here the fault must have happened at least once; exact numbers are left to the case's own
    // check.
    EXPECT_GE(o.stats.faults[static_cast<size_t>(fc.kind)], 1u);
    for (size_t k = 0; k < sim::FAULT_KIND_COUNT; ++k) {
        if (k != static_cast<size_t>(fc.kind)) {
            EXPECT_EQ(o.stats.faults[k], 0u) << sim::FaultName(static_cast<FaultKind>(k));
        }
    }
    fc.check(o);
}

// Lets gtest show the case by its name instead of its raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Test names may hold only letters, digits and underscores, so bad-snapshot becomes bad_snapshot.
INSTANTIATE_TEST_SUITE_P(Each, Faults, ::testing::ValuesIn(CASES), [](const ::testing::TestParamInfo<FaultCase>& info) {
    std::string n = info.param.name;
    for (char& ch : n) {
        if (ch == '-') ch = '_';
    }
    return n;
});

// Faults due every so often keep coming until their count is spent.
TEST(FaultCounter, CountAndInterval) {
    // With 2/5 the fault is due at 5 and 10 and the count is then spent. A plain 1 with a default
    // interval of 3 is first due at 3.
    const struct {
        const char* spec;
        uint64_t defaultEvery;
        std::vector<int> due;  // opportunities (1-based) that inject, out of the first 12
    } cases[] = {
        {"0", 1, {}}, {"1", 1, {1}}, {"3", 1, {1, 2, 3}}, {"2/5", 1, {5, 10}}, {"inf/4", 1, {4, 8, 12}}, {"1", 3, {3}},
    };
    for (const auto& c : cases) {
        sim::FaultSpec spec;
        std::string error;
        ASSERT_TRUE(sim::FaultSpec::Parse(c.spec, c.defaultEvery, &spec, &error)) << c.spec;
        sim::FaultCounter counter(spec);
        std::vector<int> got;
        for (int i = 1; i <= 12; ++i) {
            // Due must be called once per opportunity, since the call itself advances the count
            // towards the interval. Mark then records the injection.
            if (counter.Due()) {
                counter.Mark();
                got.push_back(i);
            }
        }
        EXPECT_EQ(got, c.due) << c.spec;
    }
}

TEST(FaultCounter, StaysDueUntilInjected) {
    // One fault, due at the second opportunity. Until Mark is called it stays due, so a chance
    // that cannot be used does not lose the fault.
    sim::FaultCounter counter(sim::FaultSpec{1, 2});
    EXPECT_FALSE(counter.Due());
    EXPECT_TRUE(counter.Due());
    EXPECT_TRUE(counter.Due()) << "not marked: still due";
    counter.Mark();
    EXPECT_FALSE(counter.Due());
    EXPECT_EQ(counter.Injected(), 1u);
}

}  // namespace
