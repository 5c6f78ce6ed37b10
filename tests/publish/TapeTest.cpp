// The tape through the reader API (mdfeed/mdshm.h) against the writer's own sequence
// (AnnounceChange), on plain memory laid out as the segments: every change once, in order,
// whole; laps, restarts and runs without a tape told as the ring tells them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadSanitizer.h"
#include "mdfeed/mdshm.h"
#include "runtime/ShmAnnounce.h"

namespace {

constexpr uint64_t kEntries = MDSHM_TAPE_MIN_ENTRIES;

// Memory laid out as the tape segment, cache-line aligned as shmat's pages are.
struct TapeMemory {
    explicit TapeMemory(uint64_t entries) : bytes(MDSHM_TAPE_BYTES(entries)) {
        data = static_cast<char*>(aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
        memset(data, 0, bytes);
    }
    ~TapeMemory() { free(data); }
    TapeMemory(const TapeMemory&) = delete;
    TapeMemory& operator=(const TapeMemory&) = delete;
    size_t bytes;
    char* data;
};

// Every field a reader could tear: all derived from one number.
void Stamp(instrument& rec, uint32_t n) {
    const double v = static_cast<double>(n);
    rec.change_no = n;
    rec.last_px = v;
    rec.volume = static_cast<int32_t>(n);
    rec.turnover = v * 2;
    rec.highest_price = rec.lowest_price = v;
    for (int i = 0; i < 5; ++i) {
        rec.bid_px[i] = v - i;
        rec.ask_px[i] = v + i;
        rec.bid_vol[i] = rec.ask_vol[i] = static_cast<int32_t>(n);
    }
}

bool Stamped(const instrument& rec, uint32_t n) {
    instrument expected = rec;
    Stamp(expected, n);
    return memcmp(&expected, &rec, sizeof rec) == 0;
}

class TapeFixture : public testing::Test {
protected:
    explicit TapeFixture(uint64_t entries = kEntries)
        : m_table(std::make_unique<share_t>()),
          m_ring(MDSHM_RING_ENTRIES, 0),
          m_companion(std::make_unique<mdshm_companion>()),
          m_memory(entries) {
        memset(m_table.get(), 0, sizeof(share_t));
        memset(m_companion.get(), 0, sizeof(mdshm_companion));
        m_tape.Attach(m_memory.data, entries);
        m_writer.Start(m_companion.get(), RingBytes(), &m_tape);
        m_writer.GoLive();
        mdshm_view_init(&m_view, m_table.get(), m_ring.data(), m_companion.get());
        char err[256];
        EXPECT_EQ(mdshm_tape_view_init(&m_reader, m_memory.data, m_memory.bytes, err, sizeof err), 0) << err;
        mdshm_cursor_at_writer(&m_view, &m_cursor);
    }
    char* RingBytes() { return reinterpret_cast<char*>(m_ring.data()); }
    // The decoder's write of the record, then the publication.
    void Publish(uint32_t slot, uint32_t n) {
        Stamp(m_table->instmts[slot], n);
        AnnounceChange(m_tape, m_writer, RingBytes(), m_index, m_table->instmts[slot], slot);
    }
    void Restart(ShmTape* tape) {
        m_writer.Start(m_companion.get(), RingBytes(), tape);
        m_index = 0;
    }
    int Next(mdshm_tape_entry* out, uint64_t* lost) {
        return mdshm_tape_next(&m_view, &m_reader, &m_cursor, out, lost);
    }

    std::unique_ptr<share_t> m_table;
    std::vector<uint16_t> m_ring;
    std::unique_ptr<mdshm_companion> m_companion;
    TapeMemory m_memory;
    ShmTape m_tape;
    ShmCompanion m_writer;
    uint16_t m_index = 0;
    mdshm_view m_view;
    mdshm_tape m_reader;
    mdshm_cursor m_cursor{};
};

}  // namespace

// The ring names slot 5 three times and a copy of the table gives its last state three
// times; the tape gives each state once.
TEST_F(TapeFixture, EveryChangeOnceInOrderWithItsSlotPositionAndEpoch) {
    const uint64_t epoch = mdshm_epoch(&m_view);
    const std::vector<std::pair<uint32_t, uint32_t>> published{{5, 100}, {7, 200}, {5, 101}, {20479, 300}, {5, 102}};
    for (const auto& [slot, n] : published) Publish(slot, n);
    for (size_t i = 0; i < published.size(); ++i) {
        mdshm_tape_entry e;
        uint64_t lost = 77;
        ASSERT_EQ(Next(&e, &lost), MDSHM_NEXT_UPDATE) << i;
        EXPECT_EQ(e.position, i);
        EXPECT_EQ(e.slot, published[i].first) << i;
        EXPECT_EQ(e.epoch, epoch) << i;
        EXPECT_TRUE(Stamped(e.record, published[i].second)) << i << ": change " << e.record.change_no;
        EXPECT_EQ(m_ring[i], published[i].first) << "the tape and the ring disagree at " << i;
    }
    mdshm_tape_entry e;
    EXPECT_EQ(Next(&e, nullptr), MDSHM_NEXT_NONE);
    // A snapshot phase changes the epoch the entries carry.
    m_writer.BeginSnapshot();
    m_writer.EndSnapshot();
    Publish(5, 103);
    ASSERT_EQ(Next(&e, nullptr), MDSHM_NEXT_UPDATE);
    EXPECT_EQ(e.epoch, mdshm_epoch(&m_view));
    EXPECT_GT(e.epoch, epoch);
}

// entries - 2 behind is the last whole lap; one more and the reader is told what it lost
// and reads on from the writer's position.
TEST_F(TapeFixture, ALappedReaderIsToldHowManyItLostAndReadsOnWhole) {
    struct Case {
        uint64_t published;
        bool lapped;
    };
    for (const Case& c : {Case{kEntries - 2, false}, Case{kEntries - 1, true}, Case{5 * kEntries + 3, true}}) {
        SCOPED_TRACE(c.published);
        mdshm_cursor_at_writer(&m_view, &m_cursor);
        const uint64_t start = m_cursor.next;
        for (uint64_t i = 0; i < c.published; ++i) Publish(static_cast<uint32_t>(i % 100), static_cast<uint32_t>(i));
        mdshm_tape_entry e;
        uint64_t lost = 0;
        if (c.lapped) {
            ASSERT_EQ(Next(&e, &lost), MDSHM_NEXT_LAPPED);
            EXPECT_EQ(lost, c.published);
            EXPECT_EQ(m_cursor.next, start + c.published);
            EXPECT_EQ(Next(&e, &lost), MDSHM_NEXT_NONE);
        } else {
            for (uint64_t i = 0; i < c.published; ++i) {
                ASSERT_EQ(Next(&e, &lost), MDSHM_NEXT_UPDATE) << i;
                ASSERT_EQ(e.position, start + i);
                ASSERT_TRUE(Stamped(e.record, static_cast<uint32_t>(i))) << i;
            }
        }
        Publish(9, 424242);
        ASSERT_EQ(Next(&e, &lost), MDSHM_NEXT_UPDATE);
        EXPECT_EQ(e.slot, 9u);
        EXPECT_TRUE(Stamped(e.record, 424242));
    }
}

TEST_F(TapeFixture, RestartIsToldOnceThenTheNewRunIsReadFromItsStart) {
    for (uint32_t i = 0; i < 10; ++i) Publish(i, i);
    mdshm_tape_entry e;
    ASSERT_EQ(Next(&e, nullptr), MDSHM_NEXT_UPDATE);
    Restart(&m_tape);
    Publish(42, 4242);
    uint64_t lost = 99;
    ASSERT_EQ(Next(&e, &lost), MDSHM_NEXT_RESTARTED);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(m_cursor.next, 0u);
    ASSERT_EQ(Next(&e, nullptr), MDSHM_NEXT_UPDATE);
    EXPECT_EQ(e.position, 0u);
    EXPECT_EQ(e.slot, 42u);
    EXPECT_TRUE(Stamped(e.record, 4242));
    EXPECT_EQ(Next(&e, nullptr), MDSHM_NEXT_NONE);
}

// A writer run without a tape leaves the tape's run id behind: the reader is told to take
// the ring. A tape ahead of the companion is a run being set up: nothing new yet.
TEST_F(TapeFixture, ARunWithoutATapeIsToldAndATapeAheadIsAStartInProgress) {
    Publish(1, 1);
    EXPECT_EQ(mdshm_tape_live(&m_view, &m_reader), 1);

    // (T3) of the next start, the companion not yet moved: nothing new, not "no tape".
    m_tape.StartRun(m_cursor.run_id + 1);
    mdshm_tape_entry e;
    EXPECT_EQ(Next(&e, nullptr), MDSHM_NEXT_NONE);
    Restart(&m_tape);
    EXPECT_EQ(Next(&e, nullptr), MDSHM_NEXT_RESTARTED);

    // A run that keeps no tape (shm_tape_entries = 0) leaves the tape a run behind.
    ShmTape none;
    Restart(nullptr);
    Stamp(m_table->instmts[2], 2);
    AnnounceChange(none, m_writer, RingBytes(), m_index, m_table->instmts[2], 2);
    EXPECT_EQ(Next(&e, nullptr), MDSHM_NEXT_RESTARTED);
    EXPECT_EQ(mdshm_tape_live(&m_view, &m_reader), 0);
    EXPECT_EQ(Next(&e, nullptr), MDSHM_NEXT_NO_TAPE);
    uint32_t slot = 0;
    EXPECT_EQ(mdshm_next(&m_view, &m_cursor, &slot, nullptr), MDSHM_NEXT_UPDATE);
    EXPECT_EQ(slot, 2u);
}

TEST(TapeView, RefusesMemoryThatIsNotAWholeTape) {
    TapeMemory memory(kEntries);
    ShmTape writer;
    writer.Attach(memory.data, kEntries);
    auto* h = reinterpret_cast<mdshm_tape_header*>(memory.data);
    const mdshm_tape_header good = *h;
    struct Case {
        const char* what;
        void (*spoil)(mdshm_tape_header&);
        size_t bytes;
        const char* says;
    };
    const size_t whole = memory.bytes;
    const Case cases[] = {
        {"whole", [](mdshm_tape_header&) {}, whole, ""},
        {"shorter than its header", [](mdshm_tape_header&) {}, 64, "less than its header"},
        {"shorter than its entries", [](mdshm_tape_header&) {}, whole - 1, "cannot hold"},
        {"no magic", [](mdshm_tape_header& t) { t.magic = 0; }, whole, "no mdpublisher tape header"},
        {"other version", [](mdshm_tape_header& t) { t.version = 2; }, whole, "no mdpublisher tape header"},
        {"other entry size", [](mdshm_tape_header& t) { t.entry_bytes = 256; }, whole, "no mdpublisher tape header"},
        {"entries not a power of two", [](mdshm_tape_header& t) { t.entries = kEntries - 1; }, whole, "cannot hold"},
        {"entries beyond the segment", [](mdshm_tape_header& t) { t.entries = 2 * kEntries; }, whole, "cannot hold"},
        {"entries zero", [](mdshm_tape_header& t) { t.entries = 0; }, whole, "cannot hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *h = good;
        c.spoil(*h);
        mdshm_tape tape;
        char err[512] = "unset";
        const int result = mdshm_tape_view_init(&tape, memory.data, c.bytes, err, sizeof err);
        if (c.says[0] == '\0') {
            EXPECT_EQ(result, 0) << err;
            EXPECT_EQ(tape.count, kEntries);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_NE(std::string(err).find(c.says), std::string::npos) << err;
            EXPECT_EQ(tape.header, nullptr);
        }
    }
}

// A writer thread publishing as fast as it can over a small tape laps the reader again and
// again: every copy the reader is given must be whole and at its position, and what it was
// given plus what it was told it lost is exactly what was published.
class TapeUnderARunningWriter : public TapeFixture {
protected:
    static bool RawTearsSeen(uint64_t rawTorn) {
#ifdef MDFEED_TSAN
        (void)rawTorn;
        return true;
#else
        return rawTorn >= 20;
#endif
    }
    void StartWriter() {
        m_writerThread = std::thread([this] {
            for (uint32_t n = 0; !m_stop.load(std::memory_order_relaxed); ++n) {
                Publish(n % 64, n);
                m_published.store(n + 1, std::memory_order_release);
            }
        });
    }
    void StopWriter() {
        m_stop.store(true);
        if (m_writerThread.joinable()) m_writerThread.join();
    }
    void TearDown() override { StopWriter(); }

    std::thread m_writerThread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_published{0};
};

TEST_F(TapeUnderARunningWriter, EveryCopyIsWholeAtItsPositionAndNothingIsMissedUntold) {
    StartWriter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    uint64_t got = 0, lost = 0, laps = 0, torn = 0, rawTorn = 0;
    [[maybe_unused]] uint64_t rawCopies = 0;  // the control copies, none under ThreadSanitizer
    // Enough of both, or the deadline: the machine may give the two threads a core only now and then.
    while ((got < 200000 || laps < 100 || !RawTearsSeen(rawTorn)) && std::chrono::steady_clock::now() < deadline) {
        mdshm_tape_entry e;
        uint64_t n = 0;
        const uint64_t expected = m_cursor.next;
        const int r = Next(&e, &n);
        if (r == MDSHM_NEXT_UPDATE) {
            ++got;
            if (e.position != expected || e.slot != expected % 64 ||
                !Stamped(e.record, static_cast<uint32_t>(expected)))
                ++torn;
        } else if (r == MDSHM_NEXT_LAPPED) {
            ++laps;
            lost += n;
        } else {
            ASSERT_EQ(r, MDSHM_NEXT_NONE);
        }
#ifndef MDFEED_TSAN
        // The control: the entry the writer is at, copied without the checks, tears (else this
        // test could not see a torn copy).
        if ((got & 15) == 0) {
            const uint64_t at = m_published.load(std::memory_order_acquire) & (kEntries - 1);
            const uint64_t* src = reinterpret_cast<const uint64_t*>(&m_reader.entries[at]);
            uint64_t words[MDSHM_TAPE_COPY_BYTES / 8];
            for (size_t i = 0; i < MDSHM_TAPE_COPY_BYTES / 8; ++i)
                words[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
            mdshm_tape_entry raw;
            memcpy(&raw, words, sizeof words);
            ++rawCopies;
            if (!Stamped(raw.record, static_cast<uint32_t>(raw.position))) ++rawTorn;
        }
#endif
    }
    StopWriter();
    // Drain: the rest is read whole or told lost.
    for (;;) {
        mdshm_tape_entry e;
        uint64_t n = 0;
        const uint64_t expected = m_cursor.next;
        const int r = Next(&e, &n);
        if (r == MDSHM_NEXT_NONE) break;
        if (r == MDSHM_NEXT_LAPPED) {
            lost += n;
            continue;
        }
        ASSERT_EQ(r, MDSHM_NEXT_UPDATE);
        ++got;
        if (e.position != expected || !Stamped(e.record, static_cast<uint32_t>(expected))) ++torn;
    }
    EXPECT_EQ(torn, 0u) << got << " copies";
    EXPECT_EQ(got + lost, m_published.load()) << "got " << got << ", lost " << lost;
    EXPECT_GT(got, 0u);
#ifndef MDFEED_TSAN
    EXPECT_TRUE(RawTearsSeen(rawTorn)) << "no torn raw copy in " << rawCopies << ": the test cannot see tearing";
    std::printf("tape under a running writer: %llu read, %llu lost in %llu laps, raw copies torn %llu of %llu\n",
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(laps), static_cast<unsigned long long>(rawTorn),
                static_cast<unsigned long long>(rawCopies));
#endif
}
