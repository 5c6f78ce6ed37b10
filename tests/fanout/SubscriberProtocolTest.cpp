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

// Runs the scripted server and a real subscriber by turns on one thread, so a test can change the
// server between steps without locks. Each test starts with a live replica at seq 10 that holds
// slots 1 and 2.
class SubscriberProtocol : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Ok());
        m_server.table = {{1, Record(1, 100)}, {2, Record(2, 200)}};
        mdfeed::SubscriberOptions o;
        o.updates = m_server.Updates();
        o.snapshots = m_server.Snapshots();
        // A short retry, so that a test which needs several snapshot requests gets them quickly.
        o.snapshotRetry = std::chrono::milliseconds(20);
        m_sub = std::make_unique<Subscriber>(o);
        m_sub->OnLog([](const std::string&) {});
        // Records the slots reported as updated. Records loaded from a snapshot are not reported
        // here: after the first test m_updated holds just the slots of update 11.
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
    // Returns -1 for a slot the replica does not hold; the prices used in these tests are
    // positive, so the two cannot be confused.
    double Px(uint32_t slot) {
        instrument r;
        return m_sub->Copy(slot, &r) ? r.last_px : -1;
    }

    // Declared before m_sub, so the subscriber is destroyed first, while the server's sockets
    // still exist.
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
    // One message with two entries: slot 1 is already held and is replaced, slot 3 is new. The
    // counter checked below therefore rises by two for a single update.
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
        const uint16_t v = MDFANOUT_VERSION_2;  // an update of version 2: none is defined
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
             // The replica stands at 10 and the message carries 13, so 11 and 12 are missing. The
             // table gets the new price as well, since the snapshot has to deliver it in place of
             // the update.
             s.seq += 3;
             s.table[1] = Record(1, s.seq);
             return s.wire.Update(s.seq, 1, static_cast<double>(s.seq));
         },
         &SubscriberCounters::gaps},
        {"a heartbeat ahead of the last applied",
         [](ScriptedFanout& s) {
             // Heartbeats use up no number, so one that says 14 to a replica at 13 shows that a
             // message was lost, even if no further update ever comes.
             s.seq += 1;
             s.table[2] = Record(2, s.seq);
             return s.wire.Message(MDFANOUT_KIND_HEARTBEAT, s.seq);
         },
         &SubscriberCounters::gaps},
        {"an update of another epoch",
         [](ScriptedFanout& s) {
             // Only the epoch is wrong here: the seq follows on correctly, so a check of the
             // sequence alone would let the update through.
             s.wire.epoch += 1;
             s.seq += 1;
             s.table[1] = Record(1, s.seq);
             return s.wire.Update(s.seq, 1, static_cast<double>(s.seq));
         },
         &SubscriberCounters::mismatched},
        {"a lap event",
         [](ScriptedFanout& s) {
             // An event takes a sequence number of its own, so no gap is involved; it is the event
             // itself that asks for the new snapshot.
             s.seq += 1;
             s.table[2] = Record(2, s.seq);
             return s.wire.Message(MDFANOUT_KIND_EVENT, s.seq, MDFANOUT_EVENT_LAPPED);
         },
         &SubscriberCounters::events},
        {"a publisher restart event",
         [](ScriptedFanout& s) {
             s.seq += 1;
             s.wire.runId += 1;
             // Slot 2 disappears from the table, so the snapshot has to replace the replica.
             // Merging it in would leave the old record behind.
             s.table.erase(2);
             return s.wire.Message(MDFANOUT_KIND_EVENT, s.seq, MDFANOUT_EVENT_RESTARTED);
         },
         &SubscriberCounters::events},
        {"a new fan-out run",
         [](ScriptedFanout& s) {
             s.wire.fanoutRun += 1;
             // The number falls from 17 back to 1. Under the old run that would be an old message
             // to drop, so the change of run has to be noticed before the numbers are compared.
             s.seq = 1;
             s.table[2] = Record(2, 2);
             return s.wire.Message(MDFANOUT_KIND_HEARTBEAT, s.seq);
         },
         &SubscriberCounters::resyncs},
    };
    // Runs on across the cases, since one subscriber goes through all of them: each must add
    // exactly one resynchronisation, and each starts from the state the last one left.
    uint64_t resyncs = 0;
    for (const Case& c : cases) {
        const uint64_t before = m_sub->Counters().*c.counter;
        m_server.Send(c.provoke(m_server));
        ++resyncs;
        ASSERT_TRUE(Pump(
            [&] {
                // The resyncs count can rise before the new snapshot has arrived, so the state and
                // the sequence are awaited too.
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
        // The map is walked in ascending order of slots, the order expected from Slots().
        for (const auto& [slot, rec] : m_server.table) {
            slots.push_back(slot);
            EXPECT_EQ(Px(slot), rec.last_px) << c.what << " slot " << slot;
        }
        EXPECT_EQ(m_sub->Slots(), slots) << c.what;
    }
    // Two cases sent real updates whose prices the table held as well, so the prices cannot tell
    // the two ways apart; this counter can.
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
// once that much listening time has passed; the replica comes back when the stream does: here
// the stream missed a message meanwhile (its seq moved on), so by a snapshot. (A stream that
// carries on in sequence needs none: ReplaySliceTest.)
TEST_F(SubscriberProtocol, SilenceOfTheFanoutResynchronises) {
    m_server.beating = false;
    const auto quietFrom = Clock::now();
    ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Synchronising; }, "the silence noticed"));
    // Its last heartbeat came at most 20 ms before quietFrom.
    EXPECT_GE(Clock::now() - quietFrom, std::chrono::milliseconds(2000 - 100)) << "left before the silence limit";
    EXPECT_EQ(m_sub->Counters().resyncs, 1u);
    m_server.table[2] = Record(2, 222);
    ++m_server.seq;  // the update that made it, lost
    m_server.beating = true;
    ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Live; }, "live once the stream flows"));
    EXPECT_EQ(Px(2), 222);
    EXPECT_EQ(m_sub->Counters().snapshots, 2u);
}

// A fan-out that resumes (version 2): the snapshot says where the stream stands on the tape,
// every update from the tape moves that on by its count, and after a gap the subscriber asks
// for the changes after its last one: handed back, they are delivered in order with their
// receive times and the stream follows, no snapshot; where the tape no longer holds them, the
// snapshot that answers instead stands for a counted number of changes.
TEST(SubscriberResume, AGapIsMendedFromTheTapeAndOnlyBeyondItBySnapshot) {
    ScriptedFanout server;
    ASSERT_TRUE(server.Ok());
    server.wire.flags = MDFANOUT_FLAG_EVERY_CHANGE | MDFANOUT_FLAG_RECV_NS | MDFANOUT_FLAG_RESUME;
    std::vector<mdfanout_header> asked;
    std::vector<std::vector<Bytes>> answers;  // the replies to the requests, in order
    server.answer = [&](const mdfanout_header& h) {
        asked.push_back(h);
        return asked.size() <= answers.size() ? answers[asked.size() - 1] : std::vector<Bytes>{};
    };
    const uint64_t t0 = 1767225600000000000ull;  // 2026-01-01, ns
    auto stamped = [&](uint64_t seq, std::vector<std::pair<uint32_t, instrument>> records, uint64_t stamp) {
        // One message's stamps share their upper half; each entry holds its lower one.
        Bytes b = server.wire.Message(MDFANOUT_KIND_UPDATE, seq, static_cast<uint32_t>(stamp >> 32), records);
        for (uint32_t i = 0; i < records.size(); ++i) {
            const uint32_t low = static_cast<uint32_t>(stamp + i);
            memcpy(b.data() + mdfanout_message_bytes(i) + offsetof(mdfanout_entry, reserved), &low, sizeof low);
        }
        return b;
    };
    mdfanout_reply first{};
    first.next_position = 500;
    answers.push_back(
        {server.wire.Reply(MDFANOUT_KIND_SNAPSHOT, 10, 1, first, {{1, Record(1, 100), 0}, {2, Record(2, 200), 0}})});

    mdfeed::SubscriberOptions o;
    o.updates = server.Updates();
    o.snapshots = server.Snapshots();
    Subscriber sub(o);
    sub.OnLog([](const std::string&) {});
    struct Delivered {
        uint32_t slot;
        double px;
        uint64_t recvNs;
    };
    std::vector<Delivered> seen;
    sub.OnUpdate([&](uint32_t slot, const instrument& r, const mdfanout_header&) {
        seen.push_back({slot, r.last_px, sub.RecvNs(slot)});
    });
    std::vector<std::pair<bool, uint64_t>> outcomes;
    sub.OnResume(
        [&](size_t, bool fromTape, uint64_t changes, const std::string&) { outcomes.emplace_back(fromTape, changes); });
    std::string error;
    ASSERT_TRUE(sub.Start(&error)) << error;
    auto pump = [&](const std::function<bool()>& done, const char* what) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (Clock::now() > deadline) return testing::AssertionFailure() << "timed out waiting for " << what;
            server.Step();
            sub.Poll(std::chrono::milliseconds(1));
        }
        return testing::AssertionSuccess();
    };
    ASSERT_TRUE(pump([&] { return sub.State() == SubscriberState::Live; }, "the first snapshot"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].version, MDFANOUT_VERSION_2) << "a fan-out that resumes is asked for a snapshot of version 2";
    EXPECT_EQ(asked[0].kind, MDFANOUT_KIND_SNAPSHOT_REQUEST);

    // Positions 500, 501; then 502 is lost (seq 12) and 503 (seq 13) shows the gap.
    server.Send(stamped(11, {{1, Record(1, 101)}, {2, Record(2, 201)}}, t0 + 0xFFFFFFFEull));
    ASSERT_TRUE(pump([&] { return sub.LastSeq() == 11; }, "update 11"));
    mdfanout_reply served{};
    served.first_position = 502;
    served.requested = 502;
    served.reason = MDFANOUT_RESUME_SERVED;
    mdfanout_reply replayed = served;
    replayed.first_position = 0;
    replayed.next_position = 504;
    answers.push_back({server.wire.Reply(MDFANOUT_KIND_REPLAY, 13, 2, served,
                                         {{1, Record(1, 102), t0 + 7}, {2, Record(2, 202), t0 + 8}}),
                       server.wire.Reply(MDFANOUT_KIND_REPLAYED, 13, 2, replayed, {})});
    server.Send(stamped(13, {{2, Record(2, 202)}}, t0 + 8));
    ASSERT_TRUE(pump([&] { return asked.size() == 2 && sub.State() == SubscriberState::Live; }, "the resume"));
    EXPECT_EQ(asked[1].version, MDFANOUT_VERSION_2);
    EXPECT_EQ(asked[1].kind, MDFANOUT_KIND_RESUME_REQUEST);
    EXPECT_EQ(asked[1].seq, 502u) << "the position after the last change held";
    EXPECT_EQ(asked[1].run_id, server.wire.runId);
    EXPECT_EQ(asked[1].epoch, server.wire.epoch);
    server.Send(stamped(14, {{1, Record(1, 104)}}, t0 + 9));
    ASSERT_TRUE(pump([&] { return sub.LastSeq() == 14; }, "update 14 after the replay"));
    struct Want {
        uint32_t slot;
        double px;
        uint64_t recvNs;
    };
    const Want want[] = {{1, 101, t0 + 0xFFFFFFFEull},
                         {2, 201, t0 + 0xFFFFFFFFull},
                         {1, 102, t0 + 7},
                         {2, 202, t0 + 8},
                         {1, 104, t0 + 9}};
    ASSERT_EQ(seen.size(), std::size(want));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].slot, want[i].slot) << i;
        EXPECT_EQ(seen[i].px, want[i].px) << i;
        EXPECT_EQ(seen[i].recvNs, want[i].recvNs) << i;
    }
    EXPECT_EQ(sub.Counters().snapshots, 1u) << "the gap was mended without one";
    EXPECT_EQ(sub.Resumes().served, 1u);
    EXPECT_EQ(sub.Resumes().handedBack, 2u);

    // Position 505 lost (seq 15): the tape no longer holds it; a snapshot stands for 95 changes.
    mdfanout_reply refused{};
    refused.next_position = 600;
    refused.requested = 505;
    refused.reason = MDFANOUT_RESUME_NOT_HELD;
    answers.push_back({server.wire.Reply(MDFANOUT_KIND_SNAPSHOT, 20, 3, refused, {{1, Record(1, 150), 0}})});
    server.seq = 20;
    server.Send(stamped(16, {{1, Record(1, 106)}}, t0 + 10));
    ASSERT_TRUE(pump([&] { return sub.Counters().snapshots == 2 && sub.State() == SubscriberState::Live; },
                     "the snapshot instead"));
    EXPECT_EQ(asked[2].seq, 505u);
    EXPECT_EQ(sub.Resumes().refused, 1u);
    EXPECT_EQ(sub.Resumes().notHandedBack, 95u);
    EXPECT_EQ(outcomes, (std::vector<std::pair<bool, uint64_t>>{{true, 2}, {false, 95}}));
    instrument r;
    ASSERT_TRUE(sub.Copy(1, &r));
    EXPECT_EQ(r.last_px, 150);
    EXPECT_EQ(sub.RecvNs(1), 0u) << "a snapshot's record has no receive time";
    // The stream goes on from the snapshot's position.
    server.Send(stamped(21, {{1, Record(1, 160)}}, t0 + 11));
    ASSERT_TRUE(pump([&] { return sub.LastSeq() == 21; }, "update 21"));
    EXPECT_EQ(sub.RecvNs(1), t0 + 11);
}
