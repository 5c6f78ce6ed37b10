// The cache filled while the snapshot is read, its replay, and live receive, on a virtual card.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exanic/fifo_rx.h>
#include <memory>
#include <string>

#include "support/LogCapture.h"
#include "udp/UdpCardFixture.h"

using sim::MirpFrameBuilder;

namespace {

// A valid frame for slot 7 of exactly `size` bytes (24 + 8k + 4: padded with an unknown 4-byte record).
std::vector<uint8_t> FrameOfSize(uint32_t changeNo, uint32_t size) {
    // The header alone takes 24 bytes, so `size` must be at least 24: the pad length below is an
    // unsigned difference and would wrap for anything smaller.
    MirpFrameBuilder frame(kShfeTopic, 7, changeNo);
    while (frame.Size() + 8 <= size) frame.HighestPrice(static_cast<int32_t>(changeNo));
    // The pad is what the 8-byte records leave over. Size 60 gives 24 + 4 * 8 = 56 and a 4-byte
    // pad, while 40, 200 and 2048 come out even and get an empty one.
    std::vector<uint8_t> pad(size - frame.Size(), 0xEE);
    frame.Raw(pad);
    return frame.Bytes();
}

}  // namespace

// Joins the bound card to a cache the tests can inspect: frames go in through Push, CachePacket
// stores them in m_area, and ProcessCached decodes them from there, while UdpRecv decodes straight
// from the card.
class UdpReceiveTest : public UdpCardFixture {
protected:
    void SetUp() override {
        // The process id and test name in the device name keep tests running in parallel off each
        // other's card. The wrapper ends the set-up if the card fails to open, before anything
        // uses it.
        ASSERT_NO_FATAL_FAILURE(AttachCard("mdtest-udp-" + std::to_string(getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name()));
        // One zeroed MiB replaces the full-size area, so tests can scan it whole and tell written
        // bytes from untouched ones.
        m_area.assign(1 << 20, 0);
        m_cache.pCacheBuf = m_area.data();
        m_cache.cacheBufSize = static_cast<uint32_t>(m_area.size());
        // Slot 7 starts at change number 10, so 11 is the next change that applies. With these
        // arguments a raw price of 42 decodes to 42.0.
        Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
    }
    // Frame length stored in the first four bytes of the cache record at `offset`. The copy avoids
    // any demand on the alignment of that offset.
    uint32_t SizeAt(int32_t offset) {
        uint32_t size;
        memcpy(&size, m_cache.pCacheBuf + offset, sizeof size);
        return size;
    }

    std::vector<char> m_area;
};

TEST_F(UdpReceiveTest, NothingWaitingIsQuiet) {
    LogCapture log(LOG_MASK_ALL);
    m_udp->CachePacket();
    EXPECT_EQ(m_udp->UdpRecv(), RET_OK);
    EXPECT_EQ(m_cache.piOffset, 0);
    EXPECT_EQ(m_cache.cachedCount, 0);
    EXPECT_EQ(log.Text(), "");
}

TEST_F(UdpReceiveTest, UnusableReceivesAreDroppedWithADebugLine) {
    struct Case {
        std::vector<uint8_t> frame;
        int status;
        const char* line;
    };
    // Change 11 would apply if decoded, so a change number still at 10 shows that the receive
    // status was respected.
    const std::vector<uint8_t> good = MirpFrameBuilder(kShfeTopic, 7, 11).Bytes();
    // The expected lengths are negative receive results printed as unsigned 32-bit values: -1
    // gives 4294967295, -2 gives 4294967294 and -257 gives 4294967039. The plain cases sit at the
    // limits: 23 is one byte short of a header, 2049 one byte more than the largest frame.
    const Case cases[] = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 23), 0, "receive abnormal decode length: 23"},
        {std::vector<uint8_t>(1, 0), 0, "receive abnormal decode length: 1"},
        {good, EXANIC_RX_FRAME_ABORTED, "receive abnormal decode length: 4294967295"},
        {good, EXANIC_RX_FRAME_CORRUPT, "receive abnormal decode length: 4294967294"},
        {std::vector<uint8_t>(2049, 0), 0, "receive abnormal decode length: 4294967039"},  // truncated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(LOG_MASK_ALL);
        Push(c.frame, c.status);
        m_udp->CachePacket();
        EXPECT_EQ(m_cache.cachedCount, 0);
        // CachePacket has consumed the first copy, so the live path needs its own. That makes two
        // log lines, one per path.
        Push(c.frame, c.status);
        EXPECT_EQ(m_udp->UdpRecv(), RET_OK);
        EXPECT_EQ(Inst(7).change_no, 10u);
        EXPECT_EQ(log.Count(c.line), 2u) << log.Text();
        EXPECT_TRUE(log.Contains("[D] ")) << log.Text();
    }
}

TEST_F(UdpReceiveTest, CachedFramesReplayInArrivalOrder) {
    Push(FrameOfSize(11, 40));
    Push(FrameOfSize(12, 60));
    Push(FrameOfSize(13, 2048));
    for (int i = 0; i < 3; ++i) m_udp->CachePacket();
    // A record is a 16-byte header plus the frame, packed without gaps: 40 + 16 = 56, then 56 + 60
    // + 16 = 132, then 132 + 2048 + 16 = 2196.
    EXPECT_EQ(m_cache.piOffset, 2196);
    EXPECT_EQ(m_cache.cachedCount, 3);
    EXPECT_EQ(SizeAt(0), 40u);
    EXPECT_EQ(SizeAt(56), 60u);
    EXPECT_EQ(SizeAt(132), 2048u);
    // 148 is the third record's offset 132 plus its 16-byte header, where the frame bytes begin.
    EXPECT_EQ(memcmp(m_cache.pCacheBuf + 148, FrameOfSize(13, 2048).data(), 2048), 0);
    EXPECT_EQ(Inst(7).change_no, 10u);  // caching decodes nothing

    // Out of order the change numbers would fail: 11, 12, 13 apply one by one.
    for (uint32_t expected = 11; expected <= 13; ++expected) {
        EXPECT_EQ(m_udp->ProcessCached(), RET_TO_CALLBACK);
        EXPECT_EQ(Inst(7).change_no, expected);
        EXPECT_EQ(Inst(7).highest_price, static_cast<double>(expected));
    }
    // Draining the cache leaves the read position at the write position instead of rewinding it;
    // the count of zero is what marks the cache as empty.
    EXPECT_EQ(m_cache.ciOffset, 2196);
    EXPECT_EQ(m_cache.cachedCount, 0);
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(m_udp->ProcessCached(), RET_OK);
    EXPECT_TRUE(log.Contains("no cached packet to process")) << log.Text();
}

TEST_F(UdpReceiveTest, ReplayedResultsPassThrough) {
    Push(MirpFrameBuilder(kShfeTopic, 7, 10).Bytes());  // older than the snapshot: nothing to publish
    Push(MirpFrameBuilder(kShfeTopic, 7, 11).Bytes());  // applies
    // After 11 the slot expects 12, so 13 reveals a lost change and the failure must reach the
    // caller.
    Push(MirpFrameBuilder(kShfeTopic, 7, 13).Bytes());  // a gap
    for (int i = 0; i < 3; ++i) m_udp->CachePacket();
    EXPECT_EQ(m_udp->ProcessCached(), RET_OK);
    EXPECT_EQ(m_udp->ProcessCached(), RET_TO_CALLBACK);
    EXPECT_EQ(m_udp->ProcessCached(), RET_FAILED);
}

TEST_F(UdpReceiveTest, LiveFramesAreDecodedAtOnce) {
    Push(MirpFrameBuilder(kIneTopic, 5, 1).Bytes());  // INE 5 is slot 20474, not subscribed
    EXPECT_EQ(m_udp->UdpRecv(), RET_OK);
    // The slot number is set even for an instrument nobody subscribed to; only the result says
    // there is nothing to publish.
    EXPECT_EQ(m_instNo, 20474u);
    Push(MirpFrameBuilder(kShfeTopic, 7, 11).PriceChange(0, 1, 42, 3, 1).Bytes());
    EXPECT_EQ(m_udp->UdpRecv(), RET_TO_CALLBACK);
    EXPECT_EQ(m_instNo, 7u);
    EXPECT_EQ(Inst(7).bid_px[0], 42.0);
    EXPECT_EQ(m_cache.cachedCount, 0);  // live frames bypass the cache
}

TEST_F(UdpReceiveTest, DamagedCacheIsEmptiedAndFails) {
    struct Case {
        const char* name;
        int32_t ciOffset;
        uint32_t size;
        const char* line;
    };
    const uint32_t area = static_cast<uint32_t>(m_area.size());
    // The area is 1048576 bytes. A size equal to it no longer fits behind a record header, and
    // 0xFFFFFFF0 + 16 wraps to 0 in 32 bits, so a bounds check summing in that width would let it
    // through. Position 1048569 leaves just 7 bytes to read.
    const Case cases[] = {
        {"size past the end", 0, area, "cached packet size out of range, offset: 0, size: 1048576"},
        {"huge size", 0, 0xFFFFFFF0u, "cached packet size out of range, offset: 0, size: 4294967280"},
        {"read position past the end", static_cast<int32_t>(area - 7), 24, "ciOffset out of range: 1048569"},
        {"negative read position", -8, 24, "ciOffset out of range: -8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Non-zero filler makes the final all-zero check meaningful: the whole area must be wiped
        // here, although no record was cached through CachePacket.
        std::fill(m_area.begin(), m_area.end(), 0x5A);
        m_cache.ciOffset = c.ciOffset;
        m_cache.piOffset = 100;
        m_cache.cachedCount = 2;
        // Plants the bad size only where the position lies inside the area. For 1048569 and -8 the
        // test itself would write out of bounds, and the position alone must be rejected.
        if (c.ciOffset >= 0 && static_cast<uint32_t>(c.ciOffset) + 8 <= area) {
            memcpy(m_cache.pCacheBuf + c.ciOffset, &c.size, sizeof c.size);
        }
        LogCapture log(LOG_MASK_ALL);
        EXPECT_EQ(m_udp->ProcessCached(), RET_FAILED);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_TRUE(log.Contains("decode buffer cleared"));
        EXPECT_EQ(m_cache.piOffset, 0);
        EXPECT_EQ(m_cache.ciOffset, 0);
        EXPECT_EQ(m_cache.cachedCount, 0);
        EXPECT_TRUE(std::all_of(m_area.begin(), m_area.end(), [](char b) { return b == 0; }));
    }
}

// The real 200 MiB area at its edge: a frame still fits at CACHE_BUF_SIZE - 2064, one byte
// later the cache restarts at offset 0 and keeps only the new frame.
TEST_F(UdpReceiveTest, FullCacheRestartsAtTheStart) {
    std::unique_ptr<char[]> area(new char[CACHE_BUF_SIZE]);
    m_cache.pCacheBuf = area.get();
    m_cache.cacheBufSize = CACHE_BUF_SIZE;
    const std::vector<uint8_t> frame = MirpFrameBuilder(kShfeTopic, 7, 11).Bytes();

    // 2064 is the largest record, a 16-byte header plus a 2048-byte frame, so this is the last
    // position where any frame is sure to fit.
    m_cache.piOffset = CACHE_BUF_SIZE - 2064;
    m_cache.cachedCount = 5;
    Push(frame);
    m_udp->CachePacket();
    EXPECT_EQ(m_cache.piOffset, static_cast<int32_t>(CACHE_BUF_SIZE - 2064 + 16 + 24));
    EXPECT_EQ(m_cache.cachedCount, 6);

    // The 40-byte record would still fit here, but the check reserves room for the largest frame.
    // The non-zero read position shows that the restart rewinds both offsets.
    m_cache.piOffset = CACHE_BUF_SIZE - 2063;
    m_cache.ciOffset = 1000;
    LogCapture log(LOG_MASK_ALL);
    Push(frame);
    m_udp->CachePacket();
    EXPECT_TRUE(log.Contains("too many packet to cache, clear 6")) << log.Text();
    EXPECT_EQ(m_cache.piOffset, 40);
    EXPECT_EQ(m_cache.ciOffset, 0);
    EXPECT_EQ(m_cache.cachedCount, 1);
    EXPECT_EQ(SizeAt(0), 24u);
    // The five earlier records existed only as a count, so slot 7 is still at 10 and change 11
    // applies.
    EXPECT_EQ(m_udp->ProcessCached(), RET_TO_CALLBACK);
}

TEST_F(UdpReceiveTest, ClearCacheZeroesTheArea) {
    Push(FrameOfSize(11, 200));
    m_udp->CachePacket();
    LogCapture log(LOG_MASK_ALL);
    m_udp->ClearCache();
    EXPECT_TRUE(log.Contains("[I] ") && log.Contains("decode buffer cleared")) << log.Text();
    EXPECT_EQ(m_cache.piOffset, 0);
    EXPECT_EQ(m_cache.cachedCount, 0);
    EXPECT_TRUE(std::all_of(m_area.begin(), m_area.end(), [](char b) { return b == 0; }));
}

// After a gap the cache is cleared as far as records were ever written since the last
// clear (an overflow restart included), and no further: the rest is still zero.
TEST_F(UdpReceiveTest, ClearCacheZeroesWhatWasWrittenAndNoMore) {
    struct Case {
        const char* name;
        std::vector<int32_t> writeAt;  // piOffset before each cached frame; -1: where the last one ended
        int32_t cachedAfter;
    };
    const int32_t area = static_cast<int32_t>(m_area.size());
    // In the second case the restart drops the first frame from the count, leaving the two cached
    // after it. Its bytes stay near the end of the area, so the extent to clear must survive the
    // restart.
    const Case cases[] = {
        {"three frames from the start", {0, -1, -1}, 3},
        {"a frame near the end, then an overflow restart", {area - 2064, area - 2063, -1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t at : c.writeAt) {
            if (at >= 0) m_cache.piOffset = at;
            Push(FrameOfSize(11, 200));
            m_udp->CachePacket();
        }
        ASSERT_EQ(m_cache.cachedCount, c.cachedAfter);
        // In the overflow case this also shows that restarting does not zero old records; that is
        // left to ClearCache.
        ASSERT_EQ(SizeAt(c.writeAt[0]), 200u) << "the first record is in place";
        m_area.back() = 0x5A;  // never written by the cache
        m_udp->ClearCache();
        EXPECT_EQ(m_cache.piOffset, 0);
        EXPECT_EQ(m_cache.cachedCount, 0);
        EXPECT_TRUE(std::all_of(m_area.begin(), m_area.end() - 1, [](char b) { return b == 0; }));
        EXPECT_EQ(m_area.back(), 0x5A) << "the clear reached past the furthest record";
        // Takes the marker away so the next case starts from an all-zero area.
        m_area.back() = 0;
    }
}

TEST_F(UdpReceiveTest, PrefetchReadsNothingOutsideThePriceTables) {
    const PriceCalcInfo before = *m_calc;
    // Empty, small, uneven, large, negative and absurdly high counts: the call must return for
    // each pair and leave the price tables byte for byte as they were.
    const int32_t counts[][2] = {{0, 0}, {8, 0}, {17, 9}, {16384, 4096}, {-5, -5}, {1 << 30, 1 << 30}};
    for (const auto& c : counts) {
        m_table->shfe_inst_cnt = c[0];
        m_table->ine_inst_cnt = c[1];
        m_udp->PrefetchCalcInfo();
    }
    EXPECT_EQ(memcmp(&before, m_calc.get(), sizeof(PriceCalcInfo)), 0);
}

// Each frame keeps the card's receive time: a live one its own, a cached one its arrival
// however long it waited (here a minute, far past the 32 bits' half wrap of 13 s), and
// every stamp of the port runs forward with the card's clock.
TEST_F(UdpReceiveTest, FramesKeepTheirReceiveTime) {
    const uint32_t hz = m_handle->tick_hz;
    const int64_t t0 = int64_t{1767225600} * hz + 12345;  // 2026-01-01 UTC and a little
    // The product needs 128 bits: a tick count this large times 1000000000 overflows 64.
    const auto ns = [hz](int64_t ticks) {
        return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000000u / hz);
    };
    m_card->HoldClock(t0);
    Push(MirpFrameBuilder(kShfeTopic, 7, 11).HighestPrice(1).Bytes());
    m_udp->CachePacket();
    m_card->HoldClock(t0 + 7);
    Push(MirpFrameBuilder(kShfeTopic, 7, 12).HighestPrice(2).Bytes());
    m_udp->CachePacket();

    // A minute passes before the replay. The low 32 bits could no longer be expanded correctly
    // now, so the full count must have been fixed when the frame was cached.
    m_card->HoldClock(t0 + 60 * int64_t{hz});
    ASSERT_EQ(m_udp->ProcessCached(), RET_TO_CALLBACK);
    EXPECT_TRUE(m_udp->FrameWasCached());
    EXPECT_EQ(m_udp->FrameRecvTicks(), t0);
    EXPECT_EQ(m_udp->FrameRecvNs(), ns(t0));
    ASSERT_EQ(m_udp->ProcessCached(), RET_TO_CALLBACK);
    EXPECT_EQ(m_udp->FrameRecvTicks(), t0 + 7);

    // Starts from the last cached frame, so the first live stamp is also checked against the
    // replayed ones.
    uint64_t last = m_udp->FrameRecvNs();
    for (uint32_t change = 13; change < 23; ++change) {
        SCOPED_TRACE(change);
        // One step stays below half a wrap (2147483648 ticks), yet the nine steps add up to about
        // 13.5 billion ticks and cross several wraps.
        const int64_t at = t0 + 60 * int64_t{hz} + (change - 13) * int64_t{1500000007};  // across wraps of the 32 bits
        m_card->HoldClock(at);
        Push(MirpFrameBuilder(kShfeTopic, 7, change).HighestPrice(3).Bytes());
        ASSERT_EQ(m_udp->UdpRecv(), RET_TO_CALLBACK);
        EXPECT_FALSE(m_udp->FrameWasCached());
        EXPECT_EQ(m_udp->FrameRecvTicks(), at);
        EXPECT_EQ(m_udp->FrameRecvNs(), ns(at));
        EXPECT_GT(m_udp->FrameRecvNs(), last) << "a stamp of the port went back";
        last = m_udp->FrameRecvNs();
    }
}
