// The queries of docs/history.md, read from the page itself, run against an archived run
// whose every update the test knows: ticks in a range, the book at a time, one-minute bars
// and the daily summary equal what the updates say.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "Archiver.h"
#include "DocQueryRun.h"
#include "FakePublisher.h"
#include "TradingDay.h"
#include "support/ClickHouseServer.h"

using namespace mdarchive;
using namespace archive_test;

namespace {

// Publishes 600 known updates through shared memory, lets a live archiver copy them into
// ClickHouse, then checks documented queries against answers computed from the same updates in
// memory. The fixture keeps each update in publishing order, which is also time order, and the
// tests rely on that when they take the first, last or previous one. The archiver thread is
// stopped and joined before a test body starts, so the tables are only read from then on.
constexpr uint64_t kNs = 1000000000ull;
constexpr int64_t kOffset = 8 * 3600;  // the exchange clock, UTC+8

struct Update {
    uint32_t slot;
    instrument rec;
    uint64_t seq;
    // UTC nanoseconds, although the record itself carries the exchange's local time of day.
    uint64_t exchangeNs;
};

class DocumentedQueries : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_server.Start(&error)) << error;
        // Times a few minutes before the exchange clock's now, on its current day.
        const int64_t nowLocal = static_cast<int64_t>(RealtimeNs() / kNs) + kOffset;
        // Integer division drops the time of day, leaving local midnight in seconds on the shifted
        // clock; kOffset has to come off again wherever UTC is needed.
        m_dayStartLocal = nowLocal / 86400 * 86400;
        const int64_t tod = nowLocal - m_dayStartLocal;
        // Fifteen minutes back, cut to a whole minute so that the five minutes fill exactly five
        // bars: 10:02:05 is 36125, less 900 is 35225, cut to 35220, or 09:47:00. Just after
        // midnight it stays at 0 rather than reaching into the day before.
        m_baseTod = std::max<int64_t>(0, tod - 900) / 60 * 60;
        // Five minutes of one trading day: none straddling 20:00, where the next one begins.
        if (m_baseTod < kEveningStartSec && m_baseTod + 300 >= kEveningStartSec) m_baseTod = kEveningStartSec - 360;
        // One trading day holds for all the updates, so the bars and the daily summary can be
        // compared with this single value.
        m_day = CivilFromDays(TradingDayOf(m_dayStartLocal / 86400, m_baseTod, nullptr));

        // Three instruments, 600 updates over five minutes; cumulative volume and turnover.
        uint32_t volume[3] = {0, 0, 0};
        double turnover[3] = {0, 0, 0};
        for (uint32_t n = 0; n < 600; ++n) {
            const uint32_t slot = n % 3;
            const int64_t todMs = m_baseTod * 1000 + n * 500;  // one every half second
            instrument r = FakePublisher::Sample(slot, n);
            const int64_t sec = todMs / 1000;
            // Packs the time as decimal HHMMSS: second 35225 of the day gives 9 * 10000 + 47 * 100
            // + 5 = 94705.
            r.update_time = static_cast<uint32_t>(sec / 3600 * 10000 + sec / 60 % 60 * 100 + sec % 60);
            r.update_milli_sec = static_cast<uint16_t>(todMs % 1000);
            // Prices are multiples of 0.5, which a double holds exactly, so the tests can compare
            // them with EXPECT_EQ. For n = 4, slot 1: 110 + fmod(30, 13) = 114.
            r.last_px = 100 + slot * 10 + std::fmod(n * 7.5, 13.0);
            volume[slot] += 1 + n % 5;
            turnover[slot] += (1 + n % 5) * r.last_px;
            r.volume = volume[slot];
            r.turnover = turnover[slot];
            const uint64_t ns = static_cast<uint64_t>(m_dayStartLocal - kOffset) * kNs + todMs * 1000000ull;
            // The loop counter doubles as the ring position: the publisher is new for each test
            // and publishes nothing but these updates.
            m_updates.push_back({slot, r, n, ns});
        }
        m_http = std::make_unique<ClickHouseHttp>(m_server.Url(), "", "", 10000);
        m_spool = std::make_unique<Spool>(m_server.Dir() + "/spool", 64 << 20, [](const std::string&) {});
        ASSERT_TRUE(m_spool->Open(&error)) << error;
        ArchiverSettings s;
        s.batchMs = 20;
        m_archiver = std::make_unique<Archiver>(m_publisher.View(), *m_http, *m_spool, s, [](const std::string&) {});
        m_thread = std::thread([this] { m_archiver->Run(m_stop); });
        // Publishing waits for the recorded start, so that no update falls before the position the
        // archiver starts from.
        ASSERT_TRUE(
            WaitFor([&] { return m_server.Query("SELECT count() FROM mdfeed.events WHERE kind = 'start'") == "1\n"; },
                    std::chrono::seconds(60)));
        // One update at a time, each read before the next: the test knows the state every
        // row was copied from.
        for (const Update& u : m_updates) {
            // Without the wait below, a later update of the same slot could replace the record
            // before the archiver had copied it.
            m_publisher.Publish(u.slot, u.rec);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (m_archiver->ReadPosition() < m_publisher.Count()) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader taking update " << u.seq;
                std::this_thread::yield();
            }
        }
        // Having read an update is not having inserted it; this waits until the last batch is in
        // the table before the archiver is stopped.
        ASSERT_TRUE(WaitFor(
            [&] { return m_server.Query("SELECT count() FROM mdfeed.ticks FINAL WHERE source = 0") == "600\n"; },
            std::chrono::seconds(60)));
        m_stop = true;
        m_thread.join();
    }
    // Also covers a SetUp that gave up halfway: destroying a thread that is still joinable would
    // end the whole test program.
    void TearDown() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Relies on the sample's id depending on the slot alone, since SetUp passes other values of n.
    // The string is built before the temporary record goes away.
    std::string Inst(uint32_t slot) const {
        return reinterpret_cast<const char*>(FakePublisher::Sample(slot, 0).inst_id);
    }
    // Values go in as SQL text, so callers put the quotes around strings themselves.
    std::vector<std::vector<std::string>> Run(const std::string& name, const std::map<std::string, std::string>& v) {
        return RunDocQuery(m_server, name, v);
    }
    // UTC nanoseconds of a moment counted from the first update; At(100) is the time of update
    // 200.
    uint64_t At(int64_t secondsAfterBase) const {
        return static_cast<uint64_t>(m_dayStartLocal - kOffset + m_baseTod + secondsAfterBase) * kNs;
    }

    ClickHouseServer m_server;
    FakePublisher m_publisher;
    std::vector<Update> m_updates;
    int64_t m_dayStartLocal = 0, m_baseTod = 0;
    uint32_t m_day = 0;
    std::unique_ptr<ClickHouseHttp> m_http;
    std::unique_ptr<Spool> m_spool;
    // Declared after the publisher, connection and spool it was built from, so it is destroyed
    // before them.
    std::unique_ptr<Archiver> m_archiver;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double D(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

}  // namespace

TEST_F(DocumentedQueries, TicksOfAnInstrumentInARange) {
    const uint64_t from = At(30), to = At(90);
    const auto rows = Run(
        "ticks", {{"inst_id", "'" + Inst(1) + "'"}, {"from_ns", std::to_string(from)}, {"to_ns", std::to_string(to)}});
    // The range is half open: from 30 s up to but not including 90 s are updates 60 to 179, of
    // which slot 1 has 40 (61, 64, ... 178). Rows are compared by index, so the query's order is
    // checked too.
    std::vector<const Update*> expected;
    for (const Update& u : m_updates) {
        if (u.slot == 1 && u.exchangeNs >= from && u.exchangeNs < to) expected.push_back(&u);
    }
    ASSERT_EQ(rows.size(), expected.size());
    ASSERT_FALSE(expected.empty());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(ToU64(rows[i][0]), expected[i]->exchangeNs);
        EXPECT_EQ(ToU64(rows[i][3]), expected[i]->seq);
        EXPECT_EQ(rows[i][4], Inst(1));
        EXPECT_EQ(D(rows[i][6]), expected[i]->rec.last_px);
        EXPECT_EQ(ToU64(rows[i][7]), expected[i]->rec.volume);
    }
}

TEST_F(DocumentedQueries, TheBookAtAGivenTime) {
    // 100.25 s after the base: the last update of each instrument at or before it.
    const uint64_t at = At(100) + 250000000;
    const auto rows = Run("book", {{"at_ns", std::to_string(at)}});
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        const Update* last = nullptr;
        // The latest match wins because the updates are in time order. At 100.25 s these are
        // updates 198, 199 and 200 for slots 0, 1 and 2.
        for (const Update& u : m_updates) {
            if (Inst(u.slot) == row[0] && u.exchangeNs <= at) last = &u;
        }
        ASSERT_NE(last, nullptr) << row[0];
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(ToU64(row[1]), last->exchangeNs);
        EXPECT_EQ(ToU64(row[2]), last->rec.change_no);
        EXPECT_EQ(D(row[3]), last->rec.last_px);
        // Price and volume alternate by level: bids take columns 7 to 16, asks 17 to 26.
        for (int level = 0; level < 5; ++level) {
            EXPECT_EQ(D(row[7 + 2 * level]), last->rec.bid_px[level]);
            EXPECT_EQ(D(row[8 + 2 * level]), last->rec.bid_vol[level]);
            EXPECT_EQ(D(row[17 + 2 * level]), last->rec.ask_px[level]);
            EXPECT_EQ(D(row[18 + 2 * level]), last->rec.ask_vol[level]);
        }
    }
}

TEST_F(DocumentedQueries, OneMinuteBarsWithVolumeAndTurnover) {
    const uint64_t from = At(0), to = At(300);
    const auto rows = Run(
        "bars", {{"inst_id", "'" + Inst(2) + "'"}, {"from_ns", std::to_string(from)}, {"to_ns", std::to_string(to)}});
    struct Bar {
        double open = 0, high = -1e300, low = 1e300, close = 0;
        double volume = 0, turnover = 0;
    };
    std::map<uint64_t, Bar> bars;
    // Carried across minutes, so what traded between two bars counts in the later one. Slot 2
    // starts with cumulative volumes 3, 4 and 8, which add 0, 1 and 4 to the first bar.
    const Update* previous = nullptr;
    for (const Update& u : m_updates) {
        if (u.slot != 2 || u.exchangeNs < from || u.exchangeNs >= to) continue;
        const uint64_t minute = u.exchangeNs / (60 * kNs) * 60 * kNs;
        // Has to be asked before bars[minute], which creates the entry.
        const bool first = bars.count(minute) == 0;
        Bar& b = bars[minute];
        if (first) b.open = u.rec.last_px;
        b.high = std::max(b.high, u.rec.last_px);
        b.low = std::min(b.low, u.rec.last_px);
        b.close = u.rec.last_px;
        // The first row in the range opens the count; every later row adds what it traded.
        if (previous != nullptr) {
            b.volume += u.rec.volume - previous->rec.volume;
            b.turnover += u.rec.turnover - previous->rec.turnover;
        }
        previous = &u;
    }
    ASSERT_EQ(rows.size(), bars.size());
    ASSERT_EQ(bars.size(), 5u);
    size_t i = 0;
    // The map runs in order of minute, the order the rows must come in.
    for (const auto& [minute, b] : bars) {
        SCOPED_TRACE("minute " + std::to_string(i));
        const auto& row = rows[i++];
        EXPECT_EQ(ToU64(row[0]), minute);
        EXPECT_EQ(D(row[1]), b.open);
        EXPECT_EQ(D(row[2]), b.high);
        EXPECT_EQ(D(row[3]), b.low);
        EXPECT_EQ(D(row[4]), b.close);
        EXPECT_EQ(D(row[5]), b.volume);
        // Turnover is a sum of differences of doubles, so a relative rounding error is allowed,
        // with a floor for small values.
        EXPECT_NEAR(D(row[6]), b.turnover, 1e-6 * std::max(1.0, b.turnover));
        EXPECT_EQ(ToU64(row[7]), m_day);
    }
}

TEST_F(DocumentedQueries, DailySummaryPerInstrument) {
    const auto rows = Run("daily", {{"day", std::to_string(m_day)}});
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row[1]);
        EXPECT_EQ(ToU64(row[0]), m_day);
        std::vector<const Update*> its;
        for (const Update& u : m_updates) {
            if (Inst(u.slot) == row[1]) its.push_back(&u);
        }
        ASSERT_EQ(its.size(), 200u);
        double high = -1e300, low = 1e300;
        for (const Update* u : its) {
            high = std::max(high, u->rec.last_px);
            low = std::min(low, u->rec.last_px);
        }
        // Open, high, low and close come from the last prices of the updates themselves; columns 6
        // and 7 are instead the extremes carried by the final record.
        EXPECT_EQ(D(row[2]), its.front()->rec.last_px);
        EXPECT_EQ(D(row[3]), high);
        EXPECT_EQ(D(row[4]), low);
        EXPECT_EQ(D(row[5]), its.back()->rec.last_px);
        EXPECT_EQ(D(row[6]), its.back()->rec.highest_price);
        EXPECT_EQ(D(row[7]), its.back()->rec.lowest_price);
        // Volume is cumulative, so the day's total is the last value, not a sum: every five
        // updates of an instrument add 15, which makes 600 after 200.
        EXPECT_EQ(D(row[8]), its.back()->rec.volume);
        EXPECT_EQ(D(row[9]), its.back()->rec.turnover);
        EXPECT_EQ(D(row[10]), its.back()->rec.open_interest);
        EXPECT_EQ(ToU64(row[11]), 200u);
    }
}
