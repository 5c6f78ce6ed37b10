/*
 * Runs the mdpublisher and shm_reader programs as child processes and checks the two System V
 * shared memory segments they use: a table of instrument records and a ring of slot numbers. Every
 * test gets its own folder with a config and two key files, and the segment keys are derived from
 * those files, so runs do not meet in one segment. The test plays the card through CardFeeder in a
 * fixed order: wait until the snapshot register reads 1, push the snapshots, wait until it reads
 * 0, then push decoded frames. Results are read from exit status, output and the segments
 * themselves, which stay until TearDown removes them.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mdfeed/commonheader.h"
#include "support/CardFeeder.h"
#include "support/Process.h"

namespace {

const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";
const std::string kReader = std::string(MDFEED_BIN_DIR) + "/shm_reader";

class PublisherTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_feeder.Ready());
        char tmpl[] = "/tmp/mdfeed-pub-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config = m_dir + "/feed.ini";
        m_tableKey = m_dir + "/key_e";
        m_ringKey = m_dir + "/key_f";
        // ftok takes the key from the file's inode and device, so both files must exist before a
        // program starts. Their content plays no part.
        std::ofstream(m_tableKey).put('\n');
        std::ofstream(m_ringKey).put('\n');
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << m_feeder.Device()
            << "\ninsts = all\ncpucore = -1\nlog_level = 3\nshfe2ps = enabled\nine2ps = enabled\n"
            << "shm_table_key_file = " << m_tableKey << "\nshm_ring_key_file = " << m_ringKey << "\n";
    }
    void TearDown() override {
        for (const std::string& key : {m_tableKey, m_ringKey}) {
            // Look the segment up before the folder is deleted, since without the key file its key
            // can no longer be computed. A test that removed the file or never created the segment
            // gets -1 here and skips the removal; 0 is a valid id.
            const int id = SegmentId(key);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
        ASSERT_EQ(system(("rm -rf " + m_dir).c_str()), 0);
    }
    // Finds a segment without creating one: size 0 and no IPC_CREAT make shmget fail when it does
    // not exist. Returns -1 then, and also when the key file is missing. The project number 82 has
    // to be the one the programs use, or the keys differ.
    static int SegmentId(const std::string& keyFile) {
        const key_t key = ftok(keyFile.c_str(), 82);
        return key == -1 ? -1 : shmget(key, 0, 0);
    }
    // Maps a segment read-only, so a test cannot disturb what it inspects. Returns nullptr if
    // there is no segment; shmat itself reports failure as -1, not as null. The caller detaches
    // with shmdt.
    template <typename T>
    const T* Attach(const std::string& keyFile) {
        const int id = SegmentId(keyFile);
        if (id == -1) return nullptr;
        void* p = shmat(id, nullptr, SHM_RDONLY);
        return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<const T*>(p);
    }
    // Snapshot in, then three updates: cu2410, sc2409, cu2410 again.
    void FeedOneRun() {
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
        m_feeder.PushSnapshots();
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
        // Change numbers run per instrument: cu2410 and sc2409 both start at the snapshot's number
        // plus 1, and only the second cu2410 update takes plus 2.
        m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 1).PriceChange(0, 1, -1, 7, 2));
        m_feeder.PushDecoded(sim::MirpFrameBuilder(kIneTopic, 0, kSnapChangeNo + 1).DealSummary(2, 3, 6, 1));
        m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 2).DealSummary(1, 2, 2, 3));
    }

    CardFeeder m_feeder;
    std::string m_dir, m_config, m_tableKey, m_ringKey;
};

}  // namespace

TEST_F(PublisherTest, UsageErrorTouchesNoSegment) {
    ChildProcess child({kPublisher}, m_dir);
    // 255 is what the parent sees of an exit status of -1, as only the low eight bits are passed
    // on.
    EXPECT_EQ(child.Wait(), 255);
    EXPECT_EQ(child.Stderr(), "Usage: " + kPublisher + " config.ini\n");
    EXPECT_EQ(SegmentId(m_ringKey), -1);
    EXPECT_EQ(SegmentId(m_tableKey), -1);
}

TEST_F(PublisherTest, MissingKeyFileEndsWithStatus1AndHelp) {
    unlink(m_ringKey.c_str());
    ChildProcess child({kPublisher, m_config}, m_dir);
    EXPECT_EQ(child.Wait(), 1);
    const std::string err = child.Stderr();
    // rfind with position 0 can match only at the very start, so this checks that the output
    // begins with the message.
    EXPECT_EQ(err.rfind("failed to attach memory: No such file or directory\n", 0), 0u) << err;
    EXPECT_NE(err.find("touch " + m_ringKey), std::string::npos) << err;
    EXPECT_NE(err.find("for help, see README.md"), std::string::npos) << err;
    EXPECT_EQ(SegmentId(m_tableKey), -1) << "the ring is attached before the table";
}

TEST_F(PublisherTest, PublishesThroughTheRingToAReaderProcess) {
    ChildProcess publisher({kPublisher, m_config}, m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    ChildProcess reader({kReader, "-t", m_tableKey, "-r", m_ringKey, "-n", "3", "-w", "20"}, m_dir);
    // The reader must find the ring's end before the first update: wait until it has
    // attached the ring (the publisher and the reader); it scans right after, while the
    // snapshot below still has to be taken before any update.
    const auto attached = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // While no such segment exists, shmctl fails on id -1 and the loop simply polls again.
        shmid_ds info{};
        if (shmctl(SegmentId(m_ringKey), IPC_STAT, &info) == 0 && info.shm_nattch >= 2) break;
        ASSERT_LT(std::chrono::steady_clock::now(), attached) << "within 60 s, shm_reader attached to the ring";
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
    EXPECT_EQ(heads, (std::vector<std::string>{"1 cu2410", "20479 sc2409", "1 cu2410"})) << lines;
    // The sc2409 update held only a deal summary, so bid and ask are still those of the snapshot
    // and just the last price moved.
    EXPECT_NE(lines.find("20479 sc2409 bid 499.90 x 3 ask 500.10 x 5 last 500.20"), std::string::npos) << lines;

    const uint16_t* ring = Attach<uint16_t>(m_ringKey);
    ASSERT_NE(ring, nullptr);
    // Entries are slot numbers in the order of the updates. The fourth still holds the filler
    // 0xFFFF, which shows that three updates made exactly three entries. Plain reads are enough
    // here, because the reader has already seen all three and exited.
    EXPECT_EQ(ring[0], 1);
    EXPECT_EQ(ring[1], 20479);
    EXPECT_EQ(ring[2], 1);
    EXPECT_EQ(ring[3], 0xFFFF);
    shmdt(ring);

    publisher.Signal(SIGINT);
    EXPECT_EQ(publisher.Wait(), 0);
    EXPECT_NE(publisher.Stdout().find("received Ctrl + C signal in api.\n"), std::string::npos);

    // Both segments outlive the publisher with their last contents.
    const share_t* table = Attach<share_t>(m_tableKey);
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(table->instmts[1].inst_id), "cu2410");
    // The second cu2410 update brought the number to plus 2, while the volume 7 comes from the
    // first one: price level 1 of the frame is index 0 of the array.
    EXPECT_EQ(table->instmts[1].change_no, static_cast<uint32_t>(kSnapChangeNo + 2));
    EXPECT_EQ(table->instmts[1].bid_vol[0], 7);
    EXPECT_EQ(table->shfe_inst_cnt, 2);
    shmdt(table);
}

TEST_F(PublisherTest, SecondStartAttachesTheSameSegmentsAndRefillsTheRing) {
    {
        ChildProcess first({kPublisher, m_config}, m_dir);
        FeedOneRun();
        const uint16_t* ring = Attach<uint16_t>(m_ringKey);
        ASSERT_NE(ring, nullptr);
        // Waits up to 2000 * 5 ms = 10 s for the third entry. The publisher is still writing from
        // another process, hence the atomic load.
        for (int i = 0; i < 2000 && __atomic_load_n(&ring[2], __ATOMIC_ACQUIRE) == 0xFFFF; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(ring[2], 1);
        shmdt(ring);
        first.Signal(SIGINT);
        ASSERT_EQ(first.Wait(), 0);
    }
    const int tableId = SegmentId(m_tableKey);
    const int ringId = SegmentId(m_ringKey);
    ChildProcess second({kPublisher, m_config}, m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    // A segment that had been removed and made anew would have another id, so equal ids prove that
    // the second start attached the old ones.
    EXPECT_EQ(SegmentId(m_tableKey), tableId);
    EXPECT_EQ(SegmentId(m_ringKey), ringId);
    const uint16_t* ring = Attach<uint16_t>(m_ringKey);
    ASSERT_NE(ring, nullptr);
    // The first run left 1, 20479, 1 at the front, so without a refill this stops at index 0. The
    // ring has 65536 entries of two bytes, 128 KiB.
    for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(ring[i], 0xFFFF) << i;
    shmdt(ring);
    second.Signal(SIGINT);
    EXPECT_EQ(second.Wait(), 0);
}
