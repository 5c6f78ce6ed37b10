#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ServeFixture.h"
#include "sim/market/EventGenerator.h"
#include "sim/market/TruthWriter.h"

using namespace simtest;
using sim::Exchange;

namespace {

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) out.push_back(cell);
    // getline yields no cell after a final comma, so it is added here: "a,b," gives three cells.
    // An empty line gives none.
    if (!line.empty() && line.back() == ',') out.push_back("");
    return out;
}

// A final newline adds no empty line, so the size is the header plus the rows.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// Text that is no number reads as 0 in both helpers, so where "0" itself is expected the cell is
// compared as text.
double D(const std::string& s) { return std::strtod(s.c_str(), nullptr); }
long long I(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Truth, HeaderNamesEveryColumn) {
    const std::vector<std::string> h = Split(sim::TruthWriter::Header());
    // Must stop the test on failure, because the fixed indexes below reach up to 34.
    ASSERT_EQ(h.size(), 35u);
    const std::vector<std::string> first = {
        "exchange",      "inst_no",       "slot",          "inst_id",    "change_no",  "last_px",
        "volume",        "turnover",      "open_interest", "bid_totvol", "ask_totvol", "bid_totamount",
        "ask_totamount", "highest_price", "lowest_price",  "bid_px1",    "bid_vol1"};
    EXPECT_EQ(std::vector<std::string>(h.begin(), h.begin() + 17), first);
    // Five pairs from column 15 put bid_px5 at 15 + 4 * 2 = 23; the asks start ten columns later,
    // at 25.
    EXPECT_EQ(h[23], "bid_px5");
    EXPECT_EQ(h[25], "ask_px1");
    EXPECT_EQ(h[34], "ask_vol5");
}

// Every line reads back to the model's values exactly.
TEST(Truth, LinesReadBackToTheModel) {
    sim::Market m(21, 30);
    sim::EventGenerator gen(m, 21);
    gen.SetExchange(Exchange::SHFE, true, 1000);
    gen.SetExchange(Exchange::INE, true, 5000);
    for (int i = 0; i < 3000; ++i) gen.Next();

    const std::vector<std::string> lines = Lines(sim::TruthWriter::Text(m, {Exchange::SHFE, Exchange::INE}));
    // The header and 30 instruments for each of two exchanges.
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(lines[0], sim::TruthWriter::Header());
    // Runs on across both exchanges, so rows must come in the order of the list given to Text and,
    // within an exchange, in that of Instruments().
    size_t row = 1;
    bool sawEmptyLevel = false;
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (const sim::Instrument& inst : m.Instruments(e)) {
            const std::vector<std::string> c = Split(lines[row++]);
            ASSERT_EQ(c.size(), 35u) << lines[row - 1];
            const sim::InstrumentState& s = inst.state;
            EXPECT_EQ(c[0], e == Exchange::SHFE ? "SHFE" : "INE");
            EXPECT_EQ(I(c[1]), inst.spec.no);
            // SHFE slots equal the instrument number, INE slots count down from 20479: number 3 is
            // in slot 20476.
            EXPECT_EQ(I(c[2]), e == Exchange::SHFE ? inst.spec.no : 20479 - inst.spec.no);
            EXPECT_EQ(c[3], inst.spec.id);
            EXPECT_EQ(I(c[4]), s.changeNo);
            EXPECT_EQ(D(c[5]), inst.LastPrice());
            EXPECT_EQ(I(c[6]), s.volume);
            EXPECT_EQ(D(c[7]), s.turnover);
            EXPECT_EQ(D(c[8]), s.openInterest);
            EXPECT_EQ(I(c[9]), s.bidTotVol);
            EXPECT_EQ(I(c[10]), s.askTotVol);
            EXPECT_EQ(D(c[11]), s.bidTotAmount);
            EXPECT_EQ(D(c[12]), s.askTotAmount);
            EXPECT_EQ(D(c[13]), inst.HighestPrice());
            EXPECT_EQ(D(c[14]), inst.LowestPrice());
            for (size_t k = 0; k < 5; ++k) {
                for (int side = 0; side < 2; ++side) {
                    const sim::BookSide& b = side == 0 ? s.bids : s.asks;
                    // The bid price of level 0 is in column 15; the ask price of level 4 is in 15
                    // + 10 + 8 = 33, its volume in 34.
                    const size_t col = 15 + static_cast<size_t>(side) * 10 + k * 2;
                    if (k < b.Depth()) {
                        EXPECT_EQ(D(c[col]), inst.Price(b.At(k).offset));
                        EXPECT_EQ(I(c[col + 1]), b.At(k).volume);
                    } else {
                        EXPECT_EQ(c[col], "0");
                        EXPECT_EQ(c[col + 1], "0");
                        sawEmptyLevel = true;
                    }
                }
            }
        }
    }
    // Without this the test could pass with full books throughout, never having checked how a
    // missing level is written.
    EXPECT_TRUE(sawEmptyLevel);
}

TEST(Truth, OnlyServedExchanges) {
    const sim::Market m(2, 5);
    const std::vector<std::string> lines = Lines(sim::TruthWriter::Text(m, {Exchange::INE}));
    ASSERT_EQ(lines.size(), 6u);
    // rfind from position 0 can match only at the start of the line, so this tests the prefix.
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("INE,", 0), 0u);
}

TEST(Truth, Numbers) {
    const struct {
        // Negative zero must lose its sign. Only the text can show that, as -0.0 == 0.0 holds for
        // doubles.
        double v;
        const char* text;
    } cases[] = {{0.0, "0"}, {-0.0, "0"}, {0.1, "0.1"}, {72350, "72350"}, {-2.5, "-2.5"}, {560.02, "560.02"}};
    for (const auto& c : cases) EXPECT_EQ(sim::TruthWriter::Number(c.v), c.text);
    // These need many digits, up to 17, to come back as the same double; the test asks for the
    // exact value, not for a certain spelling.
    for (double v : {1.0 / 3, 22521577550.000004, 1e-7, 6002.3000000000002}) {
        EXPECT_EQ(std::strtod(sim::TruthWriter::Number(v).c_str(), nullptr), v);
    }
}

TEST(Truth, WriteReplacesTheFileWhole) {
    const std::string dir = ::testing::TempDir() + "simtest-truth-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const sim::Market m(2, 4);
    std::string error;
    ASSERT_TRUE(sim::TruthWriter::Write(m, {Exchange::SHFE}, dir + "/t.csv", &error)) << error;
    EXPECT_EQ(ReadFile(dir + "/t.csv"), sim::TruthWriter::Text(m, {Exchange::SHFE}));
    // No temporary file may stay beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(dir + "/t.csv.tmp"));
    // The folder does not exist, so the write must return false and give its reason in `error`.
    EXPECT_FALSE(sim::TruthWriter::Write(m, {Exchange::SHFE}, dir + "/no/such/dir/t.csv", &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

// On request while running, and once more with the final state on Stop.
TEST(Truth, ServerWritesOnRequestAndOnStop) {
    const std::string path = ::testing::TempDir() + "simtest-truth-serve-" + std::to_string(getpid()) + ".csv";
    std::filesystem::remove(path);
    sim::SimConfig cfg = TestConfig("truth");
    cfg.truthPath = path;
    Served s(cfg);
    ASSERT_TRUE(s.Ok());
    s.card->Set(513, 1);
    Sleep(0.05);
    s.server.RequestTruth();
    // The write is awaited here for about 2 s at most (200 * 0.01 s), as it need not be done when
    // RequestTruth returns.
    for (int i = 0; i < 200 && s.server.Stats().truthWrites == 0; ++i) Sleep(0.01);
    EXPECT_EQ(s.server.Stats().truthWrites, 1u);
    // The header and 16 instruments for each of two exchanges.
    EXPECT_EQ(Lines(ReadFile(path)).size(), 33u);
    // Leaves the server running a little longer, so the market can move on between the two writes.
    Sleep(0.05);
    // Stop has to come before the comparison with GetMarket(): the file can equal the model's text
    // only once the market is at rest.
    s.server.Stop();
    EXPECT_EQ(s.server.Stats().truthWrites, 2u);
    EXPECT_EQ(ReadFile(path), sim::TruthWriter::Text(s.server.GetMarket(), {Exchange::SHFE, Exchange::INE}));
    EXPECT_EQ(s.server.TruthError(), "");
    std::filesystem::remove(path);
}

}  // namespace
