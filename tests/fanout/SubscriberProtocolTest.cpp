// The subscriber against a scripted fan-out in this process (PUB and ROUTER on ipc://): it
// goes live from a snapshot, applies updates in order, drops and counts what it must not
// apply, and resynchronises on a gap, an event, a new fan-out run or another epoch.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <zmq.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ScriptedFanout.h"
#include "WireBuilder.h"
#include "mdfeed/subscriber.hpp"

using fanout_test::Record;
using fanout_test::ScriptedFanout;
using fanout_test::Wire;
using mdfeed::Subscriber;
using mdfeed::SubscriberCounters;
using mdfeed::SubscriberState;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

class SubscriberProtocol : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Ok());
        m_server.table = {{1, Record(1, 100)}, {2, Record(2, 200)}};
        mdfeed::SubscriberOptions o;
        o.updates = m_server.Updates();
        o.snapshots = m_server.Snapshots();
        o.snapshotRetry = std::chrono::milliseconds(20);
        m_sub = std::make_unique<Subscriber>(o);
        m_sub->OnLog([](const std::string&) {});
        m_sub->OnUpdate(
            [this](uint32_t slot, const instrument&, const mdfanout_header&) { m_updated.push_back(slot); });
        std::string error;
        ASSERT_TRUE(m_sub->Start(&error)) << error;
        ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Live; }, "the first snapshot"));
        ASSERT_EQ(m_sub->LastSeq(), 10u);
    }

    // Runs both sides until `done` holds; false (with what it awaited) after 20 s.
    testing::AssertionResult Pump(const std::function<bool()>& done, const char* what) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (Clock::now() > deadline) return testing::AssertionFailure() << "timed out waiting for " << what;
            m_server.Step();
            m_sub->Poll(std::chrono::milliseconds(1));
        }
        return testing::AssertionSuccess();
    }
    double Px(uint32_t slot) {
        instrument r;
        return m_sub->Copy(slot, &r) ? r.last_px : -1;
    }

    ScriptedFanout m_server;
    std::unique_ptr<Subscriber> m_sub;
    std::vector<uint32_t> m_updated;
};

}  // namespace

TEST_F(SubscriberProtocol, SnapshotThenUpdatesInOrder) {
    EXPECT_EQ(Px(1), 100);
    EXPECT_EQ(Px(2), 200);
    EXPECT_EQ(Px(3), -1) << "a slot the snapshot did not hold stays empty";
    EXPECT_EQ(m_sub->Slots(), (std::vector<uint32_t>{1, 2}));
    m_server.Send(m_server.wire.Message(MDFANOUT_KIND_UPDATE, 11, 0, {{1, Record(1, 101)}, {3, Record(3, 300)}}));
    ASSERT_TRUE(Pump([&] { return m_sub->LastSeq() == 11; }, "update 11"));
    EXPECT_EQ(Px(1), 101);
    EXPECT_EQ(Px(3), 300);
    EXPECT_EQ(m_updated, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(m_sub->Counters().recordsApplied, 2u);
}

// A snapshot copied from the live table can be a little ahead of the stream after it: the
// records of changes older than it holds come again after its seq. They are skipped, so the
// replica and the callbacks never step back; the one it holds and the next apply.
TEST_F(SubscriberProtocol, UpdatesTheSnapshotWasAheadOfAreSkipped) {
    std::vector<double> seen;  // slot 1's price at every callback
    m_sub->OnUpdate([&](uint32_t slot, const instrument& r, const mdfanout_header&) {
        m_updated.push_back(slot);
        if (slot == 1) seen.push_back(r.last_px);
    });
    m_server.Send(m_server.wire.Message(MDFANOUT_KIND_UPDATE, 11, 0,
                                        {{1, Record(1, 98)}, {1, Record(1, 99)}, {2, Record(2, 201)}}));
    m_server.Send(m_server.wire.Message(MDFANOUT_KIND_UPDATE, 12, 0, {{1, Record(1, 100)}}));
    m_server.Send(m_server.wire.Message(MDFANOUT_KIND_UPDATE, 13, 0, {{1, Record(1, 101)}}));
    ASSERT_TRUE(Pump([&] { return m_sub->LastSeq() == 13; }, "update 13"));
    EXPECT_EQ(m_updated, (std::vector<uint32_t>{2, 1, 1}));
    EXPECT_EQ(seen, (std::vector<double>{100, 101}));
    EXPECT_EQ(Px(1), 101);
    EXPECT_EQ(Px(2), 201);
    EXPECT_EQ(m_sub->Source(0).older, 2u);
    EXPECT_EQ(m_sub->Counters().gaps, 0u) << "no resynchronisation for it";
    EXPECT_EQ(m_sub->Counters().snapshots, 1u);
}

// Each bad message is dropped and counted; the replica and the sequence stay as they were,
// and the next good update still applies.
TEST_F(SubscriberProtocol, BadMessagesAreCountedAndNeverApplied) {
    const Wire& w = m_server.wire;
    auto foreign = [&] {
        Bytes b = w.Update(11, 1, 999);
        const uint16_t v = MDFANOUT_VERSION_2 + 1;
        memcpy(b.data() + offsetof(mdfanout_header, version), &v, sizeof v);
        return b;
    };
    auto truncated = [&] {
        Bytes b = w.Update(11, 1, 999);
        b.resize(b.size() - 8);
        return b;
    };
    auto badSlot = [&] {
        Bytes b = w.Update(11, 1, 999);
        const uint32_t slot = 50000;
        memcpy(b.data() + sizeof(mdfanout_header), &slot, sizeof slot);
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        uint64_t SubscriberCounters::*counter;
    };
    const Case cases[] = {
        {"foreign version", foreign(), &SubscriberCounters::foreignVersion},
        {"truncated", truncated(), &SubscriberCounters::malformed},
        {"slot outside the table", badSlot(), &SubscriberCounters::malformed},
        {"garbage", Bytes(100, 0xAB), &SubscriberCounters::malformed},
        {"repeat of the snapshot's seq", w.Update(10, 1, 999), &SubscriberCounters::outOfOrder},
        {"older seq", w.Update(3, 1, 999), &SubscriberCounters::outOfOrder},
        {"a snapshot on the updates socket", w.Message(MDFANOUT_KIND_SNAPSHOT, 11), &SubscriberCounters::malformed},
    };
    for (const Case& c : cases) {
        const uint64_t before = m_sub->Counters().*c.counter;
        m_server.Send(c.bytes);
        ASSERT_TRUE(Pump([&] { return m_sub->Counters().*c.counter == before + 1; }, c.what)) << c.what;
        EXPECT_EQ(Px(1), 100) << c.what;
        EXPECT_EQ(m_sub->LastSeq(), 10u) << c.what;
        EXPECT_EQ(m_sub->State(), SubscriberState::Live) << c.what;
    }
    EXPECT_TRUE(m_updated.empty());
    EXPECT_EQ(m_sub->Counters().resyncs, 0u);
    m_server.Send(w.Update(11, 1, 101));
    ASSERT_TRUE(Pump([&] { return m_sub->LastSeq() == 11; }, "the good update 11"));
    EXPECT_EQ(Px(1), 101);
}

// Whatever makes the replica untrustworthy leads to a fresh snapshot, never to applying
// the message; the replica then holds the fan-out's table.
TEST_F(SubscriberProtocol, ResynchronisesOnWhatItCannotTrust) {
    struct Case {
        const char* what;
        std::function<Bytes(ScriptedFanout&)> provoke;  // changes the server, returns the message
        uint64_t SubscriberCounters::*counter;          // counts the cause (nullptr: events)
    };
    const Case cases[] = {
        {"a gap (11 and 12 lost)",
         [](ScriptedFanout& s) {
             s.seq += 3;
             s.table[1] = Record(1, s.seq);
             return s.wire.Update(s.seq, 1, static_cast<double>(s.seq));
         },
         &SubscriberCounters::gaps},
        {"a heartbeat ahead of the last applied",
         [](ScriptedFanout& s) {
             s.seq += 1;
             s.table[2] = Record(2, s.seq);
             return s.wire.Message(MDFANOUT_KIND_HEARTBEAT, s.seq);
         },
         &SubscriberCounters::gaps},
        {"an update of another epoch",
         [](ScriptedFanout& s) {
             s.wire.epoch += 1;
             s.seq += 1;
             s.table[1] = Record(1, s.seq);
             return s.wire.Update(s.seq, 1, static_cast<double>(s.seq));
         },
         &SubscriberCounters::mismatched},
        {"a lap event",
         [](ScriptedFanout& s) {
             s.seq += 1;
             s.table[2] = Record(2, s.seq);
             return s.wire.Message(MDFANOUT_KIND_EVENT, s.seq, MDFANOUT_EVENT_LAPPED);
         },
         &SubscriberCounters::events},
        {"a publisher restart event",
         [](ScriptedFanout& s) {
             s.seq += 1;
             s.wire.runId += 1;
             s.table.erase(2);
             return s.wire.Message(MDFANOUT_KIND_EVENT, s.seq, MDFANOUT_EVENT_RESTARTED);
         },
         &SubscriberCounters::events},
        {"a new fan-out run",
         [](ScriptedFanout& s) {
             s.wire.fanoutRun += 1;
             s.seq = 1;
             s.table[2] = Record(2, 2);
             return s.wire.Message(MDFANOUT_KIND_HEARTBEAT, s.seq);
         },
         &SubscriberCounters::resyncs},
    };
    uint64_t resyncs = 0;
    for (const Case& c : cases) {
        const uint64_t before = m_sub->Counters().*c.counter;
        m_server.Send(c.provoke(m_server));
        ++resyncs;
        ASSERT_TRUE(Pump(
            [&] {
                return m_sub->Counters().resyncs == resyncs && m_sub->State() == SubscriberState::Live &&
                       m_sub->LastSeq() == m_server.seq;
            },
            c.what))
            << c.what;
        EXPECT_GT(m_sub->Counters().*c.counter, before) << c.what;
        EXPECT_EQ(m_sub->FanoutRun(), m_server.wire.fanoutRun) << c.what;
        EXPECT_EQ(m_sub->PublisherRun(), m_server.wire.runId) << c.what;
        EXPECT_EQ(m_sub->Epoch(), m_server.wire.epoch) << c.what;
        std::vector<uint32_t> slots;
        for (const auto& [slot, rec] : m_server.table) {
            slots.push_back(slot);
            EXPECT_EQ(Px(slot), rec.last_px) << c.what << " slot " << slot;
        }
        EXPECT_EQ(m_sub->Slots(), slots) << c.what;
    }
    EXPECT_EQ(m_sub->Counters().updatesApplied, 0u) << "no provoking update was applied";
}

TEST_F(SubscriberProtocol, SilentPublisherIsReportedWithoutResynchronising) {
    m_server.PublisherSilent(true);
    ASSERT_TRUE(Pump([&] { return m_sub->PublisherSilent(); }, "the silent event"));
    m_server.PublisherSilent(false);
    ASSERT_TRUE(Pump([&] { return !m_sub->PublisherSilent(); }, "the alive event"));
    EXPECT_EQ(m_sub->State(), SubscriberState::Live);
    EXPECT_EQ(m_sub->Counters().resyncs, 0u);
    EXPECT_EQ(m_sub->LastSeq(), m_server.seq);
}

// Only a snapshot of a live publisher is loaded. While the stream shows the publisher in
// another state, or no publisher, nothing is asked for; a reply that still shows one (the
// state moved between the stream and the snapshot) is not loaded and is asked for again
// once the stream shows the publisher live. Then the replica holds the table as it is.
TEST_F(SubscriberProtocol, OnlyASnapshotOfALivePublisherIsLoaded) {
    struct Case {
        const char* what;
        uint32_t state;
        uint32_t flags;
    };
    const Case cases[] = {
        {"starting", MDSHM_STATE_STARTING, 0},
        {"rebuilding its table", MDSHM_STATE_SNAPSHOT, 0},
        {"replaying cached frames", MDSHM_STATE_REPLAY, 0},
        {"stopped", MDSHM_STATE_STOPPED, 0},
        {"no publisher", MDSHM_STATE_NONE, MDFANOUT_FLAG_DETACHED},
    };
    double px = 500;
    for (const Case& c : cases) {
        const uint64_t snapshots = m_sub->Counters().snapshots;
        m_server.wire.epoch += 1;
        m_server.wire.state = c.state;
        m_server.wire.flags = c.flags;
        m_server.Send(m_server.wire.Message(MDFANOUT_KIND_EVENT, ++m_server.seq, MDFANOUT_EVENT_PHASE));
        ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Synchronising; }, c.what)) << c.what;
        const int requests = m_server.requests;
        const uint64_t messages = m_sub->Counters().messages;
        // Twenty heartbeats, 400 ms: twenty times the retry interval.
        ASSERT_TRUE(Pump([&] { return m_sub->Counters().messages >= messages + 20; }, "twenty heartbeats")) << c.what;
        EXPECT_EQ(m_server.requests, requests) << c.what << ": asked while the stream showed no live publisher";

        Wire stale = m_server.wire;
        m_server.snapshotWire = stale;
        m_server.wire.state = MDSHM_STATE_LIVE;
        m_server.wire.flags = 0;
        ASSERT_TRUE(Pump([&] { return m_server.requests >= requests + 2; }, "two snapshot requests")) << c.what;
        EXPECT_EQ(m_sub->State(), SubscriberState::Synchronising) << c.what;
        EXPECT_EQ(m_sub->Counters().snapshots, snapshots) << c.what << ": a snapshot of no live publisher was loaded";

        m_server.snapshotWire.reset();
        m_server.table[1] = Record(1, ++px);
        ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Live; }, "live again")) << c.what;
        EXPECT_EQ(Px(1), px) << c.what;
        EXPECT_EQ(m_sub->Counters().snapshots, snapshots + 1) << c.what;
        EXPECT_EQ(m_sub->PublisherState(), static_cast<uint32_t>(MDSHM_STATE_LIVE)) << c.what;
    }
}

// A fan-out that says nothing for the silence limit (killed, or the network cut) is left
// once that much listening time has passed; the replica comes back when the stream does.
TEST_F(SubscriberProtocol, SilenceOfTheFanoutResynchronises) {
    m_server.beating = false;
    const auto quietFrom = Clock::now();
    ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Synchronising; }, "the silence noticed"));
    // Its last heartbeat came at most 20 ms before quietFrom.
    EXPECT_GE(Clock::now() - quietFrom, std::chrono::milliseconds(2000 - 100)) << "left before the silence limit";
    EXPECT_EQ(m_sub->Counters().resyncs, 1u);
    m_server.table[2] = Record(2, 222);
    m_server.beating = true;
    ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Live; }, "live once the stream flows"));
    EXPECT_EQ(Px(2), 222);
    EXPECT_EQ(m_sub->Counters().snapshots, 2u);
}
