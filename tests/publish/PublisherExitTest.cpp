// mdpublisher's exit status and signals: a failed run exits 1, a stop by SIGINT, SIGTERM or
// SIGHUP exits 0; a shared-memory mode nobody could use is refused.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "mdfeed/mdshm.h"
#include "support/CardFeeder.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace {

const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";

class PublisherExitTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_feeder.Ready());
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        m_config = m_dir + "/feed.ini";
        m_tableKey = m_scratch.TableKey();
        m_ringKey = m_scratch.RingKey();
    }
    void TearDown() override { ASSERT_TRUE(m_scratch.Remove()); }
    void WriteConfig(const std::string& extra, bool feeds = true) {
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << m_feeder.Device() << "\ninsts = all\ncpucore = -1\nlog_level = 3\n"
            << m_scratch.KeyLines() << extra;
        if (feeds) out << "shfe2ps = enabled\nine2ps = enabled\n";
    }
    static int SegmentId(const std::string& keyFile) { return ShmScratch::SegmentId(keyFile); }

    CardFeeder m_feeder;
    ShmScratch m_scratch{"pubexit"};
    std::string m_dir, m_config, m_tableKey, m_ringKey;
};

}  // namespace

TEST_F(PublisherExitTest, AFailedRunExits1) {
    WriteConfig("", false);  // every feed disabled
    ChildProcess child({kPublisher, m_config}, m_dir);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 1) << child.Stdout() << child.Stderr();
    EXPECT_NE(child.Stdout().find("all SHFE and INE are disabled"), std::string::npos)
        << child.Stdout() << child.Stderr();
}

TEST_F(PublisherExitTest, CtrlCTermAndHupStopTheRunWithStatus0) {
    WriteConfig("");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ChildProcess child({kPublisher, m_config}, m_dir);
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1, std::chrono::seconds(60)));
        m_feeder.PushSnapshots();
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0, std::chrono::seconds(60)));
        child.Signal(sig);
        EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 0) << child.Stdout();
        EXPECT_NE(child.Stdout().find("received Ctrl + C signal in api.\n"), std::string::npos);
        // Detached, not removed: a reader still finds the table.
        EXPECT_NE(SegmentId(m_tableKey), -1);
    }
}

// Mode 0 would make segments nobody can attach, this program included once restarted.
TEST_F(PublisherExitTest, ShmMode0IsRefusedForTheDefault) {
    WriteConfig("shm_mode = 0\n");
    ChildProcess child({kPublisher, m_config}, m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1, std::chrono::seconds(60)));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 0);
    EXPECT_NE(child.Stdout().find("shm_mode [0] gives nobody access to the segments, using 640"), std::string::npos)
        << child.Stdout();
    for (const std::string& key : {m_tableKey, m_ringKey, m_scratch.CompanionKey()}) {
        const int id = SegmentId(key);
        ASSERT_NE(id, -1) << key;
        shmid_ds info{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_perm.mode & 0777, 0640u) << key;
    }
}

// Segments any local process could write: a ring with no end marker and no slot number
// anywhere, behind a writer position that says the ring is full. The reader finds no update
// in it and must still end its idle wait.
TEST_F(PublisherExitTest, ShmReaderEndsItsIdleWaitOnARingWithoutAnEndMarker) {
    const std::string reader = std::string(MDFEED_BIN_DIR) + "/shm_reader";
    const int table = shmget(ftok(m_tableKey.c_str(), MDSHM_PROJECT_ID), MDSHM_TABLE_BYTES, IPC_CREAT | 0600);
    const int ring = shmget(ftok(m_ringKey.c_str(), MDSHM_PROJECT_ID), MDSHM_RING_BYTES, IPC_CREAT | 0600);
    const int companion =
        shmget(ftok(m_scratch.CompanionKey().c_str(), MDSHM_PROJECT_ID), MDSHM_COMPANION_BYTES, IPC_CREAT | 0600);
    ASSERT_NE(table, -1);
    ASSERT_NE(ring, -1);
    ASSERT_NE(companion, -1);
    auto* entries = static_cast<uint16_t*>(shmat(ring, nullptr, 0));
    ASSERT_NE(entries, reinterpret_cast<uint16_t*>(-1));
    for (uint32_t i = 0; i < MDSHM_RING_ENTRIES; ++i)
        entries[i] = static_cast<uint16_t>(20480 + i % 40000);  // never 0xFFFF
    shmdt(entries);
    auto* header = static_cast<mdshm_header*>(shmat(companion, nullptr, 0));
    ASSERT_NE(header, reinterpret_cast<mdshm_header*>(-1));
    header->magic = MDSHM_MAGIC;
    header->version = MDSHM_VERSION;
    header->state = MDSHM_STATE_LIVE;
    header->run_id = 1;
    header->ring_count = MDSHM_RING_ENTRIES - 1;
    shmdt(header);
    ChildProcess child({reader, "-t", m_tableKey, "-r", m_ringKey, "-c", m_scratch.CompanionKey(), "-w", "1"}, m_dir);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 0) << "within 60 s, the end of a 1 s idle wait";
    EXPECT_EQ(child.Stdout(), "") << "no update in a ring of no slot numbers";
}
