/*
 * Plays the host against a running server: register 512 asks for snapshots on port 1, register 513
 * for incremental frames on port 0, and what arrives is compared with the server's own market and
 * counters. Nearly every test builds a Served from TestConfig and asserts Ok before using the
 * card, which exists only after a successful start. Tests that compare records with the market
 * stop the server first, so the market no longer moves under the comparison. After a switch goes
 * off, frames already sent are drained before silence is expected.
 */
#include <gtest/gtest.h>

#include <set>

#include "ModelMatch.h"
#include "ServeFixture.h"
#include "support/RefMirp.h"

using namespace simtest;
using sim::Exchange;

namespace {

TEST(SimServer, NothingWhileBothSwitchesAreOff) {
    Served s(TestConfig("off"));
    ASSERT_TRUE(s.Ok());
    EXPECT_TRUE(s.card->ReadFor(0, 0.15).empty());
    // A short read is enough here, as the read of port 0 has already let 150 ms pass.
    EXPECT_TRUE(s.card->ReadFor(1, 0.01).empty());
    EXPECT_EQ(s.card->Get(1), 0x00010000u) << "the image's version register";
}

// A snapshot appears when 512 turns on and decodes to the market as it stands (513 is
// off, so the market does not move).
TEST(SimServer, SnapshotWhen512TurnsOn) {
    sim::SimConfig cfg = TestConfig("snap");
    // One feed per exchange, because SnapshotsByExchange keeps a single snapshot for each and a
    // second feed would replace the first.
    cfg.feeds = {sim::Feed::SHFE_2PS, sim::Feed::INE_2PS};
    Served s(cfg);
    ASSERT_TRUE(s.Ok());
    const std::vector<Frame> frames = s.TakeSnapshot();
    s.server.Stop();
    const auto snaps = SnapshotsByExchange(frames);
    ASSERT_EQ(snaps.size(), 2u);
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        const RefSnapshot& snap = snaps.at(e);
        EXPECT_TRUE(snap.wellFormed && snap.opened && snap.lastSeen);
        EXPECT_EQ(snap.topic, e == Exchange::SHFE ? 1000 : 5000);
        ASSERT_EQ(snap.records.size(), 16u);
        for (const sim::Instrument& inst : s.server.GetMarket().Instruments(e)) {
            EXPECT_TRUE(RecordMatches(snap.records.at(inst.spec.no), inst));
            EXPECT_EQ(RefPriceCheck(snap.records.at(inst.spec.no)), 0);
        }
    }
    // TakeSnapshot turns 512 off once both connections have ended, well within the 0.3 s before a
    // repeat is due.
    EXPECT_EQ(s.server.Stats().roundsCompleted, 1u);
    EXPECT_EQ(s.server.Stats().port0Frames, 0u);
}

// RunIncremental drains what was sent before the loop noticed the switch. The silence check
// therefore sees only later frames, and the server's count must equal the frames read.
TEST(SimServer, FramesOnlyWhile513IsOn) {
    Served s(TestConfig("incr"));
    ASSERT_TRUE(s.Ok());
    const std::vector<Frame> on = s.RunIncremental(0.2);
    EXPECT_GT(on.size(), 100u);
    for (const Frame& f : on) {
        RefHeader h;
        ASSERT_TRUE(RefReadHeader(f.data(), f.size(), &h));
        EXPECT_TRUE(h.topic == 1000 || h.topic == 5000) << h.topic;
        EXPECT_EQ(h.fieldId, 0x0003);
        EXPECT_LT(h.instNo, 16u);
    }
    EXPECT_TRUE(s.card->ReadFor(0, 0.1).empty());
    EXPECT_TRUE(s.card->ReadFor(1, 0.0).empty());
    EXPECT_EQ(s.server.Stats().port0Frames, on.size());
}

// The host's whole road: the snapshot while frames already flow, then the frames,
// applied in order from the snapshot, give the market exactly; the frames sent before
// the snapshot was taken are all older than it.
TEST(SimServer, SnapshotThenFramesGiveTheMarket) {
    sim::SimConfig cfg = TestConfig("road");
    cfg.feeds = {sim::Feed::SHFE_4PS, sim::Feed::INE_2PS};
    cfg.rate = 20000;
    Served s(cfg);
    ASSERT_TRUE(s.Ok());
    s.card->Set(513, 1);
    // These frames precede the snapshot and supply the stale ones expected below.
    std::vector<Frame> port0 = s.card->ReadFor(0, 0.05);
    // Only port 1 is read meanwhile. Port 0 frames wait in the ring for the next ReadFor, so a
    // snapshot that takes too long would lose some.
    const std::vector<Frame> port1 = s.TakeSnapshot();
    for (Frame& f : s.card->ReadFor(0, 0.2)) port0.push_back(std::move(f));
    s.card->Set(513, 0);
    Sleep(0.01);
    for (Frame& f : s.card->Drain(0)) port0.push_back(std::move(f));
    s.server.Stop();
    EXPECT_EQ(s.card->Errors(), 0);

    // Not const, since the frames are applied to these records in place.
    auto snaps = SnapshotsByExchange(port1);
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[Exchange::SHFE].topic, 1101);
    std::map<RefResult, int> results;
    for (const Frame& f : port0) {
        RefHeader h;
        ASSERT_TRUE(RefReadHeader(f.data(), f.size(), &h));
        const Exchange e = h.topic == 1101 ? Exchange::SHFE : Exchange::INE;
        // Frames go in by arrival order, old ones included, and RefApply sorts out which count. A
        // number absent from the snapshot makes at() throw.
        ++results[RefApply(snaps[e].records.at(static_cast<int32_t>(h.instNo)), f.data(), f.size())];
    }
    EXPECT_GT(results[RefResult::Applied], 1000);
    EXPECT_GT(results[RefResult::Stale], 0) << "frames from before the snapshot";
    EXPECT_EQ(results[RefResult::Gap], 0);
    EXPECT_EQ(results[RefResult::Undone], 0);
    EXPECT_EQ(static_cast<uint64_t>(port0.size()), s.server.Stats().port0Frames) << "the ring was lapped";
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (const sim::Instrument& inst : s.server.GetMarket().Instruments(e)) {
            EXPECT_TRUE(RecordMatches(snaps[e].records.at(inst.spec.no), inst));
        }
    }
}

// While 512 stays on the snapshot comes again, each time on new connections; it stops
// when 512 turns off.
TEST(SimServer, ServedAgainWhile512StaysOn) {
    sim::SimConfig cfg = TestConfig("again");
    cfg.resnapshot = 0.1;
    Served s(cfg);
    ASSERT_TRUE(s.Ok());
    s.card->Set(512, 1);
    std::vector<Frame> frames;
    // Six ended connections stand for three rounds of two feeds, which the checks on snapNos and
    // roundsStarted build on.
    EXPECT_TRUE(s.card->ReadUntil(
        1, frames, [](const std::vector<Frame>& f) { return EndedConnections(f) >= 6; }, 10));
    s.card->Set(512, 0);
    Sleep(0.01);
    s.card->Drain(1);
    // Three times the repeat interval of 0.1 s, so a server still repeating would be caught.
    EXPECT_TRUE(s.card->ReadFor(1, 0.3).empty());
    const Collected c = Collect(frames);
    EXPECT_GE(c.byClient.size(), 6u) << "a new client port per feed and round";
    std::set<int32_t> snapNos;
    for (const auto& [port, conn] : c.byClient) {
        snapNos.insert(RefReadSnapshot(conn.Stream()).snapNo);
    }
    // Three and not six, because the connections of one round may share a snapshot number.
    EXPECT_GE(snapNos.size(), 3u);
    EXPECT_GE(s.server.Stats().roundsStarted, 3u);
}

// The image forwards nothing while 512 is off: a round under way is cut off.
TEST(SimServer, RoundCutWhen512TurnsOff) {
    sim::SimConfig cfg = TestConfig("cut");
    // Many instruments, a burst of 1 and a 5 ms pause stretch the round, so it is still under way
    // when 512 goes off after six frames.
    cfg.instruments = 400;
    cfg.burst = 1;
    cfg.burstPauseUs = 5000;
    Served s(cfg);
    ASSERT_TRUE(s.Ok());
    s.card->Set(512, 1);
    std::vector<Frame> frames;
    EXPECT_TRUE(s.card->ReadUntil(
        1, frames, [](const std::vector<Frame>& f) { return f.size() >= 6; }, 5));
    s.card->Set(512, 0);
    Sleep(0.05);
    s.card->Drain(1);
    EXPECT_TRUE(s.card->ReadFor(1, 0.1).empty());
    s.server.Stop();
    // Both counters matter: a round that had finished before the switch would show as completed
    // and not as cut.
    EXPECT_EQ(s.server.Stats().roundsCut, 1u);
    EXPECT_EQ(s.server.Stats().roundsCompleted, 0u);
}

// Polls for up to 200 times 10 ms, about 2 s, so a slow machine has time and a fast one does not
// wait. Stop is not called before the check, so the loop must end by itself.
TEST(SimServer, DurationEndsTheLoop) {
    sim::SimConfig cfg = TestConfig("dur");
    cfg.duration = 0.1;
    Served s(cfg);
    ASSERT_TRUE(s.Ok());
    for (int i = 0; i < 200 && s.server.Running(); ++i) Sleep(0.01);
    EXPECT_FALSE(s.server.Running());
}

// Uses SimServer directly, because the constructor of Served reports a test failure when Start
// returns false.
TEST(SimServer, RefusesBadSettings) {
    sim::SimConfig cfg = TestConfig("bad");
    cfg.instruments = 0;
    sim::SimServer server(cfg);
    std::string error;
    EXPECT_FALSE(server.Start(&error));
    EXPECT_EQ(error, "instruments per exchange must be 1 to 4096");
}

}  // namespace
