#include "TradingDay.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

namespace mdarchive {

uint32_t CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp + (mp < 10 ? 3 : -9);
    return static_cast<uint32_t>((y + (m <= 2)) * 10000 + m * 100 + d);
}

bool DaysFromCivil(uint32_t yyyymmdd, int64_t* days) {
    const int64_t y0 = yyyymmdd / 10000;
    const unsigned m = yyyymmdd / 100 % 100, d = yyyymmdd % 100;
    if (y0 < 1970 || y0 > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    const int64_t y = y0 - (m <= 2);
    const int64_t era = y / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t z = era * 146097 + static_cast<int64_t>(doe) - 719468;
    if (CivilFromDays(z) != yyyymmdd) return false;  // 20270230 and the like
    *days = z;
    return true;
}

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
    if (days < m_open.front()) {
        const int64_t weekday = WeekdayOnOrAfter(days);
        return weekday < m_open.front() ? weekday : m_open.front();
    }
    return *std::lower_bound(m_open.begin(), m_open.end(), days);
}

int64_t TradingDayOf(int64_t days, int64_t secondsOfDay, const TradingCalendar* calendar) {
    const int64_t from = secondsOfDay >= kEveningStartSec ? days + 1 : days;
    return calendar != nullptr ? calendar->OpenOnOrAfter(from) : WeekdayOnOrAfter(from);
}

namespace {
std::atomic<const TradingCalendar*> g_calendar{nullptr};
}  // namespace

void SetTradingCalendar(const TradingCalendar* calendar) { g_calendar.store(calendar, std::memory_order_release); }

const TradingCalendar* CurrentTradingCalendar() { return g_calendar.load(std::memory_order_acquire); }

}  // namespace mdarchive
