// Two card hosts fed one market by one simulator. Each host's mdpublisher ends equal to the
// one truth file whatever card A's own faults (frames dropped, the snapshot connection
// reset, the ring overrun) did to host A. Across network namespaces, a consumer host
// follows each host's mdfanout with an mdsub of its own; every fault on host A of
// HostFaults.h leaves B's consumer untouched, and both replicas end equal to the truth.
#include <gtest/gtest.h>

#include <functional>

#include "CardHosts.h"
#include "HostFaults.h"

using namespace redundancy;

namespace {

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

constexpr const char* kPhase = "start initialization, enabled mask";

class TwoCards : public CardHosts {
protected:
    TwoCards() : CardHosts(false) {}
};

// A fault in card A's plan only, the number of snapshot phases it costs host A and the
// simulator's count of it on card A.
struct CardAFault {
    const char* name;
    const char* option;  // --fault-KIND, given as A=COUNT[/EVERY]
    const char* spec;
    size_t phasesA;
    const char* status;  // in card A's status line once injected
};

void PrintTo(const CardAFault& f, std::ostream* os) { *os << f.name; }

const CardAFault kCardAFaults[] = {
    {"FramesDropped", "--fault-gap", "1/3000", 2, "faults gap 1"},
    {"SnapshotConnectionReset", "--fault-rst", "1", 1, "faults rst 1"},
    {"RingOverrun", "--fault-overrun", "1/3000", 2, "faults overrun 1"},
};

class CardAFaults : public TwoCards, public testing::WithParamInterface<CardAFault> {};

// Host A copes with its card's fault (a hole in the change numbers: a snapshot of its own;
// a reset snapshot connection: the next round); host B never notices: one snapshot phase,
// a card without faults. Both tables end equal to the one truth.
TEST_P(CardAFaults, EachPublisherEndsEqualToTheOneTruth) {
    const CardAFault& f = GetParam();
    StartSimulator(301, {f.option, A().device + "=" + f.spec});
    StartPublisher(A());
    StartPublisher(B());
    OutputCounter phasesA(A().publisher->StdoutPath(), kPhase);
    ASSERT_TRUE(WaitFor([&] { return CardStatus(A()).find(f.status) != std::string::npos; }, seconds(60)))
        << "the fault on card A: " << CardStatus(A());
    ASSERT_TRUE(WaitFor([&] { return phasesA.Count() >= f.phasesA; }, seconds(60)))
        << "host A's snapshot phases: " << A().publisher->Stdout();
    ASSERT_TRUE(WaitFor([&] { return mdshm_state_of(&A().view) == MDSHM_STATE_LIVE; }, seconds(60)))
        << "host A live again";
    MarketMoves(1000);
    EXPECT_NE(CardStatus(B()).find("faults none"), std::string::npos) << CardStatus(B());
    StopMarket();

    EXPECT_EQ(TableVersusTruth(A()), "");
    EXPECT_EQ(TableVersusTruth(B()), "");
    EXPECT_EQ(Count(A().publisher->Stdout(), kPhase), f.phasesA) << A().publisher->Stdout();
    // The overrun reached host A's reader as the card's ring overrunning it, or (a reader that
    // kept pace) as the filler's frames dropped; host B's reader saw neither.
    const mdshm_counters& a = A().view.companion->header.counters;
    const mdshm_counters& b = B().view.companion->header.counters;
    if (std::string(f.option) == "--fault-overrun") {
        EXPECT_TRUE(WaitFor([&] { return a.ring_laps > 0 || a.dropped >= 200; }, seconds(30)))
            << a.ring_laps << " laps, " << a.dropped << " dropped";
    }
    EXPECT_EQ(b.ring_laps + b.dropped, 0u);
    EXPECT_EQ(Count(B().publisher->Stdout(), kPhase), 1u) << "host B took one snapshot: " << B().publisher->Stdout();
}

INSTANTIATE_TEST_SUITE_P(OnCardA, CardAFaults, testing::ValuesIn(kCardAFaults),
                         [](const testing::TestParamInfo<CardAFault>& info) { return std::string(info.param.name); });

class TwoCardHosts : public CardHosts {
protected:
    TwoCardHosts() : CardHosts(true) {}

    // The simulator, both hosts and a consumer of each, all live.
    void StartAll(uint64_t seed, const std::vector<std::string>& simulator = {}) {
        ASSERT_NO_FATAL_FAILURE(StartBothHosts(seed, simulator));
        m_subA = &Subscribe({&A()}, "a.csv");
        m_subB = &Subscribe({&B()}, "b.csv");
        m_liveA = std::make_unique<OutputCounter>(m_subA->StderrPath(), "mdsub: live (");
        m_liveB = std::make_unique<OutputCounter>(m_subB->StderrPath(), "mdsub: live (");
        ASSERT_TRUE(WaitFor([&] { return m_liveA->Count() >= 1 && m_liveB->Count() >= 1; }, seconds(60)))
            << "both consumers live: " << m_subA->Stderr() << m_subB->Stderr();
        ASSERT_NO_FATAL_FAILURE(MarketMoves(1000));
    }

    // The market stops; both tables equal the truth, and each replica its host's table.
    void EndAndCompare() {
        ASSERT_NO_FATAL_FAILURE(StopMarketAndCheckTables());
        EXPECT_EQ(ReplicaVersusTables(*m_subA, "a.csv", {&A()}), "") << "host A's consumer";
        EXPECT_EQ(ReplicaVersusTables(*m_subB, "b.csv", {&B()}), "") << "host B's consumer";
    }

    ChildProcess* m_subA = nullptr;
    ChildProcess* m_subB = nullptr;
    std::unique_ptr<OutputCounter> m_liveA, m_liveB;
};

TEST_F(TwoCardHosts, BothReplicasEndEqualToTheTruth) {
    ASSERT_NO_FATAL_FAILURE(StartAll(311));
    ASSERT_NO_FATAL_FAILURE(MarketMoves(2000));
    EndAndCompare();
    EXPECT_TRUE(Untouched(*m_subA)) << m_subA->Stderr();
    EXPECT_TRUE(Untouched(*m_subB)) << m_subB->Stderr();
}

class FaultsOnHostA : public TwoCardHosts, public testing::WithParamInterface<HostFault> {};

// Host A's consumer ends live and equal to its host's table (after a resynchronisation,
// where the fault must cost one), both tables equal to the truth; B's consumer never
// resynchronised, never saw a gap, took one snapshot.
TEST_P(FaultsOnHostA, LeaveHostBsConsumerUntouched) {
    const HostFault& f = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartAll(321, f.simulator ? f.simulator(*this) : std::vector<std::string>{}));
    const size_t liveBefore = m_liveA->Count();
    ASSERT_NO_FATAL_FAILURE(RideOut(*this, f));
    if (f.resyncsA) {
        ASSERT_TRUE(WaitFor([&] { return m_liveA->Count() > liveBefore; }, seconds(60)))
            << "host A's consumer live again: " << m_subA->Stderr();
    }
    ASSERT_TRUE(WaitFor([&] { return mdshm_state_of(&A().view) == MDSHM_STATE_LIVE; }, seconds(60)))
        << "host A's table live";
    ASSERT_NO_FATAL_FAILURE(MarketMoves(1000));
    EndAndCompare();
    EXPECT_TRUE(Untouched(*m_subB)) << m_subB->Stderr();
    if (f.resyncsA) {
        EXPECT_NE(m_subA->Stderr().find("resynchronising"), std::string::npos) << "host A's consumer";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, FaultsOnHostA, testing::ValuesIn(HostAFaults()),
                         [](const testing::TestParamInfo<HostFault>& info) { return std::string(info.param.name); });

}  // namespace
