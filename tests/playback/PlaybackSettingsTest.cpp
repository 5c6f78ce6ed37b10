// The playback keys: times on the exchange's clock, and every value that cannot work named
// with its key before anything is read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "config/ConfigParse.h"
#include "playback/PlaybackSettings.h"

namespace {

// timegm reads the fields as UTC whatever zone the machine is set to, so the expected values do
// not depend on where the test runs. struct tm counts years from 1900 and months from 0, hence the
// two subtractions.
uint64_t UtcNs(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<uint64_t>(timegm(&t)) * 1000000000ull;
}

TEST(HistoryPlaybackSettings, TimesReadOnTheExchangeClock) {
    const uint64_t shanghaiNine = UtcNs(2027, 1, 4, 1, 0, 0);  // 09:00 at UTC+8
    // The offset is in minutes east of UTC: 480 turns 09:00 into 01:00 UTC, the same instant the
    // row with offset 0 writes as 01:00. The row of nineteen digits is taken as nanoseconds as it
    // stands, with no shift by its 480. For a refused row ns is a filler that is not compared.
    struct Case {
        const char* text;
        int offset;
        bool ok;
        uint64_t ns;
    } cases[] = {
        {"2027-01-04 09:00:00", 480, true, shanghaiNine},
        {"20270104 09:00:00", 480, true, shanghaiNine},
        {"2027-01-04T09:00:00.25", 480, true, shanghaiNine + 250000000},
        {"2027-01-04 09:00:00.000000001", 480, true, shanghaiNine + 1},
        {"2027-01-04 01:00:00", 0, true, shanghaiNine},
        {"2027-01-01 07:59:59", 480, true, UtcNs(2026, 12, 31, 23, 59, 59)},  // the day before in UTC
        {"1799078400018999999", 480, true, 1799078400018999999ull},
        {"2027-13-01 09:00:00", 480, false, 0},
        {"2027-01-04 24:00:00", 480, false, 0},
        {"2027-01-04 09:00", 480, false, 0},
        {"2027-01-04 09:00:00.", 480, false, 0},
        {"2027-01-04 09:00:00x", 480, false, 0},
        {"09:00:00", 480, false, 0},
        {"20270104", 480, false, 0},
        {"", 480, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t ns = 0;
        EXPECT_EQ(ParseExchangeTime(c.text, c.offset, ns), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ns, c.ns) << c.text;
        }
    }
    // The way back: 5000000 ns are 5 ms, written as a three-digit fraction on the UTC+8 clock.
    EXPECT_EQ(FormatExchangeTime(shanghaiNine + 5000000, 480), "2027-01-04 09:00:00.005");
}

// Each Read writes a small ini file in the working directory and passes it through CConfigParse.
// The pid in the name keeps test processes running side by side from overwriting each other's
// file.
class HistoryPlaybackSettingsFile : public ::testing::Test {
protected:
    void TearDown() override { unlink(m_path.c_str()); }
    // The settings of a [config] section of these lines; "" or the error.
    std::string Read(const std::string& lines, PlaybackSettings& s) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before LoadSettings opens it. Opening truncates, so a second Read in the same
        // test does not see the lines of the first.
        std::ofstream(m_path) << "[config]\n" << lines;
        ExanicMdConfigData unused;
        CConfigParse parse(unused);
        // gtest's ASSERT macros need a void function and Read returns a string, so a failed load
        // is recorded here without ending the test.
        EXPECT_EQ(parse.LoadSettings(m_path), 0);
        std::string error;
        const bool ok = ReadPlaybackSettings(parse, s, error);
        // Ties the two results together: success must leave the error empty and failure must fill
        // it. That lets callers judge a read by the returned string alone.
        EXPECT_EQ(ok, error.empty()) << error;
        return error;
    }
    std::string m_path = "playback-settings-" + std::to_string(getpid()) + ".ini";
};

TEST_F(HistoryPlaybackSettingsFile, EveryValueThatCannotWorkIsNamedWithItsKey) {
    // Source and instruments that are accepted, so in the rows built on it the fault lies in what
    // is appended.
    const std::string ch = "playback_source = clickhouse\ninsts = all\n";
    struct Case {
        std::string lines;
        // A part of the message, found anywhere in it; the full text may say more.
        const char* said;
    } cases[] = {
        {"playback_source = mysql\ninsts = all\n", "playback_source [mysql] is neither clickhouse nor csv"},
        {ch + "playback_from = 2027-01-04 10:00:00\nplayback_to = 2027-01-04 09:00:00\n",
         "playback_to [2027-01-04 09:00:00] is before playback_from [2027-01-04 10:00:00]"},
        {ch + "playback_from = 2027-01-04 10:00:00\nplayback_to = 20270104 10:00:00\n", "make an empty window"},
        {ch + "playback_from = yesterday\n", "playback_from [yesterday] is not a time"},
        {ch + "playback_to = 2027-02-30x\n", "playback_to [2027-02-30x] is not a time"},
        {ch + "playback_speed = -1\n", "playback_speed [-1] is not a number"},
        {ch + "playback_speed = 1x\n", "playback_speed [1x] is not a number"},
        {ch + "playback_skip_idle = soon\n", "playback_skip_idle [soon]"},
        {ch + "playback_utc_offset_minutes = 2000\n", "playback_utc_offset_minutes [2000]"},
        {"playback_source = clickhouse\n", "insts names no instrument"},
        {ch + "playback_urls = ftp://host\n", "playback_urls [ftp://host] is not an http:// or https:// URL"},
        {ch + "playback_database = a`b\n", "playback_database [a`b] is not a plain name"},
        {ch + "playback_ticks_table = ticks-x\n", "playback_ticks_table [ticks-x] is not a plain name"},
        {ch + "playback_password_file = /nonexistent/password\n", "playback_password_file [/nonexistent/password]"},
        {ch + "playback_timeout_ms = 5\n", "playback_timeout_ms [5]"},
        {ch + "playback_query_settings = a=1&b=x/y\n", "playback_query_settings [a=1&b=x/y] is not name=value"},
        {ch + "playback_query_settings = readonly\n", "playback_query_settings [readonly]"},
        {"playback_source = csv\ninsts = all\n", "playback_csv names no file"},
        {"playback_source = csv\ninsts = all\nplayback_csv = a.csv\nplayback_csv_date = 20271301\n",
         "playback_csv_date [20271301] is not a day"},
    };
    for (const Case& c : cases) {
        // Fresh settings for each row, so a value read for one row cannot carry over into the
        // next.
        PlaybackSettings s;
        const std::string error = Read(c.lines, s);
        EXPECT_NE(error.find(c.said), std::string::npos) << "said: " << error << "\nexpected: " << c.said;
    }
}

TEST_F(HistoryPlaybackSettingsFile, DefaultsAndLists) {
    PlaybackSettings s;
    ASSERT_EQ(Read("playback_source = clickhouse\ninsts = cu, au2506 ,\n"
                   "playback_urls = http://a:8123/, http://b:8123\nplayback_speed = 2.5\nplayback_skip_idle = 60\n",
                   s),
              "");
    EXPECT_EQ(s.source, PlaybackSettings::Source::ClickHouse);
    // The slash at the end of the first URL is dropped, as are the blanks around the comma.
    EXPECT_EQ(s.urls, (std::vector<std::string>{"http://a:8123", "http://b:8123"}));
    // The list ends in a comma; the empty item after it must not become an instrument.
    EXPECT_EQ(s.insts, (std::vector<std::string>{"cu", "au2506"}));
    EXPECT_FALSE(s.all);
    EXPECT_EQ(s.database, "mdfeed");
    EXPECT_EQ(s.fromNs, 0u);
    // With no playback_from or playback_to the window runs from 0 to the largest 64-bit value, so
    // no time falls outside it.
    EXPECT_EQ(s.toNs, UINT64_MAX);
    EXPECT_DOUBLE_EQ(s.speed, 2.5);
    EXPECT_EQ(s.skipIdleNs, 60000000000ull);
    // The live subscription rule: a product code, or the id cut to six characters.
    EXPECT_TRUE(PlaybackWants(s, "cu2501"));
    // Cut to six characters, au2506C500 becomes au2506, which is listed. au2505 below matches
    // neither way, since the bare product code au is not in the list.
    EXPECT_TRUE(PlaybackWants(s, "au2506C500"));
    EXPECT_FALSE(PlaybackWants(s, "au2505"));
    // The option accepted above is now refused although its id still matches: the switch outranks
    // the list.
    s.options = false;
    EXPECT_FALSE(PlaybackWants(s, "au2506C500"));
}

}  // namespace
