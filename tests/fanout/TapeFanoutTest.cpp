// mdfanout on the publisher's tape: a burst of changes to a few instruments, far faster than
// the fan-out reads, reaches a subscriber as every change, once, in order, each its own
// state, with the stream saying so; a publisher run without a tape is served from the ring
// without the flag.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TapeRig.h"

using mdfeed::Subscriber;
using mdfeed::SubscriberState;

namespace {

struct Seen {
    uint32_t slot;
    instrument record;
    uint32_t flags;
};

class FanoutTape : public fanout_test::TapeRig {
protected:
    FanoutTape() : TapeRig("tapefanout") {}
    void SetUp() override {
        // Room for the whole burst: whatever the fan-out's pace, nothing is lapped.
        ASSERT_NO_FATAL_FAILURE(Open(
            MDSHM_TAPE_MIN_ENTRIES * 64, nullptr,
            [this](uint32_t slot, const instrument& rec, const mdfanout_header& h) {
                m_seen.push_back({slot, rec, h.flags});
            },
            std::chrono::milliseconds(2000)));
        m_seen.clear();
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
