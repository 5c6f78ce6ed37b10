// mdpublisher's segments as careless users meet them: mismatched or shared keys, key
// files that are missing or not files, a second publisher, a publisher killed outright.
// Every refusal leaves the segments byte for byte as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mdfeed/mdshm.h"
#include "support/CardFeeder.h"
#include "support/Process.h"

namespace {

const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";

// Looks a segment up without creating one: size 0 and no IPC_CREAT accept a segment of whatever
// size is there. The result is -1 both when the key file is missing and when no segment is on its
// key.
int SegmentId(const std::string& keyFile, int projectId = MDSHM_PROJECT_ID) {
    const key_t key = ftok(keyFile.c_str(), projectId);
    return key == -1 ? -1 : shmget(key, 0, 0);
}

// The bytes of the segment of `keyFile`; empty when there is none.
std::vector<char> SegmentBytes(const std::string& keyFile, int projectId = MDSHM_PROJECT_ID) {
    const int id = SegmentId(keyFile, projectId);
    if (id == -1) return {};
    // The length comes from the kernel's record of the segment, not from the size it ought to
    // have, so segments of a wrong size are compared in full too.
    shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) != 0) return {};
    const void* p = shmat(id, nullptr, SHM_RDONLY);
    // shmat reports failure as -1 cast to a pointer, not as null.
    if (p == reinterpret_cast<void*>(-1)) return {};
    std::vector<char> bytes(static_cast<const char*>(p), static_cast<const char*>(p) + info.shm_segsz);
    shmdt(p);
    return bytes;
}

// Polls once a millisecond until `done` holds or the time is up. The condition is evaluated at
// least once and possibly many times, so one with side effects, such as mdshm_next moving a
// cursor, must allow for repeated calls.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ShmSafetyTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_feeder.Ready());
        char tmpl[] = "/tmp/mdfeed-shmsafe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config = m_dir + "/feed.ini";
        m_tableKey = m_dir + "/key_e";
        m_ringKey = m_dir + "/key_f";
        m_companionKey = m_dir + "/key_s";
        for (const std::string& key : {m_tableKey, m_ringKey, m_companionKey}) std::ofstream(key).put('\n');
        WriteConfig(m_config, m_tableKey, m_ringKey, m_companionKey);
    }
    void TearDown() override {
        if (m_view.companion != nullptr) mdshm_detach(&m_view);
        RemoveSegments();
        ASSERT_EQ(system(("rm -rf " + m_dir).c_str()), 0);
    }
    void RemoveSegments() {
        for (const std::string& key : {m_tableKey, m_ringKey, m_companionKey}) {
            const int id = SegmentId(key);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
        for (int project : {MDSHM_COMPANION_PROJECT_ID, MDSHM_TAPE_PROJECT_ID}) {
            const int derived = SegmentId(m_tableKey, project);
            if (derived != -1) shmctl(derived, IPC_RMID, nullptr);
        }
    }
    void WriteConfig(const std::string& path, const std::string& table, const std::string& ring,
                     const std::string& companion, const std::string& extra = "") {
        std::ofstream out(path);
        out << "[config]\ndevice = " << m_feeder.Device()
            << "\ninsts = all\ncpucore = -1\nlog_level = 3\nshfe2ps = enabled\nine2ps = enabled\n"
            << "shm_table_key_file = " << table << "\nshm_ring_key_file = " << ring
            << "\nshm_companion_key_file = " << companion << "\n"
            << extra;
    }
    // A segment of `size` bytes on the key of `keyFile`, every byte `fill`.
    int MakeSegment(const std::string& keyFile, size_t size, char fill, int projectId = MDSHM_PROJECT_ID) {
        const int id = shmget(ftok(keyFile.c_str(), projectId), size, IPC_CREAT | IPC_EXCL | 0600);
        EXPECT_NE(id, -1) << strerror(errno);
        void* p = shmat(id, nullptr, 0);
        memset(p, fill, size);
        shmdt(p);
        return id;
    }
    void Attach() {
        char err[512];
        ASSERT_EQ(mdshm_attach(&m_view, m_tableKey.c_str(), m_ringKey.c_str(), m_companionKey.c_str(), err, sizeof err),
                  0)
            << err;
    }
    // Snapshot in and one update for cu2410 (slot 1) at `changeNo`.
    void FeedSnapshotAndUpdate(int32_t changeNo) {
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
        m_feeder.PushSnapshots();
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));
        m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, changeNo).PriceChange(0, 1, -1, 7, 2));
    }
    uint64_t RingCount() const { return __atomic_load_n(&m_view.companion->header.ring_count, __ATOMIC_ACQUIRE); }

    CardFeeder m_feeder;
    std::string m_dir, m_config, m_tableKey, m_ringKey, m_companionKey;
    mdshm_view m_view{};
};

}  // namespace

TEST_F(ShmSafetyTest, CreationCasesAreRefusedBeforeAByteIsWritten) {
    struct Case {
        const char* name;
        std::function<void()> arrange;  // segments and key files before the start
        std::string table, ring, companion;
        int status;
        std::string message;  // a part of stderr
    };
    const std::string dirKey = m_dir + "/a-directory";
    // Made once for the whole table of cases; the fixture's removal of the folder takes it away
    // again.
    mkdir(dirKey.c_str(), 0700);
    const std::string missing = m_dir + "/missing";
    // The lambdas capture this by reference and store the segment the refusal should name. Where
    // it stays -1, no single segment is to blame and the check for an ipcrm command is skipped.
    int id = -1;
    const std::vector<Case> cases = {
        {"table segment smaller", [&] { id = MakeSegment(m_tableKey, 4096, 'a'); }, m_tableKey, m_ringKey,
         m_companionKey, 1, "has 4096 bytes, expected 6881296"},
        {"table segment larger", [&] { id = MakeSegment(m_tableKey, MDSHM_TABLE_BYTES + 4096, 'b'); }, m_tableKey,
         m_ringKey, m_companionKey, 1, "has 6885392 bytes, expected 6881296"},
        {"ring segment is a table (swapped key files)",
         [&] {
             // With the key files swapped both segments have the wrong size; the message looked
             // for is the one about the ring.
             MakeSegment(m_tableKey, MDSHM_RING_BYTES, 'c');
             id = MakeSegment(m_ringKey, MDSHM_TABLE_BYTES, 'd');
         },
         m_tableKey, m_ringKey, m_companionKey, 1, "has 6881296 bytes, expected 131072"},
        {"companion segment of another size",
         [&] {
             // The table segment here has the right size and a non-zero fill, so the test would
             // notice if the publisher initialised it before it came to look at the companion.
             MakeSegment(m_tableKey, MDSHM_TABLE_BYTES, 'e');
             id = MakeSegment(m_companionKey, 100, 'f');
         },
         m_tableKey, m_ringKey, m_companionKey, 1, "has 100 bytes, expected 164096"},
        {"same key file for table and ring", [&] { MakeSegment(m_tableKey, MDSHM_TABLE_BYTES, 'g'); }, m_tableKey,
         m_tableKey, m_companionKey, 1, "give the same segment key"},
        {"missing key file", [&] { MakeSegment(m_tableKey, MDSHM_TABLE_BYTES, 'h'); }, m_tableKey, m_ringKey, missing,
         1, "failed to attach memory: No such file or directory"},
        {"key file is a directory", [&] { MakeSegment(m_ringKey, MDSHM_RING_BYTES, 'i'); }, dirKey, m_ringKey,
         m_companionKey, 1, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Segments of the previous case would make MakeSegment fail, as it insists on a free key.
        RemoveSegments();
        id = -1;
        c.arrange();
        // Taken after the arrangement and before the start. The three standard key files are
        // examined even when the case configures another path. An absent segment gives an empty
        // vector, so a segment that a refused publisher created would show up as a change too.
        const std::vector<char> table = SegmentBytes(m_tableKey), ring = SegmentBytes(m_ringKey),
                                companion = SegmentBytes(m_companionKey);
        const std::string config = m_dir + "/case.ini";
        WriteConfig(config, c.table, c.ring, c.companion);
        ChildProcess publisher({kPublisher, config}, m_dir);
        EXPECT_EQ(publisher.Wait(), c.status) << publisher.Stderr();
        const std::string err = publisher.Stderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (id != -1) {
            // The refusal has to hand the user the removal command with the id of the very segment
            // at fault.
            EXPECT_NE(err.find("ipcrm -m " + std::to_string(id)), std::string::npos) << err;
        }
        EXPECT_TRUE(SegmentBytes(m_tableKey) == table) << "the table segment changed";
        EXPECT_TRUE(SegmentBytes(m_ringKey) == ring) << "the ring segment changed";
        EXPECT_TRUE(SegmentBytes(m_companionKey) == companion) << "the companion segment changed";
        // The snapshot switch would read 1 if the publisher had got as far as requesting a
        // snapshot.
        EXPECT_EQ(m_feeder.Card().ReadRegister(EXANIC_FPGA_ORIG_DATA_SW), 0u) << "the card was opened";
    }

    // Segments of the right sizes are taken as they are.
    RemoveSegments();
    const int tableId = MakeSegment(m_tableKey, MDSHM_TABLE_BYTES, 0);
    const int ringId = MakeSegment(m_ringKey, MDSHM_RING_BYTES, 0);
    const int companionId = MakeSegment(m_companionKey, MDSHM_COMPANION_BYTES, 0);
    ChildProcess publisher({kPublisher, m_config}, m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1)) << publisher.Stderr();
    // Unchanged ids show that the publisher attached to the existing segments and did not remove
    // and remake them.
    EXPECT_EQ(SegmentId(m_tableKey), tableId);
    EXPECT_EQ(SegmentId(m_ringKey), ringId);
    EXPECT_EQ(SegmentId(m_companionKey), companionId);
    publisher.Signal(SIGINT);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
}

TEST_F(ShmSafetyTest, SecondPublisherLeavesTheFirstAlone) {
    ChildProcess first({kPublisher, m_config}, m_dir);
    FeedSnapshotAndUpdate(kSnapChangeNo + 1);
    Attach();
    // The update must be in before the bytes are copied, or the first publisher's own work would
    // look like interference by the second.
    ASSERT_TRUE(WaitFor([&] { return RingCount() == 1; })) << first.Stderr();
    // The companion is left out of the comparison because the running publisher keeps renewing its
    // heartbeat there.
    const std::vector<char> table = SegmentBytes(m_tableKey), ring = SegmentBytes(m_ringKey);

    const std::string badConfig = m_dir + "/bad.ini";
    // Repeats device and shfe2ps with unusable values. The same refusal is expected as for the
    // good configuration, so keys in use must be reported ahead of faulty settings.
    WriteConfig(badConfig, m_tableKey, m_ringKey, m_companionKey, "device = no-such-card\nshfe2ps = off\n");
    for (const std::string& config : {m_config, badConfig}) {
        SCOPED_TRACE(config);
        ChildProcess second({kPublisher, config}, m_dir);
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_NE(second.Stderr().find("another mdpublisher (pid " + std::to_string(first.Pid()) + ") publishes on " +
                                       m_tableKey),
                  std::string::npos)
            << second.Stderr();
        EXPECT_TRUE(SegmentBytes(m_tableKey) == table) << "the second publisher changed the table";
        EXPECT_TRUE(SegmentBytes(m_ringKey) == ring) << "the second publisher changed the ring";
    }
    // A second publisher that had started to take over would have left its own pid here.
    EXPECT_EQ(m_view.companion->header.writer_pid, first.Pid());
    EXPECT_EQ(mdshm_state_of(&m_view), static_cast<uint32_t>(MDSHM_STATE_LIVE));

    // The first goes on publishing.
    m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 2).DealSummary(1, 2, 2, 3));
    ASSERT_TRUE(WaitFor([&] { return RingCount() == 2; })) << first.Stderr();
    instrument rec;
    mdshm_read_info info;
    EXPECT_EQ(mdshm_copy_record(&m_view, 1, &rec, &info), MDSHM_COPY_OK);
    // The change number proves that the record comes from the update pushed after both refusals,
    // not from the earlier one.
    EXPECT_EQ(rec.change_no, static_cast<uint32_t>(kSnapChangeNo + 2));
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(mdshm_state_of(&m_view), static_cast<uint32_t>(MDSHM_STATE_STOPPED));
}

TEST_F(ShmSafetyTest, KilledPublisherDoesNotBlockARestartAndReadersSeeIt) {
    // Declared outside the block because it must outlive the first publisher: the test is about
    // what a reader's old cursor sees after the restart.
    mdshm_cursor cursor;
    {
        ChildProcess first({kPublisher, m_config}, m_dir);
        ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
        Attach();
        // Placed before anything is published, so the update fed next is the first thing the
        // cursor meets.
        mdshm_cursor_at_writer(&m_view, &cursor);
        FeedSnapshotAndUpdate(kSnapChangeNo + 1);
        uint32_t slot = 0;
        ASSERT_TRUE(WaitFor([&] { return mdshm_next(&m_view, &cursor, &slot, nullptr) == MDSHM_NEXT_UPDATE; }));
        EXPECT_EQ(slot, 1u);
        EXPECT_EQ(mdshm_state_of(&m_view), static_cast<uint32_t>(MDSHM_STATE_LIVE));
        EXPECT_LT(mdshm_heartbeat_age_ns(&m_view), 5000000000LL);
        // SIGKILL cannot be caught, so the publisher has no chance to set its state to stopped.
        // Wait gives -1 here, as there is no exit status.
        first.Signal(SIGKILL);
        EXPECT_EQ(first.Wait(), -1);
    }
    // Dead, though its state still says live: only the heartbeat tells.
    EXPECT_EQ(mdshm_state_of(&m_view), static_cast<uint32_t>(MDSHM_STATE_LIVE));
    // The age grows past half a second (500000000 ns) once nobody renews the heartbeat.
    ASSERT_TRUE(WaitFor([&] { return mdshm_heartbeat_age_ns(&m_view) > 500000000LL; }));

    ChildProcess second({kPublisher, m_config}, m_dir);
    // m_view is still the mapping made during the first run. Seeing the new pid through it means
    // that the second publisher took over the same segments, so attached readers need not attach
    // again.
    ASSERT_TRUE(WaitFor([&] { return m_view.companion->header.writer_pid == second.Pid(); })) << second.Stderr();
    uint64_t lost = 99;
    // The old cursor is told of the restart before it gets any update, and is set back to index 0,
    // where the new run begins to write.
    ASSERT_TRUE(WaitFor([&] { return mdshm_next(&m_view, &cursor, nullptr, &lost) == MDSHM_NEXT_RESTARTED; }));
    EXPECT_EQ(cursor.next, 0u);
    // The card still has the first run's snapshot switch state; the second takes its own snapshot.
    FeedSnapshotAndUpdate(kSnapChangeNo + 1);
    uint32_t slot = 0;
    ASSERT_TRUE(WaitFor([&] { return mdshm_next(&m_view, &cursor, &slot, nullptr) == MDSHM_NEXT_UPDATE; }))
        << second.Stderr();
    EXPECT_EQ(slot, 1u);
    EXPECT_LT(mdshm_heartbeat_age_ns(&m_view), 5000000000LL);
    mdshm_counters counters;
    ASSERT_TRUE(WaitFor([&] {
        mdshm_read_counters(&m_view, &counters);
        // The counters start afresh with the new publisher: one update was published in each run,
        // yet the count is 1 and not 2.
        return counters.published == 1;
    }));
    EXPECT_EQ(counters.snapshot_phases, 1u);
    EXPECT_EQ(counters.recoveries, 0u);
    second.Signal(SIGINT);
    EXPECT_EQ(second.Wait(), 0) << second.Stderr();
}

// Configurations written before the companion segment existed name two key files, or none
// (/etc/key_e and /etc/key_f): they start and publish, and readers that name no companion
// key file follow them, with no third file anywhere.
TEST_F(ShmSafetyTest, TwoKeyFileConfigurationsPublishWithoutACompanionKeyFile) {
    struct Case {
        const char* name;
        std::string table, ring;  // empty: the configuration names none
    };
    const Case cases[] = {{"two key files named", m_tableKey, m_ringKey}, {"the default key files", "", ""}};
    const std::string kShmReader = std::string(MDFEED_BIN_DIR) + "/shm_reader";
    unlink(m_companionKey.c_str());
    struct stat companionStat;
    const bool defaultCompanionExisted = stat(MDSHM_DEFAULT_COMPANION_KEY_FILE, &companionStat) == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default key files are the machine's: another suite running this test at the same
        // time (another build folder) would make, use and remove the same files.
        struct Lock {
            int fd = -1;
            ~Lock() {
                if (fd != -1) close(fd);  // releases the lock
            }
        } defaultsLock;
        if (c.table.empty()) {
            defaultsLock.fd = open("/tmp/mdfeed-default-key-files.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_NE(defaultsLock.fd, -1) << "cannot open the lock of the default key files";
            ASSERT_EQ(flock(defaultsLock.fd, LOCK_EX), 0) << "cannot lock the default key files";
        }
        const std::string table = c.table.empty() ? MDSHM_DEFAULT_TABLE_KEY_FILE : c.table;
        const std::string ring = c.ring.empty() ? MDSHM_DEFAULT_RING_KEY_FILE : c.ring;
        // The defaults live in /etc: made (and later removed) only where absent, with their segments.
        std::vector<std::string> made;
        for (const std::string& key : {table, ring}) {
            struct stat st;
            if (stat(key.c_str(), &st) == 0) continue;
            ASSERT_TRUE(std::ofstream(key).put('\n')) << "cannot create " << key;
            made.push_back(key);
        }
        const bool ownSegments =
            SegmentId(table) == -1 && SegmentId(ring) == -1 && SegmentId(table, MDSHM_COMPANION_PROJECT_ID) == -1;
        const std::string config = m_dir + "/two-files.ini";
        {
            std::ofstream out(config);
            out << "[config]\ndevice = " << m_feeder.Device()
                << "\ninsts = all\ncpucore = -1\nlog_level = 3\nshfe2ps = enabled\nine2ps = enabled\n";
            if (!c.table.empty())
                out << "shm_table_key_file = " << c.table << "\nshm_ring_key_file = " << c.ring << "\n";
        }
        {
            ChildProcess publisher({kPublisher, config}, m_dir);
            FeedSnapshotAndUpdate(kSnapChangeNo + 1);
            char err[512];
            ASSERT_TRUE(WaitFor([&] {
                if (m_view.companion == nullptr &&
                    mdshm_attach(&m_view, table.c_str(), ring.c_str(), nullptr, err, sizeof err) != 0)
                    return false;
                return RingCount() == 1;
            })) << err
                << publisher.Stderr();
            EXPECT_EQ(m_view.companion->header.writer_pid, publisher.Pid());
            EXPECT_EQ(SegmentId(table, MDSHM_COMPANION_PROJECT_ID),
                      shmget(ftok(table.c_str(), MDSHM_COMPANION_PROJECT_ID), 0, 0));

            // A second publisher on the same files is refused by name, the derived companion included.
            ChildProcess second({kPublisher, config}, m_dir);
            EXPECT_EQ(second.Wait(), 1);
            EXPECT_NE(second.Stderr().find("another mdpublisher (pid " + std::to_string(publisher.Pid()) + ")"),
                      std::string::npos)
                << second.Stderr();

            // shm_reader with the two key files only sees the next update.
            ChildProcess reader({kShmReader, "-t", table, "-r", ring, "-n", "1", "-w", "60"}, m_dir);
            ASSERT_TRUE(WaitFor([&] { return reader.Stderr().find("publisher state: live") != std::string::npos; }))
                << reader.Stderr();
            m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 2).DealSummary(1, 2, 2, 3));
            EXPECT_EQ(reader.Wait(), 0) << reader.Stderr();
            EXPECT_NE(reader.Stdout().find("1 cu2410 bid"), std::string::npos) << reader.Stdout();
            instrument rec;
            EXPECT_EQ(mdshm_copy_record(&m_view, 1, &rec, nullptr), MDSHM_COPY_OK);
            EXPECT_EQ(rec.change_no, static_cast<uint32_t>(kSnapChangeNo + 2));

            publisher.Signal(SIGINT);
            EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
            EXPECT_EQ(mdshm_state_of(&m_view), static_cast<uint32_t>(MDSHM_STATE_STOPPED));
        }
        mdshm_detach(&m_view);
        struct stat st;
        EXPECT_NE(stat(m_companionKey.c_str(), &st), 0) << "a companion key file appeared";
        if (!defaultCompanionExisted) {
            EXPECT_NE(stat(MDSHM_DEFAULT_COMPANION_KEY_FILE, &st), 0) << "a companion key file appeared";
        }
        if (ownSegments) {
            for (int id : {SegmentId(table), SegmentId(ring), SegmentId(table, MDSHM_COMPANION_PROJECT_ID),
                           SegmentId(table, MDSHM_TAPE_PROJECT_ID)}) {
                if (id != -1) shmctl(id, IPC_RMID, nullptr);
            }
        }
        for (const std::string& key : made) unlink(key.c_str());
    }
}

// The derived companion key can meet a segment of another program: refused before a byte
// is written, with the setting that avoids it.
TEST_F(ShmSafetyTest, DerivedCompanionKeyTakenByAnotherSegmentIsRefused) {
    // Stands for another program's segment on the derived key: 100 bytes instead of the 164096
    // that a companion has.
    const int foreign = MakeSegment(m_tableKey, 100, 'x', MDSHM_COMPANION_PROJECT_ID);
    const std::vector<char> before = SegmentBytes(m_tableKey, MDSHM_COMPANION_PROJECT_ID);
    const std::string config = m_dir + "/derived.ini";
    // The empty companion setting makes the publisher derive the key from the table key file and
    // so run into the foreign segment.
    WriteConfig(config, m_tableKey, m_ringKey, "");
    ChildProcess publisher({kPublisher, config}, m_dir);
    EXPECT_EQ(publisher.Wait(), 1);
    const std::string err = publisher.Stderr();
    EXPECT_NE(err.find("derived from key file " + m_tableKey), std::string::npos) << err;
    EXPECT_NE(err.find("shm_companion_key_file"), std::string::npos) << err;
    EXPECT_NE(err.find("ipcrm -m " + std::to_string(foreign)), std::string::npos) << err;
    EXPECT_TRUE(SegmentBytes(m_tableKey, MDSHM_COMPANION_PROJECT_ID) == before) << "the foreign segment changed";
    // The clash must be found before the other segments are made, so that a refused start leaves
    // nothing behind.
    EXPECT_EQ(SegmentId(m_tableKey), -1) << "a table segment was created";
    EXPECT_EQ(m_feeder.Card().ReadRegister(EXANIC_FPGA_ORIG_DATA_SW), 0u) << "the card was opened";

    // Named explicitly, a companion key file of its own avoids the clash.
    ChildProcess named({kPublisher, m_config}, m_dir);
    // m_config names the fixture's own companion key file, so this start succeeds although the
    // foreign segment is still in place.
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1)) << named.Stderr();
    named.Signal(SIGINT);
    EXPECT_EQ(named.Wait(), 0) << named.Stderr();
    // Checked again after a complete run, since a publisher that did start must not have touched
    // the derived key either.
    EXPECT_TRUE(SegmentBytes(m_tableKey, MDSHM_COMPANION_PROJECT_ID) == before) << "the foreign segment changed";
}

// A script's restart right after kill -9: the kernel still holds the dying publisher's lock
// while it tears its memory down; the new publisher waits for it instead of refusing.
TEST_F(ShmSafetyTest, ARestartRightAfterKillNineWaitsForTheDyingPublisher) {
    auto previous = std::make_unique<ChildProcess>(std::vector<std::string>{kPublisher, m_config}, m_dir);
    char err[512] = "";
    ASSERT_TRUE(WaitFor([&] {
        return mdshm_attach(&m_view, m_tableKey.c_str(), m_ringKey.c_str(), m_companionKey.c_str(), err, sizeof err) ==
               0;
    })) << err;
    for (int restart = 0; restart < 3; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(WaitFor([&] { return m_view.companion->header.writer_pid == previous->Pid(); }))
            << previous->Stderr();
        previous->Signal(SIGKILL);  // not reaped before the next starts
        auto next = std::make_unique<ChildProcess>(std::vector<std::string>{kPublisher, m_config}, m_dir);
        ASSERT_TRUE(WaitFor([&] { return m_view.companion->header.writer_pid == next->Pid(); })) << next->Stderr();
        EXPECT_EQ(next->Stderr().find("another mdpublisher"), std::string::npos) << next->Stderr();
        EXPECT_EQ(previous->Wait(), -1);
        previous = std::move(next);
    }
    previous->Signal(SIGINT);
    EXPECT_EQ(previous->Wait(), 0) << previous->Stderr();
}
