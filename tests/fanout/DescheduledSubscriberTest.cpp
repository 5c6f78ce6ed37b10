// A subscriber that was merely descheduled for longer than its silence limit (its process
// stopped, or the thread that polls it held elsewhere) while mdfanout went on sending finds
// every message queued when it runs again: it must read them before judging silence, so it
// asks for no snapshot, does not resynchronise and drops nothing. With many subscribers a
// snapshot each after every pause would be a snapshot storm.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/FakePublisher.h"
#include "e2e/SimHarness.h"
#include "mdfeed/subscriber.hpp"
#include "support/Process.h"
#include "support/ShmScratch.h"

using e2e::Clock;
using mdfeed::Subscriber;
using mdfeed::SubscriberState;

namespace {

const std::string kBin = MDFEED_BIN_DIR;
constexpr uint32_t kSlots = 10;
constexpr uint32_t kMarker = 20;  // the slot of the last update only

class DescheduledSubscriber : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        m_updates = "ipc://" + m_dir + "/updates";
        m_snapshots = "ipc://" + m_dir + "/snapshots";
        m_pub = std::make_unique<FakePublisher>(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
        ASSERT_TRUE(m_pub->Ok());
        for (uint32_t s = 0; s < kSlots; ++s) m_pub->Publish(s, FakePublisher::Sample(s, 1));
        m_fanout = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBin + "/mdfanout", "--table-key", m_scratch.TableKey(), "--ring-key",
                                     m_scratch.RingKey(), "--companion-key", m_scratch.CompanionKey(), "--updates",
                                     m_updates, "--snapshots", m_snapshots, "--silence-ms", "3600000"},
            m_dir);
        ASSERT_TRUE(e2e::WaitFor([&] { return m_fanout->Stdout().find("fan-out run") != std::string::npos; },
                                 std::chrono::seconds(30)))
            << "mdfanout bound: " << m_fanout->Stdout() << m_fanout->Stderr();
    }
    void TearDown() override {
        m_fanout.reset();
        m_pub.reset();
        ASSERT_TRUE(m_scratch.Remove());
    }

    // One update every millisecond or so for `how_long`, `between` run on every turn; returns
    // the number published.
    uint32_t PublishFor(
        std::chrono::milliseconds howLong, const std::function<void()>& between = [] {}) {
        const auto until = Clock::now() + howLong;
        uint32_t published = 0;
        while (Clock::now() < until) {
            ++m_n;
            m_pub->Publish(m_n % kSlots, FakePublisher::Sample(m_n % kSlots, m_n));
            ++published;
            between();
            const auto next = Clock::now() + std::chrono::milliseconds(1);
            while (Clock::now() < next) between();
        }
        return published;
    }

    ShmScratch m_scratch{"desched"};
    std::string m_dir, m_updates, m_snapshots;
    std::unique_ptr<FakePublisher> m_pub;
    std::unique_ptr<ChildProcess> m_fanout;
    uint32_t m_n = 1;
};

bool Stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

// mdsub (silence limit 500 ms) stopped six times for 700 ms: its ZeroMQ I/O thread stops
// with it, so the messages wait in the kernel's buffers and mdfanout's queue when it runs
// again, and the I/O thread races the thread that judges silence (on one CPU, where the
// race is lost most often).
TEST_F(DescheduledSubscriber, AStoppedProcessReadsWhatWaitedInsteadOfResynchronising) {
    ChildProcess mdsub({"/usr/bin/taskset", "-c", "0", kBin + "/mdsub", "--updates", m_updates, "--snapshots",
                        m_snapshots, "--silence-ms", "500"},
                       m_dir);
    ASSERT_TRUE(
        e2e::WaitFor([&] { return mdsub.Stderr().find("mdsub: live") != std::string::npos; }, std::chrono::seconds(30)))
        << "mdsub going live: " << mdsub.Stderr();
    uint32_t published = 0;
    for (int stop = 0; stop < 6; ++stop) {
        published += PublishFor(std::chrono::milliseconds(100));
        mdsub.Signal(SIGSTOP);
        ASSERT_TRUE(e2e::WaitFor([&] { return Stopped(mdsub.Pid()); }, std::chrono::seconds(30))) << "mdsub stopping";
        published += PublishFor(std::chrono::milliseconds(700));
        mdsub.Signal(SIGCONT);
    }
    published += PublishFor(std::chrono::milliseconds(100));
    m_pub->Publish(kMarker, FakePublisher::Sample(kMarker, 1));
    ++published;
    ASSERT_TRUE(
        e2e::WaitFor([&] { return mdsub.Stdout().find(std::to_string(kMarker) + " cu25") != std::string::npos; },
                     std::chrono::seconds(60)))
        << "the last update reaching mdsub: " << mdsub.Stderr();
    mdsub.Signal(SIGTERM);
    ASSERT_EQ(mdsub.Wait(std::chrono::seconds(30)), 0) << mdsub.Stderr();
    const std::string log = mdsub.Stderr();
    EXPECT_EQ(log.find("resynchronising"), std::string::npos) << log;
    EXPECT_NE(log.find(", 1 snapshots, 0 resyncs, 0 gaps, "), std::string::npos) << log;
    EXPECT_NE(log.find(", 0 out of order"), std::string::npos) << log;
    EXPECT_EQ(Lines(mdsub.Stdout()), published) << "every record published after the snapshot is printed once";
}

// The thread that polls an in-process subscriber (silence limit 200 ms) busy elsewhere for
// a second: ZeroMQ's I/O thread goes on queueing meanwhile.
TEST_F(DescheduledSubscriber, AHeldThreadReadsWhatWaitedInsteadOfResynchronising) {
    mdfeed::SubscriberOptions o;
    o.updates = m_updates;
    o.snapshots = m_snapshots;
    o.silence = std::chrono::milliseconds(200);
    Subscriber sub(o);
    std::vector<std::string> log;
    sub.OnLog([&](const std::string& line) { log.push_back(line); });
    uint32_t applied = 0;
    sub.OnUpdate([&](uint32_t, const instrument&, const mdfanout_header&) { ++applied; });
    std::string error;
    ASSERT_TRUE(sub.Start(&error)) << error;
    auto poll = [&] { sub.Poll(std::chrono::milliseconds(0)); };
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            poll();
            return sub.State() == SubscriberState::Live;
        },
        std::chrono::seconds(30)))
        << "the subscriber going live";
    uint32_t published = PublishFor(std::chrono::milliseconds(100), poll);
    published += PublishFor(std::chrono::milliseconds(1000));  // not polled
    published += PublishFor(std::chrono::milliseconds(100), poll);
    m_pub->Publish(kMarker, FakePublisher::Sample(kMarker, 1));
    ++published;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            poll();
            instrument rec;
            return sub.Copy(kMarker, &rec);
        },
        std::chrono::seconds(60)))
        << "the last update reaching the subscriber";
    const mdfeed::SubscriberCounters n = sub.Counters();
    EXPECT_EQ(n.snapshots, 1u);
    EXPECT_EQ(n.resyncs, 0u);
    EXPECT_EQ(n.gaps, 0u);
    EXPECT_EQ(n.outOfOrder, 0u);
    EXPECT_EQ(applied, published) << "every record published after the snapshot is applied once";
    for (const std::string& line : log) ADD_FAILURE() << line;
}
