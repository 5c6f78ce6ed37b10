/*
 * Pins down the plain data rules that the rest of the feed builds on: the byte layout of the
 * shared table, the slot an instrument number maps to, the initial state of the configuration, the
 * bits of the feed mask and the test for an empty price level. The tests share no state and can
 * run in any order. The slot and empty-level tests walk a table of cases placed on both sides of
 * each limit.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "common/BaseDataType.h"
#include "common/InstSlot.h"
#include "config/ExanicMdConfigData.h"
#include "dev/PriceCalcInfo.h"
#include "dev/UEnableMask.h"
#include "mdfeed/commonheader.h"

TEST(Records, TableLayoutIsTheSharedContract) {
    EXPECT_EQ(sizeof(instrument), 336u);
    EXPECT_EQ(sizeof(share_t), 6881296u);
    EXPECT_EQ(sizeof(share_t), 0x690010u);
    EXPECT_EQ(sizeof(PriceCalcInfo), 409600u);
    EXPECT_TRUE(std::is_standard_layout_v<instrument>);
    EXPECT_TRUE(std::is_trivially_copyable_v<share_t>);
    // Element strides inside the arrays, which offsetof alone does not show.
    share_t* table = nullptr;
    // Element 20479 starts at 6880944 and ends at 6881280, so the array begins at offset 0 and 16
    // of the 6881296 bytes follow it.
    EXPECT_EQ(reinterpret_cast<char*>(&table->instmts[20479]) - reinterpret_cast<char*>(table), 20479 * 336);
}

TEST(Records, SlotRule) {
    struct Case {
        EExchange exchange;
        int64_t instNo;
        bool valid;
        uint32_t slot;
    };
    // SHFE numbers 0 to 16383 are their own slot. INE counts down from the top, slot = 20479 -
    // number, so 4095 gives 16384 and the two ranges meet without overlapping.
    const Case cases[] = {
        {EExchange::SHFE, 0, true, 0},
        {EExchange::SHFE, 16383, true, 16383},
        {EExchange::SHFE, 16384, false, 0},
        {EExchange::SHFE, -1, false, 0},
        {EExchange::INE, 0, true, 20479},
        {EExchange::INE, 4095, true, 16384},
        {EExchange::INE, 4096, false, 0},
        {EExchange::INE, -1, false, 0},
        {EExchange::SHFE, 0xFFFFFFFFll, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t slot = 0;
        EXPECT_EQ(InstSlot(c.exchange, c.instNo, slot), c.valid) << c.instNo;
        // For a refused number the slot value is left unchecked.
        if (c.valid) {
            EXPECT_EQ(slot, c.slot) << c.instNo;
        }
    }
}

TEST(Records, ConfigRecordStartsEmpty) {
    const ExanicMdConfigData cfg;
    EXPECT_TRUE(cfg.device.empty() && cfg.insts.empty() && cfg.shfe2ps_ip_a.empty() && cfg.ine4ps_ip_a.empty());
    EXPECT_TRUE(cfg.listen_insts.empty());
    EXPECT_EQ(cfg.total_listen_cnt, 0u);
    // An OR is zero just when all its operands are, so one check covers the group.
    EXPECT_EQ(cfg.shfe2ps_topic_id | cfg.shfe4ps_topic_id | cfg.ine2ps_topic_id | cfg.ine4ps_topic_id, 0);
    EXPECT_EQ(cfg.md2ps_snap_port | cfg.md4ps_snap_port, 0);
    EXPECT_EQ(cfg.cpucore | cfg.timeout_cnt | cfg.recvall | cfg.options | cfg.split_all_field, 0);
    EXPECT_FALSE(cfg.shield_price_check || cfg.shfe2ps || cfg.shfe4ps || cfg.ine2ps || cfg.ine4ps);
}

TEST(Records, EnableMaskBitsAndCompletion) {
    UEnableMask enabled{};
    enabled.shfe2ps = 1;
    enabled.ine2ps = 1;
    EXPECT_EQ(enabled.mask, 0x05);
    UEnableMask finished{};
    SetMaskBits(finished, ENABLE_MASK_SHFE2PS);
    // A run is complete when the finished mask equals the enabled one; one of two feeds is not
    // enough.
    EXPECT_NE(LoadMask(finished), LoadMask(enabled));  // snapshot still running
    SetMaskBits(finished, ENABLE_MASK_INE2PS);
    EXPECT_EQ(LoadMask(finished), LoadMask(enabled));
    UEnableMask all{};
    all.shfe2ps = all.shfe4ps = all.ine2ps = all.ine4ps = 1;
    EXPECT_EQ(all.mask, 0x0F);
}

TEST(Records, EmptyLevelRule) {
    struct Case {
        double price;
        int32_t volume;
        bool empty;
    };
    // Empty takes both a price strictly within 0.00001 of zero and a volume of zero or less.
    const Case cases[] = {{0.0, 0, true},       {0.0000099, 0, true}, {-0.0000099, -3, true}, {0.00001, 0, false},
                          {-0.00001, 0, false}, {0.0, 1, false},      {100.0, 0, false}};
    for (const Case& c : cases) EXPECT_EQ(IsEmptyLevel(c.price, c.volume), c.empty) << c.price << "/" << c.volume;
}
