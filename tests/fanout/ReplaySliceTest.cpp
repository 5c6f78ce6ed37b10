// A source followed in the merge's turns: a replay message or a long update of the stream is
// applied a slice at a time, so that the other sources' copies are read between its slices,
// and every change of it still arrives once, in order, with the stream following after it.
// And a stream that carries on in sequence after a silence is followed again without a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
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
    std::vector<std::string> logged;
    void Record(uint32_t, const instrument& r, const mdfanout_header&, bool fromSnapshot, uint64_t ns) override {
        if (fromSnapshot) return;
        px.push_back(r.last_px);
        recvNs.push_back(ns);
    }
    void Resumed(bool, uint64_t, const std::string&) override {}
    void State(mdfeed::SubscriberState, const std::string&) override {}
    void Log(const std::string& line) override { logged.push_back(line); }
};

struct Context {
    void* zmq = zmq_ctx_new();
    ~Context() { zmq_ctx_term(zmq); }  // after the link's sockets are closed
};

// A SourceLink of the scripted fan-out, pumped in turns of `turn` changes.
struct Follower {
    ScriptedFanout& server;
    Sink sink;
    Context context;
    mdfeed::SubscriberOptions options;
    std::unique_ptr<mdfeed::SourceLink> link;
    std::vector<int> turns;  // records given at each turn with something to give
    int turn = 16;

    explicit Follower(ScriptedFanout& s, std::chrono::milliseconds silence = std::chrono::milliseconds(2000))
        : server(s) {
        options.silence = silence;
    }
    testing::AssertionResult Start() {
        link = std::make_unique<mdfeed::SourceLink>(
            options, std::chrono::seconds(10),
            mdfeed::SubscriberSource{"A", server.Updates(), server.Snapshots(), "", "", ""}, sink);
        std::string error;
        if (!link->Start(context.zmq, &error)) return testing::AssertionFailure() << error;
        return Pump([&] { return link->GetState() == mdfeed::SubscriberState::Live; }, "the first snapshot");
    }
    testing::AssertionResult Pump(const std::function<bool()>& done, const char* what) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (Clock::now() > deadline) return testing::AssertionFailure() << "timed out waiting for " << what;
            server.Step();
            const size_t before = sink.px.size();
            link->Receive(turn);
            if (sink.px.size() != before) turns.push_back(static_cast<int>(sink.px.size() - before));
            link->Looked();
        }
        return testing::AssertionSuccess();
    }
    ~Follower() { link.reset(); }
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

TEST(ReplaySlices, ALongUpdateOfTheLiveStreamIsAppliedATurnAtATimeInOrder) {
    constexpr uint32_t kLong = 150;  // a backlog's message: nine turns and a bit
    ScriptedFanout server;
    ASSERT_TRUE(server.Ok());
    server.table[1] = Record(1, 100);
    Follower f(server);
    ASSERT_TRUE(f.Start());
    std::vector<std::pair<uint32_t, instrument>> changes;
    for (uint32_t i = 0; i < kLong; ++i) changes.push_back({1 + i % 3, Record(1 + i % 3, 101.0 + i)});
    server.Send(server.wire.Message(MDFANOUT_KIND_UPDATE, 11, 0, changes));
    server.Send(server.wire.Update(12, 1, 500));
    ASSERT_TRUE(f.Pump([&] { return !f.sink.px.empty(); }, "the long update's first slice"));
    EXPECT_TRUE(f.link->Draining()) << "an update in hand: the poll must not wait for the sockets";
    ASSERT_TRUE(f.Pump([&] { return f.link->LastSeq() == 12 && f.sink.px.size() == kLong + 1; }, "seq 12 after it"));
    for (size_t i = 0; i < f.turns.size(); ++i) EXPECT_LE(f.turns[i], f.turn) << "turn " << i << " gave too many";
    for (uint32_t i = 0; i < kLong; ++i) EXPECT_EQ(f.sink.px[i], 101.0 + i) << "change " << i << " of the update";
    EXPECT_EQ(f.sink.px[kLong], 500.0) << "the next update after the long one";
    EXPECT_EQ(f.link->Counters().resyncs, 0u);
    EXPECT_EQ(server.requests, 1u) << "the first snapshot only";
}

// After a silence, the first message of the stream: one that carries on from the last applied
// (the fan-out was only stopped, or its link down while its queue held) is followed at once,
// the replica whole; any other is a loss, and the subscriber asks as after any resynchronisation.
struct AfterSilence {
    const char* name;
    std::function<std::vector<unsigned char>(Wire)> message;  // given the stream's header fields
    bool carriesOn;
    uint64_t next = 0;  // carrying on: the seq of the stream's next update
};

void PrintTo(const AfterSilence& c, std::ostream* os) { *os << c.name; }

// The stream's header fields with one of them another.
Wire Other(Wire w, uint64_t Wire::*field) {
    w.*field += 1;
    return w;
}

class Silence : public testing::TestWithParam<AfterSilence> {};

TEST_P(Silence, TheFirstMessageAfterItDecidesWhetherToAsk) {
    const AfterSilence& c = GetParam();
    ScriptedFanout server;
    ASSERT_TRUE(server.Ok());
    server.wire.flags = MDFANOUT_FLAG_EVERY_CHANGE | MDFANOUT_FLAG_RESUME;
    server.table[1] = Record(1, 100);
    Follower f(server, std::chrono::milliseconds(200));
    ASSERT_TRUE(f.Start());
    server.Send(server.wire.Update(++server.seq, 1, 101));
    ASSERT_TRUE(f.Pump([&] { return f.link->LastSeq() == 11; }, "seq 11"));
    server.beating = false;  // the fan-out stopped
    ASSERT_TRUE(f.Pump([&] { return f.link->GetState() != mdfeed::SubscriberState::Live; }, "the silence judged"));
    const int asked = server.requests;
    server.Send(c.message(server.wire));
    if (c.carriesOn) {
        server.Send(server.wire.Update(c.next, 1, 103));
        ASSERT_TRUE(f.Pump([&] { return f.link->LastSeq() == c.next; }, "the stream followed on"));
        EXPECT_EQ(f.link->GetState(), mdfeed::SubscriberState::Live);
        EXPECT_EQ(server.requests, asked) << "no request: nothing was lost";
        EXPECT_EQ(f.sink.px.back(), 103.0);
        EXPECT_NE(
            std::find_if(f.sink.logged.begin(), f.sink.logged.end(),
                         [](const std::string& l) { return l.find("carries on in sequence") != std::string::npos; }),
            f.sink.logged.end());
        EXPECT_EQ(f.link->Counters().snapshots, 1u);
    } else {
        ASSERT_TRUE(f.Pump([&] { return server.requests > asked; }, "a request after the loss"));
        ASSERT_TRUE(f.Pump([&] { return f.link->Counters().snapshots == 2; }, "the snapshot that answers it"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    FirstMessages, Silence,
    testing::Values(
        AfterSilence{"NextUpdate", [](Wire w) { return w.Update(12, 2, 7); }, true, 13},
        AfterSilence{"HeartbeatOfTheLastSeq", [](Wire w) { return w.Message(MDFANOUT_KIND_HEARTBEAT, 11); }, true, 12},
        AfterSilence{"EventSilentNext",
                     [](Wire w) { return w.Message(MDFANOUT_KIND_EVENT, 12, MDFANOUT_EVENT_SILENT); }, true, 13},
        AfterSilence{
            "PhaseEventNext",
            [](Wire w) { return Other(w, &Wire::epoch).Message(MDFANOUT_KIND_EVENT, 12, MDFANOUT_EVENT_PHASE); },
            false},
        AfterSilence{"UpdateAfterAGap", [](Wire w) { return w.Update(13, 2, 7); }, false},
        AfterSilence{"UpdateOfANewFanoutRun", [](Wire w) { return Other(w, &Wire::fanoutRun).Update(12, 2, 7); },
                     false},
        AfterSilence{"UpdateOfAnotherEpoch", [](Wire w) { return Other(w, &Wire::epoch).Update(12, 2, 7); }, false},
        AfterSilence{"HeartbeatOfAnotherRun",
                     [](Wire w) { return Other(w, &Wire::runId).Message(MDFANOUT_KIND_HEARTBEAT, 11); }, false}),
    [](const testing::TestParamInfo<AfterSilence>& i) { return std::string(i.param.name); });

}  // namespace
