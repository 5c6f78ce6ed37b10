// The trading day a row is dated with: the night session counts for the next trading day,
// its hours after midnight for the day the session belongs to, weekends and the holidays
// of a trading calendar skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ArchiveSchema.h"
#include "TradingDay.h"

using namespace mdarchive;

namespace {

constexpr uint64_t kSec = 1000000000ull;
constexpr int kOffsetMinutes = 480;  // Shanghai

// The exchange clock's `yyyymmdd` at HH:MM:SS, as a receive time (ns since the epoch, UTC).
uint64_t At(uint32_t yyyymmdd, uint32_t hhmmss) {
    int64_t days = 0;
    EXPECT_TRUE(DaysFromCivil(yyyymmdd, &days)) << yyyymmdd;
    const int64_t tod = hhmmss / 10000 * 3600 + hhmmss / 100 % 100 * 60 + hhmmss % 100;
    return static_cast<uint64_t>(days * 86400 + tod - kOffsetMinutes * 60) * kSec;
}

// Trading days of the turn of 2026 with 1 January a holiday.
const char kCalendar[] =
    "# SHFE, the turn of the year\n"
    "20261228\n20261229\n20261230\n"
    "20261231   # the last of 2026\r\n"
    "\n"
    "20270104\n20270105\n";

}  // namespace

TEST(TradingDay, NightSessionsCountForTheNextTradingDay) {
    TradingCalendar calendar;
    std::string error;
    ASSERT_TRUE(calendar.Parse(kCalendar, &error)) << error;
    struct Case {
        const char* what;
        uint32_t day;     // the exchange clock's calendar day
        uint32_t hhmmss;  // and time of the change
        bool calendar;
        uint32_t tradingDay;
    };
    // 2026-12-15 is a Tuesday, 2026-12-18 a Friday, 2027-01-01 a Friday.
    const std::vector<Case> cases = {
        {"day session", 20261215, 93000, false, 20261215},
        {"day session's close", 20261215, 150000, false, 20261215},
        {"last second before the evening", 20261215, 195959, false, 20261215},
        {"the evening begins", 20261215, 200000, false, 20261216},
        {"night call auction", 20261215, 205900, false, 20261216},
        {"night session's open", 20261215, 210000, false, 20261216},
        {"before midnight", 20261215, 235959, false, 20261216},
        {"midnight", 20261216, 0, false, 20261216},
        {"the night session's end", 20261216, 23000, false, 20261216},
        {"Friday's day session", 20261218, 140000, false, 20261218},
        {"Friday night", 20261218, 210000, false, 20261221},
        {"Saturday's early hours", 20261219, 23000, false, 20261221},
        {"Saturday noon (no session)", 20261219, 120000, false, 20261221},
        {"Sunday evening", 20261220, 210000, false, 20261221},
        {"Monday's day session", 20261221, 90000, false, 20261221},
        {"the night before a holiday, weekdays only", 20261231, 210000, false, 20270101},
        {"the night before a holiday", 20261231, 210000, true, 20270104},
        {"the holiday itself", 20270101, 100000, true, 20270104},
        {"after midnight into the holiday", 20270101, 10000, true, 20270104},
        {"an open day of the calendar", 20261230, 100000, true, 20261230},
        {"an open day's night", 20261230, 213000, true, 20261231},
        {"after the calendar's last day: weekdays", 20270105, 210000, true, 20270106},
        {"after the calendar: Friday night", 20270108, 210000, true, 20270111},
        {"before the calendar's first day: weekdays", 20261223, 210000, true, 20261224},
        {"before the calendar, into its first day", 20261225, 210000, true, 20261228},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t hhmmss = c.hhmmss;
        // Received 3 ms after the change, the exchange clock's day as the archive takes it.
        const ExchangeTime t =
            ExchangeTimeOf(hhmmss, 0, At(c.day, hhmmss) + 3000000, kOffsetMinutes, c.calendar ? &calendar : nullptr);
        EXPECT_EQ(t.calendarDay, c.day);
        EXPECT_EQ(t.tradingDay, c.tradingDay);
        EXPECT_EQ(t.ns, At(c.day, hhmmss));
    }
}

TEST(TradingDay, ATimeReceivedAcrossMidnightKeepsItsSession) {
    // Stamped 23:59:59.990 on Tuesday, received 5 ms into Wednesday: Tuesday's night, the
    // trading day Wednesday.
    const ExchangeTime t = ExchangeTimeOf(235959, 990, At(20261216, 0) + 5000000, kOffsetMinutes, nullptr);
    EXPECT_EQ(t.calendarDay, 20261215u);
    EXPECT_EQ(t.tradingDay, 20261216u);
    // Stamped 00:00:00.010 on Saturday, received at 23:59:59.999 Friday: Monday's.
    const ExchangeTime s = ExchangeTimeOf(0, 10, At(20261218, 235959) + 999000000, kOffsetMinutes, nullptr);
    EXPECT_EQ(s.calendarDay, 20261219u);
    EXPECT_EQ(s.tradingDay, 20261221u);
}

TEST(TradingDay, CalendarFilesAreCheckedLineByLine) {
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // "" when the file is good
    };
    const std::vector<Case> cases = {
        {"comments, blanks, CRLF and duplicates", "# days\n\n20270104\r\n  20270105  \n20270104\n", ""},
        {"unsorted", "20270105\n20270104\n", ""},
        {"seven digits", "20270104\n2027010\n", "line 2: '2027010' is no day as YYYYMMDD"},
        {"no such month", "20271304\n", "line 1: '20271304' is no day as YYYYMMDD"},
        {"29 February of a common year", "20270229\n", "line 1: '20270229' is no day as YYYYMMDD"},
        {"two days on a line", "20270104 20270105\n", "line 1: '20270104 20270105' is no day as YYYYMMDD"},
        {"letters", "# x\nmonday\n", "line 2: 'monday' is no day as YYYYMMDD"},
        {"nothing listed", "# only a comment\n\n", "lists no trading day"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TradingCalendar calendar;
        std::string error;
        EXPECT_EQ(calendar.Parse(c.text, &error), std::string(c.error).empty());
        EXPECT_EQ(error, c.error);
    }
    TradingCalendar calendar;
    std::string error;
    ASSERT_TRUE(calendar.Parse("20270105\n20270104\n20270104\n", &error));
    EXPECT_EQ(calendar.Size(), 2u);
    EXPECT_EQ(calendar.First(), 20270104u);
    EXPECT_EQ(calendar.Last(), 20270105u);
    EXPECT_FALSE(calendar.Load("/nonexistent/trading-days", &error));
    EXPECT_EQ(error, "cannot read the trading calendar /nonexistent/trading-days");
}

TEST(TradingDay, TheRowCarriesTheTradingDayOfTheCalendarSet) {
    TradingCalendar calendar;
    std::string error;
    ASSERT_TRUE(calendar.Parse(kCalendar, &error)) << error;
    instrument rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.inst_id, "cu2702", 6);
    rec.update_time = 210000;
    TickMeta meta;
    meta.recvNs = At(20261231, 210000);
    // run_id, seq, source, exchange, inst_id (a length byte and 6 characters), trading_day.
    auto dayOf = [&] {
        std::string row;
        AppendTick(row, rec, meta);
        uint32_t day = 0;
        std::memcpy(&day, row.data() + 8 + 8 + 1 + 1 + 1 + 6, sizeof day);
        return day;
    };
    EXPECT_EQ(dayOf(), 20270101u) << "no calendar: the next weekday";
    SetTradingCalendar(&calendar);
    EXPECT_EQ(dayOf(), 20270104u) << "the calendar's next open day";
    SetTradingCalendar(nullptr);
    EXPECT_EQ(dayOf(), 20270101u);
}
