// The reader API (mdfeed/mdshm.h) against the companion writer, on plain memory laid
// out as the three segments: ring events, record copies and what the header tells.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mdfeed/mdshm.h"
#include "runtime/ShmCompanion.h"
#include "runtime/ShmPublish.h"

namespace {

// Writer and reader share one process and one thread here, so each test decides exactly what the
// writer has done before the reader looks. The three blocks of memory stand where the shared
// segments would be.
class MdshmFixture : public testing::Test {
protected:
    // The ring starts full of 0x1234 so that the refill by Start can be seen, while table and
    // companion start as zeros, as a newly created System V segment does. Start runs before the
    // view is set up, so the reader meets a companion that already has its identity.
    MdshmFixture()
        : m_table(std::make_unique<share_t>()),
          m_ring(MDSHM_RING_ENTRIES, 0x1234),
          m_companion(std::make_unique<mdshm_companion>()) {
        memset(m_table.get(), 0, sizeof(share_t));
        memset(m_companion.get(), 0, sizeof(mdshm_companion));
        m_writer.Start(m_companion.get(), RingBytes());
        mdshm_view_init(&m_view, m_table.get(), m_ring.data(), m_companion.get());
    }
    char* RingBytes() { return reinterpret_cast<char*>(m_ring.data()); }
    // The entry goes into the ring first and the companion is told of it second. In the other
    // order a reader going by the writer's position could look at an entry not yet written.
    void Publish(uint32_t slot) {
        ring_md(RingBytes(), m_index, slot);
        m_writer.RingPublished();
    }
    // A restart of the writer on the same segments.
    void Restart() {
        // The companion is not cleared first, so run and epoch count on from the old run. The ring
        // index goes back to 0 because the new run fills the ring from its first entry.
        m_writer.Start(m_companion.get(), RingBytes());
        m_index = 0;
    }
    struct Event {
        int kind;
        uint32_t slot;
        uint64_t lost;
    };
    Event Next(mdshm_cursor& cursor) {
        // 99999 equals no slot or loss the tests expect, so an output that mdshm_next leaves unset
        // cannot pass for a right answer.
        Event e{0, 99999, 99999};
        e.kind = mdshm_next(&m_view, &cursor, &e.slot, &e.lost);
        return e;
    }

    std::unique_ptr<share_t> m_table;
    std::vector<uint16_t> m_ring;
    std::unique_ptr<mdshm_companion> m_companion;
    ShmCompanion m_writer;
    // The writer's place in the ring between calls of ring_md. It has to go back to 0 together
    // with the companion's Start, or entries and position would disagree.
    uint16_t m_index = 0;
    mdshm_view m_view;
};

}  // namespace

TEST_F(MdshmFixture, StartWritesTheIdentityAndRefillsTheRing) {
    // A reference into the companion, so the checks after Restart see the new values without
    // fetching the header again.
    const mdshm_header& h = m_companion->header;
    EXPECT_EQ(h.magic, MDSHM_MAGIC);
    EXPECT_EQ(h.version, MDSHM_VERSION);
    EXPECT_EQ(h.slot_count, static_cast<uint32_t>(MDSHM_SLOT_COUNT));
    EXPECT_EQ(h.ring_entries, MDSHM_RING_ENTRIES);
    EXPECT_EQ(h.writer_pid, getpid());
    EXPECT_GT(h.writer_start_ns, 0u);
    EXPECT_EQ(h.state, static_cast<uint32_t>(MDSHM_STATE_STARTING));
    EXPECT_EQ(h.run_id, 1u);
    EXPECT_EQ(h.epoch, 1u);
    // ASSERT stops at the first wrong entry instead of reporting thousands of them.
    for (uint32_t i = 0; i < MDSHM_RING_ENTRIES; ++i) ASSERT_EQ(m_ring[i], MDSHM_RING_END) << i;

    // A writer killed inside a write left odd words; a restart evens them, with a new run and epoch.
    m_companion->seq[7] = 5;
    // Slot 7 goes from 5 to 6 while slot 8 stays at 6: only an odd word is moved, and it moves up,
    // not back to 0.
    m_companion->seq[8] = 6;
    Restart();
    EXPECT_EQ(m_companion->seq[7], 6u);
    EXPECT_EQ(m_companion->seq[8], 6u);
    EXPECT_EQ(h.run_id, 2u);
    EXPECT_EQ(h.epoch, 2u);
}

TEST_F(MdshmFixture, RingEventsInOrder) {
    mdshm_cursor cursor;
    mdshm_cursor_at_writer(&m_view, &cursor);
    EXPECT_EQ(Next(cursor).kind, MDSHM_NEXT_NONE);
    // Slot 5 is published twice on purpose: the ring carries events, so two updates of one slot
    // must arrive as two, in their places around 20479.
    for (uint32_t slot : {5u, 20479u, 5u}) Publish(slot);
    for (uint32_t slot : {5u, 20479u, 5u}) {
        const Event e = Next(cursor);
        EXPECT_EQ(e.kind, MDSHM_NEXT_UPDATE);
        EXPECT_EQ(e.slot, slot);
    }
    EXPECT_EQ(Next(cursor).kind, MDSHM_NEXT_NONE);

    // A cursor placed later starts at the writer's position, not at the ring's start.
    mdshm_cursor late;
    mdshm_cursor_at_writer(&m_view, &late);
    // Positions count published entries from 0, so after three of them the next one to read is
    // number 3.
    EXPECT_EQ(late.next, 3u);
    Publish(42);
    EXPECT_EQ(Next(late).slot, 42u);
}

TEST_F(MdshmFixture, LappedReaderLearnsHowManyItLostAndResumesAtTheWriter) {
    struct Case {
        uint32_t published;  // entries published after the cursor was placed
        int kind;
        uint64_t lost;
    };
    const Case cases[] = {
        {65535, MDSHM_NEXT_UPDATE, 0},      // the ring holds 65535 entries: the oldest is still there
        {65536, MDSHM_NEXT_LAPPED, 65536},  // one more and the oldest is gone
        {70000, MDSHM_NEXT_LAPPED, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published);
        mdshm_cursor cursor;
        mdshm_cursor_at_writer(&m_view, &cursor);
        // The rows share one writer, so the start moves on: 0 for the first, 65535 for the second,
        // and 131072 for the third (65535 + 65536 + the one extra Publish). It is a running count
        // and not an index into the ring.
        const uint64_t start = cursor.next;
        for (uint32_t i = 0; i < c.published; ++i) Publish(i % 20480);
        const Event e = Next(cursor);
        EXPECT_EQ(e.kind, c.kind);
        if (c.kind == MDSHM_NEXT_UPDATE) {
            EXPECT_EQ(e.slot, 0u);  // the first one published after the cursor
        } else {
            EXPECT_EQ(e.lost, c.lost);
            // The cursor jumps to the writer and gives up whatever old entries remain, so the next
            // publish arrives as an ordinary update.
            EXPECT_EQ(cursor.next, start + c.published);
            Publish(77);
            EXPECT_EQ(Next(cursor).slot, 77u);
        }
    }
}

TEST_F(MdshmFixture, RestartIsToldOnceThenTheNewRunIsFollowedFromItsStart) {
    mdshm_cursor cursor;
    mdshm_cursor_at_writer(&m_view, &cursor);
    for (int i = 0; i < 100; ++i) Publish(3);
    // Reading all 100 leaves the cursor at 100, ahead of the new run's position 0. A reader
    // comparing positions alone could not tell this from a quiet writer.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Next(cursor).kind, MDSHM_NEXT_UPDATE);
    Restart();
    EXPECT_EQ(Next(cursor).kind, MDSHM_NEXT_RESTARTED);
    EXPECT_EQ(cursor.next, 0u);
    EXPECT_EQ(Next(cursor).kind, MDSHM_NEXT_NONE) << "the old run's entries must not come back";
    Publish(9);
    const Event e = Next(cursor);
    EXPECT_EQ(e.kind, MDSHM_NEXT_UPDATE);
    EXPECT_EQ(e.slot, 9u);
}

TEST_F(MdshmFixture, CopyTellsTheStateAndEpochItWasReadUnder) {
    instrument& rec = m_table->instmts[20479];
    memcpy(rec.inst_id, "sc2409", 6);
    rec.change_no = 12;
    struct Step {
        // A member function pointer, so the table can drive the writer through its phases in
        // order; each step builds on the state left by the one before.
        void (ShmCompanion::*phase)();
        int result;
        uint32_t state;
    };
    const Step steps[] = {
        {&ShmCompanion::BeginSnapshot, MDSHM_COPY_NOT_LIVE, MDSHM_STATE_SNAPSHOT},
        {&ShmCompanion::EndSnapshot, MDSHM_COPY_OK, MDSHM_STATE_REPLAY},
        {&ShmCompanion::GoLive, MDSHM_COPY_OK, MDSHM_STATE_LIVE},
    };
    instrument copy;
    mdshm_read_info info;
    EXPECT_EQ(mdshm_copy_record(&m_view, 20479, &copy, &info), MDSHM_COPY_NOT_LIVE);
    EXPECT_EQ(info.state, static_cast<uint32_t>(MDSHM_STATE_STARTING));
    for (const Step& s : steps) {
        (m_writer.*s.phase)();
        // Clearing the copy makes the comparison below prove that this very call filled it. That
        // holds for the snapshot step too: NOT_LIVE still delivers the record, as a warning about
        // its state.
        memset(&copy, 0, sizeof copy);
        EXPECT_EQ(mdshm_copy_record(&m_view, 20479, &copy, &info), s.result) << mdshm_state_name(s.state);
        EXPECT_EQ(info.state, s.state);
        EXPECT_EQ(info.epoch, m_companion->header.epoch);
        EXPECT_EQ(memcmp(&copy, &rec, sizeof rec), 0);
    }
    EXPECT_EQ(info.epoch, 2u) << "one epoch for the start, one for the snapshot phase";
    // A stopped writer leaves its last records readable: the result is OK, and the state in info
    // is what tells the reader that no more will come.
    m_writer.Stop(nullptr);
    EXPECT_EQ(mdshm_copy_record(&m_view, 20479, &copy, &info), MDSHM_COPY_OK);
    EXPECT_EQ(info.state, static_cast<uint32_t>(MDSHM_STATE_STOPPED));
}

TEST_F(MdshmFixture, ASlotLeftInAWriteIsBusyAndABadSlotIsRefused) {
    // Going live first keeps NOT_LIVE from hiding the results this test is after.
    m_writer.GoLive();
    instrument copy;
    mdshm_read_info info;
    // Nothing ends this write while the reader tries, so the copy must give up after
    // MDSHM_COPY_RETRIES rather than spin for good on a writer that died.
    mdshm_slot_write_begin(&m_companion->seq[3]);
    EXPECT_EQ(mdshm_copy_record(&m_view, 3, &copy, &info), MDSHM_COPY_BUSY);
    EXPECT_EQ(info.retries, static_cast<uint32_t>(MDSHM_COPY_RETRIES));
    mdshm_slot_write_end(&m_companion->seq[3]);
    EXPECT_EQ(m_companion->seq[3] % 2, 0u);
    EXPECT_EQ(mdshm_copy_record(&m_view, 3, &copy, &info), MDSHM_COPY_OK);
    // Slots count from 0, so the slot count itself is the first number out of range.
    EXPECT_EQ(mdshm_copy_record(&m_view, MDSHM_SLOT_COUNT, &copy, &info), MDSHM_COPY_BAD_SLOT);
}

TEST_F(MdshmFixture, HeartbeatEveryTurnsPerBeatTurnsWithTheCounters) {
    UdpCounters counters;
    counters.framesReceived = 11;
    counters.stale = 2;
    mdshm_header& h = m_companion->header;
    // Cleared so that a beat can be told from a time written earlier.
    h.heartbeat_ns = 0;
    // Runs one turn fewer than a beat needs; the single Tick after the loop completes it.
    for (uint32_t i = 0; i + 1 < ShmCompanion::TURNS_PER_BEAT; ++i) m_writer.Tick(counters);
    EXPECT_EQ(h.heartbeat_ns, 0u) << "no clock read before the turn count is reached";
    m_writer.Tick(counters);
    EXPECT_GT(h.heartbeat_ns, 0u);
    EXPECT_LT(mdshm_heartbeat_age_ns(&m_view), 60 * 1000000000LL);
    // A beat newer than the reader's clock reading is no age, never a negative one.
    h.heartbeat_ns = mdshm_monotonic_ns() + 1000000000ull;
    EXPECT_EQ(mdshm_heartbeat_age_ns(&m_view), 0);
    // The clock moves on between this line and the check, so the age is at least three seconds,
    // not exactly three.
    h.heartbeat_ns = mdshm_monotonic_ns() - 3000000000ull;
    EXPECT_GE(mdshm_heartbeat_age_ns(&m_view), 3000000000LL);
    mdshm_counters read;
    mdshm_read_counters(&m_view, &read);
    EXPECT_EQ(read.frames_received, 11u);
    EXPECT_EQ(read.stale, 2u);
}

TEST_F(MdshmFixture, SnapshotPhasesAndRecoveriesAreCounted) {
    mdshm_counters read;
    for (int pass = 1; pass <= 3; ++pass) {
        m_writer.BeginSnapshot();
        m_writer.EndSnapshot();
        m_writer.GoLive();
        mdshm_read_counters(&m_view, &read);
        EXPECT_EQ(read.snapshot_phases, static_cast<uint64_t>(pass));
        EXPECT_EQ(read.recoveries, static_cast<uint64_t>(pass - 1)) << "every pass after the first is a recovery";
        // Start accounts for epoch 1 and each pass adds one, so the third pass ends at epoch 4
        // with two recoveries.
        EXPECT_EQ(m_companion->header.epoch, static_cast<uint64_t>(1 + pass));
    }
    EXPECT_GT(read.last_snapshot_ns, 0u);
}
