// The book check of a completed snapshot: result codes, the order of the tests at each
// level, the scan over both exchanges and shielding.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "TcpTestSupport.h"
#include "support/LogCapture.h"

namespace {

// A book in check order: index 0 is ask5, 4 ask1, 5 bid1, 9 bid5.
struct Book {
    double px[10];
    int32_t vol[10];
};

// Turns check order back into the instrument's own layout, where index 0 is the best price on both
// sides: px[0] becomes ask_px[4], px[4] becomes ask_px[0] and px[5] becomes bid_px[0].
instrument MakeInstrument(const char* id, const Book& book) {
    instrument inst{};
    // At most 15 characters are copied into a zeroed id, so byte 15 stays 0 and ends the text.
    strncpy(reinterpret_cast<char*>(inst.inst_id), id, 15);
    for (int i = 0; i < 5; ++i) {
        inst.ask_px[4 - i] = book.px[i];
        inst.ask_vol[4 - i] = book.vol[i];
        inst.bid_px[i] = book.px[5 + i];
        inst.bid_vol[i] = book.vol[5 + i];
    }
    return inst;
}

// A sound book: asks 105..101, bids 100..96, volume 1 everywhere.
Book Sound() { return Book{{105, 104, 103, 102, 101, 100, 99, 98, 97, 96}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}; }

struct CheckCase {
    const char* name;
    const char* id;
    Book book;
    double upper;
    double lower;
    // 0 passes, -1 is a price outside the limits, -2 a price out of order, and -3 a price without
    // volume or a volume without price.
    int expected;
    const char* warning;  // expected warning text; empty when the book passes
};

// Works on its own copy of the book, so calls can be nested to change several levels.
Book With(Book b, int index, double px, int32_t vol) {
    b.px[index] = px;
    b.vol[index] = vol;
    return b;
}

// Comparisons with NaN are false, so it cannot pass as lower than the price before it. It also
// does not count as an empty price, which makes it a mismatch when the volume is 0.
const double kNaN = std::nan("");

// Levels are walked from index 0 to 9, with mismatch tested first, then limits, then order. Prices
// must fall strictly from one filled level to the next, and the warning names the later one: ask1
// and bid1 both at 100 fail at index 5. The limits allow a small tolerance, so 100.000005 passes
// against 100 and 100.00002 does not. In a spread, an id with a dash, a zero price with volume 5
// takes part in the order: 1, 0, -2.5 falls, but 1, -2.5, 0 rises at index 7.
const CheckCase kCases[] = {
    {"AllEmpty", "cu2409", Book{}, 0, 0, 0, ""},
    {"SoundBook", "cu2409", Sound(), 200, 50, 0, ""},
    {"EmptyLevelsAnywhere", "cu2409", With(With(With(Sound(), 0, 0, 0), 4, 0, 0), 7, 0, 0), 200, 50, 0, ""},
    {"Bid1PriceWithoutVolume", "cu2409", With(Sound(), 5, 100.0, 0), 200, 50, -3,
     "Price and Volume mismatch at index 5: price=100.000000, vol=0"},
    {"Ask5VolumeWithoutPrice", "cu2409", With(Sound(), 0, 0, 3), 200, 50, -3,
     "Price and Volume mismatch at index 0: price=0.000000, vol=3"},
    {"NegativeVolumeIsNoVolume", "cu2409", With(Sound(), 5, 100.0, -4), 200, 50, -3,
     "Price and Volume mismatch at index 5: price=100.000000, vol=-4"},
    {"SpreadZeroPriceBeforeNegative", "cu2409-cu2410",
     Book{{0, 0, 0, 0, 3.0, 1.0, 0, -2.5, 0, 0}, {0, 0, 0, 0, 1, 1, 5, 0, 0, 0}}, 0, 0, 0, ""},
    {"SpreadNegativeBeforeZero", "cu2409-cu2410",
     Book{{0, 0, 0, 0, 3.0, 1.0, -2.5, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 0, 5, 0, 0}}, 0, 0, -2,
     "The price is abnormal, price index is :7 "},
    {"AtUpperLimit", "cu2409", With(Book{}, 4, 100.0, 1), 100.0, 90.0, 0, ""},
    {"UpperWithinTolerance", "cu2409", With(Book{}, 4, 100.000005, 1), 100.0, 90.0, 0, ""},
    {"AboveUpper", "cu2409", With(Book{}, 4, 100.00002, 1), 100.0, 90.0, -1,
     "(price > up) or (price < lower), price is 100.000020, up is 100.000000, lower is 90.000000, index is :4"},
    {"AtLowerLimit", "cu2409", With(Book{}, 5, 90.0, 1), 100.0, 90.0, 0, ""},
    {"LowerWithinTolerance", "cu2409", With(Book{}, 5, 89.999995, 1), 100.0, 90.0, 0, ""},
    {"BelowLower", "cu2409", With(Book{}, 5, 89.99998, 1), 100.0, 90.0, -1, "index is :5"},
    {"ZeroLimits", "cu2409", With(Book{}, 9, 0.001, 1), 0, 0, -1, "index is :9"},
    {"CrossedAtTouch", "cu2409", With(With(Book{}, 4, 100.0, 1), 5, 100.0, 2), 200, 50, -2,
     "The price is abnormal, price index is :5 "},
    {"Ask2BelowAsk1", "cu2409", With(With(Book{}, 3, 101.0, 1), 4, 102.0, 1), 200, 50, -2,
     "The price is abnormal, price index is :4 "},
    {"EqualBids", "cu2409", With(With(With(Book{}, 5, 100.0, 1), 6, 99.0, 1), 7, 99.0, 1), 200, 50, -2,
     "The price is abnormal, price index is :7 "},
    {"NaNWithVolumeFailsOrder", "cu2409", With(Book{}, 6, kNaN, 1), 200, 50, -2,
     "The price is abnormal, price index is :6 "},
    {"NaNWithoutVolumeIsMismatch", "cu2409", With(Book{}, 6, kNaN, 0), 200, 50, -3, "mismatch at index 6"},
    {"MismatchBeforeLimits", "cu2409", With(Sound(), 2, 500.0, 0), 200, 50, -3, "mismatch at index 2"},
    {"LimitsBeforeOrder", "cu2409", With(Sound(), 6, 250.0, 1), 200, 50, -1, "price is 250.000000, up is 200.000000"},
    {"OrderWithinLimits", "cu2409", With(Sound(), 6, 250.0, 1), 300, 50, -2, "price index is :6 "},
    {"TasNeverExamined", "cu2409TAS", With(Sound(), 5, 100.0, 0), 200, 50, 0, ""},
    {"TasInTheMiddle", "cuTAS09", With(Sound(), 0, 0, 9), 0, 0, 0, ""},
};

class PriceCheckCases : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PriceCheckCases, CodeAndWarning) {
    const CheckCase& c = GetParam();
    SnapshotEnv env;
    inter_info limits{c.upper, c.lower};
    LogCapture log(LOG_ERROR | LOG_WARNING);
    const int result = env.Tcp().ShfeInstPriceCheck(MakeInstrument(c.id, c.book), limits);
    EXPECT_EQ(result, c.expected);
    if (c.expected != 0) {
        EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
        // The check stops at the first level that fails, so a book with several faults still gives
        // one warning.
        EXPECT_EQ(log.Count("[W]"), 1u) << "one warning names the rule";
        // One line with the id and limits, then five asks and five bids.
        EXPECT_EQ(log.Count("[E]"), 11u) << "then the eleven lines of the book";
    } else {
        // A passing book must write no error or warning at all.
        EXPECT_EQ(log.Text(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(PriceCheck, PriceCheckCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(PriceCheck, BookLinesOfAFailedInstrument) {
    SnapshotEnv env;
    inter_info limits{120.5, 80.25};
    LogCapture log(LOG_ERROR);
    const int result = env.Tcp().ShfeInstPriceCheck(MakeInstrument("cu2409", With(Sound(), 5, 100.0, 0)), limits);
    EXPECT_EQ(result, -3);
    const std::string& text = log.Text();
    const char* lines[] = {"inst_id [cu2409]upper[120.500000]lower[80.250000]",
                           "ask5 px[105.000000]vol[1]",
                           "ask4 px[104.000000]vol[1]",
                           "ask3 px[103.000000]vol[1]",
                           "ask2 px[102.000000]vol[1]",
                           "ask1 px[101.000000]vol[1]",
                           "bid1 px[100.000000]vol[0]",
                           "bid2 px[99.000000]vol[1]",
                           "bid3 px[98.000000]vol[1]",
                           "bid4 px[97.000000]vol[1]",
                           "bid5 px[96.000000]vol[1]"};
    // Each search starts where the last line was found, so the lines must appear in this order and
    // not merely be present.
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = text.find(line, at);
        // Stops the test here, because a failed search would otherwise become the next starting
        // position.
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
}

// The upper limit lies below the lower one, so the ask of 1.0 would give -1 if limits applied to
// spreads. The result is -2, from the bid of 2.0 above that ask, yet the limits are still printed.
TEST(PriceCheck, SpreadLogsItsStoredLimits) {
    SnapshotEnv env;
    inter_info limits{1.0, 2.0};
    LogCapture log(LOG_ERROR);
    EXPECT_EQ(
        env.Tcp().ShfeInstPriceCheck(
            MakeInstrument("a-b", Book{{0, 0, 0, 0, 1.0, 2.0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 0, 0, 0, 0}}), limits),
        -2);
    EXPECT_TRUE(log.Contains("inst_id [a-b]upper[1.000000]lower[2.000000]"));
}

TEST(PriceCheck, CheckPriceOfAnEmptyListPasses) {
    SnapshotEnv env;
    std::vector<double> px;
    std::vector<int32_t> vol;
    double up = 0, low = 0;
    EXPECT_EQ(env.Tcp().CheckPrice(px, vol, up, low, false), 0);
}

class PriceCheckScan : public ::testing::Test {
protected:
    SnapshotEnv env;
    // Fills a slot directly and leaves the counts alone, so each test decides how far the scan
    // reaches. Limits are always set, because limits of 0 would refuse any positive price. An INE
    // slot is 20479 minus the number.
    void Put(uint32_t slot, const char* id, const Book& book, double upper = 200, double lower = 50) {
        env.Inst(slot) = MakeInstrument(id, book);
        Peer::Limits(env.Tcp(), slot) = inter_info{upper, lower};
    }
};

// Slots 1 and 2 are left empty and pass, as an all-zero book has nothing to compare. The three bad
// books give different codes, so the result itself shows which one ended the scan.
TEST_F(PriceCheckScan, StopsAtTheFirstFailureShfeFirst) {
    Put(0, "cu2409", Sound());
    Put(3, "cu2412", With(Sound(), 9, 96.0, 0));       // -3
    Put(4, "cu2501", Sound(), 100, 50);                // -1, never reached
    Put(20479, "sc2409", With(Sound(), 4, 100.0, 1));  // -2, never reached
    env.share->shfe_inst_cnt = 5;
    env.share->ine_inst_cnt = 1;
    LogCapture log(LOG_ERROR | LOG_WARNING);
    EXPECT_EQ(env.Tcp().ShfePriceCheck(), -3);
    EXPECT_TRUE(log.Contains("inst_id [cu2412]"));
    EXPECT_FALSE(log.Contains("inst_id [cu2501]"));
    EXPECT_FALSE(log.Contains("inst_id [sc2409]"));
}

// An SHFE count of 2 covers slots 0 and 1, and an INE count of 1 covers slot 20479 alone. Raising
// the INE count to 2 brings in slot 20478, and its bid5 without volume gives -3.
TEST_F(PriceCheckScan, CountsBoundTheScanOfEachExchange) {
    Put(2, "cu2409", With(Sound(), 9, 96.0, 0));
    Put(20479 - 1, "sc2409", With(Sound(), 9, 96.0, 0));
    env.share->shfe_inst_cnt = 2;
    env.share->ine_inst_cnt = 1;
    EXPECT_EQ(env.Tcp().ShfePriceCheck(), 0) << "slot 2 and INE number 1 lie beyond the counts";
    env.share->ine_inst_cnt = 2;
    EXPECT_EQ(env.Tcp().ShfePriceCheck(), -3);
}

// Shielding changes the result and not the work: each failure is still logged but the scan goes on
// and returns 0. The books fail by mismatch, limit and order in turn, so all three codes are
// covered.
TEST_F(PriceCheckScan, ShieldingExaminesEverythingAndPasses) {
    env.config.shield_price_check = true;
    Put(1, "cu2409", With(Sound(), 9, 96.0, 0));
    Put(2, "cu2410", Sound(), 100, 50);
    Put(20479, "sc2409", With(Sound(), 4, 100.0, 1));
    env.share->shfe_inst_cnt = 3;
    env.share->ine_inst_cnt = 1;
    LogCapture log(LOG_ERROR | LOG_WARNING);
    EXPECT_EQ(env.Tcp().ShfePriceCheck(), 0);
    EXPECT_TRUE(log.Contains("inst_id [cu2409]"));
    EXPECT_TRUE(log.Contains("inst_id [cu2410]"));
    EXPECT_TRUE(log.Contains("inst_id [sc2409]"));
    // One warning for each bad book; the empty slot 0 adds none.
    EXPECT_EQ(log.Count("[W]"), 3u);
}

}  // namespace
