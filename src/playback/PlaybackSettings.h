// The playback keys of the section "config": history (a ClickHouse archive or recorder CSV
// files) played through the live publication path instead of a card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CConfigParse;

struct PlaybackSettings {
    enum class Source { None, ClickHouse, Csv };
    Source source = Source::None;

    // ClickHouse: the servers tried in order, the database and its tables, the credentials.
    std::vector<std::string> urls;
    std::string database = "mdfeed";
    std::string ticksTable = "ticks";
    std::string eventsTable = "events";
    std::string user;
    std::string password;  // the first line of playback_password_file; never logged
    long timeoutMs = 10000;
    // ClickHouse settings sent with every query ("max_bytes_before_external_sort=2000000000&...").
    std::string querySettings;

    // Recorder CSV files, played in the order named; csvDate (YYYYMMDD) is the exchange's day
    // of their first line, 0: the day in each file's name.
    std::vector<std::string> csvFiles;
    uint32_t csvDate = 0;

    // The window, exchange times as ns since the epoch (UTC): the state at `fromNs`, then the
    // changes after it and before `toNs`.
    uint64_t fromNs = 0;
    uint64_t toNs = UINT64_MAX;
    std::string fromText = "the start";
    std::string toText = "the end";
    int utcOffsetMinutes = 480;

    // 1: the recorded spacing; N: N times faster; 0: as fast as the consumer takes it.
    double speed = 1.0;
    // Gaps longer than this are not waited out (0: every gap is).
    uint64_t skipIdleNs = 0;

    // The instruments, as the live configuration names them.
    bool all = false;
    std::vector<std::string> insts;
    bool options = true;

    int32_t logMask = 7;
};

// True when the file's section "config" names a playback source (playback_source).
bool PlaybackConfigured(CConfigParse& parse);

// Reads every playback key; false with one line naming the key and the value that cannot work.
bool ReadPlaybackSettings(CConfigParse& parse, PlaybackSettings& settings, std::string& error);

// "YYYY-MM-DD HH:MM:SS[.fff]" or "YYYYMMDD HH:MM:SS[.fff]" on the exchange's clock (UTC +
// utcOffsetMinutes), or a count of ns since the epoch; false when it is neither.
bool ParseExchangeTime(const std::string& text, int utcOffsetMinutes, uint64_t& ns);
// The same time written back on the exchange's clock ("2027-01-04 09:30:00.000").
std::string FormatExchangeTime(uint64_t ns, int utcOffsetMinutes);
// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

// The live subscription rule: `all`, a two-character product code, or an id cut to six
// characters; ids longer than six characters are options, skipped with options = norecv.
bool PlaybackWants(const PlaybackSettings& settings, const char* instId);
// True when `entry` of insts names `instId`.
bool InstsEntryMatches(const std::string& entry, const char* instId);
