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

struct Step {
    size_t source;
    uint32_t change;
    Verdict expected;
    uint32_t variant = 0;  // another record for the same change number
    bool aDies = false;    // A stops being live before this copy
};

struct Scenario {
    const char* what;
    std::vector<Step> steps;
};

instrument Copy(uint32_t change, uint32_t variant) {
    instrument r = Record(5, change);
    r.volume = variant;
    return r;
}

const char* Name(Verdict v) {
    switch (v) {
        case Verdict::Accepted: return "accepted";
        case Verdict::Restart: return "restart";
        case Verdict::Duplicate: return "duplicate";
        case Verdict::Divergent: return "divergent";
        case Verdict::Stale: return "stale";
    }
    return "?";
}

}  // namespace

TEST(MergeArbiter, EachCopyGetsItsVerdict) {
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
    };
    for (const Scenario& sc : scenarios) {
        std::vector<bool> live{true, true};
        std::string log;
        MergeArbiter arbiter(
            {"A", "B"}, [&](size_t i) { return static_cast<bool>(live[i]); },
            [&](const std::string& line) { log += line + "\n"; });
        uint32_t merged = 0;
        for (size_t k = 0; k < sc.steps.size(); ++k) {
            const Step& s = sc.steps[k];
            if (s.aDies) live[A] = false;
            const Verdict v = arbiter.Offer(s.source, 5, Copy(s.change, s.variant));
            EXPECT_EQ(Name(v), std::string(Name(s.expected)))
                << sc.what << ", copy " << k << " (" << (s.source == A ? "A" : "B") << " " << s.change << ")";
            if (v == Verdict::Accepted) {
                EXPECT_GT(s.change, merged) << sc.what << ": an instrument moved back without a restart";
            }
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
        EXPECT_EQ(log.empty(), divergent + restarts == 0) << sc.what << ": " << log;
    }
}
