/*
 * Works out which trading day a moment belongs to. TradingDayOf moves evening changes to the next
 * calendar day, then takes the first open day from there, out of the calendar when one is given
 * and from Monday to Friday otherwise. Dates are handled as days since 1970-01-01, and YYYYMMDD
 * appears at the edges. The process-wide calendar is a bare pointer that its owner keeps alive.
 */
#include "TradingDay.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "common/CivilDate.h"

namespace mdarchive {

uint32_t CivilFromDays(int64_t z) {
    const civil::Date c = civil::FromDays(z);
    return static_cast<uint32_t>(c.year * 10000 + c.month * 100 + c.day);
}

// 20270315 splits into 2027, 3 and 15. *days is written only on success.
bool DaysFromCivil(uint32_t yyyymmdd, int64_t* days) {
    const int64_t y = yyyymmdd / 10000;
    const unsigned m = yyyymmdd / 100 % 100, d = yyyymmdd % 100;
    if (y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    const int64_t z = civil::DaysFrom(y, m, d);
    if (CivilFromDays(z) != yyyymmdd) return false;  // 20270230 and the like
    *days = z;
    return true;
}

// The second % 7 is for days before 1970, where C++ gives a negative remainder: -4 gives -1, then
// 6, a Sunday, and the result is -3, the Monday.
int64_t WeekdayOnOrAfter(int64_t days) {
    // 1970-01-01 was a Thursday: (days + 3) % 7 counts from Monday = 0.
    const int64_t dow = ((days + 3) % 7 + 7) % 7;
    return dow == 5 ? days + 2 : dow == 6 ? days + 1 : days;
}

bool TradingCalendar::Load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the trading calendar " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!Parse(text.str(), error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

// m_open is replaced only after the whole text has been read, so a failed Parse leaves the earlier
// calendar in place. Order and duplicates in the file do not matter.
bool TradingCalendar::Parse(const std::string& text, std::string* error) {
    std::vector<int64_t> open;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        const std::string word = line.substr(b, line.find_last_not_of(" \t\r") + 1 - b);
        int64_t days = 0;
        const bool digits = word.size() == 8 && word.find_first_not_of("0123456789") == std::string::npos;
        // The digit test comes first, so stoul sees exactly eight digits: it cannot throw, and
        // 99999999 fits 32 bits.
        if (!digits || !DaysFromCivil(static_cast<uint32_t>(std::stoul(word)), &days)) {
            *error = "line " + std::to_string(n) + ": '" + word + "' is no day as YYYYMMDD";
            return false;
        }
        open.push_back(days);
    }
    if (open.empty()) {
        *error = "lists no trading day";
        return false;
    }
    std::sort(open.begin(), open.end());
    open.erase(std::unique(open.begin(), open.end()), open.end());
    m_open = std::move(open);
    return true;
}

int64_t TradingCalendar::OpenOnOrAfter(int64_t days) const {
    if (m_open.empty() || days > m_open.back()) return WeekdayOnOrAfter(days);
    // The next weekday may lie past the first listed day: from a Saturday, with that Sunday listed
    // first, Monday is too late and Sunday is the answer.
    if (days < m_open.front()) {
        const int64_t weekday = WeekdayOnOrAfter(days);
        return weekday < m_open.front() ? weekday : m_open.front();
    }
    // days is at most m_open.back() here, so lower_bound finds an entry.
    return *std::lower_bound(m_open.begin(), m_open.end(), days);
}

// Friday 21:00 starts the search at Saturday and Saturday 01:00 does too, so both give Monday when
// no calendar is set.
int64_t TradingDayOf(int64_t days, int64_t secondsOfDay, const TradingCalendar* calendar) {
    const int64_t from = secondsOfDay >= kEveningStartSec ? days + 1 : days;
    return calendar != nullptr ? calendar->OpenOnOrAfter(from) : WeekdayOnOrAfter(from);
}

namespace {
std::atomic<const TradingCalendar*> g_calendar{nullptr};
}  // namespace

// Release here pairs with acquire in CurrentTradingCalendar: a thread that sees the pointer also
// sees the calendar filled before it was set.
void SetTradingCalendar(const TradingCalendar* calendar) { g_calendar.store(calendar, std::memory_order_release); }

const TradingCalendar* CurrentTradingCalendar() { return g_calendar.load(std::memory_order_acquire); }

}  // namespace mdarchive
