// The merge's rules, copy by copy, without sockets: each scenario is the copies two sources
// (A and B) deliver for one instrument in order, with the verdict each must get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WireBuilder.h"
#include "subscriber/MergeArbiter.h"

using fanout_test::Record;
using mdfeed::MergeArbiter;
using Verdict = MergeArbiter::Verdict;

namespace {

constexpr size_t A = 0, B = 1;

// kSnapshotTime: the stamp of a table loaded from the exchange's snapshot (its time, no
// exchange type) until the instrument's next change.
enum Stamp : uint8_t { kStamped, kSnapshotTime };

// The defaulted fields come last so that a plain step needs just source, change and verdict; a
// later field means spelling out those before it, as in {B, 102, Verdict::Restart, 0, true}.
struct Step {
    size_t source;
    uint32_t change;
    Verdict expected;
    uint32_t variant = 0;  // another record for the same change number
    bool aDies = false;    // A stops being live before this copy
    Stamp stamp = kStamped;
};

struct Scenario {
    const char* what;
    std::vector<Step> steps;
};

// Builds slot 5's copy of a change. The variant goes into volume alone, so copies with different
// variants are different books, while the stamp alters just type and update_time: change 101 gets
// type 1 and time 93101 when stamped, type 0 and time 90000 from a snapshot.
instrument Copy(uint32_t change, uint32_t variant, Stamp stamp = kStamped) {
    instrument r = Record(5, change);
    r.volume = variant;
    r.type = stamp == kSnapshotTime ? 0 : 1;
    r.update_time = stamp == kSnapshotTime ? 90000 : 93000 + change;
    r.update_milli_sec = 500;
    return r;
}

// The time the arbiters read through their clock callback. The held-copy test moves it by hand, so
// waiting costs no real time.
int64_t g_now = 0;

const char* Name(Verdict v) {
    switch (v) {
        case Verdict::Accepted: return "accepted";
        case Verdict::Restart: return "restart";
        case Verdict::Duplicate: return "duplicate";
        case Verdict::Divergent: return "divergent";
        case Verdict::Stale: return "stale";
        case Verdict::Held: return "held";
    }
    return "?";
}

}  // namespace

TEST(MergeArbiter, EachCopyGetsItsVerdict) {
    // Steps build on each other within a scenario. In the history scenario the merged record
    // reaches 108: change 103, five back, is still remembered and gives a duplicate, while 100,
    // eight back, is stale. In the first held scenario A's 104 would skip 102 and 103, which B
    // still streams, so it waits; after B's 105, A's 106 is next in line and is taken.
    const Scenario scenarios[] = {
        {"the first copy wins, the later is a duplicate",
         {{A, 101, Verdict::Accepted},
          {B, 101, Verdict::Duplicate},
          {B, 102, Verdict::Accepted},
          {A, 102, Verdict::Duplicate}}},
        {"a later copy that differs is a divergence", {{A, 101, Verdict::Accepted}, {B, 101, Verdict::Divergent, 1}}},
        {"a duplicate of an older change within the history, and one beyond it",
         {{A, 100, Verdict::Accepted},
          {A, 101, Verdict::Accepted},
          {A, 102, Verdict::Accepted},
          {A, 103, Verdict::Accepted},
          {A, 104, Verdict::Accepted},
          {A, 105, Verdict::Accepted},
          {A, 106, Verdict::Accepted},
          {A, 107, Verdict::Accepted},
          {A, 108, Verdict::Accepted},
          {B, 100, Verdict::Stale},
          {B, 103, Verdict::Duplicate}}},
        {"a step back to a copy taken (a lagging snapshot) is no new numbering",
         {{A, 101, Verdict::Accepted},
          {A, 102, Verdict::Accepted},
          {A, 103, Verdict::Accepted},
          {B, 103, Verdict::Duplicate},
          {B, 102, Verdict::Duplicate},
          {B, 104, Verdict::Accepted}}},
        {"a new numbering is followed; the other source joins it when its numbers go back",
         {{A, 101, Verdict::Accepted},
          {B, 101, Verdict::Duplicate},
          {A, 1, Verdict::Restart},
          {B, 102, Verdict::Stale},
          {B, 1, Verdict::Duplicate},
          {B, 2, Verdict::Accepted},
          {A, 2, Verdict::Duplicate},
          {A, 3, Verdict::Accepted}}},
        {"a step back to a differing copy is a new numbering",
         {{A, 101, Verdict::Accepted}, {A, 102, Verdict::Accepted}, {A, 101, Verdict::Restart, 1}}},
        {"the numbering of a source that died is not waited for",
         {{A, 101, Verdict::Accepted},
          {B, 101, Verdict::Duplicate},
          {A, 1, Verdict::Restart},
          {B, 102, Verdict::Restart, 0, true},
          {B, 103, Verdict::Accepted}}},
        {"a source that never gave the instrument, far below one that died, is followed",
         {{A, 500, Verdict::Accepted},
          {A, 501, Verdict::Accepted},
          {B, 3, Verdict::Stale},
          {B, 4, Verdict::Restart, 0, true},
          {B, 5, Verdict::Accepted},
          {A, 502, Verdict::Stale}}},
        {"a source of the old numbering joins the new one on a copy equal to one taken",
         {{A, 101, Verdict::Accepted},
          {B, 101, Verdict::Duplicate},
          {A, 99, Verdict::Restart, 1},
          {A, 100, Verdict::Accepted},
          {A, 101, Verdict::Accepted},
          {B, 101, Verdict::Duplicate},
          {B, 102, Verdict::Accepted}}},
        {"a copy stamped by the exchange's snapshot is the same change; another book is not",
         {{A, 101, Verdict::Accepted},
          {B, 101, Verdict::Duplicate, 0, false, kSnapshotTime},
          {B, 102, Verdict::Accepted, 0, false, kSnapshotTime},
          {A, 102, Verdict::Duplicate},
          {A, 103, Verdict::Accepted, 0, false, kSnapshotTime},
          {B, 103, Verdict::Divergent, 1, false, kSnapshotTime}}},
        {"a copy that would skip changes the other source streams is held; the stream brings each",
         {{B, 101, Verdict::Accepted},
          {A, 104, Verdict::Held},
          {A, 105, Verdict::Held},
          {B, 102, Verdict::Accepted},
          {B, 103, Verdict::Accepted},
          {B, 104, Verdict::Accepted},
          {B, 105, Verdict::Accepted},
          {A, 106, Verdict::Accepted}}},
        {"the merged record's own source back ahead is held too; a skip no stream can fill is taken",
         {{A, 101, Verdict::Accepted},
          {B, 101, Verdict::Duplicate},
          {A, 104, Verdict::Held},
          {B, 102, Verdict::Accepted},
          {B, 103, Verdict::Accepted},
          {B, 104, Verdict::Accepted},
          {B, 107, Verdict::Held},
          {B, 108, Verdict::Accepted, 0, true}}},
    };
    for (const Scenario& sc : scenarios) {
        // The callbacks hold this by reference, so clearing a flag takes effect at the next Offer.
        // They cast because std::vector<bool> returns a proxy object, not a bool.
        std::vector<bool> live{true, true};
        std::string log;
        // One flag answers both whether a source is live and whether it streams, so here a dead
        // source can neither keep its numbering nor fill a skip. The held-copy test below sets the
        // two apart.
        MergeArbiter arbiter(
            {"A", "B"}, [&](size_t i) { return static_cast<bool>(live[i]); },
            [&](size_t i) { return static_cast<bool>(live[i]); }, [] { return g_now; },
            [&](const std::string& line) { log += line + "\n"; });
        uint32_t merged = 0;
        for (size_t k = 0; k < sc.steps.size(); ++k) {
            const Step& s = sc.steps[k];
            // The death lasts for the rest of the scenario. It changes the verdict: after A
            // restarts at 1, B's 102 is stale while A lives but a restart once A is dead.
            if (s.aDies) live[A] = false;
            const Verdict v = arbiter.Offer(s.source, 5, Copy(s.change, s.variant, s.stamp));
            EXPECT_EQ(Name(v), std::string(Name(s.expected)))
                << sc.what << ", copy " << k << " (" << (s.source == A ? "A" : "B") << " " << s.change << ")";
            if (v == Verdict::Accepted) {
                EXPECT_GT(s.change, merged) << sc.what << ": an instrument moved back without a restart";
            }
            // Follows a restart down too: after 101 and a restart at 1, the next accepted 2 is
            // compared with 1.
            if (v == Verdict::Accepted || v == Verdict::Restart) merged = s.change;
        }
        const mdfeed::MergeCounters c = arbiter.Counters();
        uint64_t divergent = 0, restarts = 0;
        for (const Step& s : sc.steps) {
            divergent += s.expected == Verdict::Divergent;
            restarts += s.expected == Verdict::Restart;
        }
        EXPECT_EQ(c.divergences, divergent) << sc.what;
        EXPECT_EQ(c.restarts, restarts) << sc.what;
        // The log must have lines exactly when something diverged or restarted; duplicates, stale
        // and held copies add none.
        EXPECT_EQ(log.empty(), divergent + restarts == 0) << sc.what << ": " << log;
    }
}

// A held copy waits for the stream it is ahead of, but not for ever: once that
// stream stops, or it has waited longer than the patience given, it is offered again and
// taken; once the stream caught up, it is forgotten.
TEST(MergeArbiter, AHeldCopyIsGivenBackWhenItsStreamStopsOrIsLate) {
    struct Case {
        const char* what;
        bool streamStops;
        int64_t waited;
        uint32_t streamed;  // the last change B streamed meanwhile
        bool takenAgain;
    };
    // A's 104 is held on top of B's 101. Waiting 10 stays under the patience of 100 and waiting
    // 1000 exceeds it. In the last row B itself reaches 104, so nothing is given back even though
    // B has stopped and the patience has run out.
    const Case cases[] = {
        {"the stream still going, within patience", false, 10, 102, false},
        {"the stream stopped", true, 10, 102, true},
        {"the stream going but late", false, 1000, 102, true},
        {"the stream caught up", true, 1000, 104, false},
    };
    for (const Case& c : cases) {
        bool streaming = true;
        // Both sources stay live here and just B's streaming can stop, which shows that the end of
        // the stream is enough to free a held copy.
        MergeArbiter arbiter(
            {"A", "B"}, [](size_t) { return true; }, [&](size_t i) { return i == A || streaming; },
            [] { return g_now; }, [](const std::string&) {});
        // Set before the offers so that the hold is dated 5000 in each case, whatever the case
        // before left on the clock.
        g_now = 5000;
        ASSERT_EQ(arbiter.Offer(B, 5, Copy(101, 0)), Verdict::Accepted);
        ASSERT_EQ(arbiter.Offer(A, 5, Copy(104, 0)), Verdict::Held);
        for (uint32_t n = 102; n <= c.streamed; ++n) ASSERT_EQ(arbiter.Offer(B, 5, Copy(n, 0)), Verdict::Accepted);
        streaming = !c.streamStops;
        g_now += c.waited;
        std::vector<Verdict> again;
        // The callback is given a source and a slot but no record, so the caller has to supply the
        // copy again. The test offers it from inside ReleaseHeld, so the arbiter must allow that
        // nesting.
        arbiter.ReleaseHeld(100, [&](size_t source, uint32_t slot) {
            EXPECT_EQ(source, A) << c.what;
            again.push_back(arbiter.Offer(source, slot, Copy(104, 0)));
        });
        EXPECT_EQ(again.size(), c.takenAgain ? 1u : 0u) << c.what;
        if (!again.empty()) {
            // Accepted although 103 never came: the second offer must not be held again.
            EXPECT_EQ(again[0], Verdict::Accepted) << c.what;
        }
        // A copy leaves the held set by being taken again or by the stream reaching 104; the first
        // case alone keeps its one.
        EXPECT_EQ(arbiter.HeldCount(), c.takenAgain || c.streamed >= 104 ? 0u : 1u) << c.what;
        // Counts holds made, not holds pending, so it stays 1 after the release and the second
        // offer.
        EXPECT_EQ(arbiter.Counters().held, 1u) << c.what;
    }
}
