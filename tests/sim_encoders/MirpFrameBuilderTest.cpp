/*
 * Builds one frame with four chained records and checks the header and each record at literal
 * offsets. The records follow a 24-byte header in the order of the calls.
 */
#include <gtest/gtest.h>

#include "sim/wire/MirpFrameBuilder.h"
#include "support/WireProbe.h"

using namespace simtest;

TEST(MirpFrameBuilder, RecordsAtTheirOffsets) {
    const sim::MirpFrameBuilder b = sim::MirpFrameBuilder(0x0102, 4095, 0x0A0B0C0D, 0x11223344, 999, -7)
                                        .PriceChange(1, 3, -25, 0x00ABCDEF, 2)
                                        .DealSummary(-1, 2, -3, 4)
                                        .HighestPrice(5)
                                        .BuyStatics(6, -7);
    const Bytes f = b.Bytes();
    // Record lengths are multiples of 8, so the checked members end before the record does: the
    // deal summary uses 26 of its 32 bytes. Records therefore start at 24, 40, 72 and 80.
    ASSERT_EQ(f.size(), 24u + 16 + 32 + 8 + 16);
    EXPECT_EQ(b.Size(), f.size());
    EXPECT_EQ(U16(f, 0), 0x0102);
    // The constructor's argument order is not the frame's: its fifth argument is written here,
    // right after the first.
    EXPECT_EQ(U16(f, 2), 999);
    EXPECT_EQ(static_cast<uint32_t>(I32(f, 4)), 0x11223344u);
    EXPECT_EQ(I32(f, 8), -7);
    EXPECT_EQ(U16(f, 12), 0x0003);
    EXPECT_EQ(I32(f, 14), 4095);
    EXPECT_EQ(I32(f, 18), 0x0A0B0C0D);
    const size_t pc = 24;
    EXPECT_EQ(U16(f, pc), 0x1001);
    EXPECT_EQ(f[pc + 2], 1);
    EXPECT_EQ(f[pc + 3], 3);
    EXPECT_EQ(I32(f, pc + 4), -25);
    EXPECT_EQ(I32(f, pc + 8), 0x00ABCDEF);
    EXPECT_EQ(f[pc + 12], 2);
    const size_t ds = pc + 16;
    EXPECT_EQ(U16(f, ds), 0x1002);
    EXPECT_EQ(I32(f, ds + 2), -1);
    EXPECT_EQ(I32(f, ds + 6), 2);
    EXPECT_EQ(static_cast<int64_t>(Le(f, ds + 10, 8)), -3);
    EXPECT_EQ(static_cast<int64_t>(Le(f, ds + 18, 8)), 4);
    const size_t hi = ds + 32;
    EXPECT_EQ(U16(f, hi), 0x1011);
    EXPECT_EQ(I32(f, hi + 2), 5);
    const size_t bs = hi + 8;
    EXPECT_EQ(U16(f, bs), 0x1019);
    EXPECT_EQ(I32(f, bs + 2), 6);
    EXPECT_EQ(static_cast<int64_t>(Le(f, bs + 6, 8)), -7);
}
