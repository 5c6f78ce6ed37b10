// A consumer host's subscriber (mdsub --record) that one card host's fan-out loses for five
// seconds at 20000 changes a second, each way it can be lost (the subscriber stopped past the
// queues, the fan-out killed and started again, the link cut), comes back with every change
// the host's tape holds, once, in order, and no snapshot after its first; a stretch longer
// than the tape holds ends in a snapshot, and the subscriber says how many changes it stands
// for.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CardHosts.h"
#include "RecorderCsv.h"

using namespace redundancy;

namespace {

constexpr int kRate = 20000;

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string LineOf(const instrument& rec) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    mdfeed_write_csv_line(f, &rec);
    fclose(f);
    std::string line(text, size && text[size - 1] == '\n' ? size - 1 : size);
    free(text);
    return line;
}

struct Loss {
    const char* name;
    std::vector<std::string> fanout;  // the fan-out's options
    std::function<void(CardHosts&, ChildProcess&)> inject, mend;
    // The stream may come back in sequence (the fan-out's queue held the cut's changes): then
    // it carries on without a request, else the subscriber resumes from the tape.
    bool mayCarryOn = false;
};

void PrintTo(const Loss& l, std::ostream* os) { *os << l.name; }

const std::vector<Loss>& Losses() {
    static const std::vector<Loss> losses = {
        // Messages of one change each and queues of a thousand: they overflow in the five
        // seconds (the kernel buffers hold a few thousand more), a gap.
        {"SubscriberStopped",
         {"--sndhwm", "1000", "--max-message-bytes", "408"},
         [](CardHosts&, ChildProcess& sub) { sub.Signal(SIGSTOP); },
         [](CardHosts&, ChildProcess& sub) { sub.Signal(SIGCONT); }},
        {"FanoutKilledAndStartedAgain",
         {},
         [](CardHosts& r, ChildProcess&) { r.Kill(r.A().fanout); },
         [](CardHosts& r, ChildProcess&) { r.StartFanout(r.A()); }},
        {"LinkCut",
         {},
         [](CardHosts& r, ChildProcess&) { ASSERT_TRUE(r.Hosts().SetLink(*r.A().link, false)) << r.Hosts().Error(); },
         [](CardHosts& r, ChildProcess&) { ASSERT_TRUE(r.Hosts().SetLink(*r.A().link, true)) << r.Hosts().Error(); },
         true},
    };
    return losses;
}

class Resume : public CardHosts, public testing::WithParamInterface<Loss> {
protected:
    Resume() : CardHosts(true) {}

    // Host A at 20000 changes a second, its tape `tapeEntries` long, its fan-out with
    // `fanout`'s options; an mdsub recording every change, live.
    ChildProcess& Start(uint64_t tapeEntries, const std::vector<std::string>& fanout) {
        std::ofstream(A().Ini(), std::ios::app) << "shm_tape_entries = " << tapeEntries << "\n";
        StartSimulator(77, {}, kRate);
        StartPublisher(A());
        StartFanout(A(), fanout);
        ChildProcess& sub = Subscribe({&A()}, "a.csv", {"--quiet", "--record", Path("ticks.csv")});
        EXPECT_TRUE(WaitFor([&] { return Live(sub); }, seconds(60))) << sub.Stderr();
        return sub;
    }
    // Five seconds of the market on host A (100000 changes), timed by its ring.
    void FiveSeconds() {
        const uint64_t at = A().RingCount();
        ASSERT_TRUE(WaitFor([&] { return A().RingCount() >= at + 5 * kRate; }, seconds(120)))
            << "the market moving on host A: at " << A().RingCount();
    }
    // The market stopped, the subscriber quiet and ended.
    void End(ChildProcess& sub) {
        ASSERT_NO_FATAL_FAILURE(StopMarket());
        ASSERT_TRUE(e2e::WaitSettled([&] { return static_cast<int64_t>(FileLines(Path("ticks.csv")).size()); },
                                     milliseconds(1000), seconds(60)))
            << "the record growing a minute after the market stopped";
        sub.Signal(SIGTERM);
        ASSERT_EQ(sub.Wait(seconds(30)), 0) << sub.Stderr();
    }
};

}  // namespace

TEST_P(Resume, EveryChangeOnceAndNoSnapshot) {
    const Loss& loss = GetParam();
    ChildProcess& sub = Start(524288, loss.fanout);
    ASSERT_NO_FATAL_FAILURE(FiveSeconds());
    ASSERT_NO_FATAL_FAILURE(loss.inject(*this, sub));
    ASSERT_NO_FATAL_FAILURE(FiveSeconds());
    ASSERT_NO_FATAL_FAILURE(loss.mend(*this, sub));
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string err = sub.Stderr();
            return err.find("resumed from the fan-out host's tape") != std::string::npos ||
                   (loss.mayCarryOn && err.find("the stream carries on in sequence") != std::string::npos);
        },
        seconds(60)))
        << "the subscriber resuming" << (loss.mayCarryOn ? " or carrying on" : "") << ": " << sub.Stderr();
    ASSERT_NO_FATAL_FAILURE(FiveSeconds());
    ASSERT_NO_FATAL_FAILURE(End(sub));
    EXPECT_NE(sub.Stderr().find(" 1 snapshots,"), std::string::npos) << "none after the first\n" << sub.Stderr();

    // The record is the tape's stretch up to its end: each change once, in order. Only its
    // first moments may lack some, the stream's changes older than the first snapshot's
    // records (skipped); the loss came five seconds later.
    const std::vector<std::string> recorded = FileLines(Path("ticks.csv"));
    ASSERT_GT(recorded.size(), 1u + 15u * kRate * 9 / 10) << "fifteen seconds of changes";
    std::string error;
    const uint64_t count = A().RingCount(), held = 524288 - 2;
    const std::vector<instrument> tape = TapeSince(A(), count > held ? count - held : 0, &error);
    ASSERT_EQ(error, "");
    size_t same = 0;
    while (same + 1 < recorded.size() && same < tape.size() &&
           recorded[recorded.size() - 1 - same] == LineOf(tape[tape.size() - 1 - same]))
        ++same;
    EXPECT_GE(same, recorded.size() - 1 - kRate)
        << "the record and the tape, from their ends, differ at line " << recorded.size() - 1 - same << " of "
        << recorded.size() - 1 << ": " << recorded[recorded.size() - 1 - same];
}

INSTANTIATE_TEST_SUITE_P(Losses, Resume, testing::ValuesIn(Losses()),
                         [](const testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

// A tape of 16384 changes holds 0.8 s: five seconds away cannot be handed back.
TEST_F(Resume, BeyondTheTapeASnapshotThatSaysWhatItStandsFor) {
    ChildProcess& sub = Start(16384, {});
    ASSERT_NO_FATAL_FAILURE(FiveSeconds());
    Kill(A().fanout);
    ASSERT_NO_FATAL_FAILURE(FiveSeconds());
    ASSERT_NO_FATAL_FAILURE(StartFanout(A()));
    ASSERT_TRUE(
        WaitFor([&] { return sub.Stderr().find("the fan-out could not resume at position") != std::string::npos; },
                seconds(60)))
        << sub.Stderr();
    ASSERT_TRUE(WaitFor(
        [&] {
            return sub.Stderr().find("mdsub: live (snapshot at seq") != std::string::npos &&
                   sub.Stderr().rfind("mdsub: live") > sub.Stderr().find("could not resume");
        },
        seconds(60)))
        << sub.Stderr();
    const std::string err = sub.Stderr();
    const size_t at = err.find("a snapshot stands for ");
    ASSERT_NE(at, std::string::npos) << err;
    const long lost = strtol(err.c_str() + at + 22, nullptr, 10);
    EXPECT_GE(lost, 5L * kRate) << "five seconds of changes at least: " << err.substr(at, 80);
    ASSERT_NO_FATAL_FAILURE(End(sub));
    EXPECT_NE(sub.Stderr().find(" 2 snapshots,"), std::string::npos) << sub.Stderr();
}
