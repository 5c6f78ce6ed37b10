/*
 * Records a short served session to pcap files, plays the files back on a card, and compares what
 * a reader gets with what was seen while recording. Record runs the server once and keeps both the
 * files and the received frames; ReplayOf points a replayer at those files. The replay tests start
 * the replayer first and open a CardReader on its device after that, then act as the host:
 * register 512 lets port 1 send, 513 lets port 0 send. Other tests check that unusable files are
 * refused with a message saying why.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "ServeFixture.h"
#include "sim/serve/SimReplayer.h"
#include "sim/wire/PcapFile.h"

using namespace simtest;

namespace {

// The process id keeps test processes running at the same time apart, and leftovers under the same
// name are deleted. The directory itself is not created here, so a test that writes into it
// directly has to create it first.
std::string TempDir(const char* what) {
    const std::string dir = ::testing::TempDir() + "simtest-" + what + "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    return dir;
}

// The frames come from the card, not from the files, so they are an independent reference for both
// the recording and the replay.
struct Recording {
    std::string dir;
    std::vector<Frame> port0;  // as a reader saw them while recording
    std::vector<Frame> port1;
};

// Serves a snapshot and some incremental frames, with a few faults so odd frames are in
// the files too, recording into `dir`.
Recording Record(const char* what) {
    Recording rec;
    rec.dir = TempDir(what);
    sim::SimConfig cfg = TestConfig(what);
    cfg.recordDir = rec.dir;
    std::string error;
    EXPECT_TRUE(sim::FaultSpec::Parse("1/100", 100, &cfg.faults[static_cast<size_t>(sim::FaultKind::Short0)], &error));
    EXPECT_TRUE(sim::FaultSpec::Parse("1", 1, &cfg.faults[static_cast<size_t>(sim::FaultKind::Garbage1)], &error));
    Served s(cfg);
    // On a failed start both frame lists stay empty, which the callers' first ASSERT catches
    // before they touch the files.
    if (!s.Ok()) return rec;
    // The snapshot is taken whole, with 512 off again, before 513 goes on, so the two ports are
    // read one after the other.
    rec.port1 = s.TakeSnapshot();
    rec.port0 = s.RunIncremental(0.15);
    // Stopped before returning, since the callers read or replay the files straight away.
    s.server.Stop();
    return rec;
}

// 16384 is the largest frame accepted. A failed read is reported here but does not end the test;
// the caller's comparison then works on whatever was read.
std::vector<Frame> ReadPcap(const std::string& path, int linktype) {
    std::vector<Frame> frames;
    std::string error;
    EXPECT_TRUE(sim::PcapReader::ReadAll(path, linktype, 16384, &frames, &error)) << error;
    return frames;
}

// A replay of both files of `rec` on a card of its own.
sim::ReplayConfig ReplayOf(const Recording& rec, const char* what) {
    sim::ReplayConfig rc;
    rc.device = UniqueDevice(what);
    rc.port0File = rec.dir + "/port0.pcap";
    rc.port1File = rec.dir + "/port1.pcap";
    return rc;
}

TEST(Pcap, RecordHoldsWhatWasSent) {
    const Recording rec = Record("rec");
    ASSERT_FALSE(rec.port0.empty());
    ASSERT_FALSE(rec.port1.empty());
    // Whole vectors are compared, so a lost, repeated, reordered or altered frame fails. The two
    // ports' files differ in link type: USER0 for port 0, Ethernet for port 1.
    EXPECT_EQ(ReadPcap(rec.dir + "/port0.pcap", sim::LINKTYPE_USER0), rec.port0);
    EXPECT_EQ(ReadPcap(rec.dir + "/port1.pcap", sim::LINKTYPE_ETHERNET), rec.port1);
    std::filesystem::remove_all(rec.dir);
}

TEST(Pcap, ReplayGivesIdenticalFrames) {
    const Recording rec = Record("replay");
    ASSERT_FALSE(rec.port0.empty());
    sim::ReplayConfig rc = ReplayOf(rec, "replay");
    rc.rate = 0;
    rc.burstPauseUs = 100;
    rc.linger = 0.2;
    sim::SimReplayer replayer(rc);
    std::string error;
    ASSERT_TRUE(replayer.Start(&error)) << error;
    CardReader card(rc.device);
    ASSERT_TRUE(card.Ok());
    // The total is already known after Start, before any switch is on.
    EXPECT_EQ(replayer.Stats().port0Total, rec.port0.size());

    std::vector<Frame> port0, port1;
    card.Set(512, 1);
    card.Set(513, 1);
    EXPECT_TRUE(card.ReadUntil(
        1, port1, [&](const std::vector<Frame>& f) { return f.size() >= rec.port1.size(); }, 5));
    EXPECT_TRUE(card.ReadUntil(
        0, port0, [&](const std::vector<Frame>& f) { return f.size() >= rec.port0.size(); }, 5));
    // ReadUntil stops at "at least as many" frames, so it is this equality that rules out extra
    // ones in what was read.
    EXPECT_EQ(port1, rec.port1);
    EXPECT_EQ(port0, rec.port0);
    // Polls for up to 300 x 0.01 = 3 s, well over the 0.2 s linger.
    for (int i = 0; i < 300 && replayer.Running(); ++i) Sleep(0.01);
    EXPECT_TRUE(replayer.Played());
    EXPECT_FALSE(replayer.Running()) << "ends after the linger";
    std::filesystem::remove_all(rec.dir);
}

// Port 0 waits for the snapshot (512 on, then off) and pauses while 513 is off.
TEST(Pcap, Port0AfterSnapshotAndSwitches) {
    const Recording rec = Record("gate");
    // The pause below comes after about 20 frames, so the recording must be long enough to have
    // frames left to hold back.
    ASSERT_GT(rec.port0.size(), 100u);
    sim::ReplayConfig rc = ReplayOf(rec, "gate");
    rc.port0AfterSnapshot = true;
    rc.rate = 2000;
    rc.burstPauseUs = 100;
    sim::SimReplayer replayer(rc);
    std::string error;
    ASSERT_TRUE(replayer.Start(&error)) << error;
    CardReader card(rc.device);
    ASSERT_TRUE(card.Ok());

    // 513 goes on first, so that only the missing snapshot can be holding port 0 back.
    card.Set(513, 1);
    EXPECT_TRUE(card.ReadFor(0, 0.1).empty()) << "no snapshot taken yet";
    std::vector<Frame> port1;
    card.Set(512, 1);
    EXPECT_TRUE(card.ReadUntil(
        1, port1, [&](const std::vector<Frame>& f) { return f.size() >= rec.port1.size(); }, 5));
    EXPECT_TRUE(card.ReadFor(0, 0.05).empty()) << "512 still on";
    card.Set(512, 0);
    std::vector<Frame> port0;
    EXPECT_TRUE(card.ReadUntil(
        0, port0, [](const std::vector<Frame>& f) { return f.size() >= 20; }, 5));
    card.Set(513, 0);
    Sleep(0.01);
    // Frames sent before the replayer noticed the switch are kept, or the final comparison would
    // miss them; only after this must the port be silent.
    for (Frame& f : card.Drain(0)) port0.push_back(std::move(f));
    EXPECT_TRUE(card.ReadFor(0, 0.05).empty()) << "paused while 513 is off";
    card.Set(513, 1);
    EXPECT_TRUE(card.ReadUntil(
        0, port0, [&](const std::vector<Frame>& f) { return f.size() >= rec.port0.size(); }, 5));
    EXPECT_EQ(port0, rec.port0) << "nothing lost or repeated across the pause";
    replayer.Stop();
    std::filesystem::remove_all(rec.dir);
}

// Port 0 also waits for its file (a test's readers in place), then plays every frame.
TEST(Pcap, Port0WaitsForItsFile) {
    const Recording rec = Record("when");
    ASSERT_FALSE(rec.port0.empty());
    sim::ReplayConfig rc = ReplayOf(rec, "when");
    // The path lies in the recording's directory, where nothing has that name yet, and goes away
    // with it at the end.
    rc.port0WhenFile = rec.dir + "/readers-in-place";
    rc.rate = 0;
    sim::SimReplayer replayer(rc);
    std::string error;
    ASSERT_TRUE(replayer.Start(&error)) << error;
    CardReader card(rc.device);
    ASSERT_TRUE(card.Ok());
    card.Set(513, 1);
    EXPECT_TRUE(card.ReadFor(0, 0.1).empty()) << "no file yet";
    // Created and closed empty: its existence is enough to start port 0.
    std::FILE* file = std::fopen(rc.port0WhenFile.c_str(), "w");
    ASSERT_NE(file, nullptr) << rc.port0WhenFile;
    std::fclose(file);
    std::vector<Frame> port0;
    EXPECT_TRUE(card.ReadUntil(
        0, port0, [&](const std::vector<Frame>& f) { return f.size() >= rec.port0.size(); }, 5));
    EXPECT_EQ(port0, rec.port0);
    replayer.Stop();
    std::filesystem::remove_all(rec.dir);
}

TEST(Pcap, ReaderRefusesWrongFiles) {
    const std::string dir = TempDir("wrong");
    std::filesystem::create_directories(dir);
    std::string error;
    auto w = sim::PcapWriter::Open(dir + "/eth.pcap", sim::LINKTYPE_ETHERNET, &error);
    ASSERT_TRUE(w) << error;
    const uint8_t frame[60] = {};
    w->Write(frame, sizeof frame);
    // Destroys the writer, so that the file is finished before it is read.
    w.reset();
    std::vector<Frame> frames;
    EXPECT_FALSE(sim::PcapReader::ReadAll(dir + "/eth.pcap", sim::LINKTYPE_USER0, 16384, &frames, &error));
    EXPECT_NE(error.find("linktype 1, expected 147"), std::string::npos) << error;
    // The limit is one byte below the frame's 60, so the size alone is the reason for refusal.
    EXPECT_FALSE(sim::PcapReader::ReadAll(dir + "/eth.pcap", sim::LINKTYPE_ETHERNET, 59, &frames, &error));
    EXPECT_NE(error.find("frame 1 of 60 bytes"), std::string::npos) << error;
    EXPECT_FALSE(sim::PcapReader::ReadAll(dir + "/none.pcap", sim::LINKTYPE_ETHERNET, 16384, &frames, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    {
        std::FILE* f = std::fopen((dir + "/junk.pcap").c_str(), "w");
        std::fputs("not a capture", f);
        std::fclose(f);
    }
    EXPECT_FALSE(sim::PcapReader::ReadAll(dir + "/junk.pcap", sim::LINKTYPE_ETHERNET, 16384, &frames, &error));
    // The same file is read with the right link type and limit, which shows the earlier refusals
    // came from the arguments. As `frames` is shared by the calls, a count of 1 also shows that
    // nothing from the refused reads remains in it.
    EXPECT_TRUE(sim::PcapReader::ReadAll(dir + "/eth.pcap", sim::LINKTYPE_ETHERNET, 16384, &frames, &error)) << error;
    EXPECT_EQ(frames.size(), 1u);
    std::filesystem::remove_all(dir);
}

// A missing file is reported by Start itself, with its path in the message, before any card reader
// is involved.
TEST(Pcap, ReplayerRefusesMissingFiles) {
    sim::ReplayConfig rc;
    rc.device = UniqueDevice("missing");
    rc.port0File = "/nonexistent/port0.pcap";
    sim::SimReplayer replayer(rc);
    std::string error;
    EXPECT_FALSE(replayer.Start(&error));
    EXPECT_NE(error.find("cannot read /nonexistent/port0.pcap"), std::string::npos) << error;
}

}  // namespace

// A host that completes its snapshot and switches 512 off with port-1 frames left (the
// connection's close after the last message) still ends the replay once port 0 is played.
TEST(Pcap, ASnapshotTakenBeforeTheLastPort1FramesEndsTheReplay) {
    const Recording rec = Record("early");
    // With bursts of 2, more than 4 frames guarantees that some of port 1 is still unsent when 512
    // goes off.
    ASSERT_GT(rec.port1.size(), 4u);
    sim::ReplayConfig rc = ReplayOf(rec, "early");
    rc.port0AfterSnapshot = true;
    rc.rate = 0;
    rc.burst = 2;
    rc.burstPauseUs = 10000000;  // the rest of port 1 would come only after 10 s
    rc.linger = 0.1;
    sim::SimReplayer replayer(rc);
    std::string error;
    ASSERT_TRUE(replayer.Start(&error)) << error;
    CardReader card(rc.device);
    ASSERT_TRUE(card.Ok());
    card.Set(513, 1);
    card.Set(512, 1);
    std::vector<Frame> port1;
    ASSERT_TRUE(card.ReadUntil(
        1, port1, [](const std::vector<Frame>& f) { return f.size() >= 2; }, 5));
    card.Set(512, 0);
    std::vector<Frame> port0;
    EXPECT_TRUE(card.ReadUntil(
        0, port0, [&](const std::vector<Frame>& f) { return f.size() >= rec.port0.size(); }, 5));
    // Waits up to 3000 x 0.01 = 30 s, longer than the 10 s burst pause, so the end of the replay
    // alone does not show that port 1 was cut short; the port1Sent check below does.
    for (int i = 0; i < 3000 && replayer.Running(); ++i) Sleep(0.01);
    EXPECT_FALSE(replayer.Running()) << "the replay waited for port-1 frames no host could take";
    EXPECT_TRUE(replayer.Played());
    EXPECT_LT(replayer.Stats().port1Sent, rec.port1.size());
    replayer.Stop();
    std::filesystem::remove_all(rec.dir);
}
