// Whole records under a running decoder: a writer thread applies frames to one slot as
// fast as it can, through the decoder and its seqlock bump (every seventh frame fails the
// book check and is undone); readers copy the record meanwhile. Each frame sets
// change_no = n and highest = lowest = n, so a copy whose three fields disagree mixes two
// updates. A copy without the seqlock must show such torn copies (else this test could
// not see any); copies through the reader API must show none, also across recoveries,
// where the table is cleared and rebuilt outside the seqlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/ThreadSanitizer.h"
#include "mdfeed/mdshm.h"
#include "runtime/Publisher.h"
#include "runtime/ShmCompanion.h"
#include "udp/UdpFixture.h"

namespace {

constexpr uint32_t kSlot = 321;
constexpr size_t kChangeNoAt = 18;     // in the header
constexpr size_t kHighestAt = 24 + 2;  // the first field's offset value
constexpr size_t kLowestAt = 32 + 2;

bool Whole(const instrument& rec) {
    const double n = static_cast<double>(rec.change_no);
    return rec.highest_price == n && rec.lowest_price == n;
}

// Word by word without the seqlock: the copy a reader makes from the table alone.
void RawCopy(const instrument& src, instrument& dst) {
    const uint64_t* from = reinterpret_cast<const uint64_t*>(&src);
    uint64_t words[sizeof(instrument) / 8];
    for (size_t i = 0; i < sizeof(instrument) / 8; ++i) words[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
    memcpy(&dst, words, sizeof dst);
}

class TornReadTest : public UdpFixture {
protected:
    void SetUp() override {
        m_companion = std::make_unique<mdshm_companion>();
        m_ring.assign(MDSHM_RING_ENTRIES, 0);
        m_writer.Start(m_companion.get(), reinterpret_cast<char*>(m_ring.data()));
        m_writer.GoLive();
        m_udp->SetSlotSeqlock(m_writer.SlotSeqlock());
        mdshm_view_init(&m_view, m_table.get(), m_ring.data(), m_companion.get());
        Subscribe(kSlot, "cu2409", 100, 1.0, 0.0, 1);
        Rebuild(100);
    }
    void TearDown() override { StopWriter(); }

    // The record as a snapshot gives it: change number n, highest = lowest = n, a book
    // far from the frames' prices.
    void Rebuild(uint32_t n) {
        instrument& inst = Inst(kSlot);
        inst.change_no = n;
        inst.highest_price = inst.lowest_price = n;
        SetSide(inst.bid_px, inst.bid_vol, {50, 49}, {1, 1});
        SetSide(inst.ask_px, inst.ask_vol, {5000000, 5000001}, {1, 1});
    }
    // A pass after lost data as the driver runs it: the snapshot phase begins, the table is
    // cleared outside the seqlock and stays so a while (the card is opened again), the
    // snapshot rebuilds the record (also outside it), then replay and live follow.
    void Recover(uint32_t n) {
        m_writer.BeginSnapshot();
        m_publisher.ResetTable(m_table.get());
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
             std::chrono::steady_clock::now() < end;) {
        }
        Rebuild(n);
        m_writer.EndSnapshot();
        m_writer.GoLive();
    }

    // Applies frames until stopped; every `recoverEvery` frames (0: never) a recovery.
    void StartWriter(uint64_t recoverEvery = 0) {
        m_writerThread = std::thread([this, recoverEvery] {
            std::vector<char> good = sim::MirpFrameBuilder(kShfeTopic, kSlot, 0).HighestPrice(0).LowestPrice(0).Chars();
            // A bid above the best ask: the book check undoes the whole frame.
            std::vector<char> crossing = sim::MirpFrameBuilder(kShfeTopic, kSlot, 0)
                                             .HighestPrice(0)
                                             .LowestPrice(0)
                                             .PriceChange(0, 1, 6000000, 1, 2)
                                             .Chars();
            uint32_t n = 100;
            for (uint64_t i = 0; !m_stop.load(std::memory_order_relaxed); ++i) {
                if (recoverEvery != 0 && i % recoverEvery == recoverEvery - 1) {
                    n += 1000;
                    Recover(n);
                    m_recoveries.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                std::vector<char>& frame = i % 7 == 6 ? crossing : good;
                const uint32_t next = n + 1;
                const int32_t offset = static_cast<int32_t>(next);
                memcpy(frame.data() + kChangeNoAt, &next, sizeof next);
                memcpy(frame.data() + kHighestAt, &offset, sizeof offset);
                memcpy(frame.data() + kLowestAt, &offset, sizeof offset);
                const int result =
                    CExanicUdpFuncTestPeer::ParseMirp(*m_udp, frame.data(), static_cast<uint32_t>(frame.size()));
                if (result == RET_TO_CALLBACK) {
                    n = next;
                } else if (&frame == &good) {
                    m_writerFailed.store(true);
                    return;
                }
                m_frames.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    void StopWriter() {
        m_stop.store(true);
        if (m_writerThread.joinable()) m_writerThread.join();
    }
    // Waits until the writer has applied `count` more frames.
    bool WriterMoves(uint64_t count) {
        const uint64_t target = m_frames.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_frames.load() < target) {
            if (std::chrono::steady_clock::now() > deadline || m_writerFailed.load()) return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::unique_ptr<mdshm_companion> m_companion;
    std::vector<uint16_t> m_ring;
    ShmCompanion m_writer;
    Publisher m_publisher;  // its table reset only
    std::atomic<uint64_t> m_recoveries{0};
    mdshm_view m_view;
    std::thread m_writerThread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_writerFailed{false};
    std::atomic<uint64_t> m_frames{0};
};

}  // namespace

TEST_F(TornReadTest, RawCopiesTearAndApiCopiesNever) {
#ifdef MDFEED_TSAN
    GTEST_SKIP() << "the raw copy races by design";
#endif
    StartWriter();
    ASSERT_TRUE(WriterMoves(1000)) << "the writer thread did not apply frames";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);

    // The raw copy: until it has seen torn records (the machine may give both threads
    // a core only now and then).
    uint64_t rawCopies = 0, rawTorn = 0;
    instrument copy;
    while (rawTorn < 20 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 10000; ++i, ++rawCopies) {
            RawCopy(m_table->instmts[kSlot], copy);
            if (!Whole(copy)) ++rawTorn;
        }
    }
    EXPECT_GE(rawTorn, 20u) << "no torn raw copy in " << rawCopies << " copies: the test cannot see tearing";

    // The API's copy: up to a million, and until it has met the writer mid-write often.
    // A slot rewritten back to back may stay busy for a whole retry bound: that copy is
    // refused, never torn. A slow build on a loaded machine may not reach the million before
    // the deadline; a tenth of it, with the retries, still shows the copy meeting writes.
    uint64_t apiCopies = 0, apiTorn = 0, apiRetried = 0, busy = 0, otherResult = 0;
    const uint64_t framesBefore = m_frames.load();
    while ((apiCopies < 1000000 || apiRetried < 20) && std::chrono::steady_clock::now() < deadline) {
        mdshm_read_info info;
        const int result = mdshm_copy_record(&m_view, kSlot, &copy, &info);
        if (result != MDSHM_COPY_OK) {
            ++(result == MDSHM_COPY_BUSY ? busy : otherResult);
            continue;
        }
        ++apiCopies;
        if (info.retries > 0) ++apiRetried;
        if (!Whole(copy)) ++apiTorn;
    }
    const uint64_t framesDuring = m_frames.load() - framesBefore;
    StopWriter();
    ASSERT_FALSE(m_writerFailed.load()) << "a frame of the sequence was not applied";
    EXPECT_GE(apiCopies, 100000u);
    EXPECT_GE(apiRetried, 20u) << "the API copies never met a write in progress";
    EXPECT_EQ(apiTorn, 0u) << "of " << apiCopies << " API copies";
    EXPECT_EQ(otherResult, 0u) << "the state is live throughout";
    EXPECT_EQ(m_companion->seq[kSlot] % 2, 0u);
    RawCopy(m_table->instmts[kSlot], copy);
    EXPECT_TRUE(Whole(copy)) << "a record at rest keeps the invariant";
    EXPECT_GT(copy.change_no, 100u);
    std::printf(
        "raw: %llu torn of %llu copies; api: %llu torn of %llu copies (%llu retried, %llu busy), "
        "%llu frames meanwhile\n",
        static_cast<unsigned long long>(rawTorn), static_cast<unsigned long long>(rawCopies),
        static_cast<unsigned long long>(apiTorn), static_cast<unsigned long long>(apiCopies),
        static_cast<unsigned long long>(apiRetried), static_cast<unsigned long long>(busy),
        static_cast<unsigned long long>(framesDuring));
}

// A reader that took a slot from the ring before a recovery copies the record during it:
// the copy must never be called whole while the record is cleared or half rebuilt.
TEST_F(TornReadTest, CopiesAcrossRecoveriesAreNotLiveNeverACleared) {
#ifdef MDFEED_TSAN
    GTEST_SKIP() << "the table is cleared and rebuilt outside the seqlock by design";
#endif
    StartWriter(200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    uint64_t whole = 0, notLive = 0, busy = 0, wrong = 0;
    instrument copy;
    instrument firstWrong{};
    // Until the copies have met the rebuild often and the writer has recovered many times; a
    // slow build on a loaded machine may reach the deadline first, and a quarter of each goal
    // still shows the copies meeting recoveries.
    while ((notLive < 1000 || whole < 100000 || m_recoveries.load() < 200) &&
           std::chrono::steady_clock::now() < deadline && !m_writerFailed.load()) {
        mdshm_read_info info;
        const int result = mdshm_copy_record(&m_view, kSlot, &copy, &info);
        if (result == MDSHM_COPY_NOT_LIVE) {
            ++notLive;
        } else if (result == MDSHM_COPY_BUSY) {
            ++busy;
        } else if (result == MDSHM_COPY_OK) {
            ++whole;
            if (!Whole(copy) && wrong++ == 0) firstWrong = copy;
        }
    }
    const uint64_t recoveries = m_recoveries.load();
    StopWriter();
    ASSERT_FALSE(m_writerFailed.load()) << "a frame of the sequence was not applied";
    EXPECT_GE(recoveries, 50u);
    EXPECT_GE(notLive, 250u) << "the copies never met a recovery";
    EXPECT_GE(whole, 25000u);
    EXPECT_EQ(wrong, 0u) << "copies called whole that are no state of the record, the first: change_no "
                         << firstWrong.change_no << ", highest " << firstWrong.highest_price << ", lowest "
                         << firstWrong.lowest_price << ", bid " << firstWrong.bid_px[0];
    std::printf("%llu recoveries; %llu whole copies, %llu not live, %llu busy\n",
                static_cast<unsigned long long>(recoveries), static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(notLive), static_cast<unsigned long long>(busy));
}
