// exanic-sim check: a recording of mdrecorder read back and compared with the truth file.
// The fixture is a small moved market: its truth file as serve writes it, and for each
// instrument a line as the recorder prints it from a correct handler's record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/market/EventGenerator.h"
#include "sim/market/TruthWriter.h"
#include "sim/tool/CheckCommand.h"
#include "sim/tool/RecordedCsv.h"
#include "sim/tool/RecordingCheck.h"
#include "sim/tool/TruthTable.h"

using sim::Exchange;
using sim::RecordedCsv;
using sim::RecordingCheck;
using sim::TruthTable;

namespace {

// 35 columns, in the order RecorderLine prints them; in the levels the volume stands before the
// price. The tests pick cells by these names, so header and format string have to change together.
// The line end is part of the text because Recording() appends the data lines directly.
const char RECORDER_HEADER[] =
    "type,inst_id,update_time,update_milli_sec,change_no,last_px,volume,turnover,open_interest,"
    "bid1_volume,bid1_price,bid2_volume,bid2_price,bid3_volume,bid3_price,bid4_volume,bid4_price,"
    "bid5_volume,bid5_price,ask1_volume,ask1_price,ask2_volume,ask2_price,ask3_volume,ask3_price,"
    "ask4_volume,ask4_price,ask5_volume,ask5_price,bid_volume,bid_amount,ask_volume,ask_amount,"
    "highest_price,lowest_price\n";

// The line mdrecorder writes for a record holding the instrument's state.
std::string RecorderLine(const sim::Instrument& inst) {
    const sim::InstrumentState& s = inst.state;
    // Zeroed, so a level the book does not have prints as volume 0 and price 0.00.
    double bidPx[5] = {}, askPx[5] = {};
    int bidVol[5] = {}, askVol[5] = {};
    for (size_t k = 0; k < 5; ++k) {
        if (k < s.bids.Depth()) {
            bidPx[k] = inst.Price(s.bids.At(k).offset);
            bidVol[k] = s.bids.At(k).volume;
        }
        if (k < s.asks.Depth()) {
            askPx[k] = inst.Price(s.asks.At(k).offset);
            askVol[k] = s.asks.At(k).volume;
        }
    }
    char buf[2048];
    // The arguments follow the header column by column. The id is cut to 15 characters, and the
    // time is split into SnapTime's value and the remaining milliseconds: an updateMs of 34200500
    // gives 500 in update_milli_sec.
    std::snprintf(buf, sizeof buf,
                  "%u,%.15s,%u,%d,%d,%.2f,%d,%.2f,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,"
                  "%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%.2f,%.2f\n",
                  static_cast<unsigned>(inst.spec.exchange), inst.spec.id.c_str(),
                  sim::EventGenerator::SnapTime(s.updateMs), static_cast<int>(s.updateMs % 1000),
                  static_cast<int>(s.changeNo), inst.LastPrice(), static_cast<int>(s.volume), s.turnover,
                  s.openInterest, bidVol[0], bidPx[0], bidVol[1], bidPx[1], bidVol[2], bidPx[2], bidVol[3], bidPx[3],
                  bidVol[4], bidPx[4], askVol[0], askPx[0], askVol[1], askPx[1], askVol[2], askPx[2], askVol[3],
                  askPx[3], askVol[4], askPx[4], s.bidTotVol, s.bidTotAmount, s.askTotVol, s.askTotAmount,
                  inst.HighestPrice(), inst.LowestPrice());
    return buf;
}

// Splits at each comma without any quoting. An empty cell in the middle is kept, but nothing is
// added after a trailing comma, and a line end stays in the last cell, which is why callers cut it
// off first.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) out.push_back(cell);
    return out;
}

// The comma is written only once there is text before it, so the first cell must not be empty.
std::string Join(const std::vector<std::string>& cells) {
    std::string s;
    for (const std::string& c : cells) s += (s.empty() ? "" : ",") + c;
    return s;
}

// A line ("\n" kept) with one column set to `value`; `header` names the columns.
std::string WithColumn(const std::string& header, std::string line, const std::string& column,
                       const std::string& value) {
    // The line end is taken off before splitting and put back after joining. Left on, it would be
    // part of lowest_price and vanish when that column is replaced.
    const bool newline = !line.empty() && line.back() == '\n';
    if (newline) line.pop_back();
    // Cuts the header at its line end; a header without one is used whole, since find() then gives
    // npos.
    std::vector<std::string> names = Split(header.substr(0, header.find('\n')));
    std::vector<std::string> cells = Split(line);
    for (size_t i = 0; i < names.size(); ++i) {
        // at() throws if the line has fewer cells than the header. A column name that is not in
        // the header changes nothing.
        if (names[i] == column) cells.at(i) = value;
    }
    return Join(cells) + (newline ? "\n" : "");
}

std::string Column(const std::string& header, const std::string& line, const std::string& column) {
    std::vector<std::string> names = Split(header.substr(0, header.find('\n')));
    std::vector<std::string> cells = Split(line.substr(0, line.find('\n')));
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == column) return cells.at(i);
    }
    // Stands for an unknown column and cannot be mistaken for a printed number.
    return "?";
}

// Parses a recording whose header has to be usable. Malformed data lines do not make Read() fail;
// they are found in Problems(), so tests with bad lines use this helper too.
RecordedCsv Recorded(const std::string& text) {
    RecordedCsv r;
    std::istringstream in(text);
    std::string error;
    EXPECT_TRUE(r.Read(in, &error)) << error;
    return r;
}

// The counterpart for the truth file, with the same split between a failed read and reported
// lines.
TruthTable Truth(const std::string& text) {
    TruthTable t;
    std::istringstream in(text);
    std::string error;
    EXPECT_TRUE(t.Read(in, &error)) << error;
    return t;
}

// googletest builds a new fixture for each test, and the fixed seed 11 is meant to give them the
// same market. It holds four instruments on each exchange, eight in all, which is where the counts
// of 7, 8 and 10 in the tests come from.
class RecordingCheckTest : public testing::Test {
protected:
    RecordingCheckTest() : m_market(11, 4) {
        sim::EventGenerator gen(m_market, 11);
        gen.SetExchange(Exchange::SHFE, true, 1000);
        gen.SetExchange(Exchange::INE, true, 5000);
        for (int i = 0; i < 2000; ++i) gen.Next();
        // Taken after the last change. The market is not moved again, so the lines printed from it
        // later describe the same state as this text.
        m_truth = sim::TruthWriter::Text(m_market, {Exchange::SHFE, Exchange::INE});
    }

    // Every instrument's final line, SHFE first.
    std::vector<std::string> FinalLines() const {
        // Indices 0 to 3 are SHFE and 4 to 7 are INE. The tests rely on this when they change a
        // line by index and then expect a certain instrument in the result.
        std::vector<std::string> lines;
        for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
            for (const sim::Instrument& inst : m_market.Instruments(e)) lines.push_back(RecorderLine(inst));
        }
        return lines;
    }

    // The header is the file's first line, so lines[i] stands on line i + 2. The expected line
    // numbers in the tests follow from that.
    std::string Recording(const std::vector<std::string>& lines) const {
        std::string s = RECORDER_HEADER;
        for (const std::string& l : lines) s += l;
        return s;
    }

    sim::Market m_market;
    std::string m_truth;
};

TEST_F(RecordingCheckTest, FinalLinesOfACorrectRecordingMatch) {
    // An earlier, different line of an instrument does not count: only its last one.
    std::vector<std::string> lines = FinalLines();
    lines.insert(lines.begin(), WithColumn(RECORDER_HEADER, lines[2], "last_px", "1.00"));
    const RecordedCsv rec = Recorded(Recording(lines));
    const RecordingCheck::Result r = RecordingCheck::Compare(rec, Truth(m_truth));
    // Updates count lines and instruments count distinct ids: 8 final lines and the inserted one
    // make 9 updates of 8 instruments.
    EXPECT_EQ(r.updates, 9u);
    EXPECT_EQ(r.instruments, 8u);
    EXPECT_EQ(r.truthInstruments, 8u);
    EXPECT_EQ(r.matching, 8u);
    // The message is evaluated only when the expectation fails, that is when there is a first
    // mismatch to index.
    EXPECT_TRUE(r.mismatches.empty()) << r.mismatches[0].field;
    EXPECT_TRUE(r.Passed());
    EXPECT_TRUE(rec.Problems().empty());
    const RecordedCsv::Instrument* third = rec.Find(0, m_market.Instruments(Exchange::SHFE)[2].spec.id);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->updates, 2u);
    EXPECT_EQ(third->lastLineNo, 5u);
}

// Every compared field, a price, an amount and a whole number of each group: a wrong value
// in the last line is one mismatch naming the instrument, the field and both values.
TEST_F(RecordingCheckTest, EachFieldThatDiffersIsListed) {
    // The two files name most of these columns differently, so each case carries both names. The
    // decimal flag chooses a replacement of the right form.
    const struct {
        const char* column;
        const char* truthColumn;
        bool decimal;
    } cases[] = {
        {"change_no", "change_no", false},
        {"last_px", "last_px", true},
        {"volume", "volume", false},
        {"turnover", "turnover", true},
        {"open_interest", "open_interest", true},
        {"bid1_price", "bid_px1", true},
        {"bid5_volume", "bid_vol5", false},
        {"ask1_volume", "ask_vol1", false},
        {"ask4_price", "ask_px4", true},
        {"bid_volume", "bid_totvol", false},
        {"bid_amount", "bid_totamount", true},
        {"ask_volume", "ask_totvol", false},
        {"ask_amount", "ask_totamount", true},
        {"highest_price", "highest_price", true},
        {"lowest_price", "lowest_price", true},
    };
    const TruthTable truth = Truth(m_truth);
    const sim::Instrument& inst = m_market.Instruments(Exchange::INE)[1];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        std::vector<std::string> lines = FinalLines();
        // The replacement has to be valid for its column. A value such as 123456.78 in a
        // whole-number column would make the line malformed, and it would be skipped instead of
        // compared.
        const std::string bad = c.decimal ? "123456.78" : "987654";
        // The lines are rebuilt for each case, so just one field is wrong at a time and the other
        // seven instruments keep matching.
        lines[5] = WithColumn(RECORDER_HEADER, lines[5], c.column, bad);
        const RecordingCheck::Result r = RecordingCheck::Compare(Recorded(Recording(lines)), truth);
        EXPECT_FALSE(r.Passed());
        EXPECT_EQ(r.matching, 7u);
        ASSERT_EQ(r.mismatches.size(), 1u);
        const RecordingCheck::Mismatch& m = r.mismatches[0];
        EXPECT_EQ(m.instrument, "INE " + inst.spec.id);
        EXPECT_EQ(m.field, c.column);
        EXPECT_EQ(m.recorded, bad);
        // The truth as a correct recorder prints it.
        EXPECT_EQ(m.truth, Column(RECORDER_HEADER, RecorderLine(inst), c.column));
        if (!c.decimal) {
            // Whole numbers read the same in both files, so the value can also be checked against
            // the truth file's own text. Decimals are left out because the truth may hold more
            // digits than the two printed.
            EXPECT_EQ(m.truth, TruthTable::Value(*truth.Find(1, inst.spec.id), c.truthColumn));
        }
    }
}

// Prices and amounts are compared as the recorder prints them: two decimals.
TEST_F(RecordingCheckTest, PricesAreComparedAtTwoDecimals) {
    // The truth value is rounded to two decimals and the result compared as text. 70010.006
    // becomes 70010.01 and so differs from a recorded 70010.00, while a recorded 0 or 12.0 differs
    // from 0.00 or 12.00 although the numbers are equal.
    const struct {
        const char* truthValue;
        const char* recorded;
        bool same;
    } cases[] = {
        {"70010.004", "70010.00", true},
        {"70010.006", "70010.01", true},
        {"70010.006", "70010.00", false},
        {"-0.004", "-0.00", true},
        {"0", "0.00", true},
        {"0", "0", false},
        {"12", "12.00", true},
        {"12", "12.0", false},
    };
    const std::string header = sim::TruthWriter::Header();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.truthValue) + " vs " + c.recorded);
        std::istringstream in(m_truth);
        std::string text, line;
        for (size_t n = 0; std::getline(in, line); ++n) {
            text += (n == 1 ? WithColumn(header, line, "last_px", c.truthValue) : line) + "\n";
        }
        std::vector<std::string> lines = FinalLines();
        lines[0] = WithColumn(RECORDER_HEADER, lines[0], "last_px", c.recorded);
        const RecordingCheck::Result r = RecordingCheck::Compare(Recorded(Recording(lines)), Truth(text));
        EXPECT_EQ(r.Passed(), c.same);
        // Only the first instrument is touched, so a difference lowers the count from 8 to 7.
        EXPECT_EQ(r.matching, c.same ? 8u : 7u);
    }
}

// An instrument the truth does not have, or has on the other exchange only, differs.
TEST_F(RecordingCheckTest, InstrumentMissingFromTheTruthDiffers) {
    std::vector<std::string> lines = FinalLines();
    // The first of the two added lines takes an id that exists on SHFE and moves it to INE. It
    // passes for a known instrument only if the exchange is ignored in the lookup.
    const std::string shfeId = m_market.Instruments(Exchange::SHFE)[0].spec.id;
    lines.push_back(WithColumn(RECORDER_HEADER, lines[0], "type", "1"));          // SHFE's id as INE
    lines.push_back(WithColumn(RECORDER_HEADER, lines[0], "inst_id", "zz9999"));  // nowhere
    const RecordingCheck::Result r = RecordingCheck::Compare(Recorded(Recording(lines)), Truth(m_truth));
    // Both additions count as instruments of their own beside the 8 real ones, since type and id
    // together tell instruments apart.
    EXPECT_EQ(r.instruments, 10u);
    EXPECT_EQ(r.matching, 8u);
    ASSERT_EQ(r.mismatches.size(), 2u);
    // There is no single field to blame, so the mismatch names "instrument" as its field.
    EXPECT_EQ(r.mismatches[0].instrument, "INE " + shfeId);
    EXPECT_EQ(r.mismatches[0].field, "instrument");
    EXPECT_EQ(r.mismatches[1].instrument, "SHFE zz9999");
    EXPECT_FALSE(r.Passed());
}

// A malformed line is reported with its number and skipped; the lines around it count.
TEST_F(RecordingCheckTest, MalformedLinesAreReportedAndSkipped) {
    const std::vector<std::string> good = FinalLines();
    const std::string& l = good[3];
    // The cases start from a correct line and break one thing each: a field too few, a field too
    // many, an empty line, or a value its column cannot hold. The twenty nines are all digits but
    // exceed 64 bits, so they test the range and not the spelling.
    const struct {
        std::string line;
        const char* reason;
    } cases[] = {
        {l.substr(0, l.rfind(',')) + "\n", "34 fields, expected 35"},
        {l.substr(0, l.size() - 1) + ",7\n", "36 fields, expected 35"},
        {"\n", "empty line"},
        {WithColumn(RECORDER_HEADER, l, "last_px", "abc"), "last_px 'abc' is not a number"},
        {WithColumn(RECORDER_HEADER, l, "last_px", ""), "last_px '' is not a number"},
        {WithColumn(RECORDER_HEADER, l, "volume", "12.5"), "volume '12.5' is not a whole number"},
        {WithColumn(RECORDER_HEADER, l, "change_no", "99999999999999999999"),
         "change_no '99999999999999999999' is not"},
        {WithColumn(RECORDER_HEADER, l, "inst_id", ""), "inst_id '' is not an instrument id"},
        {WithColumn(RECORDER_HEADER, l, "inst_id", "cu 2409"), "inst_id 'cu 2409' is not an instrument id"},
        {WithColumn(RECORDER_HEADER, l, "type", "2"), "type '2' is neither 0 (SHFE) nor 1 (INE)"},
        {WithColumn(RECORDER_HEADER, l, "type", "x"), "type 'x' is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The bad line stands last for its instrument: were it taken, instrument 3 would differ.
        std::vector<std::string> lines = good;
        lines.insert(lines.begin() + 4, c.line);
        const RecordedCsv rec = Recorded(Recording(lines));
        ASSERT_EQ(rec.Problems().size(), 1u);
        EXPECT_EQ(rec.Problems()[0].lineNo, 6u);
        EXPECT_NE(rec.Problems()[0].reason.find(c.reason), std::string::npos) << rec.Problems()[0].reason;
        // The bad line is not counted as an update.
        EXPECT_EQ(rec.Updates(), 8u);
        const RecordingCheck::Result r = RecordingCheck::Compare(rec, Truth(m_truth));
        // A malformed line alone does not fail the check; it is only listed in the report.
        EXPECT_TRUE(r.Passed());
        const std::string report = RecordingCheck::Report(rec, Truth(m_truth), r, 0);
        EXPECT_NE(report.find("malformed lines      1\n  line 6: "), std::string::npos) << report;
    }
}

// A line cut short by a stopped writer (no line end) is not taken, even when its fields
// are all there.
TEST_F(RecordingCheckTest, LastLineWithoutLineEndIsSkipped) {
    std::vector<std::string> lines = FinalLines();
    // The cut line is complete and parses, but holds another lowest_price, so taking it would show
    // as a mismatch. A number broken off early looks just like this, and only the missing line end
    // gives it away.
    std::string cut = WithColumn(RECORDER_HEADER, lines[7], "lowest_price", "1");
    cut.pop_back();
    lines.push_back(cut);
    const RecordedCsv rec = Recorded(Recording(lines));
    ASSERT_EQ(rec.Problems().size(), 1u);
    // One header line and eight good lines come before it.
    EXPECT_EQ(rec.Problems()[0].lineNo, 10u);
    EXPECT_EQ(rec.Problems()[0].reason, "incomplete last line (no line end)");
    EXPECT_TRUE(RecordingCheck::Compare(rec, Truth(m_truth)).Passed());
}

TEST_F(RecordingCheckTest, RecordingWithoutUpdatesFails) {
    // With no lines there are no mismatches either, so a pass has to depend on more than an empty
    // mismatch list.
    const RecordedCsv rec = Recorded(RECORDER_HEADER);
    const RecordingCheck::Result r = RecordingCheck::Compare(rec, Truth(m_truth));
    EXPECT_EQ(r.updates, 0u);
    EXPECT_EQ(r.instruments, 0u);
    EXPECT_FALSE(r.Passed());
    const std::string report = RecordingCheck::Report(rec, Truth(m_truth), r, 4);
    EXPECT_NE(report.find("FAIL: nothing was recorded\n"), std::string::npos) << report;
}

TEST_F(RecordingCheckTest, FileWithoutUsableHeaderIsRefused) {
    // In turn: no text at all, the first column renamed by overwriting the five characters
    // "type,", that column given twice, and a truth file passed in place of a recording.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "no header line (empty file)"},
        {std::string(RECORDER_HEADER).replace(0, 5, "kind,"), "header has no column 'type'"},
        {Split(RECORDER_HEADER)[0] + "," + RECORDER_HEADER, "header names column 'type' twice"},
        {m_truth, "header has no column 'type'"},
    };
    for (const auto& c : cases) {
        RecordedCsv rec;
        std::istringstream in(c.text);
        std::string error;
        EXPECT_FALSE(rec.Read(in, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    TruthTable truth;
    // The same mix-up the other way round: a recording given as the truth file is refused because
    // of its header.
    std::istringstream in(RECORDER_HEADER);
    std::string error;
    EXPECT_FALSE(truth.Read(in, &error));
    EXPECT_NE(error.find("header has no column 'exchange'"), std::string::npos) << error;
}

TEST_F(RecordingCheckTest, MalformedTruthLinesAreReportedAndSkipped) {
    const std::string header = sim::TruthWriter::Header();
    std::istringstream in(m_truth);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // Each case takes the place of the truth's first instrument. In the last one that place is
    // filled by a copy of lines[2], so the original that follows is the one reported as given
    // twice.
    const struct {
        std::string line;
        const char* reason;
    } cases[] = {
        {WithColumn(header, lines[1], "exchange", "CME"), "exchange 'CME' is neither SHFE nor INE"},
        {WithColumn(header, lines[1], "volume", "lots"), "volume 'lots' is not a number"},
        {WithColumn(header, lines[1], "inst_no", "-1"), "inst_no '-1' is not an instrument number"},
        {lines[1].substr(0, lines[1].rfind(',')), "34 fields, expected 35"},
        {lines[2], "given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = lines[0] + "\n" + c.line + "\n";
        // Starts at 2 because lines[0] is the header and lines[1] has been replaced.
        for (size_t i = 2; i < lines.size(); ++i) text += lines[i] + "\n";
        const TruthTable truth = Truth(text);
        ASSERT_EQ(truth.Problems().size(), 1u);
        EXPECT_NE(truth.Problems()[0].reason.find(c.reason), std::string::npos) << truth.Problems()[0].reason;
        // Seven records remain in each case. With the duplicate this holds because the first
        // instrument is gone and the repeated one is stored once.
        EXPECT_EQ(truth.Records().size(), 7u);
        // The recorded SHFE instrument 0 is then unknown to the truth.
        const RecordingCheck::Result r = RecordingCheck::Compare(Recorded(Recording(FinalLines())), truth);
        EXPECT_EQ(r.matching, 7u);
    }
}

TEST_F(RecordingCheckTest, BooksShownTakeTheExchangesInTurn) {
    const RecordedCsv rec = Recorded(Recording(FinalLines()));
    const TruthTable truth = Truth(m_truth);
    // Three books from two exchanges: taking turns gives SHFE 0, INE 0, SHFE 1, and not the first
    // three of SHFE.
    const std::vector<const RecordedCsv::Instrument*> shown = RecordingCheck::Showcase(rec, truth, 3);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(RecordingCheck::Label(shown[0]->type, shown[0]->id),
              "SHFE " + m_market.Instruments(Exchange::SHFE)[0].spec.id);
    EXPECT_EQ(RecordingCheck::Label(shown[1]->type, shown[1]->id),
              "INE " + m_market.Instruments(Exchange::INE)[0].spec.id);
    EXPECT_EQ(RecordingCheck::Label(shown[2]->type, shown[2]->id),
              "SHFE " + m_market.Instruments(Exchange::SHFE)[1].spec.id);
    // Asking for more than there are returns all eight.
    EXPECT_EQ(RecordingCheck::Showcase(rec, truth, 100).size(), 8u);

    // The book: levels 1 to 5 of both sides as recorded.
    const sim::Instrument& inst = m_market.Instruments(Exchange::SHFE)[0];
    // The expected text reads level 0 of both sides, so both need at least one level.
    ASSERT_GT(inst.state.bids.Depth(), 0u);
    ASSERT_GT(inst.state.asks.Depth(), 0u);
    const std::string book = RecordingCheck::BookText(*shown[0]);
    char level1[128];
    // Volume and price of the bid, then price and volume of the ask. The field widths have to
    // agree with those of BookText, as the text is searched for literally.
    std::snprintf(level1, sizeof level1, "%d %12.2f | %-12.2f %8d", inst.state.bids.At(0).volume,
                  inst.Price(inst.state.bids.At(0).offset), inst.Price(inst.state.asks.At(0).offset),
                  inst.state.asks.At(0).volume);
    EXPECT_NE(book.find(level1), std::string::npos) << book;
    // Five levels and two further lines.
    EXPECT_EQ(std::count(book.begin(), book.end(), '\n'), 7);
}

// The process id keeps test runs at the same time from using each other's files.
std::string Temp(const std::string& name) {
    return ::testing::TempDir() + "recording-check-" + std::to_string(getpid()) + "-" + name;
}

// Binary mode writes the line ends unchanged. The stream is a temporary and closes at the end of
// the statement, so the file is complete on return.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The command leaves the position behind its output, and C requires a repositioning call between
// writing and reading on the same stream. Rewinding does both.
std::string ReadAll(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

// The command: exit status and where its lines go, from files.
TEST_F(RecordingCheckTest, CommandExitStatus) {
    const std::string truthPath = Temp("truth.csv");
    const std::string csvPath = Temp("rec.csv");
    WriteFile(truthPath, m_truth);
    std::vector<std::string> wrong = FinalLines();
    // Changes one price of one instrument, for the "1 of 8" in the expected text.
    wrong[1] = WithColumn(RECORDER_HEADER, wrong[1], "ask2_price", "1.00");
    // An empty out or err in a case means that this stream has to stay empty. A result, pass or
    // fail, goes to out, while an unusable file is reported on err alone.
    const struct {
        const char* name;
        std::string csv;  // "-": no file
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"match", Recording(FinalLines()), sim::CheckCommand::PASSED,
         "PASS: all 8 recorded instruments end as the market did", ""},
        {"mismatch", Recording(wrong), sim::CheckCommand::FAILED, "FAIL: 1 of 8 recorded instruments differ", ""},
        {"header only", RECORDER_HEADER, sim::CheckCommand::FAILED, "FAIL: nothing was recorded", ""},
        {"empty file", "", sim::CheckCommand::UNUSABLE, "", "no header line (empty file)"},
        {"no file", "-", sim::CheckCommand::UNUSABLE, "", "cannot read "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous case, or the "no file" case would still find one.
        std::filesystem::remove(csvPath);
        if (c.csv != "-") WriteFile(csvPath, c.csv);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_NE(err, nullptr);
        sim::CheckConfig config;
        config.truthPath = truthPath;
        config.csvPath = csvPath;
        EXPECT_EQ(sim::CheckCommand::Run(config, out, err), c.status);
        const std::string o = ReadAll(out), e = ReadAll(err);
        if (*c.out != '\0') {
            EXPECT_NE(o.find(c.out), std::string::npos) << o;
        }
        if (*c.err != '\0') {
            EXPECT_NE(e.find(c.err), std::string::npos) << e;
        }
        // Holds in both directions: expected text has to be there, and a stream without expected
        // text must have received nothing.
        EXPECT_EQ(o.empty(), *c.out == '\0') << o;
        EXPECT_EQ(e.empty(), *c.err == '\0') << e;
        std::fclose(out);
        std::fclose(err);
    }
    std::filesystem::remove(csvPath);
    std::filesystem::remove(truthPath);
}

TEST(CheckCommandLine, OptionsAndErrors) {
    sim::CheckConfig c;
    bool help = false;
    std::string error;
    // Covers both ways to give a value, as the next argument and after an equals sign.
    ASSERT_TRUE(sim::CheckCommand::Parse({"--truth", "t.csv", "--csv=r.csv", "--show", "2"}, &c, &help, &error))
        << error;
    EXPECT_FALSE(help);
    EXPECT_EQ(c.truthPath, "t.csv");
    EXPECT_EQ(c.csvPath, "r.csv");
    EXPECT_EQ(c.show, 2u);
    // Help is accepted without the two required files.
    ASSERT_TRUE(sim::CheckCommand::Parse({"--help"}, &c, &help, &error));
    EXPECT_TRUE(help);

    // Each list has a single thing wrong, so the message does not depend on which check runs
    // first.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--csv", "r.csv"}, "check needs --truth FILE"},
        {{"--truth", "t.csv"}, "check needs --csv FILE"},
        {{"--truth", "t.csv", "--csv"}, "--csv needs a value (FILE)"},
        {{"--truth=", "--csv", "r.csv"}, "--truth: empty value"},
        {{"--truth", "t.csv", "--csv", "r.csv", "--show", "-1"}, "--show: '-1' is not a whole number from 0 to 1000"},
        {{"--truth", "t.csv", "--csv", "r.csv", "--rate", "5"}, "unknown option --rate (see --help)"},
        {{"t.csv"}, "unexpected argument 't.csv'"},
    };
    for (const auto& k : cases) {
        EXPECT_FALSE(sim::CheckCommand::Parse(k.args, &c, &help, &error));
        // The whole message is compared, not just a part of it, so a changed wording has to be
        // changed here as well.
        EXPECT_EQ(error, k.error);
    }
}

}  // namespace
