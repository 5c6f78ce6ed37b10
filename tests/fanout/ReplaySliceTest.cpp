// A source's replay followed in the merge's turns: a replay message of many changes is applied
// a slice at a time, so that the other sources' copies are read between its slices, and every
// change of it still arrives once, in order, with the stream following after it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedFanout.h"
#include "WireBuilder.h"
#include "subscriber/SourceLink.h"

using fanout_test::Record;
using fanout_test::ScriptedFanout;
using fanout_test::Wire;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

struct Sink : mdfeed::SourceLink::Sink {
    std::vector<double> px;  // the records given, in order
    std::vector<uint64_t> recvNs;
    void Record(uint32_t, const instrument& r, const mdfanout_header&, bool fromSnapshot, uint64_t ns) override {
        if (fromSnapshot) return;
        px.push_back(r.last_px);
        recvNs.push_back(ns);
    }
    void Resumed(bool, uint64_t, const std::string&) override {}
    void State(mdfeed::SubscriberState, const std::string&) override {}
    void Log(const std::string&) override {}
};

TEST(ReplaySlices, ALongReplayIsAppliedATurnAtATimeInOrderThenTheStreamFollows) {
    constexpr int kTurn = 16;
    constexpr uint32_t kReplayed = 100;  // more than six turns, not a multiple of one
    const uint64_t t0 = 1767225600000000000ull;
    ScriptedFanout server;
    ASSERT_TRUE(server.Ok());
    server.wire.flags = MDFANOUT_FLAG_EVERY_CHANGE | MDFANOUT_FLAG_RECV_NS | MDFANOUT_FLAG_RESUME;
    std::vector<mdfanout_header> asked;
    server.answer = [&](const mdfanout_header& h) -> std::vector<Bytes> {
        asked.push_back(h);
        if (asked.size() > 2) return {};  // only looked at
        if (asked.size() == 1) {
            mdfanout_reply first{};
            first.next_position = 500;
            return {server.wire.Reply(MDFANOUT_KIND_SNAPSHOT, 10, h.detail, first, {{1, Record(1, 100), 0}})};
        }
        // Positions 500.. handed back (seq 11 and 12 among them): slot 1's changes 101..; the
        // stream follows from seq 13.
        mdfanout_reply served{};
        served.first_position = 500;
        served.requested = 500;
        served.reason = MDFANOUT_RESUME_SERVED;
        std::vector<Wire::Stamped> changes;
        for (uint32_t i = 0; i < kReplayed; ++i) changes.push_back({1, Record(1, 101.0 + i), t0 + i});
        mdfanout_reply replayed = served;
        replayed.first_position = 0;
        replayed.next_position = 500 + kReplayed;
        return {server.wire.Reply(MDFANOUT_KIND_REPLAY, 12, h.detail, served, changes),
                server.wire.Reply(MDFANOUT_KIND_REPLAYED, 12, h.detail, replayed, {})};
    };

    mdfeed::SubscriberOptions o;
    mdfeed::SubscriberSource source{"A", server.Updates(), server.Snapshots(), "", "", ""};
    Sink sink;
    struct Context {
        void* zmq = zmq_ctx_new();
        ~Context() { zmq_ctx_term(zmq); }  // after the link's sockets are closed
    } context;
    mdfeed::SourceLink link(o, std::chrono::seconds(10), source, sink);
    std::string error;
    ASSERT_TRUE(link.Start(context.zmq, &error)) << error;
    std::vector<int> turns;  // records given at each turn with something to give
    auto pump = [&](const std::function<bool()>& done, const char* what) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (Clock::now() > deadline) return testing::AssertionFailure() << "timed out waiting for " << what;
            server.Step();
            const size_t before = sink.px.size();
            link.Receive(kTurn);
            if (sink.px.size() != before) turns.push_back(static_cast<int>(sink.px.size() - before));
            link.Looked();
        }
        return testing::AssertionSuccess();
    };
    ASSERT_TRUE(pump([&] { return link.GetState() == mdfeed::SubscriberState::Live; }, "the first snapshot"));

    // Seq 11 lost: seq 12 shows the gap, and the resume hands back positions 500..599.
    server.Send(server.wire.Message(MDFANOUT_KIND_UPDATE, 12, 0, {{2, Record(2, 7)}}));
    ASSERT_TRUE(pump([&] { return !sink.px.empty(); }, "the replay's first slice"));
    EXPECT_TRUE(link.Draining()) << "a replay in hand: the poll must not wait for the sockets";
    ASSERT_TRUE(pump([&] { return link.GetState() == mdfeed::SubscriberState::Live; }, "the end of the replay"));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].kind, MDFANOUT_KIND_RESUME_REQUEST);
    for (size_t i = 0; i < turns.size(); ++i) EXPECT_LE(turns[i], kTurn) << "turn " << i << " gave too many";
    EXPECT_GE(turns.size(), (kReplayed + kTurn - 1) / kTurn);

    // The stream after the replay: seq 13, at position 600.
    server.Send(server.wire.Message(MDFANOUT_KIND_UPDATE, 13, 0, {{1, Record(1, 300)}}));
    ASSERT_TRUE(pump([&] { return link.LastSeq() == 13; }, "seq 13 after the replay"));
    ASSERT_EQ(sink.px.size(), kReplayed + 1);
    for (uint32_t i = 0; i < kReplayed; ++i) {
        EXPECT_EQ(sink.px[i], 101.0 + i) << "change " << i << " of the replay";
        EXPECT_EQ(sink.recvNs[i], t0 + i) << "its receive time";
    }
    EXPECT_EQ(sink.px[kReplayed], 300.0) << "the stream after the replay";
    EXPECT_EQ(link.Resumes().served, 1u);
    EXPECT_EQ(link.Resumes().handedBack, kReplayed);
    EXPECT_EQ(link.Counters().snapshots, 1u) << "the gap was mended without one";
    EXPECT_EQ(link.Counters().resyncs, 1u);

    // Where the replica stands moved on by every change handed back: the next gap asks from 601.
    server.Send(server.wire.Message(MDFANOUT_KIND_UPDATE, 15, 0, {{1, Record(1, 302)}}));
    ASSERT_TRUE(pump([&] { return asked.size() == 3; }, "the resume request after the second gap"));
    EXPECT_EQ(asked[2].kind, MDFANOUT_KIND_RESUME_REQUEST);
    EXPECT_EQ(asked[2].seq, 500u + kReplayed + 1);
}

}  // namespace
