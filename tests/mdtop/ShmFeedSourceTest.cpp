// mdtop's attach rules on real segments made by the test: what means "no publisher yet"
// (wait), what is fatal, and that only whole copies of live records get through.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <fstream>
#include <string>

#include "InstrumentTable.h"
#include "Records.h"
#include "ShmFeedSource.h"
#include "mdfeed/mdshm.h"

using namespace mdtop;

namespace {

// Plays the publisher on System V segments of its own and checks what ShmFeedSource makes of them.
// A test creates segments through Make, writes headers, records or tape entries straight into the
// mapped memory, and attaches a source built on the same key files, so the two sides meet only
// through the ftok keys. TearDown releases what Make noted down. The last test needs no segments:
// it drives LatencyWindow with made-up times.
class MdtopShmSource : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mdtop-shm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        for (const char* name : {"key_e", "key_f", "key_s"}) std::ofstream(m_dir + "/" + name).put('\n');
    }
    void TearDown() override {
        for (void* p : m_attached) shmdt(p);
        // System V segments outlive the process, so without this removal they would stay in the
        // kernel after the test run.
        for (int id : m_ids) shmctl(id, IPC_RMID, nullptr);
        ASSERT_EQ(system(("rm -rf " + m_dir).c_str()), 0);
    }
    std::string Key(const char* name) const { return m_dir + "/" + name; }
    // Creates the segment of key file `name` with `size` bytes, attached for writing.
    void* Make(const char* name, size_t size, int projectId = MDSHM_PROJECT_ID) {
        // IPC_EXCL turns a key already in use into a failure instead of handing back a segment
        // with old contents. A new segment is filled with zeros, which the tests use as the header
        // that is not written yet.
        const int id = shmget(ftok(Key(name).c_str(), projectId), size, IPC_CREAT | IPC_EXCL | 0600);
        EXPECT_NE(id, -1) << name;
        if (id == -1) return nullptr;
        m_ids.push_back(id);
        void* p = shmat(id, nullptr, 0);
        EXPECT_NE(p, reinterpret_cast<void*>(-1));
        m_attached.push_back(p);
        return p;
    }
    ShmFeedSource Source() const { return ShmFeedSource(Key("key_e"), Key("key_f"), Key("key_s")); }

    std::string m_dir;
    std::vector<int> m_ids;
    std::vector<void*> m_attached;
};

}  // namespace

TEST_F(MdtopShmSource, MissingSegmentsOrAnUnwrittenHeaderMeanWaitingAndBadOnesAreFatal) {
    {
        ShmFeedSource source = Source();
        const AttachResult r = source.Attach();
        EXPECT_EQ(r.outcome, AttachOutcome::NoPublisher);
        // With no segment at all the message names the table, and once that exists, the ring,
        // although the companion is missing too.
        EXPECT_EQ(r.message, "no table segment for key file " + Key("key_e"));
    }
    Make("key_e", MDSHM_TABLE_BYTES);
    {
        ShmFeedSource source = Source();
        const AttachResult r = source.Attach();
        EXPECT_EQ(r.outcome, AttachOutcome::NoPublisher);
        EXPECT_EQ(r.message, "no ring segment for key file " + Key("key_f"));
    }
    {
        // A bad key file is fatal even while segments are missing.
        ShmFeedSource source(Key("key_e"), m_dir, Key("key_s"));
        const AttachResult r = source.Attach();
        EXPECT_EQ(r.outcome, AttachOutcome::Fatal);
        // ftok would take a directory as well, so this refusal needs a check of the file type.
        EXPECT_EQ(r.message, "ring key file " + m_dir + " is not a regular file");
    }
    Make("key_f", MDSHM_RING_BYTES);
    Make("key_s", MDSHM_COMPANION_BYTES);
    {
        ShmFeedSource source = Source();
        const AttachResult r = source.Attach();
        EXPECT_EQ(r.outcome, AttachOutcome::NoPublisher) << "the companion header is not written yet";
        EXPECT_NE(r.message.find("no mdpublisher header"), std::string::npos) << r.message;
    }
    {
        // The ring's key on the table's segment: wrong size.
        ShmFeedSource source(Key("key_e"), Key("key_e"), Key("key_s"));
        const AttachResult r = source.Attach();
        // The companion header is as unwritten as in the step before, yet the result is fatal: a
        // wrong size wins over waiting. Sizes are those asked of shmget, not rounded to pages:
        // 6881296 is 16 bytes more than 1680 pages of 4096.
        EXPECT_EQ(r.outcome, AttachOutcome::Fatal);
        EXPECT_NE(r.message.find("has 6881296 bytes, expected 131072"), std::string::npos) << r.message;
    }
}

TEST_F(MdtopShmSource, StatusAndOnlyWholeCopiesOfARecordThatIsNotBeingRebuilt) {
    auto* table = static_cast<share_t*>(Make("key_e", MDSHM_TABLE_BYTES));
    Make("key_f", MDSHM_RING_BYTES);
    auto* companion = static_cast<mdshm_companion*>(Make("key_s", MDSHM_COMPANION_BYTES));
    ASSERT_NE(table, nullptr);
    ASSERT_NE(companion, nullptr);
    mdshm_header& h = companion->header;
    h.magic = MDSHM_MAGIC;
    h.version = MDSHM_VERSION;
    h.writer_pid = 4242;
    h.writer_start_ns = 1;  // long ago
    h.state = MDSHM_STATE_LIVE;
    h.epoch = 9;
    h.heartbeat_ns = mdshm_monotonic_ns();
    h.counters.published = 77;
    h.counters.recoveries = 2;
    h.counters.last_snapshot_ns = 1500000000;
    table->shfe_inst_cnt = 3;
    table->ine_inst_cnt = 1;
    table->instmts[2] = mdtop_test::Record("cu2409", 12, 72010);

    ShmFeedSource source = Source();
    ASSERT_EQ(source.Attach().outcome, AttachOutcome::Attached);
    const FeedStatus s = source.ReadStatus();
    EXPECT_EQ(s.state, HandlerState::Live);
    EXPECT_EQ(s.epoch, 9u);
    EXPECT_EQ(s.writerPid, 4242);
    // Over 1e9 s, some 31 years, is what the wall clock since 1970 gives; the heartbeat was
    // written from the monotonic clock instead.
    EXPECT_GT(s.uptimeSeconds, 1e9);
    EXPECT_LT(s.heartbeatAgeSeconds, 60);
    EXPECT_EQ(s.counters.published, 77u);
    EXPECT_EQ(s.counters.recoveries, 2u);
    EXPECT_DOUBLE_EQ(s.counters.lastSnapshotSeconds, 1.5);
    EXPECT_EQ(s.shfeCount, 3);
    EXPECT_EQ(s.ineCount, 1);

    // Other contents beforehand, so the byte comparison can only pass if CopyRecord overwrote the
    // record. The slot's sequence is still 0, which is even and so counts as stable.
    instrument copy = mdtop_test::Record("before", 1);
    ASSERT_TRUE(source.CopyRecord(2, copy));
    EXPECT_EQ(memcmp(&copy, &table->instmts[2], sizeof copy), 0);

    struct Case {
        const char* what;
        uint64_t seq;
        uint32_t state;
        bool whole;
    };
    // A copy needs both an even sequence and a state in which the table is not being rebuilt: 6 is
    // refused under SNAPSHOT and STARTING just as 5 is under LIVE.
    const Case cases[] = {
        {"being written (odd sequence)", 5, MDSHM_STATE_LIVE, false},
        {"stable again", 6, MDSHM_STATE_LIVE, true},
        {"replay", 6, MDSHM_STATE_REPLAY, true},
        {"stopped: the last contents", 6, MDSHM_STATE_STOPPED, true},
        {"snapshot: the table is rebuilt", 6, MDSHM_STATE_SNAPSHOT, false},
        {"starting", 6, MDSHM_STATE_STARTING, false},
    };
    for (const Case& c : cases) {
        companion->seq[2] = c.seq;
        h.state = c.state;
        table->instmts[2].change_no = 100 + static_cast<uint32_t>(c.seq);
        instrument out = mdtop_test::Record("untouched", 1);
        EXPECT_EQ(source.CopyRecord(2, out), c.whole) << c.what;
        // A refused copy must leave the caller's record as it was, so that no half-written bytes
        // get out.
        EXPECT_EQ(std::string(IdOf(out)), c.whole ? "cu2409" : "untouched") << c.what;
    }
    source.Detach();
    // The last case left the header in STARTING: that state holds back records but not the attach.
    EXPECT_EQ(source.Attach().outcome, AttachOutcome::Attached) << "attaches again after a detach";
}

// Without a companion key file the companion is found where mdpublisher puts it then: on
// the key derived from the table key file.
TEST_F(MdtopShmSource, WithoutACompanionKeyFileTheKeyDerivesFromTheTableKeyFile) {
    Make("key_e", MDSHM_TABLE_BYTES);
    Make("key_f", MDSHM_RING_BYTES);
    ShmFeedSource source(Key("key_e"), Key("key_f"), "");
    AttachResult r = source.Attach();
    EXPECT_EQ(r.outcome, AttachOutcome::NoPublisher);
    EXPECT_EQ(r.message, "no companion segment for key file " + Key("key_e"));

    // A segment on the companion key file's own key is not the derived one.
    Make("key_s", MDSHM_COMPANION_BYTES);
    EXPECT_EQ(source.Attach().outcome, AttachOutcome::NoPublisher);

    // Same file as the table but another project id, so ftok gives another key and IPC_EXCL finds
    // it free.
    auto* companion = static_cast<mdshm_companion*>(Make("key_e", MDSHM_COMPANION_BYTES, MDSHM_COMPANION_PROJECT_ID));
    ASSERT_NE(companion, nullptr);
    companion->header.magic = MDSHM_MAGIC;
    companion->header.version = MDSHM_VERSION;
    companion->header.writer_pid = 5151;
    companion->header.state = MDSHM_STATE_LIVE;
    r = source.Attach();
    ASSERT_EQ(r.outcome, AttachOutcome::Attached) << r.message;
    EXPECT_EQ(source.ReadStatus().writerPid, 5151);
}

// The handler's latency in the status: the tape's measured publication delays since the
// source attached, exactly as the publisher wrote them; entries not measured (0) are left out.
TEST_F(MdtopShmSource, LatencyComesFromTheTapesMeasuredDelays) {
    Make("key_e", MDSHM_TABLE_BYTES);
    Make("key_f", MDSHM_RING_BYTES);
    auto* companion = static_cast<mdshm_companion*>(Make("key_s", MDSHM_COMPANION_BYTES));
    constexpr uint64_t kEntries = MDSHM_TAPE_MIN_ENTRIES;
    auto* tape = static_cast<char*>(Make("key_e", MDSHM_TAPE_BYTES(kEntries), MDSHM_TAPE_PROJECT_ID));
    ASSERT_NE(companion, nullptr);
    ASSERT_NE(tape, nullptr);
    mdshm_header& h = companion->header;
    h.magic = MDSHM_MAGIC;
    h.version = MDSHM_VERSION;
    h.state = MDSHM_STATE_LIVE;
    h.run_id = 5;
    h.ring_count = 40;  // before the source attaches: not its to show
    h.heartbeat_ns = mdshm_monotonic_ns();
    auto* th = reinterpret_cast<mdshm_tape_header*>(tape);
    th->version = MDSHM_TAPE_VERSION;
    th->header_bytes = MDSHM_TAPE_HEADER_BYTES;
    th->entry_bytes = MDSHM_TAPE_ENTRY_BYTES;
    th->entries = kEntries;
    th->run_id = 5;
    th->magic = MDSHM_TAPE_MAGIC;
    auto* entries = reinterpret_cast<mdshm_tape_entry*>(tape + MDSHM_TAPE_HEADER_BYTES);
    // Delays of 999999 ns, far above the 100 us expected below as the maximum, so that counting
    // even one of them would show.
    for (uint64_t p = 0; p < 40; ++p) entries[p] = mdshm_tape_entry{p, 1, 2, 999999, 1, {}, {}};

    ShmFeedSource source = Source();
    ASSERT_EQ(source.Attach().outcome, AttachOutcome::Attached);
    EXPECT_EQ(source.ReadStatus().latency.samples, 0u);
    // 100 measured delays of 1 to 100 us (in a shuffled order), between entries not measured.
    uint64_t p = 40;
    for (uint32_t k = 0; k < 100; ++k) {
        // 37 and 100 have no common factor, so k from 0 to 99 gives each value from 1 to 100 once:
        // 1, 38, 75, 12 and so on.
        const uint32_t us = (k * 37) % 100 + 1;
        entries[p % kEntries] = mdshm_tape_entry{p, 1, 2, us * 1000, 1, {}, {}};
        ++p;
        // If these zeros counted, there would be 200 samples and a median of 0.
        entries[p % kEntries] = mdshm_tape_entry{p, 1, 2, 0, 1, {}, {}};
        ++p;
    }
    // Raises the count from 40 to 240 once the entries are written; release order lets a reader
    // that acquires the count see them complete.
    __atomic_store_n(&h.ring_count, p, __ATOMIC_RELEASE);
    const LatencyFigures f = source.ReadStatus().latency;
    EXPECT_EQ(f.samples, 100u);
    EXPECT_DOUBLE_EQ(f.p50Us, 50);
    EXPECT_DOUBLE_EQ(f.p99Us, 99);
    EXPECT_DOUBLE_EQ(f.maxUs, 100);
}

// The window holds the last seconds only; the figures are nearest ranks.
TEST(MdtopLatencyWindow, FiguresOfTheLastSeconds) {
    LatencyWindow w;
    for (uint32_t us = 1; us <= 200; ++us) w.Add(100.0, us * 1000);  // read at 100 s
    for (uint32_t us = 1; us <= 4; ++us) w.Add(105.0, us * 500);     // at 105 s: 0.5 to 2 us
    const LatencyFigures all = w.Figures(105.0);
    EXPECT_EQ(all.samples, 204u);
    // From 2 us on, the four small delays push a delay of n us to rank n + 4. Of 204 samples p50
    // is rank 102, so 98 us, and p99 is rank 202 (201.96 rounded up), so 198 us.
    EXPECT_DOUBLE_EQ(all.p50Us, 98);
    EXPECT_DOUBLE_EQ(all.p99Us, 198);
    EXPECT_DOUBLE_EQ(all.maxUs, 200);
    const LatencyFigures later = w.Figures(110.5);  // the first 200 are older than 10 s
    EXPECT_EQ(later.samples, 4u);
    // Ranks 2 and 4 (3.96 rounded up) of 0.5, 1, 1.5 and 2 us.
    EXPECT_DOUBLE_EQ(later.p50Us, 1.0);
    EXPECT_DOUBLE_EQ(later.p99Us, 2.0);
    EXPECT_DOUBLE_EQ(later.maxUs, 2.0);
    EXPECT_EQ(w.Figures(200.0).samples, 0u);
}
