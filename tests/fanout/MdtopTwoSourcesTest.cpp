// mdtop --connect given two scripted fan-outs, as a user runs it under tmux: the header
// shows both sources live and the rows the merged replica; when A's fan-out falls silent
// the header says so and B's updates still reach the rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ScriptedFanout.h"
#include "mdtop/TmuxScreen.h"

using fanout_test::Record;
using fanout_test::ScriptedFanout;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(MdtopTwoSources, ShowsEachSourceAndOutlivesOne) {
    ScriptedFanout a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    a.table = b.table = {{3, Record(3, 30)}};
    // Every touch of the fan-outs happens on this thread; the test asks through the flags.
    std::atomic<bool> stop{false}, silenceA{false}, updateB{false};
    std::thread pump([&] {
        bool updated = false;
        while (!stop) {
            if (silenceA) a.beating = false;
            if (updateB && !updated) {
                b.table[3] = Record(3, 31);
                b.Send(b.wire.Update(++b.seq, 3, 31));
                updated = true;
            }
            a.Step();
            b.Step();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    char tmpl[] = "/tmp/mdfeed-mdtop-two-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string screenText;
    {
        mdtop_test::TmuxScreen screen(tmpl, "two",
                                      std::string(MDFEED_BIN_DIR) + "/mdtop -d 0.2 --connect " + a.Updates() +
                                          " --snapshots " + a.Snapshots() + " --connect " + b.Updates() +
                                          " --snapshots " + b.Snapshots(),
                                      100, 24);
        ASSERT_TRUE(screen.Started());
        EXPECT_TRUE(screen.WaitFor(
            [](const std::string& s) {
                return Has(s, "remote, 2 sources, 2 live") && Has(s, "A live") && Has(s, "B live") && Has(s, "I3") &&
                       Has(s, "30.00");
            },
            std::chrono::seconds(60), screenText))
            << screenText;
        EXPECT_FALSE(Has(screenText, "pid")) << screenText;
        EXPECT_FALSE(Has(screenText, "frames")) << screenText;

        silenceA = true;
        EXPECT_TRUE(screen.WaitFor(
            [](const std::string& s) { return Has(s, "remote, 2 sources, 1 live") && Has(s, "A silent"); },
            std::chrono::seconds(60), screenText))
            << screenText;
        updateB = true;
        EXPECT_TRUE(screen.WaitFor([](const std::string& s) { return Has(s, "31.00") && Has(s, "LIVE"); },
                                   std::chrono::seconds(60), screenText))
            << "B's update on the screen while A is silent: " << screenText;
        screen.Keys({"q"});
        EXPECT_TRUE(screen.WaitFor([&](const std::string&) { return !screen.SessionAlive(); }, std::chrono::seconds(30),
                                   screenText))
            << "mdtop quit on q";
    }
    stop = true;
    pump.join();
    rmdir(tmpl);
}
