// The trading day of a change, as the exchanges date it. SHFE and INE trade at night, and a
// night session belongs to the next trading day: a change from 20:00 exchange time (before
// the night's call auction at 20:55 and its open at 21:00) counts for the next trading day,
// one after midnight for the trading day its session belongs to (Saturday's early hours for
// Monday). Trading days are Monday to Friday, or the days a trading calendar file lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mdarchive {

// Exchange clock, seconds of the day, from which a change counts for the next trading day.
constexpr int64_t kEveningStartSec = 20 * 3600;

// Days since 1970-01-01 (proleptic Gregorian) and YYYYMMDD, both ways. DaysFromCivil
// returns false for a number that is no date.
uint32_t CivilFromDays(int64_t days);
bool DaysFromCivil(uint32_t yyyymmdd, int64_t* days);

// The days the exchanges are open. The file lists trading days, one YYYYMMDD a line ('#'
// starts a comment; blank lines are ignored). From the first listed day to the last, only
// the listed days are open; before and after, Monday to Friday are.
class TradingCalendar {
public:
    bool Load(const std::string& path, std::string* error);
    bool Parse(const std::string& text, std::string* error);

    bool Empty() const { return m_open.empty(); }
    size_t Size() const { return m_open.size(); }
    uint32_t First() const { return m_open.empty() ? 0 : CivilFromDays(m_open.front()); }
    uint32_t Last() const { return m_open.empty() ? 0 : CivilFromDays(m_open.back()); }

    // The first open day on or after `days` (days since the epoch).
    int64_t OpenOnOrAfter(int64_t days) const;

private:
    std::vector<int64_t> m_open;  // sorted, unique
};

// The first weekday on or after `days`.
int64_t WeekdayOnOrAfter(int64_t days);

// The trading day (days since the epoch) of a change at `secondsOfDay` of the exchange's
// calendar day `days`; `calendar` may be null (Monday to Friday).
int64_t TradingDayOf(int64_t days, int64_t secondsOfDay, const TradingCalendar* calendar);

// The calendar every row is dated with; null until set (Monday to Friday). Set it once,
// before the archiver's threads start; the calendar must outlive them.
void SetTradingCalendar(const TradingCalendar* calendar);
const TradingCalendar* CurrentTradingCalendar();

}  // namespace mdarchive
