#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "support/CardFeeder.h"
#include "support/Process.h"

namespace {

const std::string kRecorder = std::string(MDFEED_BIN_DIR) + "/mdrecorder";

// "exanic_md_" YYYYMMDD "_" HHMMSS ".csv"
bool IsCsvName(const std::string& name) {
    const std::string pattern = "exanic_md_########_######.csv";
    if (name.size() != pattern.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (pattern[i] == '#' ? !isdigit(static_cast<unsigned char>(name[i])) : name[i] != pattern[i]) return false;
    }
    return true;
}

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
    void WriteConfig(const std::string& device, bool feeds = true) {
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << device << "\ninsts = all\ncpucore = -1\nlog_level = 3\n";
        if (feeds) out << "shfe2ps = enabled\nine2ps = enabled\n";
    }
    std::string m_dir;
    std::string m_config;
};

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
        EXPECT_EQ(child.Stderr(), "Usage: " + kRecorder + " config.ini\n");
    }
    EXPECT_TRUE(CsvFiles(m_dir).empty());
}

TEST_F(RecorderTest, UnwritableDirectoryExits255) {
    // No file can be created in /proc, not even by root.
    ChildProcess child({kRecorder, m_config}, "/proc", m_dir);
    EXPECT_EQ(child.Wait(), 255);
    const std::string out = child.Stdout();
    ASSERT_GT(out.size(), 15u);
    EXPECT_EQ(out.substr(0, 7), "fopen: ");
    EXPECT_TRUE(IsCsvName(out.substr(7, out.size() - 7 - 8))) << out;
    EXPECT_EQ(out.substr(out.size() - 8), " failed\n");
}

TEST_F(RecorderTest, RejectedConfigurationLeavesTheHeaderOnly) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    WriteConfig(feeder.Device(), false);  // every feed disabled
    ChildProcess child({kRecorder, m_config}, m_dir);
    EXPECT_EQ(child.Wait(), 0);
    const std::vector<std::string> files = CsvFiles(m_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ChildProcess::Slurp(m_dir + "/" + files[0]), kHeader);
}

TEST_F(RecorderTest, RecordsEveryUpdateAndStopsOnCtrlC) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    WriteConfig(feeder.Device());
    ChildProcess child({kRecorder, m_config}, m_dir);
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    feeder.PushSnapshots();
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
    feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 1, 93001, 250)
                           .PriceChange(0, 1, -1, 7, 2)
                           .DealSummary(1, 2, 2, 3)
                           .LowestPrice(-20));

    const std::vector<std::string> files = CsvFiles(m_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(IsCsvName(files[0])) << files[0];
    const std::string path = m_dir + "/" + files[0];
    const std::string line =
        "0,cu2410,93001,250,101,70010.00,102,35700100.00,503.00,7,69990.00,11,69980.00,12,69970.00,13,69960.00,14,"
        "69950.00,20,70010.00,21,70020.00,22,70030.00,23,70040.00,24,70050.00,1000,10000000.00,2000,20000000.00,"
        "70100.00,69800.00\n";
    for (int i = 0; i < 400 && ChildProcess::Slurp(path).size() < sizeof(kHeader) - 1 + line.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(ChildProcess::Slurp(path), kHeader + line);
    EXPECT_NE(child.Stdout().find("received Ctrl + C signal.\n"), std::string::npos);
}

TEST_F(RecorderTest, CtrlCDuringTheSnapshotLeavesTheHeaderOnly) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    WriteConfig(feeder.Device());
    ChildProcess child({kRecorder, m_config}, m_dir);
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 0);
    const std::vector<std::string> files = CsvFiles(m_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ChildProcess::Slurp(m_dir + "/" + files[0]), kHeader);
}
