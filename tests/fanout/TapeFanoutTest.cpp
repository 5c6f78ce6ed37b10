// mdfanout on the publisher's tape: a burst of changes to a few instruments, far faster than
// the fan-out reads, reaches a subscriber as every change, once, in order, each its own
// state, with the stream saying so; a publisher run without a tape is served from the ring
// without the flag.
#include <gtest/gtest.h>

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

struct Seen {
    uint32_t slot;
    instrument record;
    uint32_t flags;
};

class FanoutTape : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        m_updates = "ipc://" + m_dir + "/updates";
        m_snapshots = "ipc://" + m_dir + "/snapshots";
        m_pub = std::make_unique<FakePublisher>(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
        ASSERT_TRUE(m_pub->Ok());
        // Room for the whole burst: whatever the fan-out's pace, nothing is lapped.
        ASSERT_TRUE(m_pub->AddTape(MDSHM_TAPE_MIN_ENTRIES * 64, m_scratch.TableKey()));
        for (uint32_t s = 0; s < 3; ++s) m_pub->Publish(s, FakePublisher::Sample(s, s));
        m_fanout = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBin + "/mdfanout", "--table-key", m_scratch.TableKey(), "--ring-key",
                                     m_scratch.RingKey(), "--companion-key", m_scratch.CompanionKey(), "--updates",
                                     m_updates, "--snapshots", m_snapshots, "--silence-ms", "3600000"},
            m_dir);
        ASSERT_TRUE(e2e::WaitFor([&] { return m_fanout->Stdout().find("fan-out run") != std::string::npos; },
                                 std::chrono::seconds(30)))
            << "mdfanout bound: " << m_fanout->Stdout() << m_fanout->Stderr();
        mdfeed::SubscriberOptions o;
        o.updates = m_updates;
        o.snapshots = m_snapshots;
        m_sub = std::make_unique<Subscriber>(o);
        m_sub->OnLog([](const std::string&) {});
        m_sub->OnUpdate([this](uint32_t slot, const instrument& rec, const mdfanout_header& h) {
            m_seen.push_back({slot, rec, h.flags});
        });
        std::string error;
        ASSERT_TRUE(m_sub->Start(&error)) << error;
        ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Live; }, std::chrono::seconds(30)))
            << "the subscriber going live: " << m_fanout->Stdout();
        m_seen.clear();
    }
    void TearDown() override {
        m_sub.reset();
        m_fanout.reset();
        m_pub.reset();
        ASSERT_TRUE(m_scratch.Remove());
    }
    bool Pump(const std::function<bool()>& done, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            m_sub->Poll(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Every published change seen once, in order, as published.
    void ExpectSeen(const std::vector<std::pair<uint32_t, instrument>>& published, bool everyChangeFlag) {
        ASSERT_TRUE(Pump([&] { return m_seen.size() >= published.size(); }, std::chrono::seconds(60)))
            << m_seen.size() << " of " << published.size() << " changes\n"
            << m_fanout->Stdout();
        ASSERT_EQ(m_seen.size(), published.size());
        for (size_t n = 0; n < published.size(); ++n) {
            SCOPED_TRACE("change " + std::to_string(n));
            ASSERT_EQ(m_seen[n].slot, published[n].first);
            ASSERT_EQ(memcmp(&m_seen[n].record, &published[n].second, sizeof(instrument)), 0)
                << "change_no " << m_seen[n].record.change_no << ", published " << published[n].second.change_no;
            ASSERT_EQ((m_seen[n].flags & MDFANOUT_FLAG_EVERY_CHANGE) != 0, everyChangeFlag);
        }
    }

    ShmScratch m_scratch{"tapefanout"};
    std::string m_dir, m_updates, m_snapshots;
    std::unique_ptr<FakePublisher> m_pub;
    std::unique_ptr<ChildProcess> m_fanout;
    std::unique_ptr<Subscriber> m_sub;
    std::vector<Seen> m_seen;
};

}  // namespace

TEST_F(FanoutTape, ABurstReachesTheSubscriberAsEveryChangeOnce) {
    std::vector<std::pair<uint32_t, instrument>> published;
    for (uint32_t n = 3; n < 20003; ++n) {
        published.emplace_back(n % 3, FakePublisher::Sample(n % 3, n));
        m_pub->Publish(n % 3, published.back().second);
    }
    ExpectSeen(published, true);
    EXPECT_EQ(m_sub->Counters().resyncs, 0u);
    EXPECT_NE(m_fanout->Stdout().find("every change from its tape"), std::string::npos) << m_fanout->Stdout();
}

TEST_F(FanoutTape, ARunWithoutATapeIsServedFromTheRingWithoutTheFlag) {
    m_pub->KeepTape(false);
    m_pub->Restart();
    ASSERT_TRUE(Pump([&] { return m_sub->PublisherRun() == m_pub->RunId(); }, std::chrono::seconds(30)))
        << m_fanout->Stdout();
    ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Live; }, std::chrono::seconds(30)))
        << m_fanout->Stdout();
    m_seen.clear();
    // One change a slot: the ring's copies are each change's state too.
    std::vector<std::pair<uint32_t, instrument>> published;
    for (uint32_t n = 0; n < 200; ++n) {
        published.emplace_back(n, FakePublisher::Sample(n, 1000 + n));
        m_pub->Publish(n, published.back().second);
    }
    ExpectSeen(published, false);
    EXPECT_NE(m_fanout->Stdout().find("keeps no tape"), std::string::npos) << m_fanout->Stdout();
}
