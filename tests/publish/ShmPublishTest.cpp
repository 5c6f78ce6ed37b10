/*
 * Tests how ring_md appends slot numbers to the update ring and how create_shm and free_shm treat
 * System V segments, with no card or publisher process involved. The ring tests work on a plain
 * vector and hand the same index from call to call, as ring_md moves it on by reference. The
 * segment tests derive their key from a scratch file through ftok, and the fixture removes the
 * segment with the file afterwards. Failures are checked as process exits in a child, since
 * create_shm and free_shm end the process with a message.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/ShmPublish.h"

namespace {

// Every slot starts as the end marker, so a position not yet written reads as the end of the ring.
std::vector<uint16_t> FreshRing() { return std::vector<uint16_t>(RING_SLOT_CNT, RING_END_MARKER); }
char* Bytes(std::vector<uint16_t>& ring) { return reinterpret_cast<char*>(ring.data()); }

}  // namespace

TEST(RingMd, FirstPublicationLeavesTheMarkerBehindIt) {
    std::vector<uint16_t> ring = FreshRing();
    uint16_t index = 0;
    ring_md(Bytes(ring), index, 5);
    EXPECT_EQ(ring[0], 5);
    EXPECT_EQ(ring[1], RING_END_MARKER);
    EXPECT_EQ(index, 1);
}

TEST(RingMd, WrapsFromTheLastSlotToTheFirst) {
    // Filled with 7 instead of the marker, so that the marker written into slot 0 and the
    // untouched slot 1 can be told apart.
    std::vector<uint16_t> ring(RING_SLOT_CNT, 7);
    uint16_t index = 65535;
    ring_md(Bytes(ring), index, 20479);
    EXPECT_EQ(ring[65535], 0x4FFF);
    EXPECT_EQ(ring[0], RING_END_MARKER);
    EXPECT_EQ(ring[1], 7);  // only the marker slot is touched ahead
    EXPECT_EQ(index, 0);
}

TEST(RingMd, EntriesStandInPublicationOrderAcrossAWrap) {
    std::vector<uint16_t> ring = FreshRing();
    uint16_t index = 65533;
    const uint32_t slots[] = {3, 3, 20479, 16384, 0};  // a repeat gives two entries
    // Five entries from index 65533 take positions 65533, 65534, 65535, 0 and 1, which leaves the
    // index at 2 with the marker there.
    for (uint32_t slot : slots) ring_md(Bytes(ring), index, slot);
    EXPECT_EQ(index, 2);
    const uint16_t expected[] = {3, 3, 20479, 16384, 0};
    const uint32_t positions[] = {65533, 65534, 65535, 0, 1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ring[positions[i]], expected[i]) << i;
    EXPECT_EQ(ring[2], RING_END_MARKER);
}

class ShmSegmentTest : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/mdfeed-shm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_keyFile = m_dir + "/key";
        std::ofstream(m_keyFile).put('\n');
    }
    void TearDown() override {
        // A segment outlives the process, so it has to be removed here, and before the unlink:
        // ftok needs the key file to exist.
        const key_t key = ftok(m_keyFile.c_str(), SHM_PROJECT_ID);
        const int id = key == -1 ? -1 : shmget(key, 0, 0);
        if (id != -1) shmctl(id, IPC_RMID, nullptr);
        unlink(m_keyFile.c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
    std::string m_keyFile;
};

TEST_F(ShmSegmentTest, SegmentOutlivesItsDetachAndKeepsItsContents) {
    ShmSettings settings;
    char* first = create_shm(m_keyFile.c_str(), 4096, settings);
    strcpy(first, "last contents");
    free_shm(first);
    char* again = create_shm(m_keyFile.c_str(), 4096, settings);
    EXPECT_STREQ(again, "last contents");

    shmid_ds info;
    ASSERT_EQ(shmctl(shmget(ftok(m_keyFile.c_str(), SHM_PROJECT_ID), 0, 0), IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0640u) << "other local users must not write the table";
    EXPECT_EQ(info.shm_segsz, 4096u);
    free_shm(again);
}

TEST_F(ShmSegmentTest, ModeSettingWidensAccess) {
    ShmSettings settings;
    settings.mode = 0660;
    char* data = create_shm(m_keyFile.c_str(), 4096, settings);
    shmid_ds info;
    ASSERT_EQ(shmctl(shmget(ftok(m_keyFile.c_str(), SHM_PROJECT_ID), 0, 0), IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0660u);
    free_shm(data);
}

using ShmDeathTest = ShmSegmentTest;

TEST_F(ShmDeathTest, FailuresEndTheProcessWithHelp) {
    const std::string missing = m_dir + "/no-such-key";
    ShmSettings settings;
    // The statement runs in a child process whose stderr is matched as a regular expression, hence
    // the escaped parentheses.
    EXPECT_EXIT(create_shm(missing.c_str(), 4096, settings), testing::ExitedWithCode(1),
                "failed to attach memory: No such file or directory\n"
                "hint: the segment key comes from the file " +
                    missing + ", which must exist \\(create it with: touch " + missing + ".*\nfor help, see README.md");

    // A segment of this key exists with a smaller size: refused with its id, size and removal.
    char* small = create_shm(m_keyFile.c_str(), 4096, settings);
    // This detaches but does not remove, so the 4096-byte segment is still on the key when 1 << 20
    // (1048576) bytes are asked for.
    free_shm(small);
    const int id = shmget(ftok(m_keyFile.c_str(), SHM_PROJECT_ID), 0, 0);
    EXPECT_EXIT(create_shm(m_keyFile.c_str(), 1 << 20, settings), testing::ExitedWithCode(1),
                "the segment of key file " + m_keyFile + " \\(id " + std::to_string(id) +
                    "\\) has 4096 bytes, expected 1048576: .*remove it with: ipcrm -m " + std::to_string(id) +
                    "\nfor help");

    settings.driverHint = "custom driver hint";
    settings.contactLine = "custom contact";
    EXPECT_EXIT(create_shm(missing.c_str(), 4096, settings), testing::ExitedWithCode(1),
                "failed to attach memory: .*\ncustom driver hint\ncustom contact\n");

    // No segment is attached at address 8, so the detach fails.
    EXPECT_EXIT(free_shm(reinterpret_cast<char*>(8)), testing::ExitedWithCode(1), "failed to free memory");
}
