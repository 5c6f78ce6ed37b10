/*
 * Feeds hand-built decode-port frames to the decoder and checks what each leaves behind: the
 * return code, the slot number, the instrument record, the packet counters, the snapshot time
 * register and the log. Most tests subscribe an instrument at change number 10, shape its record
 * through the returned reference, then parse a frame numbered 11 so that it counts as in order.
 * Tests that loop over cases clear the record first, because a parsed frame moves the change
 * number on and would make the next one stale. The later tests cover book moves, undo, bad records
 * and truncated frames.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/LogCapture.h"
#include "udp/UdpFixture.h"

using sim::MirpFrameBuilder;

namespace {
// Side values as the frames carry them; 2 is the nearest value the decoder rejects.
constexpr uint8_t BID = 0, ASK = 1;
// Event codes as the frames carry them; 0 and 4, just outside, are rejected as unknown.
constexpr uint8_t ADD = 1, MODIFY = 2, DEL = 3;
}  // namespace

// GoogleTest builds a new fixture object for each test, but cases looped over inside one test
// share it.
class ParseMirpTest : public UdpFixture {};

// Where a frame lands and what it leaves behind, by topic, number and record state.
TEST_F(ParseMirpTest, FrameRoutingAndResults) {
    // One frame against a record at change number 10, with all the effects expected from it. The
    // flags are separate because frames can be turned away at different stages, each leaving a
    // different set of traces.
    struct Case {
        const char* name;
        uint16_t topic;
        uint32_t instNo;
        uint32_t slot;  // where the instrument is subscribed (if `subscribe`)
        bool subscribe;
        const char* id;
        int8_t options;
        uint16_t firstField;
        uint32_t changeNo;  // record holds 10
        int expected;
        bool instNoWritten;  // m_refInstNo and the packet counter take this frame's values
        uint16_t type;       // record's type afterwards
        bool snapTimeWritten;
        const char* line;  // expected log text, if any
    };
    // SHFE numbers are their own slots, while INE slots run downwards from 20479: number 3 is
    // 20476 and 4095 is 16384. Change numbers around the record's 10 give the outcomes: 11
    // applies, 10 and 3 are stale and return 0, 12 is a gap and returns -1. A first field other
    // than 3 returns 1 without touching the book, so its 99 is not judged as a gap.
    const Case cases[] = {
        {"shfe in order", kShfeTopic, 7, 7, true, "cu2409", 1, 3, 11, 1, true, 0, true, nullptr},
        {"shfe 4ps topic", kShfe4Topic, 16383, 16383, true, "cu2409", 1, 3, 11, 1, true, 0, true, nullptr},
        {"ine first slot", kIneTopic, 0, 20479, true, "sc2409", 1, 3, 11, 1, true, 1, true, nullptr},
        {"ine last slot", kIne4Topic, 4095, 16384, true, "sc2409", 1, 3, 11, 1, true, 1, true, nullptr},
        {"unsupported topic", 777, 7, 7, true, "cu2409", 1, 3, 11, -1, false, 0, false, "unsupported topicID: 0x309"},
        {"unsubscribed", kShfeTopic, 7, 7, false, "", 1, 3, 11, 0, true, 0, false, "unsubscribed instrument"},
        {"option while off", kShfeTopic, 7, 7, true, "cu2409C72000", 0, 3, 11, 0, true, 0, false,
         "do not handle options, instrumentID: cu2409C72000"},
        {"option while on", kShfeTopic, 7, 7, true, "cu2409C72000", 1, 3, 11, 1, true, 0, true, nullptr},
        {"future while options off", kIneTopic, 3, 20476, true, "sc2409", 0, 3, 11, 1, true, 1, true, nullptr},
        {"not an increment", kIneTopic, 3, 20476, true, "sc2409", 1, 0x0004, 99, 1, true, 1, true, nullptr},
        {"already applied", kShfeTopic, 7, 7, true, "cu2409", 1, 3, 10, 0, true, 0, true, nullptr},
        {"older", kShfeTopic, 7, 7, true, "cu2409", 1, 3, 3, 0, true, 0, true, nullptr},
        {"gap", kShfeTopic, 7, 7, true, "cu2409", 1, 3, 12, -1, true, 0, true,
         "discontinuous changeNo: 12, expected changeNo: 11, instrumentID: cu2409, instrumentNo: 7, instrumentNo: 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears records, counters and registers, so a value found after Parse was written by this
        // case.
        memset(m_table.get(), 0, sizeof(share_t));
        m_registers.assign(m_registers.size(), 0);
        // A marker that equals no slot used here; it must survive when the topic is not supported.
        m_instNo = 0xDEAD;
        m_config.options = c.options;
        if (c.subscribe) Subscribe(c.slot, c.id, 10);
        // Set directly, after any subscription, so that unsubscribed records also hold a bid whose
        // change would show.
        Inst(c.slot).bid_px[0] = 50.0;
        Inst(c.slot).bid_vol[0] = 1;
        const instrument before = Inst(c.slot);

        MirpFrameBuilder frame(c.topic, c.instNo, c.changeNo, 93000, 500, 4242, c.firstField);
        frame.PriceChange(BID, 1, 2, 9, MODIFY);  // bid1 -> 101.0 x 9 when applied
        LogCapture log(LOG_MASK_ALL);
        EXPECT_EQ(Parse(frame.Bytes()), c.expected);

        EXPECT_EQ(m_instNo, c.instNoWritten ? c.slot : 0xDEADu);
        // Each exchange has one packet counter shared by its two topics. It is written even for
        // unsubscribed instruments and filtered options.
        const int32_t pkt = c.topic == kIneTopic || c.topic == kIne4Topic ? m_table->ine_pktno : m_table->shfe_pktno;
        EXPECT_EQ(pkt, c.instNoWritten ? 4242 : 0);
        EXPECT_EQ(Inst(c.slot).type, c.type);
        // The register takes the time of stale, gap and non-increment frames too, but not of
        // frames dropped for a missing subscription or a filtered option.
        EXPECT_EQ(m_registers[EXANIC_FPGA_SNAP_TIME], c.snapTimeWritten ? 93000u : 0u);
        // The return code alone does not tell: a frame that is not an increment also returns 1 but
        // leaves the record's book and change number as they were.
        const bool applied = c.expected == 1 && c.firstField == 3;
        EXPECT_EQ(Inst(c.slot).change_no, applied ? c.changeNo : before.change_no);
        EXPECT_EQ(Inst(c.slot).bid_px[0], applied ? 101.0 : 50.0);
        // The record's own time, unlike the register, moves only when the frame is applied.
        EXPECT_EQ(Inst(c.slot).update_time, applied ? 93000u : 0u);
        EXPECT_EQ(Inst(c.slot).update_milli_sec, applied ? 500u : 0u);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
    }
}

// The smallest frame the decoder takes is 24 bytes. Anything shorter fails and leaves the change
// number alone, while exactly 24 bytes is a valid update without records that still advances the
// number and the time.
TEST_F(ParseMirpTest, ShortFramesFailAndHeaderOnlyFrameStamps) {
    Subscribe(7, "cu2409", 10);
    const MirpFrameBuilder frame(kShfeTopic, 7, 11, 555, 12);
    {
        // One byte short of the minimum.
        LogCapture log(LOG_MASK_ALL);
        EXPECT_EQ(Parse(frame.Bytes(), 23), RET_FAILED);
        EXPECT_TRUE(log.Contains("packet length too small: 23")) << log.Text();
    }
    EXPECT_EQ(Parse(frame.Bytes(), 0), RET_FAILED);
    // Still 10 after both failures; otherwise the full frame below would be stale instead of in
    // order.
    EXPECT_EQ(Inst(7).change_no, 10u);
    EXPECT_EQ(Parse(frame.Bytes()), RET_TO_CALLBACK);  // 24 bytes: header and sequence only
    EXPECT_EQ(Inst(7).change_no, 11u);
    EXPECT_EQ(Inst(7).update_time, 555u);
    EXPECT_EQ(Inst(7).update_milli_sec, 12u);
}

// Three bad numbers per exchange, interleaved, must give one line each, naming the first number
// seen. Two lines in total show that one exchange's warning does not silence the other's.
TEST_F(ParseMirpTest, OutOfRangeNumbersWarnOncePerExchange) {
    LogCapture log(LOG_MASK_ALL);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Parse(MirpFrameBuilder(kShfeTopic, 16384 + i, 1).Bytes()), RET_OK);
        EXPECT_EQ(Parse(MirpFrameBuilder(kIneTopic, 4096 + i, 1).Bytes()), RET_OK);
    }
    EXPECT_EQ(log.Count("shfe InstNo [16384] is out of range [16383]"), 1u);
    EXPECT_EQ(log.Count("ine InstNo [4096] is out of range [4095]"), 1u);
    EXPECT_EQ(log.Count("out of range"), 2u);
    // An out-of-range number is turned away before the packet counter is written, unlike a number
    // in range that nobody subscribed.
    EXPECT_EQ(m_table->shfe_pktno, 0);
}

// Prices are absolute, codec + offset * tick, and replace the old value; volumes, open interest
// and amounts are changes added to it. An amount change is (volume change * codec + offset * tick)
// * multiplier.
TEST_F(ParseMirpTest, PricesAndAmountsFollowTickAndCodec) {
    // The reference points at the live record, so the checks after Parse read the decoder's result
    // directly.
    instrument& inst = Subscribe(7, "cu2409", 10, 0.5, 100.0, 10);
    inst.volume = 100;
    inst.turnover = 1000.0;
    inst.open_interest = 50.0;
    inst.bid_totvol = 5;
    inst.bid_totamount = 1.0;
    inst.ask_totvol = 6;
    inst.ask_totamount = 2.0;
    MirpFrameBuilder frame(kShfeTopic, 7, 11);
    frame.DealSummary(-3, 2, 4, -7).HighestPrice(10).LowestPrice(-10).BuyStatics(3, 1).SellStatics(-2, 6);
    EXPECT_EQ(Parse(frame.Bytes()), RET_TO_CALLBACK);
    // 100 - 3 * 0.5; the high and low below follow the same rule with offsets 10 and -10.
    EXPECT_DOUBLE_EQ(inst.last_px, 98.5);
    EXPECT_EQ(inst.volume, 102u);
    EXPECT_DOUBLE_EQ(inst.turnover, 1000.0 + 2020.0);  // (2*100 + 4*0.5) * 10
    // Open interest takes its change as it is, without tick or multiplier: 50 - 7.
    EXPECT_DOUBLE_EQ(inst.open_interest, 43.0);
    EXPECT_DOUBLE_EQ(inst.highest_price, 105.0);
    EXPECT_DOUBLE_EQ(inst.lowest_price, 95.0);
    EXPECT_EQ(inst.bid_totvol, 8);
    EXPECT_DOUBLE_EQ(inst.bid_totamount, 1.0 + (3 * 100.0 + 1 * 0.5) * 10);
    EXPECT_EQ(inst.ask_totvol, 4);
    // A negative volume change takes the amount below zero, here 2 + (-200 + 3) * 10 = -1968; it
    // is not clamped.
    EXPECT_DOUBLE_EQ(inst.ask_totamount, 2.0 + (-2 * 100.0 + 6 * 0.5) * 10);
}

// 0xFFFFFFFF + 2 wraps to 1 and INT32_MAX + 1 to INT32_MIN. Signed overflow is undefined in C++,
// so the second result can be relied on only if the sum is done in unsigned arithmetic.
TEST_F(ParseMirpTest, IntegerSumsWrapAt32Bits) {
    instrument& inst = Subscribe(7, "cu2409");
    inst.volume = 0xFFFFFFFFu;
    inst.bid_totvol = INT32_MAX;
    MirpFrameBuilder frame(kShfeTopic, 7, 11);
    frame.DealSummary(0, 2, 0, 0).BuyStatics(1, 0);
    EXPECT_EQ(Parse(frame.Bytes()), RET_TO_CALLBACK);
    EXPECT_EQ(inst.volume, 1u);
    EXPECT_EQ(inst.bid_totvol, INT32_MIN);
}

// Book moves on one side: prices are tick offsets with tick 1 and codec 0.
TEST_F(ParseMirpTest, BookMoves) {
    // `level` counts from 1, as in the frame; the expected arrays below count from 0.
    struct Op {
        uint8_t side, level;
        int32_t price;
        uint32_t volume;
        uint8_t event;
    };
    struct Case {
        const char* name;
        std::vector<double> startBids;  // volume 1 each
        std::vector<Op> ops;
        std::vector<double> bids;  // all ten levels afterwards
        std::vector<int32_t> vols;
    };
    // Each frame starts with a working depth of 5, even when ten levels are filled. An add that
    // fills a level within it pushes the rest down and deepens it, up to 10; a delete pulls levels
    // up, clears the last and shrinks it. So two deletes at level 5 leave depth 3, and the add at
    // level 4 overwrites 70 instead of pushing it to level 5. An add that leaves its level empty
    // still shifts 60 to level 6 but keeps depth 5, so the following delete does not bring 60
    // back.
    const Case cases[] = {
        {"add inside shifts down to level 6",
         {100, 90, 80, 70, 60},
         {{BID, 2, 95, 2, ADD}},
         {100, 95, 90, 80, 70, 60, 0, 0, 0, 0},
         {1, 2, 1, 1, 1, 1, 0, 0, 0, 0}},
        {"delete after add pulls level 6 back and clears it",
         {100, 90, 80, 70, 60},
         {{BID, 2, 95, 2, ADD}, {BID, 1, 0, 0, DEL}},
         {95, 90, 80, 70, 60, 0, 0, 0, 0, 0},
         {2, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
        {"add at empty level moves nothing",
         {100, 90},
         {{BID, 3, 80, 4, ADD}},
         {100, 90, 80, 0, 0, 0, 0, 0, 0, 0},
         {1, 1, 4, 0, 0, 0, 0, 0, 0, 0}},
        {"add deeper than the depth moves nothing",
         {100, 90, 80, 70, 60, 50, 40},
         {{BID, 7, 45, 3, ADD}},
         {100, 90, 80, 70, 60, 50, 45, 0, 0, 0},
         {1, 1, 1, 1, 1, 1, 3, 0, 0, 0}},
        {"six adds stop at depth 10 and drop level 10",
         {100, 90, 80, 70, 60},
         {{BID, 1, 101, 1, ADD},
          {BID, 1, 102, 1, ADD},
          {BID, 1, 103, 1, ADD},
          {BID, 1, 104, 1, ADD},
          {BID, 1, 105, 1, ADD},
          {BID, 1, 106, 1, ADD}},
         {106, 105, 104, 103, 102, 101, 100, 90, 80, 70},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"delete at level 5 with depth 5",
         {100, 90, 80, 70, 60},
         {{BID, 5, 0, 0, DEL}},
         {100, 90, 80, 70, 0, 0, 0, 0, 0, 0},
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        {"delete shrinks the depth for the next add",
         {100, 90, 80, 70, 60},
         {{BID, 5, 0, 0, DEL}, {BID, 5, 0, 0, DEL}, {BID, 4, 65, 2, ADD}},
         {100, 90, 80, 65, 0, 0, 0, 0, 0, 0},
         {1, 1, 1, 2, 0, 0, 0, 0, 0, 0}},
        {"modify changes one level only",
         {100, 90, 80},
         {{BID, 2, 91, 7, MODIFY}},
         {100, 91, 80, 0, 0, 0, 0, 0, 0, 0},
         {1, 7, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"add at level 5 leaving it empty keeps the depth",
         {100, 90, 80, 70, 60},
         {{BID, 5, 0, 0, ADD}, {BID, 5, 0, 0, DEL}},
         {100, 90, 80, 70, 0, 60, 0, 0, 0, 0},
         {1, 1, 1, 1, 0, 1, 0, 0, 0, 0}},
        {"levels 6 to 10 stay beyond the depth",
         {100, 90, 80, 70, 60, 50, 40, 30, 20, 10},
         {{BID, 1, 0, 0, DEL}},
         {90, 80, 70, 60, 0, 50, 40, 30, 20, 10},
         {1, 1, 1, 1, 0, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case left change number 11 and its own levels; without clearing them this frame
        // would not start from the case's book.
        memset(&Inst(7), 0, sizeof(instrument));
        instrument& inst = Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
        SetSide(inst.bid_px, inst.bid_vol, c.startBids, std::vector<int32_t>(c.startBids.size(), 1));
        MirpFrameBuilder frame(kShfeTopic, 7, 11);
        for (const Op& op : c.ops) frame.PriceChange(op.side, op.level, op.price, op.volume, op.event);
        // All of a case's operations travel in one frame, since the working depth they build up
        // does not last beyond it.
        EXPECT_EQ(Parse(frame.Bytes()), RET_TO_CALLBACK);
        for (int i = 0; i < 10; ++i) {
            // Exact comparison is sound here: with tick 1 and codec 0 the prices are small whole
            // numbers.
            EXPECT_EQ(inst.bid_px[i], c.bids[i]) << "level " << i + 1;
            EXPECT_EQ(inst.bid_vol[i], c.vols[i]) << "level " << i + 1;
        }
        for (int i = 0; i < 10; ++i) EXPECT_EQ(inst.ask_px[i], 0.0);  // the other side is untouched
    }
}

// Depth and shifts are kept per side: the add moves the asks down while the delete in the same
// frame moves the bids up.
TEST_F(ParseMirpTest, AskSideMovesIndependently) {
    instrument& inst = Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
    SetSide(inst.ask_px, inst.ask_vol, {101, 102, 103}, {1, 1, 1});
    SetSide(inst.bid_px, inst.bid_vol, {100, 99}, {1, 1});
    MirpFrameBuilder frame(kShfeTopic, 7, 11);
    // For a moment ask 100 meets bid 100. The book is checked after the last record, so the delete
    // that follows settles it in time.
    frame.PriceChange(ASK, 1, 100, 5, ADD);
    frame.PriceChange(BID, 1, 0, 0, DEL);  // bid 100 goes: the book is not crossed
    EXPECT_EQ(Parse(frame.Bytes()), RET_TO_CALLBACK);
    EXPECT_EQ(inst.ask_px[0], 100.0);
    EXPECT_EQ(inst.ask_px[3], 103.0);
    EXPECT_EQ(inst.bid_px[0], 99.0);
    EXPECT_EQ(inst.bid_px[1], 0.0);
}

// A frame that leaves a bad book is undone as a whole, not just the offending level. Order is
// strict: a bid equal to the ask counts as crossed, and two equal bids count as not falling.
TEST_F(ParseMirpTest, BrokenBookIsUndoneWhole) {
    struct Case {
        const char* name;
        std::vector<double> bids, asks;
        MirpFrameBuilder frame;
        const char* line;
    };
    const Case cases[] = {
        {"crossed",
         {99},
         {101},
         MirpFrameBuilder(kShfeTopic, 7, 11).PriceChange(BID, 1, 101, 1, MODIFY),
         "bad mirp crossed: bid1=101.00 >= ask1=101.00, inst=cu2409, restore"},
        {"bids not falling",
         {100, 99, 98},
         {101},
         MirpFrameBuilder(kShfeTopic, 7, 11).PriceChange(BID, 3, 99, 1, MODIFY),
         "bad mirp bid: bid[1]=99.00 <= bid[2]=99.00, inst=cu2409, restore"},
        {"asks not rising",
         {100},
         {101, 102, 103},
         MirpFrameBuilder(kShfeTopic, 7, 11).PriceChange(ASK, 2, 100, 1, MODIFY),
         "bad mirp ask: ask[0]=101.00 >= ask[1]=100.00, inst=cu2409, restore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(&Inst(7), 0, sizeof(instrument));
        instrument& inst = Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
        SetSide(inst.bid_px, inst.bid_vol, c.bids, std::vector<int32_t>(c.bids.size(), 1));
        SetSide(inst.ask_px, inst.ask_vol, c.asks, std::vector<int32_t>(c.asks.size(), 1));
        // A nonzero time shows that the undo also brings back the old time stamp.
        inst.update_time = 1;
        const instrument before = inst;
        // The cases are const, so the frame is copied before another record is added to it.
        MirpFrameBuilder frame = c.frame;
        // This valid record comes after the bad change, so the byte comparison also covers last
        // price, volume, turnover and open interest.
        frame.DealSummary(5, 1, 5, 1);
        LogCapture log(LOG_MASK_ALL);
        // An undone frame returns RET_OK, not RET_FAILED as a gap does.
        EXPECT_EQ(Parse(frame.Bytes()), RET_OK);
        EXPECT_EQ(memcmp(&inst, &before, sizeof(instrument)), 0) << "the record must be restored byte for byte";
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_EQ(inst.type, 0u);
    }
    // The restored change number makes the next frame a gap.
    EXPECT_EQ(Parse(MirpFrameBuilder(kShfeTopic, 7, 12).Bytes()), RET_FAILED);
}

// A level without price and volume is left out of the comparisons: bid 100, empty, 98 is in order,
// and an empty first ask does not count as crossed by bid 100.
TEST_F(ParseMirpTest, EmptyLevelsBetweenFilledOnesAreNotViolations) {
    instrument& inst = Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
    SetSide(inst.bid_px, inst.bid_vol, {100, 0, 98}, {1, 0, 1});
    SetSide(inst.ask_px, inst.ask_vol, {0, 102}, {0, 1});
    EXPECT_EQ(Parse(MirpFrameBuilder(kShfeTopic, 7, 11).PriceChange(BID, 4, 97, 1, MODIFY).Bytes()), RET_TO_CALLBACK);
}

// TAS at the start or the end of the id turns the check off. Bid 100 against ask 100 would be
// undone for a plain id, but here it is applied and stays.
TEST_F(ParseMirpTest, TasInstrumentsSkipTheBookCheck) {
    for (const char* id : {"TAScu2409", "cuTAS"}) {
        memset(&Inst(7), 0, sizeof(instrument));
        instrument& inst = Subscribe(7, id, 10, 1.0, 0.0, 1);
        SetSide(inst.ask_px, inst.ask_vol, {100}, {1});
        EXPECT_EQ(Parse(MirpFrameBuilder(kShfeTopic, 7, 11).PriceChange(BID, 1, 100, 1, ADD).Bytes()), RET_TO_CALLBACK)
            << id;
        EXPECT_EQ(inst.bid_px[0], 100.0) << id;
    }
}

// A bad price change costs only itself: the next record in the frame is still applied and the
// frame still reports an update.
TEST_F(ParseMirpTest, BadPriceChangesAreSkippedAndTheRestApplies) {
    struct Case {
        uint8_t side, level, event;
        const char* line;
    };
    // Levels 0 and 11 lie just outside the valid 1 to 10.
    const Case cases[] = {
        {BID, 0, ADD, "invalid priceLevel: 0, instrumentID: cu2409"},
        {BID, 11, ADD, "invalid priceLevel: 11, instrumentID: cu2409"},
        {BID, 1, 4, "unkonwn event type: 4"},
        {2, 1, 0, "unkonwn event type: 0"},  // the event type is tested first
        {2, 1, ADD, "unkonwn md entry type: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        memset(&Inst(7), 0, sizeof(instrument));
        instrument& inst = Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
        MirpFrameBuilder frame(kShfeTopic, 7, 11);
        // The bad change carries price 50 and the good one 60, so a 50 pushed down to level 2
        // would show that the bad one had been applied.
        frame.PriceChange(c.side, c.level, 50, 1, c.event).PriceChange(BID, 1, 60, 2, ADD);
        LogCapture log(LOG_MASK_ALL);
        EXPECT_EQ(Parse(frame.Bytes()), RET_TO_CALLBACK);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_EQ(inst.bid_px[0], 60.0);
        EXPECT_EQ(inst.bid_vol[0], 2);
        EXPECT_EQ(inst.bid_px[1], 0.0);
    }
}

// An unknown or incomplete record ends the reading of the frame, but what was applied before it
// stays and the frame still reports an update. One or two left-over bytes end it without an error
// line.
TEST_F(ParseMirpTest, UnknownOrTruncatedRecordsEndTheLoop) {
    struct Case {
        const char* name;
        std::vector<uint8_t> tail;
        const char* line;  // nullptr: no error expected
    };
    // Ids are little-endian, so 0x99, 0x19 reads as 0x1999. The logged length is what remains of
    // the frame from that record on: 8 + 8 = 16 for the unknown id and 10 + 8 = 18 for the cut
    // deal summary.
    const Case cases[] = {
        // The 8-byte highest-price record that follows is never reached.
        {"unknown id", {0x99, 0x19, 0, 0, 0, 0, 0, 0}, "abnormal process fieldID: 0x1999 length: 16"},
        {"deal summary cut short", {0x02, 0x10, 1, 0, 0, 0, 1, 0, 0, 0}, "abnormal process fieldID: 0x1002 length: 18"},
        {"one trailing byte", {0x02}, nullptr},
        {"two trailing bytes", {0x02, 0x10}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(&Inst(7), 0, sizeof(instrument));
        instrument& inst = Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
        MirpFrameBuilder frame(kShfeTopic, 7, 11);
        frame.PriceChange(BID, 1, 60, 2, ADD);
        // With an error expected, the high price goes behind the bad bytes, where it must not be
        // reached; otherwise it goes in front, where it must be applied.
        if (c.line != nullptr)
            frame.Raw(c.tail).HighestPrice(70);
        else
            frame.HighestPrice(70).Raw(c.tail);
        LogCapture log(LOG_MASK_ALL);
        EXPECT_EQ(Parse(frame.Bytes()), RET_TO_CALLBACK);
        EXPECT_EQ(inst.bid_px[0], 60.0);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
            EXPECT_EQ(inst.highest_price, 0.0);
        } else {
            EXPECT_FALSE(log.Contains("abnormal process")) << log.Text();
            EXPECT_EQ(inst.highest_price, 70.0);
        }
    }
}

// Ending the record loop early does not skip the book check: bid 100 meets ask 100, so the add is
// undone and the change number goes back to 10.
TEST_F(ParseMirpTest, UnknownRecordBeforeACrossingChangeStillChecksTheBook) {
    instrument& inst = Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
    SetSide(inst.ask_px, inst.ask_vol, {100}, {1});
    MirpFrameBuilder frame(kShfeTopic, 7, 11);
    frame.PriceChange(BID, 1, 100, 1, ADD).Raw({0x77, 0x77, 0, 0});
    EXPECT_EQ(Parse(frame.Bytes()), RET_OK);
    EXPECT_EQ(inst.bid_px[0], 0.0);
    EXPECT_EQ(inst.change_no, 10u);
}

// Capturing at the full mask turns the debug lines on. They show the frame as read: 0x3e8 is topic
// 1000, and the record's change number is logged as 10, before the frame's 11 replaces it.
TEST_F(ParseMirpTest, DebugLinesTraceEachFrameWhenEnabled) {
    Subscribe(7, "cu2409", 10);
    MirpFrameBuilder frame(kShfeTopic, 7, 11, 93000, 250, 77);
    frame.HighestPrice(1);
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(Parse(frame.Bytes()), RET_TO_CALLBACK);
    EXPECT_TRUE(log.Contains("[X] ")) << log.Text();
    EXPECT_TRUE(log.Contains("topicID: 0x3e8, snapMillisec: 250, snapTime: 93000, packetNo: 77"));
    EXPECT_TRUE(log.Contains("fieldID: 0x3, instrumentNo: 7, changeNo: 11"));
    EXPECT_TRUE(log.Contains("snap instrumentID: cu2409, changeNo: 10"));
    EXPECT_TRUE(log.Contains("fieldID: 0x1011"));
}

// Cuts one frame at each length from 0 to its full size. Below 24 bytes it fails; from there on,
// records that are cut off are dropped and the frame still reports an update.
TEST_F(ParseMirpTest, EveryTruncationIsReadWithinItsLength) {
    instrument& inst = Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
    SetSide(inst.bid_px, inst.bid_vol, {100, 99}, {1, 1});
    SetSide(inst.ask_px, inst.ask_vol, {101, 102}, {1, 1});
    const instrument start = inst;
    MirpFrameBuilder frame(kShfeTopic, 7, 11);
    // The change keeps bid 1 at 100, under ask 101, so the book stays valid wherever the cut falls
    // and no length can end in an undo.
    frame.PriceChange(BID, 1, 100, 3, MODIFY).DealSummary(100, 1, 100, 1).BuyStatics(1, 1).SellStatics(1, 1);
    LogCapture quiet(0);
    for (uint32_t len = 0; len <= frame.Size(); ++len) {
        // Puts the change number back to 10; without this, the second accepted length would be
        // stale and return RET_OK.
        inst = start;
        const int result = Parse(frame.Bytes(), len);
        EXPECT_EQ(result, len < 24 ? RET_FAILED : RET_TO_CALLBACK) << len;
    }
}
