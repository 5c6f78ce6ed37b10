// mdfanout holds a batch while ZeroMQ is still writing earlier update messages. A subscriber
// stopped mid-stream (SIGSTOP) keeps those messages in flight for as long as it sleeps, so
// every batch waits its whole coalesce time: held updates must still leave with nothing
// more to come, and a snapshot served meanwhile must never be followed by the older copies
// that were held when it was taken.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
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

class FanoutCoalesce : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        m_updates = "ipc://" + m_dir + "/updates";
        m_snapshots = "ipc://" + m_dir + "/snapshots";
        m_pub = std::make_unique<FakePublisher>(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
        ASSERT_TRUE(m_pub->Ok());
        for (uint32_t s = 0; s < kSlots; ++s) m_pub->Publish(s, FakePublisher::Sample(s, 1));
    }
    void TearDown() override {
        m_subs.clear();
        m_stalled.reset();
        m_fanout.reset();
        m_pub.reset();
        ASSERT_TRUE(m_scratch.Remove());
    }

    void StartFanout(int coalesceUs) {
        m_fanout = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBin + "/mdfanout", "--table-key", m_scratch.TableKey(), "--ring-key",
                                     m_scratch.RingKey(), "--companion-key", m_scratch.CompanionKey(), "--updates",
                                     m_updates, "--snapshots", m_snapshots, "--sndbuf", "4096", "--silence-ms",
                                     "3600000", "--coalesce-us", std::to_string(coalesceUs)},
            m_dir);
        ASSERT_TRUE(e2e::WaitFor([&] { return m_fanout->Stdout().find("fan-out run") != std::string::npos; },
                                 std::chrono::seconds(30)))
            << "mdfanout bound: " << m_fanout->Stdout() << m_fanout->Stderr();
    }

    // An mdsub that goes live, then is stopped, and 700 kB of updates to fill its socket.
    void StallAReader() {
        m_stalled = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBin + "/mdsub", "--updates", m_updates, "--snapshots", m_snapshots, "--quiet"},
            m_dir);
        ASSERT_TRUE(e2e::WaitFor([&] { return m_stalled->Stderr().find("mdsub: live") != std::string::npos; },
                                 std::chrono::seconds(30)))
            << "mdsub going live: " << m_stalled->Stderr() << m_fanout->Stdout();
        m_stalled->Signal(SIGSTOP);
        for (uint32_t n = 2; n < 2002; ++n) m_pub->Publish(n % kSlots, FakePublisher::Sample(n % kSlots, n));
    }

    Subscriber& AddSubscriber() {
        mdfeed::SubscriberOptions o;
        o.updates = m_updates;
        o.snapshots = m_snapshots;
        m_subs.push_back(std::make_unique<Subscriber>(o));
        m_subs.back()->OnLog([](const std::string&) {});
        std::string error;
        EXPECT_TRUE(m_subs.back()->Start(&error)) << error;
        return *m_subs.back();
    }
    bool Pump(const std::function<bool()>& done, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            for (auto& s : m_subs) s->Poll(std::chrono::milliseconds(1));
        }
        return true;
    }
    static bool Holds(const Subscriber& sub, uint32_t slot, uint32_t changeNo) {
        instrument rec;
        return sub.Copy(slot, &rec) && rec.change_no == changeNo;
    }
    // A count in mdfanout's closing line: the number before `what`, after ", ".
    uint64_t Closing(const std::string& what) {
        if (m_fanout->Wait(std::chrono::milliseconds(0)) == -1) {
            m_fanout->Signal(SIGTERM);
            EXPECT_EQ(m_fanout->Wait(std::chrono::seconds(30)), 0) << m_fanout->Stderr();
        }
        const std::string out = m_fanout->Stdout();
        const size_t at = out.find(what);
        EXPECT_NE(at, std::string::npos) << what << " in " << out;
        if (at == std::string::npos) return 0;
        const size_t from = out.rfind(", ", at);
        return strtoull(out.c_str() + (from == std::string::npos ? 0 : from + 2), nullptr, 10);
    }
    uint64_t HeldMessages() { return Closing(" update messages held behind earlier ones"); }

    ShmScratch m_scratch{"coalesce"};
    std::string m_dir, m_updates, m_snapshots;
    std::unique_ptr<FakePublisher> m_pub;
    std::unique_ptr<ChildProcess> m_fanout, m_stalled;
    std::vector<std::unique_ptr<Subscriber>> m_subs;
};

TEST_F(FanoutCoalesce, HeldUpdatesLeaveWithNothingMoreToCome) {
    ASSERT_NO_FATAL_FAILURE(StartFanout(300000));
    Subscriber& live = AddSubscriber();
    ASSERT_TRUE(Pump([&] { return live.State() == SubscriberState::Live; }, std::chrono::seconds(30)))
        << "the subscriber going live";
    ASSERT_NO_FATAL_FAILURE(StallAReader());
    // The last update of all: nothing follows that could carry it out.
    m_pub->Publish(3, FakePublisher::Sample(3, 5000));
    EXPECT_TRUE(Pump([&] { return Holds(live, 3, 5000); }, std::chrono::seconds(60)))
        << "the last update reaching the subscriber";
    for (uint32_t s = 0; s < kSlots; ++s) {
        instrument rec;
        ASSERT_TRUE(live.Copy(s, &rec)) << "slot " << s;
        EXPECT_EQ(memcmp(&rec, &m_pub->Record(s), sizeof rec), 0) << "slot " << s;
    }
    EXPECT_EQ(live.Counters().resyncs, 0u);
    EXPECT_GT(HeldMessages(), 0u) << "no batch was held: the stalled reader did not keep messages in flight";
}

// Latency first: with every earlier message written, a batch leaves at once. Updates far
// apart (20 ms) each find the way free.
TEST_F(FanoutCoalesce, ABatchLeavesAtOnceWhenNothingIsInFlight) {
    ASSERT_NO_FATAL_FAILURE(StartFanout(5000000));
    Subscriber& live = AddSubscriber();
    ASSERT_TRUE(Pump([&] { return live.State() == SubscriberState::Live; }, std::chrono::seconds(30)))
        << "the subscriber going live";
    constexpr uint32_t kUpdates = 30;
    for (uint32_t n = 0; n < kUpdates; ++n) {
        m_pub->Publish(n % kSlots, FakePublisher::Sample(n % kSlots, 8000 + n));
        const auto until = Clock::now() + std::chrono::milliseconds(20);
        Pump([&] { return Clock::now() >= until; }, std::chrono::seconds(1));
    }
    EXPECT_TRUE(
        Pump([&] { return Holds(live, (kUpdates - 1) % kSlots, 8000 + kUpdates - 1); }, std::chrono::seconds(60)))
        << "the last update reaching the subscriber";
    // Held, they would have waited 5 s and gone out together: each went alone (a few may meet
    // a message still being written on a loaded machine, not most).
    EXPECT_GT(Closing(" update messages ("), kUpdates / 2);
    EXPECT_LT(HeldMessages(), kUpdates / 2);
}

TEST_F(FanoutCoalesce, NothingHeldBeforeASnapshotFollowsIt) {
    ASSERT_NO_FATAL_FAILURE(StartFanout(5000000));
    ASSERT_NO_FATAL_FAILURE(StallAReader());
    // Two states of slot 4 held; a subscriber joining now gets a snapshot holding the second.
    m_pub->Publish(4, FakePublisher::Sample(4, 6001));
    m_pub->Publish(4, FakePublisher::Sample(4, 6002));
    Subscriber& late = AddSubscriber();
    std::vector<uint32_t> seen;  // slot 4's change numbers in the callbacks after the snapshot
    late.OnUpdate([&](uint32_t slot, const instrument& rec, const mdfanout_header&) {
        if (slot == 4) seen.push_back(rec.change_no);
    });
    ASSERT_TRUE(Pump([&] { return late.State() == SubscriberState::Live; }, std::chrono::seconds(30)))
        << "the late subscriber going live";
    EXPECT_TRUE(Holds(late, 4, 6002));
    // Messages keep their order: once this one is in, anything held before it is too.
    m_pub->Publish(5, FakePublisher::Sample(5, 7000));
    ASSERT_TRUE(Pump([&] { return Holds(late, 5, 7000); }, std::chrono::seconds(60)))
        << "the update after the snapshot reaching the late subscriber";
    EXPECT_TRUE(Holds(late, 4, 6002));
    EXPECT_EQ(seen, std::vector<uint32_t>{}) << "copies older than the snapshot were applied after it";
    EXPECT_GT(HeldMessages(), 0u) << "no batch was held: the stalled reader did not keep messages in flight";
}

}  // namespace
