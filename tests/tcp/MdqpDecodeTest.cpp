// MDQP decoding: registration, subscription, books, limits, packet numbers, the end of a
// feed's snapshot and the one-shot warnings.
#include <gtest/gtest.h>

#include <cfloat>

#include "TcpTestSupport.h"
#include "sim/wire/MdqpBuilder.h"
#include "support/LogCapture.h"

namespace {

using sim::MdqpBuilder;
namespace mdqp = sim::mdqp;

// All messages here arrive on this one port, so binding it again with another type changes how the
// next message is decoded.
constexpr uint16_t PORT = 40001;

// Sets the fields these tests look at and leaves the rest of InstInfo at its defaults. The price
// tick, codec price and multiplier have defaults because many tests care just about the id and the
// number.
sim::InstInfo Def(const std::string& id, int32_t no, double tick = 0.5, double codec = 100.0, int32_t multi = 10) {
    sim::InstInfo d;
    d.id = id;
    d.no = no;
    d.tick = tick;
    d.codec = codec;
    d.multi = multi;
    return d;
}

// The framework builds a new fixture for each test, so counts, stored ids and one-shot warnings
// start fresh. Within one test they carry over from call to call, and several tests depend on
// that.
class MdqpDecode : public ::testing::Test {
protected:
    SnapshotEnv env;
    void SetUp() override { env.Bind(PORT, SHFE_2PS); }
    // Binds before it parses because the session's type decides which exchange the number belongs
    // to, and so which slot is filled. The type stays bound afterwards: a test that then calls
    // env.Parse on PORT has its message decoded for the type registered last.
    void Register(EMdqpDataType type, const sim::InstInfo& d) {
        env.Bind(PORT, type);
        env.Parse(MdqpBuilder().Inst(d).Build(), PORT);
    }
};

TEST_F(MdqpDecode, RegistrationFillsSlotPricingAndHighWaterCount) {
    Register(SHFE_2PS, Def("cu2409", 5, 10.0, 70000.0, 5));
    Register(SHFE_2PS, Def("cu2410", 2, 10.0, DBL_MAX, 5));
    // The count is the highest number seen plus one, not the number of definitions: 5 gives 6, and
    // the later number 2 leaves it at 6.
    EXPECT_EQ(env.share->shfe_inst_cnt, 6);
    EXPECT_EQ(env.calc->priceTick[5], 10.0);
    EXPECT_EQ(env.calc->codecPrice[5], 70000.0);
    EXPECT_EQ(env.calc->volumeMulti[5], 5);
    EXPECT_EQ(env.calc->codecPrice[2], 0.0) << "the no-value marker is stored as 0";

    // INE numbers run down from the top slot, slot = 20479 - number. Number 0 lands in 20479 and
    // number 4095 in 16384, just above the last SHFE slot 16383, so the two exchanges share one
    // table without overlapping.
    Register(INE_2PS, Def("sc2409", 0, 0.1, 500.0, 1000));
    Register(INE_4PS, Def("sc2410", 4095, 0.1, 501.0, 1000));
    EXPECT_EQ(env.share->ine_inst_cnt, 4096);
    EXPECT_EQ(env.Id(20479), "sc2409");
    EXPECT_EQ(env.Id(16384), "sc2410");
    EXPECT_EQ(env.calc->codecPrice[16384], 501.0);
    EXPECT_EQ(env.share->shfe_inst_cnt, 6) << "INE registration leaves the SHFE count alone";
}

// SHFE accepts 0 to 16383 and INE 0 to 4095. Each exchange has one warning, shared by its 2PS and
// 4PS feeds, and it stays spent until Cleandata.
TEST_F(MdqpDecode, InstrumentNumberRangesAndTheirOneShotWarnings) {
    struct Case {
        EMdqpDataType type;
        int32_t instNo;
        bool passes;
        size_t warnings;  // "exceed limit" lines written by this call
    };
    // The order of the rows matters, since they all run against one environment. SHFE_2PS 16384
    // spends the SHFE warning, so SHFE_4PS 20000 is refused silently; INE_4PS 4096 does the same
    // to INE_2PS 5000. Moving a row can change the expected warning count of another.
    const Case cases[] = {
        {SHFE_2PS, 0, true, 0},      {SHFE_4PS, 16383, true, 0},
        {SHFE_2PS, 16384, false, 1}, {SHFE_4PS, 20000, false, 0},
        {INE_2PS, 4095, true, 0},    {INE_4PS, 4096, false, 1},
        {INE_2PS, 5000, false, 0},   {SHFE_2PS, -1, false, 0},
        {INE_2PS, -7, false, 0},     {MDQP_DATA_TYPE_UNKNOW, 3, false, 0},
    };
    for (const Case& c : cases) {
        LogCapture log(LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG);
        EXPECT_EQ(Peer::ProtectInstNo(env.Tcp(), c.type, c.instNo), c.passes) << c.type << " " << c.instNo;
        EXPECT_EQ(log.Count("exceed limit"), c.warnings) << c.type << " " << c.instNo;
    }
    {
        LogCapture log;
        Peer::ProtectInstNo(env.Tcp(), SHFE_2PS, 16384);
        EXPECT_FALSE(log.Contains("exceed limit")) << "latch stays cleared until the next clear";
    }
    // Cleandata re-arms the warning. The number 16390 has not been used above, so its text can
    // come from this call alone.
    Peer::Cleandata(env.Tcp());
    LogCapture log;
    Peer::ProtectInstNo(env.Tcp(), SHFE_2PS, 16390);
    EXPECT_TRUE(log.Contains("instrument No [16390] exceed limit 16383"));
}

// The number is checked before anything is counted: had 16384 got through, the SHFE count would be
// 16385 instead of 0.
TEST_F(MdqpDecode, OutOfRangeDefinitionIsDropped) {
    LogCapture log;
    Register(SHFE_2PS, Def("cu2409", 16384));
    Register(INE_2PS, Def("sc2409", 4096));
    EXPECT_EQ(env.share->shfe_inst_cnt, 0);
    EXPECT_EQ(env.share->ine_inst_cnt, 0);
    EXPECT_TRUE(log.Contains("instrument No [4096] exceed limit 4095"));
}

// The warning compares the count, which is the number plus one, and fires strictly above the
// threshold. Number 12799 makes the count 12800 and is silent; number 12800 makes it 12801 and
// warns. For INE the first number to warn is 3200, with count 3201.
TEST_F(MdqpDecode, EightyPercentWarningsOncePerClear) {
    {
        LogCapture log;
        Register(SHFE_2PS, Def("cu2409", 12799));
        EXPECT_FALSE(log.Contains("more than 80%"));
    }
    {
        // Three definitions give one line: 12800 spends the warning, 13000 raises the count to
        // 13001 in silence, and 100 does not move the count.
        LogCapture log;
        Register(SHFE_2PS, Def("cu2410", 12800));
        Register(SHFE_2PS, Def("cu2411", 13000));
        Register(SHFE_2PS, Def("cu2412", 100));
        EXPECT_EQ(log.Count("shfe_inst_cnt is [12801] more than 80% max cnt[12800]"), 1u);
        EXPECT_EQ(log.Count("more than 80%"), 1u);
    }
    EXPECT_EQ(env.share->shfe_inst_cnt, 13001) << "a lower number leaves the count";
    {
        LogCapture log;
        Register(INE_2PS, Def("sc2409", 3200));
        Register(INE_2PS, Def("sc2410", 3300));
        EXPECT_EQ(log.Count("ine_inst_cnt is [3201] more than 80% max cnt[3200]"), 1u);
        EXPECT_EQ(log.Count("more than 80%"), 1u);
    }
    Peer::Cleandata(env.Tcp());
    {
        LogCapture log;
        Register(SHFE_2PS, Def("cu2410", 12800));
        Register(INE_2PS, Def("sc2410", 3300));
        EXPECT_EQ(log.Count("more than 80%"), 2u) << "the clear re-arms both";
    }
}

// A skipped option must leave no trace: no count, no price tick and no id. The future registered
// in between shows that the setting holds back options and not the whole feed.
TEST_F(MdqpDecode, OptionsAreSkippedUnlessEnabled) {
    env.config.options = 0;
    {
        LogCapture log;
        Register(SHFE_2PS, Def("cu2409C72000", 7, 1.0, 5.0, 5));
        EXPECT_TRUE(log.Contains("do not subscribe options, instrumentID: cu2409C72000"));
    }
    EXPECT_EQ(env.share->shfe_inst_cnt, 0);
    EXPECT_EQ(env.calc->priceTick[7], 0.0);
    EXPECT_EQ(env.Id(7), "");
    Register(SHFE_2PS, Def("cu2409", 8));
    EXPECT_EQ(env.Id(8), "cu2409");

    // The setting is read again for each definition, so the same option with the same number is
    // taken once it is switched on, with no clear in between.
    env.config.options = 1;
    Register(SHFE_2PS, Def("cu2409C72000", 7, 1.0, 5.0, 5));
    EXPECT_EQ(env.Id(7), "cu2409C72000");
    EXPECT_EQ(env.calc->priceTick[7], 1.0);
}

TEST_F(MdqpDecode, ListenListDecidesSubscription) {
    struct Case {
        std::vector<std::string> list;
        uint32_t count;
        std::string id;
        bool subscribed;
    };
    // The rows fit one rule: an entry matches when it equals the id's leading letters, or those
    // letters with the digits that follow. For cu2409C72000 these are cu and cu2409, so the entry
    // cu2409 matches while the full option id does not. Partial text such as cu240 for cu2409 does
    // not match either.
    const Case cases[] = {
        {{"cu", "al2410"}, 2, "cu2409", true},
        {{"cu", "al2410"}, 2, "cu2410", true},
        {{"cu", "al2410"}, 2, "al2410", true},
        {{"cu", "al2410"}, 2, "al2411", false},
        {{"cu", "al2410"}, 2, "c", false},
        {{"cu240"}, 1, "cu2409", false},
        {{"cu2409C72000"}, 1, "cu2409C72000", false},
        {{"cu2409"}, 1, "cu2409C72000", true},
        {{"cu2409"}, 1, "cu24", false},
        {{"cu24"}, 1, "cu24", true},
        {{}, 0, "cu2409", false},
        {{"zn", "cu"}, 1, "cu2409", false},  // entries past the count are not tried
        {{"zn", "cu"}, 5, "cu2409", true},   // a count above the list's size stops at its end
    };
    // With recvall on the list would not decide the outcome, so it is switched off for all rows.
    env.config.recvall = 0;
    int32_t no = 0;
    // Each row registers under its own number. Reusing one would let an id stored by an earlier
    // row make a later, unwanted instrument look subscribed.
    for (const Case& c : cases) {
        env.config.listen_insts = c.list;
        env.config.total_listen_cnt = c.count;
        Register(SHFE_2PS, Def(c.id, no, 2.0, 3.0, 4));
        // The stored id is itself the mark of a subscription, so both ways of asking must agree.
        EXPECT_EQ(!env.Id(no).empty(), c.subscribed) << c.id;
        EXPECT_EQ(Peer::IsSubscribed(env.Tcp(), no), c.subscribed) << c.id;
        EXPECT_EQ(env.calc->priceTick[no], 2.0) << "pricing data whether subscribed or not: " << c.id;
        EXPECT_EQ(env.calc->volumeMulti[no], 4) << c.id;
        ++no;
    }
}

// Subscribing puts the instrument's number in the exchange's address register and 1 in its data
// register, and stores the id in the slot.
TEST_F(MdqpDecode, SubscriptionWritesTheExchangesRegistersAndTheId) {
    env.config.recvall = 0;
    env.config.listen_insts = {"cu", "sc"};
    env.config.total_listen_cnt = 2;
    {
        LogCapture log;
        Register(SHFE_2PS, Def("cu2409", 321));
        EXPECT_TRUE(log.Contains("instrument [cu2409] subscribed, inst_no [321]"));
    }
    EXPECT_EQ(env.regs[EXANIC_FPGA_SHFE_ADDR_WR], 321u);
    EXPECT_EQ(env.regs[EXANIC_FPGA_SHFE_DATA_WR], 1u);
    // The INE register still holds 0, so an SHFE subscription does not touch the other exchange's
    // side.
    EXPECT_EQ(env.regs[EXANIC_FPGA_INE_ADDR_WR], 0u);

    Register(INE_2PS, Def("sc2409", 17));
    // The two numberings differ here: the register gets 17, while the id is stored in slot 20479 -
    // 17 = 20462.
    EXPECT_EQ(env.regs[EXANIC_FPGA_INE_ADDR_WR], 17u) << "the exchange's number, not the slot";
    EXPECT_EQ(env.regs[EXANIC_FPGA_INE_DATA_WR], 1u);
    EXPECT_EQ(env.Id(20479 - 17), "sc2409");

    // The registers still hold 321 and 1 from the first subscription. They are zeroed so that a
    // write for al2409, which is not on the list, would show.
    env.regs[EXANIC_FPGA_SHFE_ADDR_WR] = 0;
    env.regs[EXANIC_FPGA_SHFE_DATA_WR] = 0;
    Register(SHFE_2PS, Def("al2409", 9));
    EXPECT_EQ(env.regs[EXANIC_FPGA_SHFE_ADDR_WR], 0u) << "an unwanted instrument is not written";
    EXPECT_EQ(env.regs[EXANIC_FPGA_SHFE_DATA_WR], 0u);

    // Ids keep at most 15 characters; byte 15 stays 0. A wire id without terminator is read within its 31 bytes.
    env.config.recvall = 1;
    Register(SHFE_2PS, Def(std::string(40, 'x'), 11));
    EXPECT_EQ(env.Id(11), std::string(15, 'x'));
    EXPECT_EQ(env.Inst(11).inst_id[15], 0);
    Register(SHFE_2PS, Def("cu2409-cu2410X", 11));
    // The longer id has 14 characters and this one 6. If just the new characters were copied, the
    // slot would read ab1234-cu2410X.
    Register(SHFE_2PS, Def("ab1234", 11));
    EXPECT_EQ(env.Id(11), "ab1234") << "a shorter id replaces a longer one whole";
}

// The first byte of the stored id decides: a space or 0 means not subscribed, whatever follows it.
// The ids are written straight into the table, so no registration is involved.
TEST_F(MdqpDecode, BlankIdCountsAsNotSubscribed) {
    env.Inst(3).inst_id[0] = ' ';
    env.Inst(3).inst_id[1] = 'x';
    env.Inst(4).inst_id[0] = 'c';
    EXPECT_FALSE(Peer::IsSubscribed(env.Tcp(), 3));
    EXPECT_TRUE(Peer::IsSubscribed(env.Tcp(), 4));
    EXPECT_FALSE(Peer::IsSubscribed(env.Tcp(), 5));
    // Levels and statistics both go through the same subscription test, so neither may reach slot
    // 3.
    env.Parse(MdqpBuilder().Level(3, '0', 10.0, 1).Statis({3, 1, 2.0, 3, 4.0}).Build(), PORT);
    EXPECT_EQ(env.Inst(3).bid_px[0], 0.0);
    EXPECT_EQ(env.Inst(3).bid_totvol, 0);
}

// DBL_MAX is the wire's marker for no value. It is stored as 0 for the prices, the turnover and
// the limits, but open interest keeps it, so a reader of open_interest has to handle the marker
// itself.
TEST_F(MdqpDecode, DealSummaryAndLimits) {
    Register(SHFE_2PS, Def("cu2409", 4));
    sim::DealInfo deal;
    deal.instNo = 4;
    deal.lastPrice = DBL_MAX;
    deal.volume = 1234;
    deal.turnover = DBL_MAX;
    deal.openInterest = DBL_MAX;
    deal.highestPrice = DBL_MAX;
    deal.lowestPrice = 69000.0;
    deal.upperLimitPrice = 75000.0;
    deal.lowerLimitPrice = DBL_MAX;
    // Wider than the 16 bits that are stored: 0x12345 is 74565 in the log line, but the instrument
    // keeps the low half, 0x2345.
    deal.updateMillisec = 0x12345;
    deal.changeNo = 77;
    deal.updateTime = "123456789";  // fills the field with no terminator
    {
        LogCapture log;
        env.Parse(MdqpBuilder().Deal(deal).Build(), PORT);
        EXPECT_TRUE(log.Contains("update_time: 123456789, update_mill_sec: 74565"));
    }
    const instrument& inst = env.Inst(4);
    EXPECT_EQ(inst.last_px, 0.0);
    EXPECT_EQ(inst.volume, 1234u);
    EXPECT_EQ(inst.turnover, 0.0);
    EXPECT_EQ(inst.open_interest, DBL_MAX) << "open interest is stored as received";
    EXPECT_EQ(inst.highest_price, 0.0);
    EXPECT_EQ(inst.lowest_price, 69000.0);
    EXPECT_EQ(inst.update_milli_sec, 0x2345);
    EXPECT_EQ(inst.change_no, 77u);
    EXPECT_EQ(inst.update_time, 0u) << "the snapshot leaves update_time";
    // The limits are kept in a table of their own beside the instrument, under the same slot. The
    // price check receives them as a separate argument.
    EXPECT_EQ(Peer::Limits(env.Tcp(), 4).upper_limit_price, 75000.0);
    EXPECT_EQ(Peer::Limits(env.Tcp(), 4).lower_limit_price, 0.0);

    // Unsubscribed or out-of-range deals are dropped without a line.
    deal.instNo = 6;
    LogCapture log;
    env.Parse(MdqpBuilder().Deal(deal).Build(), PORT);
    EXPECT_EQ(env.Inst(6).volume, 0u);
    EXPECT_EQ(Peer::Limits(env.Tcp(), 6).upper_limit_price, 0.0);
    EXPECT_FALSE(log.Contains("last_price"));
}

// The session is still bound to INE_2PS by Register, so number 2 means slot 20479 - 2 = 20477 and
// number 3 means slot 20476.
TEST_F(MdqpDecode, OrderStatistics) {
    Register(INE_2PS, Def("sc2409", 2));
    env.Parse(MdqpBuilder().Statis({2, 11, 22.5, 33, 44.5}).Statis({3, 1, 1.0, 1, 1.0}).Build(), PORT);
    const instrument& inst = env.Inst(20477);
    EXPECT_EQ(inst.bid_totvol, 11);
    EXPECT_EQ(inst.bid_totamount, 22.5);
    EXPECT_EQ(inst.ask_totvol, 33);
    EXPECT_EQ(inst.ask_totamount, 44.5);
    EXPECT_EQ(env.Inst(20476).bid_totvol, 0) << "unsubscribed";
}

// Price levels: each case is one or more messages of levels for instrument 1 (and 2).
struct LevelCase {
    const char* name;
    // Each inner list is sent as a message of its own. The grouping matters because an
    // instrument's first level in a new message clears its book. A level reads: instrument number,
    // direction ('0' bid, '1' ask), price, volume.
    std::vector<std::vector<sim::PriceDetail>> messages;
    // Six entries, although a book has five levels: index 5 is where levels beyond the fifth end
    // up.
    std::vector<double> bidPx;  // expected indexes 0..5
    // Read with the same index as bidPx, so it must be at least as long.
    std::vector<int32_t> bidVol;
    // An empty list leaves this side unchecked; six zeros check that it is empty.
    std::vector<double> askPx;
};

class PriceLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(PriceLevels, Placement) {
    SnapshotEnv env;
    env.Bind(PORT, SHFE_2PS);
    // Both instruments are registered first, because levels of an unsubscribed instrument are
    // skipped.
    env.Parse(MdqpBuilder().Inst(Def("cu2409", 1)).Inst(Def("cu2410", 2)).Build(), PORT);
    const LevelCase& c = GetParam();
    for (const auto& msg : c.messages) {
        MdqpBuilder b;
        for (const auto& l : msg) b.Level(l);
        env.Parse(b.Build(), PORT);
    }
    const instrument& inst = env.Inst(1);
    for (size_t i = 0; i < c.bidPx.size(); ++i) {
        // The comparison allows for rounding in the last bits and no more, so 100.000001 is told
        // apart from the 100.0 it should have replaced.
        EXPECT_DOUBLE_EQ(inst.bid_px[i], c.bidPx[i]) << "bid index " << i;
        EXPECT_EQ(inst.bid_vol[i], c.bidVol[i]) << "bid index " << i;
    }
    for (size_t i = 0; i < c.askPx.size(); ++i) EXPECT_DOUBLE_EQ(inst.ask_px[i], c.askPx[i]) << "ask index " << i;
}

// A level goes to the first index that is empty or holds no better price, and overwrites it
// without shifting the others: bids 100, 99, then 101 leave 101, 99. The search ends at index 5,
// so 95 and then 94 both land there and 94 remains. An instrument's first level in a message
// clears indexes 0 to 4 on both sides, which is why an old 95 survives at index 5.
INSTANTIATE_TEST_SUITE_P(
    MdqpDecode, PriceLevels,
    ::testing::Values(
        LevelCase{"TwoBidsThenAnAsk",
                  {{{1, '0', 100.0, 5}, {1, '0', 99.0, 6}, {1, '1', 101.0, 7}}},
                  {100.0, 99.0, 0, 0, 0, 0},
                  {5, 6, 0, 0, 0, 0},
                  {101.0, 0, 0, 0, 0, 0}},
        LevelCase{"EqualWithinToleranceReplaces",
                  {{{1, '0', 100.0, 5}, {1, '0', 100.000001, 9}}},
                  {100.000001, 0, 0, 0, 0, 0},
                  {9, 0, 0, 0, 0, 0},
                  {}},
        LevelCase{"BetterPriceOverwritesIndexZero",
                  {{{1, '0', 100.0, 5}, {1, '0', 99.0, 6}, {1, '0', 101.0, 7}}},
                  {101.0, 99.0, 0, 0, 0, 0},
                  {7, 6, 0, 0, 0, 0},
                  {}},
        LevelCase{"SixthAndSeventhBidLandAtIndexFive",
                  {{{1, '0', 100, 1},
                    {1, '0', 99, 2},
                    {1, '0', 98, 3},
                    {1, '0', 97, 4},
                    {1, '0', 96, 5},
                    {1, '0', 95, 6},
                    {1, '0', 94, 7}}},
                  {100, 99, 98, 97, 96, 94},
                  {1, 2, 3, 4, 5, 7},
                  {}},
        LevelCase{"AsksFillUpwards",
                  {{{1, '1', 101, 1},
                    {1, '1', 102, 2},
                    {1, '1', 103, 3},
                    {1, '1', 104, 4},
                    {1, '1', 105, 5},
                    {1, '1', 106, 6}}},
                  {},
                  {},
                  {101, 102, 103, 104, 105, 106}},
        LevelCase{"NewMessageStartsFromAnEmptyBook",
                  {{{1, '0', 100.0, 5}, {1, '0', 99.0, 6}, {1, '1', 101.0, 7}}, {{1, '0', 98.0, 1}}},
                  {98.0, 0, 0, 0, 0, 0},
                  {1, 0, 0, 0, 0, 0},
                  {0, 0, 0, 0, 0, 0}},
        LevelCase{
            "ClearingLeavesIndexFive",
            {{{1, '0', 100, 1}, {1, '0', 99, 2}, {1, '0', 98, 3}, {1, '0', 97, 4}, {1, '0', 96, 5}, {1, '0', 95, 6}},
             {{1, '0', 50, 9}}},
            {50, 0, 0, 0, 0, 95},
            {9, 0, 0, 0, 0, 6},
            {}},
        LevelCase{"AnotherInstrumentsLevelDoesNotClear",
                  {{{1, '0', 100.0, 5}, {2, '0', 10.0, 1}, {1, '0', 99.0, 6}}},
                  {100.0, 99.0, 0, 0, 0, 0},
                  {5, 6, 0, 0, 0, 0},
                  {}},
        LevelCase{"NoValuePriceIsZeroAndUnknownDirectionDropped",
                  {{{1, '0', DBL_MAX, 3}, {1, '2', 50.0, 4}}},
                  {0, 0, 0, 0, 0, 0},
                  {3, 0, 0, 0, 0, 0},
                  {}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// The definition is accepted but not subscribed, since recvall is off and the test lists no
// instruments. The level is then dropped with a line in the log, unlike a deal, which is dropped
// silently.
TEST_F(MdqpDecode, LevelOfUnsubscribedInstrumentIsSkippedWithALine) {
    env.config.recvall = 0;
    Register(SHFE_2PS, Def("cu2409", 1));
    LogCapture log;
    env.Parse(MdqpBuilder().Level(1, '0', 10.0, 1).Build(), PORT);
    EXPECT_TRUE(log.Contains("skip unsubscribed inst, instNo : 1"));
    EXPECT_EQ(env.Inst(1).bid_px[0], 0.0);
}

// One packet number is kept per exchange, shared by its two feeds. A session of unknown type
// writes the INE one.
TEST_F(MdqpDecode, PacketNumbersByExchange) {
    struct Case {
        EMdqpDataType type;
        int32_t shfe;
        int32_t ine;
    };
    // Each row gives both numbers after its message. The values rise from 11 to 15, so a write to
    // the wrong exchange shows up as a changed number in the other column.
    const Case cases[] = {
        {SHFE_2PS, 11, 0}, {SHFE_4PS, 12, 0}, {INE_2PS, 12, 13}, {INE_4PS, 12, 14}, {MDQP_DATA_TYPE_UNKNOW, 12, 15}};
    int32_t value = 11;
    for (const Case& c : cases) {
        env.Bind(PORT, c.type);
        LogCapture log;
        env.Parse(MdqpBuilder().PacketNo(value).Build(), PORT);
        EXPECT_TRUE(log.Contains("packet_no: " + std::to_string(value)));
        EXPECT_EQ(env.share->shfe_pktno, c.shfe) << c.type;
        EXPECT_EQ(env.share->ine_pktno, c.ine) << c.type;
        ++value;
    }
}

// The flag in the message header ends a feed, not its fields. Finishing sets the feed's own bit,
// logs the instrument count of its exchange and clears init, so the loop has to bind again for
// each row.
TEST_F(MdqpDecode, LastMessageFinishesItsFeedAndUnbinds) {
    struct Case {
        EMdqpDataType type;
        uint8_t bit;
        const char* line;
    };
    const Case cases[] = {
        {SHFE_2PS, 0x01, "shfe2ps init finished, total instruments:3"},
        {SHFE_4PS, 0x02, "shfe4ps init finished, total instruments:3"},
        {INE_2PS, 0x04, "ine2ps init finished, total instruments:2"},
        {INE_4PS, 0x08, "ine4ps init finished, total instruments:2"},
        {MDQP_DATA_TYPE_UNKNOW, 0x00, "init finished"},
    };
    // Set directly because the final line just prints them; the differing values show which
    // exchange's count was used.
    env.share->shfe_inst_cnt = 3;
    env.share->ine_inst_cnt = 2;
    for (const Case& c : cases) {
        env.finished.mask = 0;
        env.Bind(PORT, c.type);
        {
            LogCapture log;
            EXPECT_EQ(env.Parse(MdqpBuilder(mdqp::FLAG_NORMAL).PacketNo(1).Build(), PORT), RET_OK);
            EXPECT_EQ(env.finished.mask, 0) << "flag 0x11 never finishes";
            EXPECT_EQ(Peer::Session(env.Tcp(), PORT).init, 1);
            EXPECT_FALSE(log.Contains("init finished"));
        }
        LogCapture log;
        EXPECT_EQ(env.Parse(MdqpBuilder(mdqp::FLAG_LAST).Build(), PORT), RET_OK) << "length 0 still finishes";
        EXPECT_EQ(env.finished.mask, c.bit) << c.type;
        // The unknown type has no bit, so its row expects the general text "init finished" to be
        // absent.
        EXPECT_EQ(log.Contains(c.line), c.bit != 0) << c.type;
        EXPECT_EQ(Peer::Session(env.Tcp(), PORT).init, 0);
        EXPECT_EQ(Peer::Session(env.Tcp(), PORT).em_dqp_data_type, c.type) << "the type stays for the rest";
    }
}

// The first field has 3 bytes of data, so the next header starts 4 + 3 = 7 bytes on, with no
// padding. A walk that rounded up would lose the definition at the end.
TEST_F(MdqpDecode, UnknownFieldIsSkippedAndTheWalkGoesOn) {
    LogCapture log;
    env.Parse(MdqpBuilder()
                  .Field(0x0777, {1, 2, 3})
                  .Ignored(mdqp::FID_IGNORED_31, 5)
                  .Ignored(mdqp::FID_IGNORED_1003, 0)
                  .Snap(TOPIC_SHFE2PS, 1)
                  .Inst(Def("cu2409", 3))
                  .Build(),
              PORT);
    EXPECT_TRUE(log.Contains("unknown fieldID: 777"));
    // The ignored ids and the Snap field are known to the decoder and must not be reported.
    EXPECT_EQ(log.Count("unknown fieldID"), 1u);
    EXPECT_EQ(env.Id(3), "cu2409");
}

// Without a type a definition has no exchange and so no slot, and both counts stay 0. The packet
// number in the same message is still taken and goes to INE.
TEST_F(MdqpDecode, UnboundSessionAcceptsOnlyPacketNumbers) {
    env.Bind(PORT, MDQP_DATA_TYPE_UNKNOW);
    env.Parse(MdqpBuilder().Inst(Def("cu2409", 3)).PacketNo(42).Build(), PORT);
    EXPECT_EQ(env.share->shfe_inst_cnt, 0);
    EXPECT_EQ(env.share->ine_inst_cnt, 0);
    EXPECT_EQ(env.share->ine_pktno, 42);
}

TEST_F(MdqpDecode, FieldReachingPastTheMessageEndStopsTheWalk) {
    // The last definition's record is cut by the message length; the header of the
    // message still counts, so a last message still finishes its feed.
    Bytes full = MdqpBuilder(mdqp::FLAG_LAST).Inst(Def("cu2409", 1)).Inst(Def("cu2410", 2)).Build();
    // The length field does not count the 8 header bytes. Ten more bytes come off the end, which
    // cuts into the second record.
    const uint16_t cut = static_cast<uint16_t>(full.size() - 8 - 10);
    Bytes msg(full.begin(), full.end() - 10);
    // The length is stored low byte first in bytes 2 and 3. The buffer is shortened to match, so
    // the declared length and the real size agree and the cut field alone is out of step.
    msg[2] = static_cast<uint8_t>(cut);
    msg[3] = static_cast<uint8_t>(cut >> 8);
    LogCapture log;
    env.Parse(msg, PORT);
    EXPECT_TRUE(log.Contains("passes message end"));
    EXPECT_EQ(env.Id(1), "cu2409");
    EXPECT_EQ(env.Id(2), "");
    EXPECT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
}

TEST_F(MdqpDecode, DeclaredFieldSizeDoesNotChangeWhereTheRecordIsRead) {
    // A definition whose field_size says 4 is still read whole, then the walk moves 4 + 4 on.
    Bytes record = MdqpBuilder::InstRecord(Def("cu2409", 9));
    // The next header is then looked for at byte 8 + 4 + 4 = 16, inside the record itself. What is
    // found there does not matter to this test, which checks the definition alone.
    env.Parse(MdqpBuilder().FieldSized(mdqp::FID_INST_INFO, 4, record).Build(), PORT);
    EXPECT_EQ(env.Id(9), "cu2409");
}

}  // namespace
