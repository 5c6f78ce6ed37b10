// A simulated market across the night session's new trading day and midnight, archived:
// exanic-sim's exchange clock runs from 19:00 past 00:00 (a quarter of a second a change),
// a new trading day begins at 20:00 (volume and turnover start again), mdpublisher decodes
// it and mdarchive archives it with a trading calendar into this test's own ClickHouse. The
// market stepped again from its seed gives every instrument's state at the close of each
// trading day: the documented daily summary must equal it per trading day, the bars must
// count each trading day's volume from its own start and run on across midnight, and the
// documented query recomputing trading days must agree with the archiver's rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ArchiveSchema.h"
#include "ArchiveTestSupport.h"
#include "Archiver.h"
#include "SimulatedMarketRun.h"
#include "TradingDay.h"
#include "sim/market/EventGenerator.h"
#include "sim/market/Market.h"
#include "sim/market/TruthWriter.h"
#include "sim/tool/TruthTable.h"
#include "support/ClickHouseServer.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

using namespace archive_test;

namespace {

constexpr uint64_t kSeed = 2027;
constexpr int kInstruments = 16;
constexpr uint32_t kStartMs = 19u * 3600000u;  // 19:00:00.000
constexpr uint32_t kStepMs = 250;
// 20:00 after 14400 changes, midnight after 72000: this many updates take the clock past it.
constexpr uint64_t kRingEntries = 74000;
constexpr uint64_t kNs = 1000000000ull;

struct State {
    uint32_t changeNo = 0;
    double last = 0, turnover = 0, openInterest = 0, highest = 0, lowest = 0;
    uint32_t volume = 0;
};

State StateOf(const sim::Instrument& inst) {
    return {inst.state.changeNo, inst.LastPrice(),   inst.state.turnover, inst.state.openInterest,
            inst.HighestPrice(), inst.LowestPrice(), inst.state.volume};
}

// An archived row.
struct Row {
    std::string inst;
    uint64_t exchangeNs = 0, recvNs = 0, seq = 0, runId = 0;
    uint32_t source = 0, updateTime = 0, tradingDay = 0, changeNo = 0, volume = 0;
    double last = 0, turnover = 0;
    std::tuple<uint64_t, uint64_t, uint64_t> Order() const { return {exchangeNs, recvNs, seq}; }
};

double D(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

class TradingDayRun : public testing::Test {
protected:
    std::vector<Row> Rows(const std::string& where) {
        std::vector<Row> rows;
        const std::string sql =
            "SELECT inst_id, exchange_ns, recv_ns, seq, run_id, source, update_time, trading_day, change_no, volume, "
            "last_px, turnover FROM mdfeed.ticks FINAL WHERE " +
            where;
        for (const auto& f : ParseTsv(m_server.Query(sql))) {
            EXPECT_EQ(f.size(), 12u);
            if (f.size() != 12u) break;
            Row r;
            r.inst = f[0];
            r.exchangeNs = ToU64(f[1]);
            r.recvNs = ToU64(f[2]);
            r.seq = ToU64(f[3]);
            r.runId = ToU64(f[4]);
            r.source = static_cast<uint32_t>(ToU64(f[5]));
            r.updateTime = static_cast<uint32_t>(ToU64(f[6]));
            r.tradingDay = static_cast<uint32_t>(ToU64(f[7]));
            r.changeNo = static_cast<uint32_t>(ToU64(f[8]));
            r.volume = static_cast<uint32_t>(ToU64(f[9]));
            r.last = D(f[10]);
            r.turnover = D(f[11]);
            rows.push_back(r);
        }
        return rows;
    }

    SimulatedMarketRun m_run{"archive-day"};
    ClickHouseServer& m_server = m_run.Server();
};

}  // namespace

TEST_F(TradingDayRun, TheDailySummaryIsTheTruthOfEachTradingDay) {
    const std::string dir = m_run.Dir();
    // The exchange clock's offset from UTC (as the archiver is told it) so that the host's
    // clock reads 21:35 there now, amid the run's exchange times: each is dated on the
    // calendar day the exchange clock shows, however late in the UTC day the test runs.
    const int64_t nowSec = static_cast<int64_t>(mdarchive::RealtimeNs() / kNs);
    int64_t offsetMinutes = ((21 * 3600 + 35 * 60 - nowSec % 86400) / 60 % 1440 + 1440) % 1440;
    if (offsetMinutes >= 720) offsetMinutes -= 1440;
    const int64_t day = (nowSec + offsetMinutes * 60) / 86400;  // the session's calendar day
    // A calendar whose next trading day is three days later, whatever weekday this is.
    const uint32_t dayD = mdarchive::CivilFromDays(day), dayN = mdarchive::CivilFromDays(day + 3);
    {
        std::ofstream cal(dir + "/trading-days");
        cal << "# the test's: two closed days between\n" << dayD << "\n" << dayN << "\n";
    }

    ASSERT_TRUE(
        m_run.Play({"--seed", std::to_string(kSeed), "--instruments", std::to_string(kInstruments), "--rate", "4000",
                    "--clock", "19:00:00", "--clock-step-ms", std::to_string(kStepMs)},
                   {"--utc-offset-minutes", std::to_string(offsetMinutes), "--trading-calendar", dir + "/trading-days"},
                   kRingEntries));
    EXPECT_NE(m_run.Archiver().Stderr().find("trading calendar " + dir + "/trading-days: 2 trading days from " +
                                             std::to_string(dayD) + " to " + std::to_string(dayN)),
              std::string::npos)
        << m_run.Archiver().Stderr();
    const std::string truthPath = m_run.TruthPath();
    std::string error;

    // The market stepped again to the run's end: each instrument's state at the close of
    // the first trading day (its last change before 20:00) and at the end.
    sim::TruthTable truth;
    ASSERT_TRUE(truth.ReadFile(truthPath, &error)) << error;
    uint64_t target = 0, made = 0;
    for (const sim::TruthTable::Record& r : truth.Records())
        target += std::strtoull(sim::TruthTable::Value(r, "change_no").c_str(), nullptr, 10);
    sim::Market market(kSeed, kInstruments);
    market.SetClock(kStartMs, kStepMs);
    sim::EventGenerator events(market, kSeed);
    events.SetExchange(sim::Exchange::SHFE, true, 1000);
    events.SetExchange(sim::Exchange::INE, true, 5000);
    std::map<std::string, State> closeD;
    for (sim::Exchange e : {sim::Exchange::SHFE, sim::Exchange::INE}) {
        for (const sim::Instrument& inst : market.Instruments(e)) {
            made += inst.state.changeNo;
            closeD[inst.spec.id] = StateOf(inst);
        }
    }
    bool newDay = false;
    uint64_t resets = 0;
    for (; made < target; ++made) {
        const sim::MarketChange c = events.Next();
        newDay = newDay || c.kind == sim::EventKind::NewDay;
        resets += c.kind == sim::EventKind::NewDay;
        const sim::Instrument& inst = *market.Find(c.exchange, c.instNo);
        if (!newDay) closeD[inst.spec.id] = StateOf(inst);
    }
    ASSERT_EQ(sim::TruthWriter::Text(market, {sim::Exchange::SHFE, sim::Exchange::INE}), ChildProcess::Slurp(truthPath))
        << "the market stepped again from the seed ends as the run's truth file";
    ASSERT_GT(resets, 0u) << "a new trading day began";
    ASSERT_LT(market.ClockMs(), kStartMs) << "the run went past midnight";
    std::map<std::string, State> closeN;
    for (sim::Exchange e : {sim::Exchange::SHFE, sim::Exchange::INE})
        for (const sim::Instrument& inst : market.Instruments(e)) closeN[inst.spec.id] = StateOf(inst);

    ASSERT_TRUE(m_run.AwaitArchive(market));
    EXPECT_TRUE(m_run.Stop());

    // Every update dated by its exchange time: before 20:00 the session's day, from 20:00 and
    // after midnight the calendar's next trading day.
    std::vector<Row> rows = Rows("source = 0");
    ASSERT_GT(rows.size(), kRingEntries / 2);
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Order() < b.Order(); });
    auto localOf = [&](uint64_t ns) { return static_cast<int64_t>(ns / kNs) + offsetMinutes * 60; };
    size_t evening = 0, afterMidnight = 0, bad = 0;
    std::map<std::pair<uint32_t, std::string>, std::vector<const Row*>> byDay;
    for (const Row& r : rows) {
        const int64_t local = localOf(r.exchangeNs), rowDay = local / 86400, tod = local % 86400;
        const bool sameDay = rowDay == day && tod >= kStartMs / 1000;
        const uint32_t want = sameDay && tod < 20 * 3600 ? dayD : dayN;
        evening += sameDay && tod >= 20 * 3600;
        afterMidnight += rowDay == day + 1;
        if ((!(sameDay || rowDay == day + 1) || r.tradingDay != want) && ++bad <= 5)
            ADD_FAILURE() << r.inst << " change " << r.changeNo << " at " << r.updateTime << " (day " << rowDay
                          << ", the session's " << day << "): trading_day " << r.tradingDay << ", not " << want;
        byDay[{r.tradingDay, r.inst}].push_back(&r);
    }
    ASSERT_EQ(bad, 0u);
    ASSERT_GT(evening, 1000u) << "updates from 20:00 to midnight";
    ASSERT_GT(afterMidnight, 100u) << "updates after midnight";

    // The daily summary of each trading day: its totals as the truth had them at its close.
    for (const auto& [tradingDay, close] : {std::make_pair(dayD, &closeD), std::make_pair(dayN, &closeN)}) {
        SCOPED_TRACE("trading day " + std::to_string(tradingDay));
        const auto got = m_run.Run("daily", {{"day", std::to_string(tradingDay)}});
        size_t instruments = 0;
        for (const auto& [key, list] : byDay) instruments += key.first == tradingDay;
        ASSERT_EQ(got.size(), instruments);
        ASSERT_EQ(instruments, close->size()) << "every instrument changed on both trading days";
        for (const auto& g : got) {
            SCOPED_TRACE(g[1]);
            ASSERT_EQ(g.size(), 12u);
            const std::vector<const Row*>& its = byDay[{tradingDay, g[1]}];
            ASSERT_FALSE(its.empty());
            const State& want = close->at(g[1]);
            ASSERT_EQ(its.back()->changeNo, want.changeNo)
                << "the archive holds the instrument's last change of the trading day";
            double high = -1e300, low = 1e300;
            for (const Row* r : its) {
                high = std::max(high, r->last);
                low = std::min(low, r->last);
            }
            EXPECT_EQ(ToU64(g[0]), tradingDay);
            EXPECT_EQ(D(g[2]), its.front()->last);
            EXPECT_EQ(D(g[3]), high);
            EXPECT_EQ(D(g[4]), low);
            EXPECT_EQ(D(g[5]), want.last);
            EXPECT_EQ(D(g[6]), want.highest);
            EXPECT_EQ(D(g[7]), want.lowest);
            EXPECT_EQ(ToU64(g[8]), want.volume);
            EXPECT_EQ(D(g[9]), want.turnover);
            EXPECT_EQ(D(g[10]), want.openInterest);
            EXPECT_EQ(ToU64(g[11]), its.size());
        }
    }

    // Bars of the busiest instrument across 20:00 and across midnight: each trading day's
    // volume counted from its own first row in the range, none taken away by the new day,
    // and a night session's bars one trading day across midnight.
    std::map<std::string, size_t> perInstrument;
    for (const Row& r : rows) ++perInstrument[r.inst];
    const std::string inst =
        std::max_element(perInstrument.begin(), perInstrument.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    const uint64_t dayStartNs = static_cast<uint64_t>(day * 86400 - offsetMinutes * 60) * kNs;
    struct Range {
        const char* what;
        uint64_t from, to;
        std::set<uint32_t> days;
    };
    const std::vector<Range> ranges = {
        {"19:57 to 20:03",
         dayStartNs + (19 * 3600 + 57 * 60) * kNs,
         dayStartNs + (20 * 3600 + 3 * 60) * kNs,
         {dayD, dayN}},
        {"23:57 to 00:03", dayStartNs + (23 * 3600 + 57 * 60) * kNs, dayStartNs + (24 * 3600 + 3 * 60) * kNs, {dayN}},
    };
    for (const Range& range : ranges) {
        SCOPED_TRACE(std::string("bars of ") + inst + " " + range.what);
        struct Bar {
            uint32_t day = 0;
            double open = 0, high = -1e300, low = 1e300, close = 0, turnover = 0;
            int64_t volume = 0;
        };
        std::map<uint64_t, Bar> bars;
        const Row* previous = nullptr;
        for (const Row& r : rows) {
            if (r.inst != inst || r.exchangeNs < range.from || r.exchangeNs >= range.to) continue;
            const uint64_t minute = r.exchangeNs / (60 * kNs) * 60 * kNs;
            const bool opens = bars.count(minute) == 0;
            Bar& b = bars[minute];
            if (opens) b.open = r.last;
            b.day = r.tradingDay;
            b.high = std::max(b.high, r.last);
            b.low = std::min(b.low, r.last);
            b.close = r.last;
            if (previous != nullptr && previous->tradingDay == r.tradingDay) {
                b.volume += static_cast<int64_t>(r.volume) - static_cast<int64_t>(previous->volume);
                b.turnover += r.turnover - previous->turnover;
            }
            previous = &r;
        }
        std::set<uint32_t> days;
        for (const auto& [minute, b] : bars) days.insert(b.day);
        ASSERT_EQ(days, range.days);
        const auto got = m_run.Run("bars", {{"inst_id", "'" + inst + "'"},
                                            {"from_ns", std::to_string(range.from)},
                                            {"to_ns", std::to_string(range.to)}});
        ASSERT_EQ(got.size(), bars.size());
        size_t i = 0;
        for (const auto& [minute, b] : bars) {
            SCOPED_TRACE("minute " + std::to_string(i));
            const auto& g = got[i++];
            ASSERT_EQ(g.size(), 8u);
            EXPECT_EQ(ToU64(g[0]), minute);
            EXPECT_EQ(D(g[1]), b.open);
            EXPECT_EQ(D(g[2]), b.high);
            EXPECT_EQ(D(g[3]), b.low);
            EXPECT_EQ(D(g[4]), b.close);
            EXPECT_EQ(std::strtoll(g[5].c_str(), nullptr, 10), b.volume);
            EXPECT_GE(std::strtoll(g[5].c_str(), nullptr, 10), 0);
            EXPECT_NEAR(D(g[6]), b.turnover, 1e-9 * std::max(1.0, std::fabs(b.turnover)));
            EXPECT_EQ(ToU64(g[7]), b.day);
        }
    }

    // Rows as an earlier release wrote them (the exchange clock's calendar day), beside this
    // run's: the documented query lists every row whose stored day is not the weekday
    // rule's, with the day that rule gives, as the archiver computes it.
    std::string columns;
    for (const mdarchive::Column& c : mdarchive::TickColumns()) {
        if (!columns.empty()) columns += ", ";
        if (c.name == "run_id")
            columns += "run_id + 1000 AS run_id";
        else if (c.name == "trading_day")
            columns += "toUInt32(toYYYYMMDD(toDate(intDiv(intDiv(exchange_ns, 1000000000) + " +
                       std::to_string(offsetMinutes * 60) + ", 86400)))) AS trading_day";
        else
            columns += c.name;
    }
    ASSERT_EQ(m_server.Query("INSERT INTO mdfeed.ticks SELECT " + columns + " FROM mdfeed.ticks WHERE source = 0"), "");
    std::set<std::tuple<uint64_t, std::string, uint64_t, uint64_t, uint32_t, uint32_t>> want;
    for (const Row& r : Rows("1")) {
        const int64_t local = localOf(r.exchangeNs);
        const uint32_t rule = mdarchive::CivilFromDays(mdarchive::TradingDayOf(local / 86400, local % 86400, nullptr));
        if (r.runId >= 1000) {
            EXPECT_EQ(r.tradingDay, mdarchive::CivilFromDays(local / 86400));
        }
        if (r.tradingDay != rule) want.insert({r.exchangeNs, r.inst, r.runId, r.seq, r.source, rule});
    }
    std::set<std::tuple<uint64_t, std::string, uint64_t, uint64_t, uint32_t, uint32_t>> listed;
    for (const auto& g : m_run.Run("trading_day", {{"utc_offset_minutes", std::to_string(offsetMinutes)},
                                                   {"from_ns", "0"},
                                                   {"to_ns", "18000000000000000000"}})) {
        ASSERT_EQ(g.size(), 8u);
        listed.insert({ToU64(g[1]), g[0], ToU64(g[2]), ToU64(g[3]), static_cast<uint32_t>(ToU64(g[4])),
                       static_cast<uint32_t>(ToU64(g[7]))});
    }
    EXPECT_GT(want.size(), evening) << "the earlier release's evening rows, at least";
    EXPECT_EQ(listed, want);
}

// A calendar that cannot be read stops the start with status 2, naming the file and line;
// nothing is archived with weekdays in its place.
TEST(TradingCalendarSetting, ACalendarThatIsNoCalendarStopsTheStart) {
    ShmScratch scratch("archive-cal");
    ASSERT_TRUE(scratch.Ok());
    const std::string bad = scratch.Dir() + "/trading-days";
    std::ofstream(bad) << "20270104\n2027010\n";
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {bad, bad + ": line 2: '2027010' is no day as YYYYMMDD"},
        {scratch.Dir() + "/none", "cannot read the trading calendar " + scratch.Dir() + "/none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ChildProcess run({std::string(MDFEED_BIN_DIR) + "/mdarchive", "--url", "http://127.0.0.1:1", "--spool-dir",
                          scratch.Dir() + "/spool", "--table-key-file", scratch.TableKey(), "--ring-key-file",
                          scratch.RingKey(), "--trading-calendar", c.file},
                         scratch.Dir());
        EXPECT_EQ(run.Wait(), 2) << run.Stderr();
        EXPECT_NE(run.Stderr().find(c.message), std::string::npos) << run.Stderr();
    }
}
