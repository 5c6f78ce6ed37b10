#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "support/CardFeeder.h"
#include "support/Process.h"

namespace {

const std::string kRecorder = std::string(MDFEED_BIN_DIR) + "/mdrecorder";

// "exanic_md_" YYYYMMDD "_" HHMMSS ".csv"
bool IsCsvName(const std::string& name) {
    // A # stands for any digit and every other character must match itself. Only the shape is
    // checked, so month 99 would pass, while a numbered name ending in _1.csv fails on its length.
    const std::string pattern = "exanic_md_########_######.csv";
    if (name.size() != pattern.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (pattern[i] == '#' ? !isdigit(static_cast<unsigned char>(name[i])) : name[i] != pattern[i]) return false;
    }
    return true;
}

// Lists every CSV name in the folder, numbered ones included, in whatever order readdir gives. A
// folder that cannot be opened yields an empty list, the same as one without CSV files.
std::vector<std::string> CsvFiles(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0) names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

class RecorderTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mdfeed-rec-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config = m_dir + "/feed.ini";
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + m_dir).c_str()), 0); }
    // Replaces the whole config. Without feeds neither exchange is enabled, and the recorder ends
    // by itself with status 1. The stream closes on return, so a test may append further settings
    // afterwards.
    void WriteConfig(const std::string& device, bool feeds = true) {
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << device << "\ninsts = all\ncpucore = -1\nlog_level = 3\n";
        if (feeds) out << "shfe2ps = enabled\nine2ps = enabled\n";
    }
    std::string m_dir;
    std::string m_config;
};

// Polls `done` until it holds or a deadline generous for a loaded machine passes.
template <typename Done>
bool WaitFor(Done done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The condition is tested before the clock, so it is tried at least once, and a slow last try
    // that succeeds still counts. The steady clock keeps the limit right if the system time is
    // changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // A name shorter than the prefix compares as different, so it needs no length check.
            if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// "PREFIXYYYYMMDD_HHMMSS" of a local time.
std::string Stamped(const char* prefix, time_t t) {
    // Local time, because these names have to equal the ones the recorder builds from its own
    // clock. The caller adds the extension.
    struct tm local;
    localtime_r(&t, &local);
    char name[64];
    strftime(name, sizeof(name), "%Y%m%d_%H%M%S", &local);
    return prefix + std::string(name);
}

// The exact first line of every CSV; within a level the volume comes before the price. It is an
// array and not a pointer, so sizeof(kHeader) - 1 is its length in bytes, which the wait for the
// first update line relies on.
const char kHeader[] =
    "type,inst_id,update_time,update_milli_sec,change_no,last_px,volume,turnover,open_interest,bid1_volume,"
    "bid1_price,bid2_volume,bid2_price,bid3_volume,bid3_price,bid4_volume,bid4_price,bid5_volume,bid5_price,"
    "ask1_volume,ask1_price,ask2_volume,ask2_price,ask3_volume,ask3_price,ask4_volume,ask4_price,ask5_volume,"
    "ask5_price,bid_volume,bid_amount,ask_volume,ask_amount,highest_price,lowest_price\n";

}  // namespace

TEST_F(RecorderTest, UsageErrorsExit255AndCreateNoFile) {
    const std::vector<std::vector<std::string>> commands = {{kRecorder}, {kRecorder, "a.ini", "b.ini"}};
    for (const auto& argv : commands) {
        ChildProcess child(argv, m_dir);
        EXPECT_EQ(child.Wait(), 255);
        EXPECT_EQ(child.Stderr(), "Usage: mdrecorder config.ini\n");  // named without its path
    }
    EXPECT_TRUE(CsvFiles(m_dir).empty());
}

TEST_F(RecorderTest, UnwritableDirectoryExits255) {
    // No file can be created in /proc, not even by root.
    ChildProcess child({kRecorder, m_config}, "/proc", m_dir);
    // This test never writes feed.ini, yet the error is about the CSV file: the recorder opens its
    // output before it reads the config.
    EXPECT_EQ(child.Wait(), 255);
    const std::string out = child.Stdout();
    ASSERT_GT(out.size(), 15u);
    EXPECT_EQ(out.substr(0, 7), "fopen: ");
    // The message is "fopen: ", 7 characters, then the file name, then " failed" with its newline,
    // 8 characters. The size check above keeps the subtraction from wrapping around.
    EXPECT_TRUE(IsCsvName(out.substr(7, out.size() - 7 - 8))) << out;
    EXPECT_EQ(out.substr(out.size() - 8), " failed\n");
}

// A failed run exits 1 (scripts and service managers must see it), keeping the header-only file.
TEST_F(RecorderTest, AFailedRunExits1AndLeavesTheHeaderOnly) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    struct Case {
        const char* name;
        std::string config;  // written to feed.ini; empty: no file at all
        const char* logged;
    };
    const std::string feeds = "\ninsts = all\ncpucore = -1\nlog_level = 3\n";
    const Case cases[] = {
        {"every feed disabled", "[config]\ndevice = " + feeder.Device() + feeds, "all SHFE and INE are disabled"},
        {"no such card", "[config]\ndevice = no-such-card-" + std::to_string(getpid()) + feeds + "shfe2ps = enabled\n",
         "failed to initialize network device"},
        {"no configuration file", "", "failed to initialize config data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a folder without config or CSV, otherwise the count of exactly
        // one file below would include earlier cases.
        unlink(m_config.c_str());
        for (const std::string& f : CsvFiles(m_dir)) unlink((m_dir + "/" + f).c_str());
        if (!c.config.empty()) std::ofstream(m_config) << c.config;
        ChildProcess child({kRecorder, m_config}, m_dir);
        EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 1) << child.Stdout();
        EXPECT_NE(child.Stdout().find(c.logged), std::string::npos) << child.Stdout();
        const std::vector<std::string> files = CsvFiles(m_dir);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ChildProcess::Slurp(m_dir + "/" + files[0]), kHeader);
    }
}

// SIGINT (Ctrl+C), SIGTERM (service managers) and SIGHUP (a closed terminal) all stop the
// run cleanly: every update on disk, exit status 0.
TEST_F(RecorderTest, RecordsEveryUpdateAndStopsOnCtrlCTermOrHup) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Clears the CSV of the previous signal's run, so the one file found below belongs to this
        // child.
        for (const std::string& f : CsvFiles(m_dir)) unlink((m_dir + "/" + f).c_str());
        // A new feeder for each signal, so the register wait below cannot be met by the previous
        // round.
        CardFeeder feeder;
        ASSERT_TRUE(feeder.Ready());
        WriteConfig(feeder.Device());
        ChildProcess child({kRecorder, m_config}, m_dir);
        ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1, std::chrono::seconds(60)));
        feeder.PushSnapshots();
        ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0, std::chrono::seconds(60)));
        feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 1, 93001, 250)
                               .PriceChange(0, 1, -1, 7, 2)
                               .DealSummary(1, 2, 2, 3)
                               .LowestPrice(-20));

        // The file is there before any update has been written, because its header goes out at the
        // start.
        const std::vector<std::string> files = CsvFiles(m_dir);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(IsCsvName(files[0])) << files[0];
        const std::string path = m_dir + "/" + files[0];
        // The snapshot values with one frame applied, at tick 10, codec 70000 and multiplier 5.
        // Last price: 1 * 10 + 70000 = 70010. Volume: 100 + 2 = 102. Turnover: 35000000 + (2 *
        // 70000 + 2 * 10) * 5 = 35700100. Open interest: 500 + 3 = 503. Lowest price: -20 * 10 +
        // 70000 = 69800. The highest price stays at 70100, as the frame has no record for it.
        // Three field records in one frame make one line.
        const std::string line =
            "0,cu2410,93001,250,101,70010.00,102,35700100.00,503.00,7,69990.00,11,69980.00,12,69970.00,13,69960.00,"
            "14,69950.00,20,70010.00,21,70020.00,22,70030.00,23,70040.00,24,70050.00,1000,10000000.00,2000,"
            "20000000.00,70100.00,69800.00\n";
        // Waiting for the full size before the signal shows that the line reaches the file while
        // the recorder runs, not merely when it closes the file.
        ASSERT_TRUE(WaitFor([&] { return ChildProcess::Slurp(path).size() >= sizeof(kHeader) - 1 + line.size(); }))
            << "the update line in " << path;
        child.Signal(sig);
        EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 0);
        // Full equality also rules out a second copy of the line or anything added during the
        // stop.
        EXPECT_EQ(ChildProcess::Slurp(path), kHeader + line);
        EXPECT_NE(child.Stdout().find("received Ctrl + C signal.\n"), std::string::npos);
    }
}

TEST_F(RecorderTest, CtrlCDuringTheSnapshotLeavesTheHeaderOnly) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    WriteConfig(feeder.Device());
    ChildProcess child({kRecorder, m_config}, m_dir);
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    // The register reads 1 and no snapshot is ever pushed, so the signal arrives while the
    // recorder is still waiting for one. It has to leave that wait, and a stop on request counts
    // as success, unlike a failed start.
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 0);
    const std::vector<std::string> files = CsvFiles(m_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ChildProcess::Slurp(m_dir + "/" + files[0]), kHeader);
}

// Two recorders started in the same second in one folder must not share (and truncate)
// one CSV or log file: the second takes a numbered name and the first keeps its lines.
TEST_F(RecorderTest, AFileNameTakenByAnotherRecorderIsNeverReused) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    WriteConfig(feeder.Device(), false);  // every feed disabled: the run ends by itself
    // Play the first recorder: the names of every second the start can fall in are taken.
    const time_t now = time(nullptr);
    std::vector<std::string> taken;
    // From one second before now to 60 after, 62 seconds in all, so a slow start still meets a
    // taken name. With a CSV and a log for each second that makes 124 files.
    for (time_t t = now - 1; t <= now + 60; ++t) {
        taken.push_back(Stamped("exanic_md_", t) + ".csv");
        taken.push_back(Stamped("Vela_Exanic_", t) + ".log");
    }
    for (const std::string& name : taken) std::ofstream(m_dir + "/" + name) << "the other recorder's line\n";

    ChildProcess child({kRecorder, m_config}, m_dir);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 1) << child.Stdout();
    for (const std::string& name : taken) {
        // Any truncation or added line would change this text, so equality shows the recorder only
        // passed these files by.
        ASSERT_EQ(ChildProcess::Slurp(m_dir + "/" + name), "the other recorder's line\n") << name;
    }
    const std::vector<std::string> csv = CsvFiles(m_dir);
    const std::vector<std::string> logs = FilesStartingWith(m_dir, "Vela_Exanic_");
    // The 62 names taken and one more of each kind: 63 CSV files and 63 logs.
    ASSERT_EQ(csv.size(), taken.size() / 2 + 1);
    ASSERT_EQ(logs.size(), taken.size() / 2 + 1);
    std::string mineCsv, mineLog;
    for (const std::string& name : csv) {
        // A name with only a time stamp ends in six digits, such as 093001.csv, so its last six
        // characters can never be _1.csv. Only the numbered name matches.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, "_1.csv") == 0) mineCsv = name;
    }
    for (const std::string& name : logs) {
        if (name.size() > 6 && name.compare(name.size() - 6, 6, "_1.log") == 0) mineLog = name;
    }
    ASSERT_FALSE(mineCsv.empty()) << "a CSV file named ..._1.csv";
    ASSERT_FALSE(mineLog.empty()) << "a log file named ..._1.log";
    EXPECT_EQ(ChildProcess::Slurp(m_dir + "/" + mineCsv), kHeader);
    EXPECT_NE(ChildProcess::Slurp(m_dir + "/" + mineLog).find("all SHFE and INE are disabled"), std::string::npos);
}

// A live phase without decoded frames says so once, with the time of the last frame, and
// says again when frames come back.
TEST_F(RecorderTest, SilenceOnTheDecodePortIsWarnedOnceAndItsEndReported) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    WriteConfig(feeder.Device());
    // WriteConfig has already set log_level to 3, so the test depends on the later value in the
    // file being the one that counts.
    std::ofstream(m_config, std::ios::app) << "live_silence_sec = 1\nlog_level = 7\n";  // the end is an INFO line
    ChildProcess child({kRecorder, m_config}, m_dir);
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1, std::chrono::seconds(60)));
    feeder.PushSnapshots();
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0, std::chrono::seconds(60)));
    // One frame first, so that the warning has a last frame whose time it can name. After it the
    // test sends nothing until the warning appears.
    feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 1).DealSummary(1, 2, 2, 3));
    const std::string warning = "no decoded frame for 1 s, the last one came at ";
    ASSERT_TRUE(WaitFor([&] { return child.Stdout().find(warning) != std::string::npos; }))
        << "the silence warning; output:\n"
        << child.Stdout();
    // Sent only after the warning has been seen; sent earlier, it could fall within the one-second
    // limit and no silence would be reported.
    feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 2).DealSummary(1, 2, 2, 3));
    const std::string resumed = "decoded frames resumed after ";
    ASSERT_TRUE(WaitFor([&] { return child.Stdout().find(resumed) != std::string::npos; }))
        << "the end of the silence; output:\n"
        << child.Stdout();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 0);
    // Read again after the exit, so the checks below cover the output of the whole run.
    const std::string out = child.Stdout();
    // The warning names the last frame's wall-clock time: YYYY-MM-DD HH:MM:SS.
    const size_t at = out.find(warning) + warning.size();
    // 19 is the length of the date and time. Index 4 is the dash after the year and index 13 the
    // colon after the hour.
    ASSERT_GE(out.size(), at + 19);
    EXPECT_EQ(out[at + 4], '-');
    EXPECT_EQ(out[at + 13], ':');
    // One warning for the silence, however long it lasted (a later silence may warn again).
    EXPECT_GT(out.find(warning, at), out.find(resumed)) << "one warning per silence:\n" << out;
    EXPECT_NE(out.find("[W]"), std::string::npos);
}

// A reader the card's ring overran lost frames: the pass that saw it says so with the count.
TEST_F(RecorderTest, ARingOverrunIsWarnedWithItsCount) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    WriteConfig(feeder.Device());
    ChildProcess child({kRecorder, m_config}, m_dir);
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1, std::chrono::seconds(60)));
    feeder.PushSnapshots();
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0, std::chrono::seconds(60)));
    // Each update costs the recorder a line and a flush; pushing is a copy. Bursts well
    // beyond the ring's 2 MiB outrun it.
    const std::string warning = "the card's decode ring overran this reader ";
    // Keeps counting across bursts, so each frame carries a number not used before and none is an
    // update already applied.
    uint32_t changeNo = kSnapChangeNo;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child.Stdout().find(warning) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // The frames are built in full before the first push, so the pushes follow each other
        // without building work in between. One frame is 24 + 32 = 56 bytes, and 40000 of them are
        // 2240000 bytes, more than the 2097152 of the ring.
        std::vector<sim::MirpFrameBuilder> burst;
        for (int i = 0; i < 40000; ++i) burst.emplace_back(kShfeTopic, 1, ++changeNo);
        for (auto& frame : burst) frame.DealSummary(1, 1, 1, 0);
        for (const auto& frame : burst) feeder.PushDecoded(frame);
        // Gives the recorder time to notice the overrun and print the warning before the output is
        // searched again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string out = child.Stdout();
    const size_t at = out.find(warning);
    ASSERT_NE(at, std::string::npos) << "within 60 s, the overrun warning";
    unsigned long long laps = 0;
    EXPECT_EQ(sscanf(out.c_str() + at + warning.size(), "%llu times in this pass: frames were lost", &laps), 1);
    EXPECT_GE(laps, 1u);
    // Losing frames is reported but does not fail the run: the recorder is still working and ends
    // with 0 when told to stop.
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 0);
}

// The log file goes to log_dir of the file, else MDFEED_LOG_DIR, else the working folder
// (a folder that is not there is made); the CSV file stays in the working folder.
TEST_F(RecorderTest, TheLogFolderComesFromTheFileThenTheEnvironment) {
    const std::string fromFile = m_dir + "/from-file";
    const std::string fromEnv = m_dir + "/from-env";
    ASSERT_EQ(mkdir(fromEnv.c_str(), 0755), 0);
    const struct {
        std::string line;  // added to a configuration whose card does not exist (a run that fails at once)
        const char* env;
        std::string folder;
    } cases[] = {
        {"log_dir = " + fromFile + "\n", nullptr, fromFile},
        {"log_dir = " + fromFile + "\n", "from-env", fromFile},  // the file wins
        {"", "from-env", fromEnv},
        {"", nullptr, m_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + (c.env != nullptr ? c.env : "-"));
        for (const std::string& dir : {m_dir, fromFile, fromEnv}) {
            for (const std::string& f : FilesStartingWith(dir, "Vela_Exanic_")) unlink((dir + "/" + f).c_str());
        }
        std::ofstream(m_config) << "[config]\ndevice = no-such-card-" << getpid() << "\ninsts = all\ncpucore = -1\n"
                                << "log_level = 3\nshfe2ps = enabled\n"
                                << c.line;
        if (c.env != nullptr) setenv("MDFEED_LOG_DIR", (m_dir + "/" + c.env).c_str(), 1);
        ChildProcess child({kRecorder, m_config}, m_dir);
        unsetenv("MDFEED_LOG_DIR");
        EXPECT_EQ(child.Wait(), 1) << child.Stdout();
        EXPECT_EQ(FilesStartingWith(c.folder, "Vela_Exanic_").size(), 1u) << c.folder;
        for (const std::string& other : {m_dir, fromFile, fromEnv}) {
            if (other != c.folder) {
                EXPECT_TRUE(FilesStartingWith(other, "Vela_Exanic_").empty()) << other;
            }
        }
        EXPECT_EQ(CsvFiles(m_dir).size(), 1u);
        for (const std::string& f : CsvFiles(m_dir)) unlink((m_dir + "/" + f).c_str());
    }
}
