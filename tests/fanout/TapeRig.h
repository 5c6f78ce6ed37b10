// A publisher's segments and tape written in the test process (FakePublisher), mdfanout on
// them as a child process, and a subscriber here, on ipc:// in the scratch folder: the rig
// of the tests of the fan-out on the tape.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/FakePublisher.h"
#include "e2e/SimHarness.h"
#include "mdfeed/subscriber.hpp"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace fanout_test {

class TapeRig : public testing::Test {
protected:
    explicit TapeRig(const char* name) : m_scratch(name) {}

    // The segments with a tape of `tapeEntries`, three records published by `publish`, the
    // fan-out, and the subscriber live with `onUpdate` as its update callback.
    void Open(uint64_t tapeEntries, const std::function<void(uint32_t, const instrument&)>& publish,
              mdfeed::Subscriber::UpdateCallback onUpdate, std::chrono::milliseconds silence) {
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        m_updates = "ipc://" + m_dir + "/updates";
        m_snapshots = "ipc://" + m_dir + "/snapshots";
        m_pub = std::make_unique<FakePublisher>(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
        ASSERT_TRUE(m_pub->Ok());
        ASSERT_TRUE(m_pub->AddTape(tapeEntries, m_scratch.TableKey()));
        m_publish = publish;
        if (!m_publish) m_publish = [this](uint32_t slot, const instrument& rec) { m_pub->Publish(slot, rec); };
        for (uint32_t s = 0; s < 3; ++s) m_publish(s, FakePublisher::Sample(s, s));
        ASSERT_NO_FATAL_FAILURE(StartFanout());
        mdfeed::SubscriberOptions o;
        o.updates = m_updates;
        o.snapshots = m_snapshots;
        o.silence = silence;
        m_sub = std::make_unique<mdfeed::Subscriber>(o);
        m_sub->OnLog([this](const std::string& line) { m_log += line + "\n"; });
        m_sub->OnUpdate(std::move(onUpdate));
        std::string error;
        ASSERT_TRUE(m_sub->Start(&error)) << error;
        ASSERT_TRUE(Pump([&] { return m_sub->State() == mdfeed::SubscriberState::Live; }, std::chrono::seconds(30)))
            << "the subscriber going live: " << m_fanout->Stdout();
    }
    void TearDown() override {
        m_sub.reset();
        m_fanout.reset();
        m_pub.reset();
        ASSERT_TRUE(m_scratch.Remove());
    }
    // mdfanout on the segments (again), attached.
    void StartFanout() {
        m_fanout = std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(MDFEED_BIN_DIR) + "/mdfanout", "--table-key", m_scratch.TableKey(),
                                     "--ring-key", m_scratch.RingKey(), "--companion-key", m_scratch.CompanionKey(),
                                     "--updates", m_updates, "--snapshots", m_snapshots, "--silence-ms", "3600000"},
            m_dir);
        ASSERT_TRUE(
            e2e::WaitFor([&] { return m_fanout->Stdout().find("attached to the publisher") != std::string::npos; },
                         std::chrono::seconds(30)))
            << "mdfanout attached: " << m_fanout->Stdout() << m_fanout->Stderr();
    }
    // Polls the subscriber until `done`; false after `timeout`.
    bool Pump(const std::function<bool()>& done, std::chrono::seconds timeout) {
        const auto deadline = e2e::Clock::now() + timeout;
        while (!done()) {
            if (e2e::Clock::now() > deadline) return false;
            m_sub->Poll(std::chrono::milliseconds(1));
        }
        return true;
    }

    ShmScratch m_scratch;
    std::string m_dir, m_updates, m_snapshots, m_log;
    std::unique_ptr<FakePublisher> m_pub;
    std::function<void(uint32_t, const instrument&)> m_publish;
    std::unique_ptr<ChildProcess> m_fanout;
    std::unique_ptr<mdfeed::Subscriber> m_sub;
};

}  // namespace fanout_test
