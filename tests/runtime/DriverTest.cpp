/*
 * Runs the driver's vela_recv against a simulated card and checks its return value, the card's
 * switch registers, the log and the records handed to the callback. A run first takes a snapshot:
 * EXANIC_FPGA_ORIG_DATA_SW reads 1 while the driver wants one and 0 once it is complete, so the
 * tests wait on that register before pushing frames. Snapshot frames go in through PushSnapshots
 * or PushPort1, live changes through PushDecoded. What is published collects in PublicationLog,
 * which the tests read after Stop has returned the run's result.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/BaseDataType.h"
#include "runtime/RunFixture.h"
#include "support/LogCapture.h"
#include "support/Process.h"

using sim::MirpFrameBuilder;

namespace {
// Slot of the first INE instrument in the table the two exchanges share; SHFE rows count from slot
// 0. INE row 0 therefore lies 20479 x 336 = 6880944 bytes past the table's base.
constexpr uint32_t kIneSlot0 = 20479;

// The path of this process's log file (the logger keeps it open), or "" before the first line.
std::string OwnLogFile() {
    // Looks at descriptors 0 to 1023 only; a log file opened under a higher number would come back
    // as "".
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        // readlink does not terminate what it writes, so one byte of the buffer is kept back for
        // the terminator set below.
        const ssize_t n = readlink(link, target, sizeof(target) - 1);
        // A number that is not an open descriptor has no link, and readlink returns -1 for it.
        if (n <= 0) continue;
        target[n] = '\0';
        if (strstr(target, "/Vela_Exanic_") != nullptr) return target;
    }
    return "";
}

// How often `needle` occurs in a file from byte `from` on.
size_t CountInFile(const std::string& path, size_t from, const std::string& needle) {
    const std::string text = ChildProcess::Slurp(path);
    size_t n = 0;
    // A start past the end is brought back to the end and counts 0. The search resumes one byte
    // after each match, so overlapping occurrences count too.
    for (size_t pos = text.find(needle, std::min(from, text.size())); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}
}  // namespace

class DriverTest : public RunFixture {};

// A stop flag that is already 0 ends the run with RET_OK after the version lines, before the
// configuration is read or the card switched on.
TEST_F(DriverTest, ClearedFlagAtEntryRunsNoPass) {
    WriteConfig("this file is never read\n");
    int keepRunning = 0;
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(vela_recv(m_config.data(), &keepRunning), RET_OK);
    EXPECT_TRUE(log.Contains("software version: ")) << log.Text();
    EXPECT_TRUE(log.Contains(" Shfe V2.1.1.12"));
    EXPECT_FALSE(log.Contains("read configure file"));
    EXPECT_EQ(m_card->ReadRegister(EXANIC_FPGA_DECODE_SW), 0u);
}

// Each start failure must come back as RET_FAILED with its own log line. The flag stays 1
// throughout, so the return cannot be the answer to a stop.
TEST_F(DriverTest, StartFailuresEndTheRun) {
    struct Case {
        const char* name;
        std::string config;
        const char* line;
    };
    const Case cases[] = {
        {"every feed disabled", "[config]\ndevice = " + m_device + "\ninsts = all\ncpucore = -1\n",
         "all SHFE and INE are disabled"},
        {"no such card", "[config]\ndevice = no-such-card\ninsts = all\nshfe2ps = enabled\ncpucore = -1\n",
         "failed to initialize network device"},
        {"no device named", "[config]\ninsts = all\nshfe2ps = enabled\n", "failed to initialize config data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Opening the stream empties the file of the previous case, and the inner scope closes
            // it, so the text is on disk before vela_recv reads it.
            std::ofstream out(m_config);
            out << c.config;
        }
        int keepRunning = 1;
        LogCapture log(LOG_MASK_ALL);
        EXPECT_EQ(vela_recv(m_config.data(), &keepRunning), RET_FAILED);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
    int keepRunning = 1;
    std::string missing = m_dir + "/missing.ini";
    EXPECT_EQ(vela_recv(missing.data(), &keepRunning), RET_FAILED);
}

// The plain run: a snapshot, then one change for each of three instruments, published in the order
// pushed with the change laid over the snapshot's values.
TEST_F(DriverTest, SnapshotThenLiveFramesArePublished) {
    Start();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    EXPECT_EQ(m_card->ReadRegister(EXANIC_FPGA_DECODE_SW), 1u);
    PushSnapshots();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0)) << "the snapshot did not complete";
    EXPECT_EQ(m_card->ReadRegister(EXANIC_FPGA_ALL_INE_SW), 0u);
    EXPECT_EQ(m_card->ReadRegister(EXANIC_FPGA_ALL_SHFE_SW), 0u);

    // The second argument is the instrument's row within its topic. Change numbers run per topic
    // and row, so all three frames carry the snapshot's number plus one without making a gap.
    PushDecoded(MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 1, 93001, 5).PriceChange(0, 1, -1, 7, 2));
    PushDecoded(MirpFrameBuilder(kIneTopic, 0, kSnapChangeNo + 1, 93002, 6).DealSummary(2, 3, 6, 1));
    PushDecoded(MirpFrameBuilder(kShfeTopic, 0, kSnapChangeNo + 1, 93003, 7).HighestPrice(20));
    // Stopping before the three records are out could end the run with frames still unread.
    ASSERT_TRUE(WaitPublications(3));
    EXPECT_EQ(Stop(), RET_OK);
    EXPECT_EQ(m_card->ReadRegister(EXANIC_FPGA_DECODE_SW), 0u);

    const std::vector<Publication> pubs = PublicationLog::All();
    ASSERT_EQ(pubs.size(), 3u);
    // One table: every pointer is its base plus slot x 336.
    const uintptr_t base = reinterpret_cast<uintptr_t>(pubs[2].pointer);  // slot 0
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pubs[0].pointer), base + 1 * sizeof(instrument));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pubs[1].pointer), base + kIneSlot0 * sizeof(instrument));

    const instrument& cu2410 = pubs[0].record;
    EXPECT_STREQ(reinterpret_cast<const char*>(cu2410.inst_id), "cu2410");
    EXPECT_EQ(cu2410.type, 0u);
    EXPECT_EQ(cu2410.change_no, static_cast<uint32_t>(kSnapChangeNo + 1));
    EXPECT_EQ(cu2410.update_time, 93001u);
    // Prices in the frames are steps of 10 from 70000 for this product: -1 gives 69990 here, and
    // the 20 of the HighestPrice frame gives 70200 below.
    EXPECT_DOUBLE_EQ(cu2410.bid_px[0], 69990.0);  // modify at the same price, new volume
    EXPECT_EQ(cu2410.bid_vol[0], 7);
    EXPECT_DOUBLE_EQ(cu2410.ask_px[4], 70050.0);  // from the snapshot
    EXPECT_EQ(cu2410.volume, 100u);

    const instrument& sc = pubs[1].record;
    EXPECT_STREQ(reinterpret_cast<const char*>(sc.inst_id), "sc2409");
    EXPECT_EQ(sc.type, 1u);
    EXPECT_DOUBLE_EQ(sc.last_px, 500.2);
    EXPECT_EQ(sc.volume, 3u);
    // The deal adds 3 lots at 500 and 6 steps of 0.1: (1500 + 0.6) x 1000 = 1500600.
    EXPECT_DOUBLE_EQ(sc.turnover, (3 * 500.0 + 6 * 0.1) * 1000);

    EXPECT_DOUBLE_EQ(pubs[2].record.highest_price, 70200.0);
}

// The callback asks for the stamps of each change and gets the card's receive time of its
// frame, exactly: the card's clock is held at a known count for each push.
TEST_F(DriverTest, TheCallbackGetsEachChangesReceiveTime) {
    mdfeed_update_stamps outside;
    EXPECT_EQ(mdfeed_get_update_stamps(&outside), -1) << "outside a callback";
    EXPECT_EQ(outside.recv_ns, 0u);
    EXPECT_EQ(mdfeed_get_update_stamps(nullptr), -1);
    Start();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    PushSnapshots();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0)) << "the snapshot did not complete";
    const uint32_t hz = m_card->TickHz();
    // Ticks since the epoch: the seconds are widened to 64 bits before the product, which would
    // overflow 32.
    const int64_t t0 = int64_t{1767225600} * hz;  // 2026-01-01 UTC
    // Neighbouring ticks, then one over a second later and one 20 s on, so that both the smallest
    // step and the carry into whole seconds are checked.
    const int64_t at[] = {t0 + 1, t0 + 2, t0 + hz + 3, t0 + 20 * int64_t{hz}};
    for (int32_t k = 0; k < 4; ++k) {
        m_card->HoldClock(at[k]);
        PushDecoded(MirpFrameBuilder(kShfeTopic, 0, kSnapChangeNo + 1 + k).HighestPrice(20 + k));
        // One at a time: the next push holds the clock elsewhere.
        ASSERT_TRUE(WaitPublications(static_cast<size_t>(k) + 1));
    }
    EXPECT_EQ(Stop(), RET_OK);
    const std::vector<Publication> pubs = PublicationLog::All();
    ASSERT_EQ(pubs.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(pubs[k].stampsResult, 0);
        EXPECT_EQ(pubs[k].stamps.recv_ticks, at[k]);
        // Ticks times 1000000000 is about 1.77e18 x hz and passes 64 bits for any rate above 10
        // Hz, hence the 128-bit product. The quotient fits again, and the division rounds down.
        EXPECT_EQ(pubs[k].stamps.recv_ns,
                  static_cast<uint64_t>(static_cast<unsigned __int128>(at[k]) * 1000000000u / hz));
        EXPECT_EQ(pubs[k].stamps.tick_hz, hz);
        EXPECT_EQ(pubs[k].stamps.flags, 0u);
    }
}

// Changes that arrive while the snapshot is open count towards the book but give no callback;
// publishing starts with the first change after it completes.
TEST_F(DriverTest, FramesCachedDuringTheSnapshotAreAppliedButNotPublished) {
    WriteConfig("log_level = 31\n");  // the cache logs each frame it takes
    Start();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    PushPort1(SnapshotFrames(kShfeTopic, ShfeMarket()));
    std::vector<std::vector<uint8_t>> ine = SnapshotFrames(kIneTopic, IneMarket());
    const std::vector<uint8_t> lastIne = ine.back();
    // Holding back the last INE frame keeps the snapshot open, although SHFE's part is already in.
    ine.pop_back();
    PushPort1(ine);
    // Three changes arrive while the INE snapshot is still open: they are cached. The
    // snapshot may complete only once the driver has taken them (its detailed log says so).
    const std::string logFile = OwnLogFile();
    ASSERT_FALSE(logFile.empty()) << "the log file of this process";
    // Only lines written from here on are counted, as the file may already hold lines of earlier
    // runs in this process.
    const size_t logStart = ChildProcess::Slurp(logFile).size();
    for (int32_t k = 1; k <= 3; ++k)
        PushDecoded(MirpFrameBuilder(kShfeTopic, 0, kSnapChangeNo + k).DealSummary(0, 1, 0, 0));
    const auto cached = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountInFile(logFile, logStart, "[CachePacket]cache decode buffer offset: ") < 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), cached) << "within 60 s, the driver cached the three frames";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PushPort1({lastIne});
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
    for (int32_t k = 4; k <= 5; ++k)
        PushDecoded(MirpFrameBuilder(kShfeTopic, 0, kSnapChangeNo + k).DealSummary(0, 1, 0, 0));
    ASSERT_TRUE(WaitPublications(2));
    // Time for a wrongly published cached frame to show up; without it the count of 2 could be
    // checked too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Stop(), RET_OK);

    const std::vector<Publication> pubs = PublicationLog::All();
    ASSERT_EQ(pubs.size(), 2u);
    EXPECT_EQ(pubs[0].record.change_no, static_cast<uint32_t>(kSnapChangeNo + 4));
    EXPECT_EQ(pubs[1].record.change_no, static_cast<uint32_t>(kSnapChangeNo + 5));
    EXPECT_EQ(pubs[1].record.volume, 105u);  // all five changes applied to the snapshot's 100
}

// A gap in the change numbers makes the driver start a new pass inside the same vela_recv call: it
// reads the configuration again, clears its decode buffer and takes a second snapshot.
TEST_F(DriverTest, ChangeNumberGapTakesAFreshSnapshotWithoutReturning) {
    StartWatched();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    // The switch is already on, so the first pass has read its configuration; a "read configure
    // file" line captured from here on belongs to the second pass.
    LogCapture log(LOG_MASK_ALL);
    PushSnapshots();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
    // Pushed only after the register is back at 0: during the snapshot the frame would be cached
    // and not published, and the wait below would fail.
    PushDecoded(MirpFrameBuilder(kShfeTopic, 0, kSnapChangeNo + 1).DealSummary(0, 1, 0, 0));
    ASSERT_TRUE(WaitPublications(1));
    // Written before the gap is pushed, because the gap sets off the re-read and a later write
    // could miss it.
    WriteConfig("log_level = 15\n");                                  // the next pass reads the file again
    PushDecoded(MirpFrameBuilder(kShfeTopic, 0, kSnapChangeNo + 3));  // a gap

    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1)) << "no new snapshot was requested";
    EXPECT_FALSE(m_done.load());
    // This snapshot stands at change number 500, so the next change has to be 501.
    PushSnapshots(500);
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
    PushDecoded(MirpFrameBuilder(kShfeTopic, 0, 501).DealSummary(0, 1, 0, 0));
    ASSERT_TRUE(WaitPublications(2));
    EXPECT_EQ(Stop(), RET_OK);

    const std::vector<Publication> pubs = PublicationLog::All();
    ASSERT_EQ(pubs.size(), 2u);
    EXPECT_EQ(pubs[1].record.change_no, 501u);
    // 100 from the new snapshot plus 1. A book carried over from the first pass, already at 101,
    // would give 102.
    EXPECT_EQ(pubs[1].record.volume, 101u);  // the second snapshot's book, not the first run's
    const std::string& text = log.Text();
    EXPECT_NE(text.find("discontinuous changeNo: 103, expected changeNo: 102"), std::string::npos) << text;
    EXPECT_NE(text.find("decode buffer cleared"), std::string::npos);
    EXPECT_NE(text.find("read configure file"), std::string::npos);
    EXPECT_NE(text.find("configure param: device: "), std::string::npos) << "the re-read mask 15 prints the summary";
}

// A stop in the middle of a snapshot is a normal end, RET_OK and not a failure, and must leave the
// four switches off and nothing published.
TEST_F(DriverTest, StopDuringTheSnapshotReturnsOkWithSwitchesOff) {
    Start();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    PushPort1(SnapshotFrames(kShfeTopic, ShfeMarket()));  // the INE feed never completes
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(Stop(), RET_OK);
    EXPECT_TRUE(log.Contains("process decode buffer 0 frames")) << log.Text();
    for (uint32_t reg :
         {EXANIC_FPGA_ORIG_DATA_SW, EXANIC_FPGA_DECODE_SW, EXANIC_FPGA_ALL_INE_SW, EXANIC_FPGA_ALL_SHFE_SW}) {
        EXPECT_EQ(m_card->ReadRegister(reg), 0u) << reg;
    }
    EXPECT_EQ(PublicationLog::Count(), 0u);
}

TEST_F(DriverTest, SnapshotThatNeverCompletesFailsTheRun) {
    // Set before the run starts, so that it is in place when the driver opens its snapshot
    // channel.
    g_pfnSnapshotChannelHook = &CExanicTcpFuncTestPeer::ShortenWindow;
    WriteConfig("timeout_cnt = 2\n");
    LogCapture log(LOG_MASK_ALL);
    StartWatched();
    // No snapshot is pushed, so the run has to give up by itself. Waiting for that before Stop
    // shows that RET_FAILED does not come from the stop.
    ASSERT_TRUE(Ended(std::chrono::seconds(30)));
    EXPECT_EQ(Stop(), RET_FAILED);
    EXPECT_TRUE(log.Contains("initialization still not completed")) << log.Text();
    EXPECT_TRUE(log.Contains("too many initialization failures"));
}

// An insts entry that names nothing of the snapshot is a typo until proven otherwise: it is
// said once per run, after the snapshot (not again after a recovery), and the entries that
// match say nothing.
TEST_F(DriverTest, AnInstsEntryThatMatchesNoInstrumentIsSaidOnceAfterTheSnapshot) {
    // Two entries match, cu2409 as a whole instrument and cu as a product; zz9999 and xx match
    // nothing in either market.
    WriteConfig("insts = cu2409,zz9999,cu,xx\n");
    StartWatched();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    // Capture begins before the snapshot is pushed, since the lines looked for are written once it
    // is complete.
    LogCapture log(LOG_MASK_ALL);
    PushSnapshots();
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
    PushDecoded(MirpFrameBuilder(kShfeTopic, 0, kSnapChangeNo + 1).DealSummary(0, 1, 0, 0));
    ASSERT_TRUE(WaitPublications(1));
    PushDecoded(MirpFrameBuilder(kShfeTopic, 0, kSnapChangeNo + 3));  // a gap: a second pass and snapshot
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1)) << "no new snapshot was requested";
    PushSnapshots(500);
    ASSERT_TRUE(WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
    EXPECT_EQ(Stop(), RET_OK);
    // Read after Stop, when the run is over and the second pass can add no more lines.
    const std::string& text = log.Text();
    for (const char* entry : {"zz9999", "xx"}) {
        EXPECT_EQ(CountOf(text, std::string("insts entry ") + entry +
                                    " matches no instrument of the snapshot: nothing is subscribed for it"),
                  1u)
            << entry << "\n"
            << text;
    }
    // The prefix covers both matching entries, cu2409 and cu.
    EXPECT_EQ(CountOf(text, "insts entry cu"), 0u) << text;
}
