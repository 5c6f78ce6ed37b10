/*
 * Runs the built mdpublisher, shm_reader and mdrecorder as child processes and judges them by exit
 * status, output and the shared memory they leave. A simulated card feeds the publisher: the tests
 * wait for its snapshot register to go to 1, push the snapshots, wait for 0 and then push decoded
 * updates. Results are read twice over, through the reader program and by attaching the ring and
 * table directly. Segments outlive the processes that made them, so each test works on key files
 * of its own scratch folder and removes them at the end.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mdfeed/mdshm.h"
#include "support/CardFeeder.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace {

const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";
const std::string kReader = std::string(MDFEED_BIN_DIR) + "/shm_reader";

// Every test gets its own card, scratch folder and key files, so an absent segment at the start of
// a test really means that no publisher has run on those keys.
class PublisherTest : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no child is started on a half-made
    // set-up. The config stream closes when SetUp returns, before a child can read the file.
    void SetUp() override {
        ASSERT_TRUE(m_feeder.Ready());
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        m_config = m_dir + "/feed.ini";
        m_tableKey = m_scratch.TableKey();
        m_ringKey = m_scratch.RingKey();
        m_companionKey = m_scratch.CompanionKey();
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << m_feeder.Device()
            << "\ninsts = all\ncpucore = -1\nlog_level = 3\nshfe2ps = enabled\nine2ps = enabled\n"
            << m_scratch.KeyLines();
    }
    void TearDown() override { ASSERT_TRUE(m_scratch.Remove()); }
    // Snapshot in, then three updates: cu2410, sc2409, cu2410 again.
    void FeedOneRun() {
        // The register at 1 is the publisher's request for snapshots and 0 marks their end.
        // Updates pushed after that carry on from the snapshot's change number, each topic
        // counting for itself: +1 and +2 for SHFE, +1 for INE. A failed ASSERT leaves this helper
        // alone; the calling test goes on.
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
        m_feeder.PushSnapshots();
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
        m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 1).PriceChange(0, 1, -1, 7, 2));
        m_feeder.PushDecoded(sim::MirpFrameBuilder(kIneTopic, 0, kSnapChangeNo + 1).DealSummary(2, 3, 6, 1));
        m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 2).DealSummary(1, 2, 2, 3));
    }

    CardFeeder m_feeder;
    ShmScratch m_scratch{"pub"};
    std::string m_dir, m_config, m_tableKey, m_ringKey, m_companionKey;
};

}  // namespace

TEST_F(PublisherTest, UsageErrorTouchesNoSegment) {
    ChildProcess child({kPublisher}, m_dir);
    EXPECT_EQ(child.Wait(), 255);
    // The program is named without its path.
    EXPECT_EQ(child.Stderr(), "Usage: mdpublisher config.ini\n");
    // SegmentId gives -1 when the key file has no segment, so both checks show that the usage
    // error came before any attach.
    EXPECT_EQ(ShmScratch::SegmentId(m_ringKey), -1);
    EXPECT_EQ(ShmScratch::SegmentId(m_tableKey), -1);
}

TEST_F(PublisherTest, MissingKeyFileEndsWithStatus1AndHelp) {
    // The configuration still names this file. Without it no key can be made from the path, which
    // is the "No such file" in the message.
    unlink(m_ringKey.c_str());
    ChildProcess child({kPublisher, m_config}, m_dir);
    EXPECT_EQ(child.Wait(), 1);
    const std::string err = child.Stderr();
    // rfind with position 0 can match at the start alone, so this asks that the error be the first
    // thing printed.
    EXPECT_EQ(err.rfind("failed to attach memory: No such file or directory\n", 0), 0u) << err;
    EXPECT_NE(err.find("touch " + m_ringKey), std::string::npos) << err;
    EXPECT_NE(err.find("for help, see README.md"), std::string::npos) << err;
    EXPECT_EQ(ShmScratch::SegmentId(m_tableKey), -1) << "the ring is attached before the table";
}

TEST_F(PublisherTest, PublishesThroughTheRingToAReaderProcess) {
    ChildProcess publisher({kPublisher, m_config}, m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    // Started once the snapshot request is up, when the segments exist. It ends by itself after
    // three updates; the 20 s of -w bound its wait if they do not come.
    ChildProcess reader({kReader, "-t", m_tableKey, "-r", m_ringKey, "-c", m_companionKey, "-n", "3", "-w", "20"},
                        m_dir);
    // The reader has found the writer's position (it names the state once attached).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A reader starts at the writer's position and does not see what was published before it
    // attached. Pushing updates before this line appears could leave it short of its three.
    while (reader.Stderr().find("publisher state: ") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader did not attach: " << reader.Stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_feeder.PushSnapshots();
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
    m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 1).PriceChange(0, 1, -1, 7, 2));
    m_feeder.PushDecoded(sim::MirpFrameBuilder(kIneTopic, 0, kSnapChangeNo + 1).DealSummary(2, 3, 6, 1));
    m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 2).DealSummary(1, 2, 2, 3));
    EXPECT_EQ(reader.Wait(), 0) << reader.Stderr();
    const std::string lines = reader.Stdout();
    // Each line shows the record as the reader found it, which later updates may already have changed.
    std::istringstream in(lines);
    std::string line;
    std::vector<std::string> heads;
    while (std::getline(in, line)) heads.push_back(line.substr(0, line.find(" bid")));
    // Cut before the prices, because cu2410 changes twice and its first line may already show the
    // second change. sc2409 changes once, so its whole line can be checked below.
    EXPECT_EQ(heads, (std::vector<std::string>{"1 cu2410", "20479 sc2409", "1 cu2410"})) << lines;
    EXPECT_NE(lines.find("20479 sc2409 bid 499.90 x 3 ask 500.10 x 5 last 500.20"), std::string::npos) << lines;

    const uint16_t* ring = ShmScratch::Attach<const uint16_t>(m_ringKey);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring[0], 1);
    EXPECT_EQ(ring[1], 20479);
    EXPECT_EQ(ring[2], 1);
    // The entry after the third still holds the end marker: three updates made three entries and
    // the snapshot made none.
    EXPECT_EQ(ring[3], MDSHM_RING_END);
    shmdt(ring);

    publisher.Signal(SIGINT);
    EXPECT_EQ(publisher.Wait(), 0);
    EXPECT_NE(publisher.Stdout().find("received Ctrl + C signal in api.\n"), std::string::npos);

    // Both segments outlive the publisher with their last contents.
    const share_t* table = ShmScratch::Attach<const share_t>(m_tableKey);
    // Attached after the publisher has exited, so what is read here is what it left behind.
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(table->instmts[1].inst_id), "cu2410");
    EXPECT_EQ(table->instmts[1].change_no, static_cast<uint32_t>(kSnapChangeNo + 2));
    EXPECT_EQ(table->instmts[1].bid_vol[0], 7);
    EXPECT_EQ(table->shfe_inst_cnt, 2);
    shmdt(table);
}

TEST_F(PublisherTest, SecondStartAttachesTheSameSegmentsAndRefillsTheRing) {
    {
        // The inner block ends the first child's life before the second is started on the same
        // keys.
        ChildProcess first({kPublisher, m_config}, m_dir);
        FeedOneRun();
        const uint16_t* ring = ShmScratch::Attach<const uint16_t>(m_ringKey);
        ASSERT_NE(ring, nullptr);
        // Another process writes this entry, hence the atomic load. Index 2 is the third and last
        // update of FeedOneRun; 2000 rounds of 5 ms give it about 10 s, and the check after the
        // loop reports it if it never came.
        for (int i = 0; i < 2000 && __atomic_load_n(&ring[2], __ATOMIC_ACQUIRE) == MDSHM_RING_END; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(ring[2], 1);
        shmdt(ring);
        first.Signal(SIGINT);
        ASSERT_EQ(first.Wait(), 0);
    }
    // Taken while no publisher is running. Equal ids later prove that the second start found these
    // segments and did not make new ones.
    const int tableId = ShmScratch::SegmentId(m_tableKey);
    const int ringId = ShmScratch::SegmentId(m_ringKey);
    ChildProcess second({kPublisher, m_config}, m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    EXPECT_EQ(ShmScratch::SegmentId(m_tableKey), tableId);
    EXPECT_EQ(ShmScratch::SegmentId(m_ringKey), ringId);
    const uint16_t* ring = ShmScratch::Attach<const uint16_t>(m_ringKey);
    ASSERT_NE(ring, nullptr);
    // The first run left 1, 20479 and 1 at the front. Nothing is fed to the second run, so after
    // its refill every entry must be the end marker.
    for (uint32_t i = 0; i < MDSHM_RING_ENTRIES; ++i) ASSERT_EQ(ring[i], MDSHM_RING_END) << i;
    shmdt(ring);
    second.Signal(SIGINT);
    EXPECT_EQ(second.Wait(), 0);
}

TEST_F(PublisherTest, ShmReaderRejectsBadArgumentsAndPointsTheRightWay) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 stands for arguments the reader cannot use, status 1 for good arguments that lead
    // to no segment. These rows must run before the publisher is started, or the fifth would find
    // its segments.
    const std::vector<Case> cases = {
        {{"-n", "abc"}, 2, "-n wants a whole number of updates, not 'abc'"},
        {{"-n", "-3"}, 2, "-n wants a whole number"},
        {{"-w", "soon"}, 2, "-w wants a number of seconds, not 'soon'"},
        {{"stray"}, 2, "unexpected argument 'stray'"},
        // Nothing published yet on these key files.
        {{"-t", m_tableKey, "-r", m_ringKey, "-c", m_companionKey}, 1, "mdpublisher may not be running"},
        {{"-t", m_dir + "/none"},
         1,
         "No such file or directory (mdpublisher may not be running, or the path is wrong)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kReader};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Each row has at least one argument, so argv[1] exists; the row with "stray" has no
        // second one, hence the size check.
        SCOPED_TRACE(argv[1] + " " + (argv.size() > 2 ? argv[2] : ""));
        ChildProcess reader(argv, m_dir);
        EXPECT_EQ(reader.Wait(), c.status);
        EXPECT_NE(reader.Stderr().find(c.message), std::string::npos) << reader.Stderr();
    }

    // With the publisher up, swapped key files are named as such.
    ChildProcess publisher({kPublisher, m_config}, m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    // The reader tells the swap by size: behind -t it finds the ring, 65536 entries of two bytes
    // or 131072 bytes, where the table's 6881296 are expected.
    ChildProcess swapped({kReader, "-t", m_ringKey, "-r", m_tableKey, "-c", m_companionKey, "-n", "1"}, m_dir);
    EXPECT_EQ(swapped.Wait(), 1);
    EXPECT_NE(swapped.Stderr().find("has 131072 bytes, expected 6881296: the key files may be swapped, or mdpublisher "
                                    "may not be running with them"),
              std::string::npos)
        << swapped.Stderr();
    publisher.Signal(SIGINT);
    EXPECT_EQ(publisher.Wait(), 0);
}

// A file that cannot be read as a configuration is named, in mdrecorder's words, before any
// shared-memory step: no "failed to attach memory" about default key files, no segment made.
TEST_F(PublisherTest, AMisreadConfigurationIsNamedBeforeAnySegmentIsTouched) {
    const std::string folder = m_dir + "/folder.ini";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Writes the bytes unchanged and returns the path, so a row can create its file in place. The
    // binary row gives its length, 17 (8 + 3 + 6), because a plain literal would end at the first
    // NUL.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(m_dir + "/" + name, std::ios::binary) << bytes;
        return m_dir + "/" + name;
    };
    // Working key lines for the rows that get as far as being parsed, so that the absence of
    // segments cannot be put down to absent keys.
    const std::string keys = m_scratch.KeyLines();
    const struct {
        std::string file;
        std::string cause;
    } cases[] = {
        {m_dir + "/missing.ini", "unable to open config file: " + m_dir + "/missing.ini"},
        {folder, "config file " + folder + " is a directory"},
        {write("empty.ini", ""), "config file " + m_dir + "/empty.ini is empty"},
        {write("binary.ini", std::string("[config]\0\1\2device", 17)),
         "config file " + m_dir + "/binary.ini is not a text file (it holds NUL bytes)"},
        {write("capital.ini", "[Config]\ndevice = x\n" + keys),
         "config file " + m_dir +
             "/capital.ini has no [config] section but [Config]: section names are case-sensitive"},
        {write("nodevice.ini", "[config]\ninsts = all\n" + keys), "null device name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ChildProcess publisher({kPublisher, c.file}, m_dir);
        EXPECT_EQ(publisher.Wait(), 1);
        EXPECT_NE(publisher.Stdout().find(c.cause), std::string::npos) << publisher.Stdout();
        // The cause is looked for on stdout and the attach error on stderr, since a publisher that
        // went on to the memory step would complain there.
        EXPECT_EQ(publisher.Stderr().find("failed to attach memory"), std::string::npos) << publisher.Stderr();
        EXPECT_EQ(ShmScratch::SegmentId(m_tableKey), -1);
        EXPECT_EQ(ShmScratch::SegmentId(m_ringKey), -1);
        // mdrecorder names the file the same way.
        ChildProcess recorder({std::string(MDFEED_BIN_DIR) + "/mdrecorder", c.file}, m_dir);
        EXPECT_EQ(recorder.Wait(), 1);
        EXPECT_NE(recorder.Stdout().find(c.cause), std::string::npos) << recorder.Stdout();
    }
}
