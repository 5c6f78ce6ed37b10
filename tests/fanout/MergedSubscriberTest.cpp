// The subscriber over two scripted fan-outs (A and B) in this process, merged by change
// number: the first copy of a change wins and the later is a counted duplicate (or a logged
// divergence); no source's recovery, replay or new run moves an instrument backwards; a
// numbering that starts again is followed; one source's gap asks that source alone for a
// snapshot; a dead source goes silent, then gone, while the merged view stays live.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedFanout.h"
#include "WireBuilder.h"
#include "mdfeed/subscriber.hpp"

using fanout_test::Record;
using fanout_test::ScriptedFanout;
using mdfeed::SourceHealth;
using mdfeed::Subscriber;
using mdfeed::SubscriberState;

namespace {

using Clock = std::chrono::steady_clock;

struct Delivery {
    uint32_t slot;
    uint32_t change;
    size_t source;
};

class MergedSubscriber : public testing::Test {
protected:
    void SetUp() override {
        for (ScriptedFanout* s : {&m_a, &m_b}) {
            ASSERT_TRUE(s->Ok());
            s->table = {{1, Record(1, 100)}, {2, Record(2, 200)}};
        }
        mdfeed::SubscriberOptions o;
        mdfeed::SubscriberSources two;
        two.sources = {{"", m_a.Updates(), m_a.Snapshots(), "", "", ""},
                       {"", m_b.Updates(), m_b.Snapshots(), "", "", ""}};
        o.snapshotRetry = std::chrono::milliseconds(20);
        o.silence = std::chrono::milliseconds(400);
        m_sub = std::make_unique<Subscriber>(o, two);
        m_sub->OnLog([this](const std::string& line) { m_log += line + "\n"; });
        m_sub->OnSourcedUpdate([this](uint32_t slot, const instrument& rec, const mdfanout_header&, size_t source) {
            m_delivered.push_back({slot, rec.change_no, source});
        });
        m_sub->OnState([this](SubscriberState s, const std::string&) { m_states.push_back(s); });
        m_sub->OnHealth([this](size_t source, SourceHealth h, const std::string&) { m_health[source].push_back(h); });
        std::string error;
        ASSERT_TRUE(m_sub->Start(&error)) << error;
        ASSERT_TRUE(Pump([&] { return BothLive(); }, "both sources live"));
        EXPECT_EQ(m_sub->Source(0).name, "A");
        EXPECT_EQ(m_sub->Source(1).name, "B");
        EXPECT_EQ(Change(1), 100u);
        m_delivered.clear();
    }

    bool BothLive() const {
        return m_sub->Source(0).state == SubscriberState::Live && m_sub->Source(1).state == SubscriberState::Live;
    }
    // Runs both fan-outs and the subscriber until `done` holds; false after 20 s.
    testing::AssertionResult Pump(const std::function<bool()>& done, const std::string& what) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (Clock::now() > deadline) return testing::AssertionFailure() << "timed out waiting for " << what;
            m_a.Step();
            m_b.Step();
            m_sub->Poll(std::chrono::milliseconds(1));
        }
        return testing::AssertionSuccess();
    }
    // `rec` as the next update of fan-out `s`, which then holds it; waits until the source
    // (index `i`) has applied it.
    void Send(ScriptedFanout& s, size_t i, const instrument& rec, uint32_t slot = 1) {
        s.table[slot] = rec;
        s.Send(s.wire.Message(MDFANOUT_KIND_UPDATE, ++s.seq, 0, {{slot, rec}}));
        ASSERT_TRUE(Pump([&] { return m_sub->Source(i).lastSeq == s.seq; },
                         "source " + std::to_string(i) + " applying seq " + std::to_string(s.seq)));
    }
    // The exchange numbers `rec`'s instrument again on fan-out `s`'s host: its publisher
    // drops the lower numbers as stale until it rebuilds from a snapshot, which moves its
    // epoch; the source (index `i`) resynchronises and loads that snapshot.
    void Renumber(ScriptedFanout& s, size_t i, const instrument& rec, uint32_t slot = 1) {
        s.table[slot] = rec;
        ++s.wire.epoch;
        ASSERT_TRUE(Pump(
            [&] { return m_sub->Source(i).epoch == s.wire.epoch && m_sub->Source(i).state == SubscriberState::Live; },
            "source " + std::to_string(i) + " live on its publisher's new epoch"));
    }
    uint32_t Change(uint32_t slot) const {
        instrument r;
        return m_sub->Copy(slot, &r) ? r.change_no : 0;
    }
    // The callback never saw slot 1's change number go down.
    void ExpectNeverBackwards(const char* what) const {
        uint32_t last = 0;
        for (const Delivery& d : m_delivered) {
            if (d.slot != 1) continue;
            EXPECT_GE(d.change, last) << what << ": slot 1 moved back";
            last = d.change;
        }
    }

    ScriptedFanout m_a, m_b;
    std::unique_ptr<Subscriber> m_sub;
    std::vector<Delivery> m_delivered;
    std::vector<SubscriberState> m_states;
    std::map<size_t, std::vector<SourceHealth>> m_health;
    std::string m_log;
};

}  // namespace

TEST_F(MergedSubscriber, TheFirstCopyWinsAndTheLaterIsACountedDuplicate) {
    const uint64_t winsB = m_sub->Source(1).wins;  // the first snapshot's records, if B's came first
    Send(m_a, 0, Record(1, 101));
    Send(m_b, 1, Record(1, 101));
    Send(m_b, 1, Record(1, 102));
    Send(m_a, 0, Record(1, 102));
    ASSERT_EQ(m_delivered.size(), 2u);
    EXPECT_EQ(m_delivered[0].change, 101u);
    EXPECT_EQ(m_delivered[0].source, 0u) << "A's copy of 101 came first";
    EXPECT_EQ(m_delivered[1].change, 102u);
    EXPECT_EQ(m_delivered[1].source, 1u) << "B's copy of 102 came first";
    EXPECT_EQ(Change(1), 102u);
    const mdfeed::MergeCounters m = m_sub->Merge();
    EXPECT_EQ(m.duplicates, 2u + 2u) << "the two later copies, and the second snapshot's two records";
    EXPECT_EQ(m.divergences, 0u);
    EXPECT_EQ(m_sub->Source(0).duplicates + m_sub->Source(1).duplicates, m.duplicates);
    EXPECT_EQ(m_sub->Source(1).wins, winsB + 1) << "102";
    EXPECT_EQ(m_log.find("divergence"), std::string::npos) << m_log;
}

TEST_F(MergedSubscriber, ADifferingLaterCopyIsALoggedDivergenceAndNeverApplied) {
    Send(m_a, 0, Record(1, 101));
    instrument other = Record(1, 101);
    other.volume = 7;  // B's host computed another book for the same change
    Send(m_b, 1, other);
    EXPECT_EQ(m_sub->Merge().divergences, 1u);
    EXPECT_EQ(m_sub->Source(1).divergences, 1u);
    EXPECT_EQ(m_sub->Source(0).divergences, 0u);
    instrument held;
    ASSERT_TRUE(m_sub->Copy(1, &held));
    EXPECT_EQ(held.volume, 0u) << "A's copy, taken first, stays";
    ASSERT_EQ(m_delivered.size(), 1u);
    EXPECT_NE(m_log.find("divergence: slot 1 instrument I1 change 101: source B's copy differs from source A's"),
              std::string::npos)
        << m_log;

    // Hosts configured apart diverge on every change: counted each time, logged a hundred
    // times, not flooding the log.
    for (uint32_t n = 102; n < 252; ++n) {
        Send(m_a, 0, Record(1, n));
        instrument differs = Record(1, n);
        differs.volume = 7;
        Send(m_b, 1, differs);
    }
    EXPECT_EQ(m_sub->Merge().divergences, 151u);
    size_t lines = 0;
    for (size_t at = m_log.find("divergence:"); at != std::string::npos; at = m_log.find("divergence:", at + 1))
        ++lines;
    EXPECT_EQ(lines, 100u);
}

// B falls behind, then recovers by a snapshot of its older table, starts a new fan-out run,
// or replays older changes: the merged view keeps A's newer numbers throughout.
TEST_F(MergedSubscriber, NoSourceMovesAnInstrumentBackwards) {
    for (uint32_t n = 101; n <= 112; ++n) Send(m_a, 0, Record(1, n));
    struct Case {
        const char* what;
        std::function<void(ScriptedFanout&)> provoke;
    };
    const Case cases[] = {
        {"a gap, then a snapshot of an older table",
         [](ScriptedFanout& s) {
             s.seq += 5;
             s.Send(s.wire.Message(MDFANOUT_KIND_HEARTBEAT, s.seq));
         }},
        {"a new fan-out run",
         [](ScriptedFanout& s) {
             s.wire.fanoutRun += 1;
             s.seq = 1;
             s.Send(s.wire.Message(MDFANOUT_KIND_HEARTBEAT, s.seq));
         }},
        {"a publisher restart",
         [](ScriptedFanout& s) {
             s.wire.runId += 1;
             s.Send(s.wire.Message(MDFANOUT_KIND_EVENT, ++s.seq, MDFANOUT_EVENT_RESTARTED));
         }},
    };
    for (const Case& c : cases) {
        const uint64_t snapshots = m_sub->Source(1).counters.snapshots;
        c.provoke(m_b);
        ASSERT_TRUE(Pump([&] { return m_sub->Source(1).counters.snapshots > snapshots && BothLive(); }, c.what))
            << c.what;
        EXPECT_EQ(Change(1), 112u) << c.what;
    }
    // Older changes replayed by B: older than the history kept (stale), then within it, one
    // of them after a newer one (B's numbers went back, to copies the merged view took).
    for (uint32_t n : {101u, 103u, 110u, 111u, 109u}) Send(m_b, 1, Record(1, n));
    EXPECT_EQ(Change(1), 112u);
    EXPECT_EQ(m_sub->Merge().restarts, 0u) << "a replay taken for a new numbering";
    EXPECT_EQ(m_sub->Source(1).stale, 5u) << "the three snapshots' 100, 101 and 103: older than the history";
    Send(m_b, 1, Record(1, 113));
    EXPECT_EQ(Change(1), 113u) << "B's next change still wins";
    ExpectNeverBackwards("B's recoveries and replays");
    EXPECT_EQ(m_sub->Merge().divergences, 0u) << m_log;
}

// The exchange numbers again (a new session): A's numbers go back first and are followed at
// once; B's copies of the old numbering are stale until B's numbers go back too, and then
// B's copies win again when they come first.
TEST_F(MergedSubscriber, ANumberingThatStartsAgainIsFollowed) {
    Send(m_a, 0, Record(1, 101));
    Send(m_b, 1, Record(1, 101));
    Renumber(m_a, 0, Record(1, 1));
    EXPECT_EQ(Change(1), 1u) << "the new numbering taken from A";
    EXPECT_EQ(m_sub->Merge().restarts, 1u);
    EXPECT_NE(m_log.find("change numbers of slot 1 instrument I1 started again, first from source A"),
              std::string::npos)
        << m_log;
    Send(m_b, 1, Record(1, 102));  // B still on the old numbering
    EXPECT_EQ(Change(1), 1u);
    EXPECT_EQ(m_sub->Source(1).stale, 1u);
    Renumber(m_b, 1, Record(1, 1));  // B's numbers go back: it joins
    Send(m_b, 1, Record(1, 2));
    EXPECT_EQ(Change(1), 2u);
    Send(m_a, 0, Record(1, 2));
    ASSERT_FALSE(m_delivered.empty());
    EXPECT_EQ(m_delivered.back().source, 1u) << "B's first copy of the new 2 won";
    EXPECT_EQ(m_sub->Merge().restarts, 1u) << "one restart for the slot";
    EXPECT_EQ(m_sub->Merge().divergences, 0u) << m_log;
}

// A's numbers went back alone and A then died (its fan-out gone, or its publisher silent):
// B's copies, of the numbering B is on, are followed rather than waited for.
TEST_F(MergedSubscriber, ANumberingOfASourceThatDiedIsNotWaitedFor) {
    struct Case {
        const char* what;
        std::function<void()> kill;
        std::function<bool()> dead;
    };
    const Case cases[] = {
        {"the publisher went silent", [&] { m_a.PublisherSilent(true); },
         [&] { return m_sub->Source(0).publisherSilent; }},
        {"the fan-out went silent", [&] { m_a.beating = false; },
         [&] { return m_sub->Source(0).health == SourceHealth::Gone; }},
    };
    uint32_t n = 100;
    uint64_t restarts = 0;
    for (const Case& c : cases) {
        if (m_sub->Source(0).publisherSilent) {  // the last case's publisher back
            m_a.PublisherSilent(false);
            ASSERT_TRUE(Pump([&] { return !m_sub->Source(0).publisherSilent; }, "A's publisher alive again"));
        }
        Send(m_a, 0, Record(1, n + 1));
        Renumber(m_a, 0, Record(1, 1));
        ASSERT_EQ(Change(1), 1u) << c.what;
        c.kill();
        ASSERT_TRUE(Pump(c.dead, c.what)) << c.what;
        Send(m_b, 1, Record(1, n + 2));
        EXPECT_EQ(Change(1), n + 2) << c.what << ": the slot froze on A's numbering";
        EXPECT_EQ(m_sub->Merge().restarts, restarts += 2) << c.what;
        EXPECT_EQ(m_delivered.back().source, 1u) << c.what;
        n += 2;
    }
}

// B's gap: B alone is asked for a snapshot; A is not, and the merged view never leaves live.
TEST_F(MergedSubscriber, AGapOnOneSourceAsksThatSourceAlone) {
    const int aRequests = m_a.requests, bRequests = m_b.requests;
    m_states.clear();
    m_b.seq += 3;
    m_b.table[1] = Record(1, 103);
    m_b.Send(m_b.wire.Update(m_b.seq, 1, 103));
    ASSERT_TRUE(Pump([&] { return m_sub->Source(1).counters.snapshots == 2 && BothLive(); }, "B resynchronised"));
    // B's snapshot is ahead of A's stream, which brings each change.
    for (uint32_t n = 101; n <= 104; ++n) Send(m_a, 0, Record(1, n));
    EXPECT_GT(m_b.requests, bRequests);
    EXPECT_EQ(m_a.requests, aRequests) << "A was asked for a snapshot because of B's gap";
    EXPECT_EQ(m_sub->Source(1).counters.gaps, 1u);
    EXPECT_EQ(m_sub->Source(0).counters.gaps, 0u);
    EXPECT_EQ(m_sub->Source(1).snapshotRequests, static_cast<uint64_t>(m_b.requests));
    EXPECT_TRUE(m_states.empty()) << "the merged state changed";
    EXPECT_EQ(Change(1), 104u);
}

TEST_F(MergedSubscriber, ADeadSourceGoesSilentThenGoneWhileTheMergedViewStaysLive) {
    m_states.clear();
    m_health.clear();
    m_a.beating = false;  // A's host died: nothing more from it
    ASSERT_TRUE(Pump([&] { return m_sub->Source(0).health == SourceHealth::Gone; }, "A gone"));
    EXPECT_EQ(m_health[0], (std::vector<SourceHealth>{SourceHealth::Silent, SourceHealth::Gone}));
    EXPECT_TRUE(m_health[1].empty());
    EXPECT_EQ(m_sub->State(), SubscriberState::Live);
    EXPECT_TRUE(m_states.empty());
    Send(m_b, 1, Record(1, 101));
    ASSERT_EQ(m_delivered.size(), 1u);
    EXPECT_EQ(m_delivered[0].source, 1u);
    EXPECT_NE(m_log.find("source A: silent"), std::string::npos) << m_log;
    EXPECT_NE(m_log.find("source A: gone"), std::string::npos) << m_log;

    // A comes back with its older table: live again, nothing moves back.
    m_a.beating = true;
    ASSERT_TRUE(Pump([&] { return m_sub->Source(0).health == SourceHealth::Live; }, "A live again"));
    EXPECT_EQ(Change(1), 101u);
    ExpectNeverBackwards("A's return");
}

// Both sources silent: the merged view is synchronising until one returns.
TEST_F(MergedSubscriber, TheMergedViewIsLiveWhileOneSourceIs) {
    m_states.clear();
    m_a.beating = m_b.beating = false;
    ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Synchronising; }, "both silent"));
    m_b.beating = true;
    ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Live; }, "B back"));
    EXPECT_EQ(m_sub->Source(1).state, SubscriberState::Live);
    EXPECT_EQ(m_states, (std::vector<SubscriberState>{SubscriberState::Synchronising, SubscriberState::Live}));
}

// One entry in `sources` is the single-source subscriber: nothing merged, a snapshot's records
// not delivered as updates.
TEST(MergedSubscriberOneSource, IsTheSingleSourceSubscriber) {
    ScriptedFanout a;
    ASSERT_TRUE(a.Ok());
    a.table = {{1, Record(1, 100)}};
    mdfeed::SubscriberOptions o;
    o.updates = o.snapshots = "ipc:///nowhere";  // unused beside a list of sources
    mdfeed::SubscriberSources one;
    one.sources = {{"", a.Updates(), a.Snapshots(), "", "", ""}};
    Subscriber sub(o, one);
    sub.OnLog([](const std::string&) {});
    int updates = 0;
    sub.OnUpdate([&](uint32_t, const instrument&, const mdfanout_header&) { ++updates; });
    std::string error;
    ASSERT_TRUE(sub.Start(&error)) << error;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (sub.State() != SubscriberState::Live && Clock::now() < deadline) {
        a.Step();
        sub.Poll(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(sub.State(), SubscriberState::Live);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(sub.SourceCount(), 1u);
    EXPECT_EQ(sub.Source(0).health, SourceHealth::Live);
    EXPECT_EQ(sub.Merge().accepted, 0u);
}
