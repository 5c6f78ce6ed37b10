// A consumer host that follows both card hosts with one merged mdsub rides out every fault
// of host A (HostFaults.h) with nothing to notice: its replica ends equal to the truth, no
// instrument's change number ever goes back in the stream its callback gets, every change
// host B published after the fault reaches that stream exactly once (as B published it), and
// A's trouble never makes it ask B for a snapshot or resynchronise with B.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CardHosts.h"
#include "HostFaults.h"

using namespace redundancy;

namespace {

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) out.push_back(field);
    return out;
}

// Recorder CSV columns: type, inst_id, update_time, update_milli_sec, change_no, ...
constexpr size_t kType = 0, kId = 1, kTime = 2, kMilli = 3, kChange = 4;

using Change = std::pair<std::string, long>;  // instrument, change number

Change ChangeOf(const std::vector<std::string>& f) { return {f[kId], strtol(f[kChange].c_str(), nullptr, 10)}; }

// The recorder line of each record.
std::vector<std::string> Lines(const std::vector<instrument>& records) {
    std::vector<std::string> lines;
    for (const instrument& rec : records) {
        char* text = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&text, &size);
        mdfeed_write_csv_line(f, &rec);
        fclose(f);
        lines.emplace_back(text, size && text[size - 1] == '\n' ? size - 1 : size);
        free(text);
    }
    return lines;
}

// Every field but the stamp (exchange type, update time, milliseconds): a host that loaded
// the exchange's snapshot holds the snapshot's time and no type until the next change.
bool SameChange(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && i != kType && i != kTime && i != kMilli) return false;
    return true;
}

// The last line of `sub`'s stderr that starts with `head`.
std::string LastLine(const ChildProcess& sub, const std::string& head) {
    const std::string err = sub.Stderr();
    const size_t at = err.rfind(head);
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
}

class MergedHosts : public CardHosts, public testing::WithParamInterface<HostFault> {
protected:
    MergedHosts() : CardHosts(true) {}
};

TEST_P(MergedHosts, KeepTheTruthAndEveryChangeOfBOnce) {
    const HostFault& f = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartBothHosts(331, f.simulator ? f.simulator(*this) : std::vector<std::string>{}));
    ChildProcess& sub = Subscribe({&A(), &B()}, "merged.csv", {"--quiet", "--record", Path("ticks.csv")});
    OutputCounter live(sub.StderrPath(), "mdsub: live (");
    OutputCounter liveA(sub.StderrPath(), "mdsub: source A: live (");
    ASSERT_TRUE(WaitFor([&] { return live.Count() >= 1 && liveA.Count() >= 1; }, seconds(60)))
        << "the merged consumer live on both sources: " << sub.Stderr();
    ASSERT_NO_FATAL_FAILURE(MarketMoves(1000));
    const size_t liveABefore = liveA.Count();
    const uint64_t from = B().RingCount();

    ASSERT_NO_FATAL_FAILURE(RideOut(*this, f));
    ASSERT_TRUE(WaitFor([&] { return mdshm_state_of(&A().view) == MDSHM_STATE_LIVE; }, seconds(60)))
        << "host A's table live";
    if (f.resyncsA) {
        ASSERT_TRUE(WaitFor([&] { return liveA.Count() > liveABefore; }, seconds(60)))
            << "source A live again in the merged consumer: " << sub.Stderr();
    }
    ASSERT_NO_FATAL_FAILURE(MarketMoves(1000));
    ASSERT_NO_FATAL_FAILURE(StopMarketAndCheckTables());
    EXPECT_EQ(ReplicaVersusTables(sub, "merged.csv", {&A(), &B()}), "") << sub.Stderr();

    // The stream the callback got: each instrument's change numbers only go up.
    std::istringstream ticks(ChildProcess::Slurp(Path("ticks.csv")));
    std::string line;
    ASSERT_TRUE(std::getline(ticks, line)) << "the recorded changes' header";
    std::map<std::string, long> last;
    std::map<Change, std::vector<std::vector<std::string>>> taken;
    size_t backwards = 0;
    std::string firstBackwards;
    while (std::getline(ticks, line)) {
        const std::vector<std::string> fields = Split(line);
        ASSERT_GT(fields.size(), kChange) << line;
        const Change c = ChangeOf(fields);
        auto it = last.find(c.first);
        if (it != last.end() && c.second <= it->second && backwards++ == 0)
            firstBackwards = c.first + " " + std::to_string(c.second) + " after " + std::to_string(it->second);
        last[c.first] = c.second;
        taken[c].push_back(fields);
    }
    EXPECT_EQ(backwards, 0u) << "change numbers that did not go up at the callback, the first: " << firstBackwards;

    // Every change B published after the fault: once, as B published it.
    std::string error;
    const std::vector<std::string> published = Lines(TapeSince(B(), from, &error));
    ASSERT_EQ(error, "");
    ASSERT_GE(published.size(), kHeld) << "host B's changes since the fault";
    size_t missing = 0, repeated = 0, different = 0;
    std::string example;
    for (const std::string& p : published) {
        const std::vector<std::string> want = Split(p);
        auto it = taken.find(ChangeOf(want));
        const size_t n = it == taken.end() ? 0 : it->second.size();
        if (n == 0) ++missing;
        if (n > 1) ++repeated;
        if (n == 1 && !SameChange(it->second[0], want)) ++different;
        if ((n != 1 || !SameChange(it->second[0], want)) && example.empty()) example = p;
    }
    EXPECT_EQ(missing + repeated + different, 0u)
        << published.size() << " changes of host B since the fault: " << missing << " missing, " << repeated
        << " repeated, " << different << " different from B's; the first: " << example << "\n"
        << LastLine(sub, "mdsub: merged: ") << "\n"
        << LastLine(sub, "mdsub: source A (");

    // B was followed throughout: one snapshot (the first), no resynchronisation, no gap; and
    // no divergence anywhere.
    const std::string lineB = LastLine(sub, "mdsub: source B (");
    EXPECT_NE(lineB.find(": live; "), std::string::npos) << lineB;
    EXPECT_NE(lineB.find(" 0 gaps, 0 resyncs, 1 snapshots, "), std::string::npos) << lineB;
    const std::string merged = LastLine(sub, "mdsub: merged: ");
    EXPECT_NE(merged.find(" 0 divergences, "), std::string::npos) << merged << "\n" << sub.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Each, MergedHosts, testing::ValuesIn(HostAFaults()),
                         [](const testing::TestParamInfo<HostFault>& i) { return std::string(i.param.name); });

}  // namespace
