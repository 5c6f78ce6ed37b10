/*
 * Turns the text of the playback keys into a checked PlaybackSettings, and holds the rules for
 * exchange times and instrument names that go with it. ReadPlaybackSettings takes the keys in a
 * fixed order and stops at the first value it refuses, with one line in `error`; the fields behind
 * that key then keep what they held before. The clock offset comes before the window because
 * ParseExchangeTime needs it to turn local times into UTC nanoseconds. The keys of the csv source
 * and those of the ClickHouse source are read on separate paths, so a bad value for the source not
 * chosen goes unnoticed.
 */
#include "playback/PlaybackSettings.h"

#include <sys/stat.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "common/BaseDataType.h"
#include "common/CivilDate.h"
#include "common/CommonLog.h"
#include "config/ConfigParse.h"
#include "config/DecimalText.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

// Splits at commas, trims blanks and tabs around each piece and drops the empty ones: "cu, al,,"
// gives "cu" and "al". An empty or blank text gives an empty list, which the callers report as a
// key that names nothing.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t begin = 0;
    // The last piece sets `begin` to size + 1, which ends the loop; a trailing comma leaves it at
    // size, giving one more empty piece that is dropped.
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(begin, end - begin);
        const size_t first = piece.find_first_not_of(" \t");
        const size_t last = piece.find_last_not_of(" \t");
        if (first != std::string::npos) out.push_back(piece.substr(first, last - first + 1));
        begin = end + 1;
    }
    return out;
}

bool PlainIdentifier(const std::string& name) {
    // The cast matters: the ctype functions are undefined for a negative char, which a non-ASCII
    // byte can be.
    if (name.empty() || name.size() > 64 || isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// Stricter than the strto functions, which also take leading blanks and a sign; an empty text is
// no number.
bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Nine digits at most, so the largest value, 999999999, fits a 32-bit unsigned without an overflow
// check. `value` is left alone when the text is refused.
bool ReadNumber(std::string_view s, unsigned& value) {
    if (!AllDigits(s) || s.size() > 9) return false;
    value = 0;
    for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
    return true;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) { return civil::DaysFrom(y, m, d); }

bool ParseExchangeTime(const std::string& text, int utcOffsetMinutes, uint64_t& ns) {
    // More than eight digits is a count of nanoseconds. Eight digits are a date without a time,
    // which falls through and is refused below for lack of a separator.
    if (AllDigits(text) && text.size() > 8) {
        // Any 19-digit number fits a uint64_t; with 20 digits some would not.
        if (text.size() > 19) return false;
        ns = strtoull(text.c_str(), nullptr, 10);
        return true;
    }
    const size_t space = text.find_first_of(" T");
    if (space == std::string::npos) return false;
    std::string date = text.substr(0, space);
    const std::string_view clock = std::string_view(text).substr(space + 1);
    // The dashed form is reduced to YYYYMMDD so that both forms share one check: "2027-01-04"
    // becomes "20270104", and from there year 2027, month 1, day 4.
    if (date.size() == 10 && date[4] == '-' && date[7] == '-')
        date = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
    unsigned ymd = 0;
    if (date.size() != 8 || !ReadNumber(date, ymd)) return false;
    const unsigned y = ymd / 10000, mo = ymd / 100 % 100, d = ymd % 100;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1970) return false;
    if (clock.size() < 8 || clock[2] != ':' || clock[5] != ':') return false;
    unsigned hh = 0, mm = 0, ss = 0;
    if (!ReadNumber(clock.substr(0, 2), hh) || !ReadNumber(clock.substr(3, 2), mm) ||
        !ReadNumber(clock.substr(6, 2), ss))
        return false;
    if (hh > 23 || mm > 59 || ss > 59) return false;
    uint64_t fraction = 0;
    if (clock.size() > 8) {
        // After the seconds comes either nothing or a point with one to nine digits: 8 + 1 + 9
        // characters make the limit of 18.
        if (clock[8] != '.' || clock.size() == 9 || clock.size() > 18) return false;
        const std::string_view digits = clock.substr(9);
        if (!AllDigits(digits)) return false;
        // Each digit weighs a tenth of the one before, starting at 100 ms: ".25" gives 2 *
        // 100000000 + 5 * 10000000 = 250000000 ns. Nine digits bring the scale down to 1, never to
        // 0.
        uint64_t scale = kNsPerSec;
        for (char c : digits) {
            scale /= 10;
            fraction += static_cast<uint64_t>(c - '0') * scale;
        }
    }
    // The text is on the exchange's clock, so the offset is subtracted to reach UTC: with 480
    // minutes, 09:30:00 becomes 01:30:00 of the same day. Early on 1970-01-01 this can fall before
    // the epoch, which the unsigned result cannot hold, hence the test that follows.
    const int64_t sec =
        DaysFromCivil(y, mo, d) * 86400 + hh * 3600 + mm * 60 + ss - static_cast<int64_t>(utcOffsetMinutes) * 60;
    if (sec < 0) return false;
    ns = static_cast<uint64_t>(sec) * kNsPerSec + fraction;
    return true;
}

// Milliseconds are cut, not rounded, so parsing the result again can give a slightly earlier time.
// UINT64_MAX is the window's open end and is written in words.
std::string FormatExchangeTime(uint64_t ns, int utcOffsetMinutes) {
    if (ns == UINT64_MAX) return "the end";
    const int64_t local = static_cast<int64_t>(ns / kNsPerSec) + static_cast<int64_t>(utcOffsetMinutes) * 60;
    const civil::Date c = civil::FromDays(local / 86400);
    const int64_t tod = local % 86400;
    char out[64];
    snprintf(out, sizeof out, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03llu", static_cast<long long>(c.year), c.month,
             c.day, static_cast<long long>(tod / 3600), static_cast<long long>(tod / 60 % 60),
             static_cast<long long>(tod % 60), static_cast<unsigned long long>(ns % kNsPerSec / 1000000));
    return out;
}

// With the entry "cu", cu2501 matches by its first two characters; with "cu2501", so do the
// options whose ids begin with it. An entry longer than six characters matches nothing, since the
// id is cut before the comparison.
bool InstsEntryMatches(const std::string& entry, const char* instId) {
    const std::string_view id(instId);
    if (entry.size() == 2 && id.substr(0, 2) == entry) return true;
    return entry == id.substr(0, 6);
}

bool PlaybackWants(const PlaybackSettings& settings, const char* instId) {
    // Comes before the test for `all`, so that options = norecv drops the options even when every
    // instrument is asked for.
    if (!settings.options && strlen(instId) > 6) return false;
    if (settings.all) return true;
    for (const std::string& entry : settings.insts) {
        if (InstsEntryMatches(entry, instId)) return true;
    }
    return false;
}

// A key that is present but empty counts as no playback, just like a missing one.
bool PlaybackConfigured(CConfigParse& parse) { return !parse.GetSetting("playback_source", "").empty(); }

// Expects `s` with its defaults: an empty playback_from or playback_to leaves fromNs or toNs
// untouched, and those defaults are what make the window open at that end.
bool ReadPlaybackSettings(CConfigParse& parse, PlaybackSettings& s, std::string& error) {
    auto get = [&parse](const char* key, const char* def) { return parse.GetSetting(key, def); };
    s.logMask = DecimalToInt(get("log_level", "7"));
    const std::string source = get("playback_source", "");
    if (source == "clickhouse") {
        s.source = PlaybackSettings::Source::ClickHouse;
    } else if (source == "csv") {
        s.source = PlaybackSettings::Source::Csv;
    } else {
        error = "playback_source [" + source + "] is neither clickhouse nor csv";
        return false;
    }

    const std::string offset = get("playback_utc_offset_minutes", "480");
    char* end = nullptr;
    const long minutes = strtol(offset.c_str(), &end, 10);
    // strtol returns 0 for an empty text with `end` on the terminator, so emptiness needs its own
    // test. Trailing characters, as in "480m", leave `end` short of the terminator, and a number
    // too large for a long is clamped and then fails the range.
    if (offset.empty() || *end != '\0' || minutes < -24 * 60 || minutes > 24 * 60) {
        error = "playback_utc_offset_minutes [" + offset + "] is not a number of minutes from -1440 to 1440";
        return false;
    }
    s.utcOffsetMinutes = static_cast<int>(minutes);

    s.fromText = get("playback_from", "");
    s.toText = get("playback_to", "");
    if (!s.fromText.empty() && !ParseExchangeTime(s.fromText, s.utcOffsetMinutes, s.fromNs)) {
        error = "playback_from [" + s.fromText +
                "] is not a time (YYYY-MM-DD HH:MM:SS[.fff] on the exchange's clock, or ns since the epoch)";
        return false;
    }
    if (!s.toText.empty() && !ParseExchangeTime(s.toText, s.utcOffsetMinutes, s.toNs)) {
        error = "playback_to [" + s.toText +
                "] is not a time (YYYY-MM-DD HH:MM:SS[.fff] on the exchange's clock, or ns since the epoch)";
        return false;
    }
    // Filled in only after parsing, which would refuse these words; from here on the texts serve
    // messages.
    if (s.fromText.empty()) s.fromText = "the start";
    if (s.toText.empty()) s.toText = "the end";
    if (s.toNs < s.fromNs) {
        error = "playback_to [" + s.toText + "] is before playback_from [" + s.fromText + "]";
        return false;
    }
    if (s.toNs == s.fromNs) {
        error = "playback_from and playback_to [" + s.fromText + "] make an empty window";
        return false;
    }

    const std::string speed = get("playback_speed", "1");
    end = nullptr;
    s.speed = strtod(speed.c_str(), &end);
    // Written as !(speed >= 0) because strtod accepts "nan", for which every ordered comparison is
    // false; "inf" fails the upper limit.
    if (speed.empty() || *end != '\0' || !(s.speed >= 0) || s.speed > 1e6) {
        error = "playback_speed [" + speed + "] is not a number from 0 (as fast as taken) to 1000000";
        return false;
    }
    const std::string idle = get("playback_skip_idle", "0");
    end = nullptr;
    const double idleSec = strtod(idle.c_str(), &end);
    if (idle.empty() || *end != '\0' || !(idleSec >= 0) || idleSec > 1e9) {
        error = "playback_skip_idle [" + idle + "] is not a number of seconds (0: wait every gap out)";
        return false;
    }
    // Fractions of a second count: 0.5 becomes 500000000 ns. The limit of 1e9 seconds gives 1e18
    // ns, which still fits a uint64_t.
    s.skipIdleNs = static_cast<uint64_t>(idleSec * 1e9);

    const std::string insts = get("insts", "");
    // Only the exact text "all" selects everything; inside a list it is compared like any other
    // entry.
    s.all = insts == "all";
    if (!s.all) s.insts = SplitList(insts);
    if (!s.all && s.insts.empty()) {
        error = "insts names no instrument (all, product codes or instrument ids)";
        return false;
    }
    s.options = get("options", "") != "norecv";

    if (s.source == PlaybackSettings::Source::Csv) {
        s.csvFiles = SplitList(get("playback_csv", ""));
        if (s.csvFiles.empty()) {
            error = "playback_csv names no file (playback_source = csv)";
            return false;
        }
        const std::string date = get("playback_csv_date", "");
        if (!date.empty()) {
            unsigned value = 0;
            // ReadNumber must stand before the range tests, which use the value it fills in:
            // 20270104 / 100 % 100 is month 1, and 20270104 % 100 is day 4.
            if (date.size() != 8 || !AllDigits(date) || !ReadNumber(date, value) || value / 100 % 100 < 1 ||
                value / 100 % 100 > 12 || value % 100 < 1 || value % 100 > 31) {
                error = "playback_csv_date [" + date + "] is not a day YYYYMMDD";
                return false;
            }
            s.csvDate = value;
        }
        return true;
    }

    s.urls = SplitList(get("playback_urls", "http://127.0.0.1:8123"));
    for (std::string& url : s.urls) {
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
            error = "playback_urls [" + url + "] is not an http:// or https:// URL";
            return false;
        }
        while (!url.empty() && url.back() == '/') url.pop_back();
    }
    if (s.urls.empty()) {
        error = "playback_urls names no server";
        return false;
    }
    s.database = get("playback_database", "mdfeed");
    s.ticksTable = get("playback_ticks_table", "ticks");
    s.eventsTable = get("playback_events_table", "events");
    // Pairs each key with a pointer to its field, so that one loop checks all three and the
    // message names the key at fault.
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"playback_database", &s.database},
                                     {"playback_ticks_table", &s.ticksTable},
                                     {"playback_events_table", &s.eventsTable}}) {
        if (!PlainIdentifier(*value)) {
            error = std::string(key) + " [" + *value + "] is not a plain name (letters, digits and _)";
            return false;
        }
    }
    s.user = get("playback_user", "");
    const std::string passwordFile = get("playback_password_file", "");
    if (!passwordFile.empty()) {
        std::ifstream file(passwordFile);
        if (!file.is_open()) {
            error = "playback_password_file [" + passwordFile + "] cannot be read: " + strerror(errno);
            return false;
        }
        // Only the first line is taken, and getline leaves the '\r' of a CRLF file on it. An empty
        // file gives an empty password without an error.
        std::getline(file, s.password);
        while (!s.password.empty() && (s.password.back() == '\r' || s.password.back() == '\n')) s.password.pop_back();
        struct stat info;
        // Tests the permission bits of group and others: 0640 leaves 040 and is warned about, 0600
        // leaves nothing. It is a warning only, and the run goes on with the password.
        if (stat(passwordFile.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
            MD_LOG(LOG_WARNING, "playback_password_file [%s] may be read by other users (mode %04o): chmod 600 it",
                   passwordFile.c_str(), static_cast<unsigned>(info.st_mode & 0777));
        }
    }
    s.querySettings = get("playback_query_settings", "");
    if (!s.querySettings.empty()) {
        // name=value pairs joined by '&': letters, digits, '_' and '.' only, nothing that could
        // change the request.
        bool ok = true;
        size_t begin = 0;
        // Running up to and including size() makes a trailing '&' yield an empty pair, which is
        // refused for want of a '='.
        while (ok && begin <= s.querySettings.size()) {
            size_t end = s.querySettings.find('&', begin);
            if (end == std::string::npos) end = s.querySettings.size();
            const std::string pair = s.querySettings.substr(begin, end - begin);
            const size_t eq = pair.find('=');
            // The name follows the identifier rule and the value must not be empty. Without a '=',
            // `ok` is already false, so the loop below does not run on the wrapped eq + 1. A
            // second '=' in the value is refused there.
            ok = eq != std::string::npos && PlainIdentifier(pair.substr(0, eq)) && eq + 1 < pair.size();
            for (size_t i = eq + 1; ok && i < pair.size(); ++i)
                ok = isalnum(static_cast<unsigned char>(pair[i])) || pair[i] == '_' || pair[i] == '.';
            begin = end + 1;
        }
        if (!ok) {
            error = "playback_query_settings [" + s.querySettings +
                    "] is not name=value pairs joined by & (letters, digits, _ and .)";
            return false;
        }
    }
    const std::string timeout = get("playback_timeout_ms", "10000");
    end = nullptr;
    s.timeoutMs = strtol(timeout.c_str(), &end, 10);
    if (timeout.empty() || *end != '\0' || s.timeoutMs < 100 || s.timeoutMs > 3600000) {
        error = "playback_timeout_ms [" + timeout + "] is not a number of milliseconds from 100 to 3600000";
        return false;
    }
    return true;
}
