// Recorder CSV files as a playback source. The files are read twice: first whole, to check
// every line and to find each instrument's state at `from`, so that a malformed line stops
// the playback before anything is published; then line by line as they are played.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "RecorderCsv.h"
#include "playback/PlaybackSource.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint64_t kNsPerDay = 86400ull * kNsPerSec;
// The column count is 9 leading fields, 20 for the levels (2 sides of 5 levels, a volume and a
// price each) and 6 trailing totals and extremes.
constexpr int kColumns = 35;
// The recorder's own header line, without its newline.
const std::string kHeader(MDFEED_RECORDER_CSV_HEADER, sizeof(MDFEED_RECORDER_CSV_HEADER) - 2);

// A field ends at a comma, not at a NUL, so it is copied into a terminated buffer before the
// conversion. Only a field consumed to its end passes: "12x" stops at the x and is refused, as are
// an empty field and one of 32 characters or more. `value` may be overwritten even when the result
// is false.
bool ParseInt(const char* begin, const char* end, long long lo, long long hi, long long& value) {
    if (begin == end) return false;
    char buf[32];
    const size_t n = static_cast<size_t>(end - begin);
    if (n >= sizeof buf) return false;
    memcpy(buf, begin, n);
    buf[n] = '\0';
    char* stop = nullptr;
    // strtoll reports an overflow through errno and does not clear it on success, so an old error
    // would otherwise refuse a good field.
    errno = 0;
    value = strtoll(buf, &stop, 10);
    return errno == 0 && *stop == '\0' && value >= lo && value <= hi;
}

// Same whole-field rule as ParseInt, for at most 63 characters. strtod takes its decimal point
// from the process's locale.
bool ParseDouble(const char* begin, const char* end, double& value) {
    if (begin == end) return false;
    char buf[64];
    const size_t n = static_cast<size_t>(end - begin);
    if (n >= sizeof buf) return false;
    memcpy(buf, begin, n);
    buf[n] = '\0';
    char* stop = nullptr;
    value = strtod(buf, &stop);
    return *stop == '\0';
}

// One line into a record; "" or the reason it is not a recorder line.
std::string ParseLine(const std::string& line, instrument& rec) {
    // One pointer more than there are columns: the extra entry marks where the last field ends.
    const char* fields[kColumns + 1];
    int count = 0;
    fields[count++] = line.data();
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ',') {
            // With 35 fields stored, one more comma still fits in the extra entry and is reported
            // below as 36 columns. The comma after that would write past the array, so it is
            // refused here.
            if (count > kColumns) return "more than 35 columns";
            fields[count++] = line.data() + i + 1;
        }
    }
    if (count != kColumns) return std::to_string(count) + " columns, expected 35";
    // Stands for a comma after the last field, so that endOf, which steps back one from the next
    // field's start, also works for column 34.
    fields[kColumns] = line.data() + line.size() + 1;
    auto endOf = [&](int i) { return fields[i + 1] - 1; };
    // The zeroing also pads inst_id. With ids of at most 15 characters a NUL always follows, which
    // the later strcmp and string conversions need.
    memset(&rec, 0, sizeof rec);
    long long v = 0;
    if (!ParseInt(fields[0], endOf(0), 0, 1, v)) return "type is not 0 or 1";
    rec.type = static_cast<uint16_t>(v);
    const size_t idLen = static_cast<size_t>(endOf(1) - fields[1]);
    if (idLen == 0 || idLen > 15) return "inst_id is empty or longer than 15 characters";
    memcpy(rec.inst_id, fields[1], idLen);
    if (!ParseInt(fields[2], endOf(2), 0, 235959, v)) return "update_time is not HHMMSS";
    rec.update_time = static_cast<uint32_t>(v);
    if (!ParseInt(fields[3], endOf(3), 0, 65535, v)) return "update_milli_sec is not a number";
    rec.update_milli_sec = static_cast<uint16_t>(v);
    // Read as a signed 32-bit number and stored in an unsigned field, so -1 in the text becomes
    // 4294967295.
    if (!ParseInt(fields[4], endOf(4), INT32_MIN, INT32_MAX, v)) return "change_no is not a number";
    rec.change_no = static_cast<uint32_t>(v);
    if (!ParseDouble(fields[5], endOf(5), rec.last_px)) return "last_px is not a number";
    if (!ParseInt(fields[6], endOf(6), INT32_MIN, INT32_MAX, v)) return "volume is not a number";
    rec.volume = static_cast<uint32_t>(v);
    if (!ParseDouble(fields[7], endOf(7), rec.turnover)) return "turnover is not a number";
    if (!ParseDouble(fields[8], endOf(8), rec.open_interest)) return "open_interest is not a number";
    // Bid levels take columns 9 to 18 and ask levels 19 to 28, volume before price. The third ask
    // level, for example, has its volume in column 9 + 10 + 4 = 23 and its price in 24.
    int f = 9;
    for (int side = 0; side < 2; ++side) {
        for (int level = 0; level < 5; ++level, f += 2) {
            if (!ParseInt(fields[f], endOf(f), INT32_MIN, INT32_MAX, v)) return "a level's volume is not a number";
            (side == 0 ? rec.bid_vol : rec.ask_vol)[level] = static_cast<int32_t>(v);
            if (!ParseDouble(fields[f + 1], endOf(f + 1), (side == 0 ? rec.bid_px : rec.ask_px)[level]))
                return "a level's price is not a number";
        }
    }
    if (!ParseInt(fields[29], endOf(29), INT32_MIN, INT32_MAX, v)) return "bid_volume is not a number";
    rec.bid_totvol = static_cast<int32_t>(v);
    if (!ParseDouble(fields[30], endOf(30), rec.bid_totamount)) return "bid_amount is not a number";
    if (!ParseInt(fields[31], endOf(31), INT32_MIN, INT32_MAX, v)) return "ask_volume is not a number";
    rec.ask_totvol = static_cast<int32_t>(v);
    if (!ParseDouble(fields[32], endOf(32), rec.ask_totamount)) return "ask_amount is not a number";
    if (!ParseDouble(fields[33], endOf(33), rec.highest_price)) return "highest_price is not a number";
    if (!ParseDouble(fields[34], endOf(34), rec.lowest_price)) return "lowest_price is not a number";
    return "";
}

// The exchange day of a file: the setting, else the day in the recorder's file name.
uint32_t FileDay(const std::string& path, uint32_t setting) {
    if (setting != 0) return setting;
    // The last match counts, so the same text in a directory name does not hide the file's own.
    // The prefix is 10 characters and the day the next 8: exanic_md_20240305_a.csv gives 20240305.
    // 0 means that the day is unknown.
    const size_t at = path.rfind("exanic_md_");
    if (at == std::string::npos || path.size() < at + 18) return 0;
    uint32_t day = 0;
    for (size_t i = at + 10; i < at + 18; ++i) {
        if (path[i] < '0' || path[i] > '9') return 0;
        day = day * 10 + static_cast<uint32_t>(path[i] - '0');
    }
    return day;
}

// Reads one file's lines with their exchange times: the file's day, and the next day once
// the clock went back more than 12 hours (a night session past midnight).
class CsvReader {
public:
    ~CsvReader() { Close(); }
    // One reader can serve several files in turn: the previous file is closed and the line count,
    // day and last clock time start afresh.
    bool Open(const std::string& path, uint32_t day, std::string& error) {
        Close();
        m_path = path;
        m_file = fopen(path.c_str(), "r");
        if (m_file == nullptr) {
            error = "playback_csv: cannot read " + path + ": " + strerror(errno);
            return false;
        }
        m_line = 0;
        std::string header;
        if (!GetLine(header) || header != kHeader) {
            error = "playback_csv: " + path + " line 1: not a recorder CSV file (header)";
            return false;
        }
        const int64_t days = DaysFromCivil(day / 10000, day / 100 % 100, day % 100);
        // Without a known day the times count from 1970-01-01, which still gives order and spacing
        // within the file.
        m_dayNs = day == 0 ? 0 : static_cast<uint64_t>(days) * kNsPerDay;
        m_lastTod = -1;
        return true;
    }
    void Close() {
        if (m_file != nullptr) fclose(m_file);
        m_file = nullptr;
    }
    // 1 a line, 0 the end, -1 a malformed line (error names it).
    int Next(PlaybackRow& row, std::string& error, int utcOffsetMinutes) {
        std::string line;
        if (!GetLine(line)) return 0;
        const std::string problem = ParseLine(line, row.rec);
        if (!problem.empty()) {
            error = "playback_csv: " + m_path + " line " + std::to_string(m_line) + ": malformed (" + problem + ")";
            return -1;
        }
        const uint32_t t = row.rec.update_time;
        // HHMMSS to seconds of the day: 213005 gives 21 * 3600 + 30 * 60 + 5 = 77405.
        const int64_t tod = (t / 10000) * 3600 + (t / 100 % 100) * 60 + t % 100;
        // From 23:59:59 (86399) to 00:00:01 (1), 1 + 43200 is below 86399, so the day moves on. A
        // small step back, as between two instruments' clocks, leaves the day as it is.
        if (m_lastTod >= 0 && tod + 43200 < m_lastTod) m_dayNs += kNsPerDay;
        m_lastTod = tod;
        // Signed, because taking off the offset can go below zero: with no known day, 07:00 at an
        // offset of 480 minutes is 25200 - 28800 = -3600, which becomes 0 below instead of
        // wrapping to a huge time.
        const int64_t local =
            static_cast<int64_t>(m_dayNs / kNsPerSec) + tod - static_cast<int64_t>(utcOffsetMinutes) * 60;
        row.exchangeNs = local < 0 ? 0
                                   : static_cast<uint64_t>(local) * kNsPerSec +
                                         static_cast<uint64_t>(row.rec.update_milli_sec % 1000) * 1000000ull;
        row.seq = m_line;
        // Source 0 marks an ordinary change; RunPlayback treats 1 as a whole-table row. With no
        // card time, it paces these rows by exchangeNs.
        row.source = 0;
        row.cardRecvNs = 0;
        row.slot = kPlaybackNoSlot;
        return 1;
    }
    uint64_t Line() const { return m_line; }

private:
    // `any` tells an empty line from the end of the file, and a last line without a newline is
    // still returned. Dropping the carriage return lets files with CRLF endings match the header.
    bool GetLine(std::string& line) {
        line.clear();
        int c;
        bool any = false;
        while ((c = getc(m_file)) != EOF) {
            any = true;
            if (c == '\n') break;
            line.push_back(static_cast<char>(c));
        }
        if (!any) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++m_line;
        return true;
    }

    FILE* m_file = nullptr;
    std::string m_path;
    uint64_t m_line = 0;
    // Midnight of the current line's day on the exchange's clock, before the UTC offset is taken
    // off; Next moves it on past midnight.
    uint64_t m_dayNs = 0;
    int64_t m_lastTod = -1;
};

// Open must come first: its pass over the files fills the ids, the start states and the expected
// count that the other methods hand out. Read then goes through the same files again with its own
// reader. Both ends of the window are exclusive: a row exactly at `from` belongs to the start
// states, and one at `to` is left out.
class CsvSource : public PlaybackSource {
public:
    explicit CsvSource(const PlaybackSettings& settings) : m_s(settings) {}

    bool Open(std::string& error) override {
        const bool windowed = m_s.fromNs != 0 || m_s.toNs != UINT64_MAX;
        std::map<std::string, PlaybackRow> states;
        for (size_t i = 0; i < m_s.csvFiles.size(); ++i) {
            const std::string& path = m_s.csvFiles[i];
            const uint32_t day = FileDay(path, m_s.csvDate);
            if (day == 0 && windowed) {
                error = "playback_csv_date: the day of " + path +
                        " is not in its name (exanic_md_YYYYMMDD_...): name it for the window";
                return false;
            }
            CsvReader reader;
            if (!reader.Open(path, day, error)) return false;
            PlaybackRow row;
            int got;
            while ((got = reader.Next(row, error, m_s.utcOffsetMinutes)) == 1) {
                const char* id = reinterpret_cast<const char*>(row.rec.inst_id);
                // Ids count from 24 hours before `from`, so an instrument that is quiet in the
                // window can still be asked for. The day is added to the row's time because
                // subtracting it from a small `from` would wrap the unsigned value.
                if (row.exchangeNs + kNsPerDay > m_s.fromNs && row.exchangeNs < m_s.toNs) m_ids.insert(id);
                if (row.exchangeNs <= m_s.fromNs) {
                    if (row.exchangeNs + kNsPerDay > m_s.fromNs || m_s.fromNs < kNsPerDay) {
                        // Files are numbered from 1 as runs, the same way as in Read, so
                        // RunPlayback sees a change of file as a new run.
                        row.runId = i + 1;
                        // Type and id together are the key, such as "1" + "ab12". A later row
                        // replaces an earlier one, so the last one read up to `from` remains.
                        states[std::string(1, static_cast<char>('0' + row.rec.type)) + id] = row;
                    }
                } else if (row.exchangeNs < m_s.toNs) {
                    ++m_expected;
                }
            }
            if (got < 0) return false;
        }
        // The map yields type 0 before type 1, and the stable sort keeps that order where both
        // have the same id.
        for (auto& [key, row] : states) m_states.push_back(row);
        // By instrument id, as the book query orders them.
        std::stable_sort(m_states.begin(), m_states.end(), [](const PlaybackRow& a, const PlaybackRow& b) {
            return strcmp(reinterpret_cast<const char*>(a.rec.inst_id), reinterpret_cast<const char*>(b.rec.inst_id)) <
                   0;
        });
        // Start states alone are enough to go on, even when no change falls inside the window.
        if (m_expected == 0 && m_states.empty()) {
            error = "playback_from/playback_to: the files hold nothing from " + m_s.fromText + " to " + m_s.toText;
            return false;
        }
        return true;
    }

    bool Instruments(std::vector<std::string>& ids, std::string&) override {
        ids.assign(m_ids.begin(), m_ids.end());
        return true;
    }

    bool StartStates(std::vector<PlaybackRow>& rows, std::string&) override {
        rows = m_states;
        return true;
    }

    // Holds one file open across calls, and passes over lines outside the window and file ends
    // until it has a row, an error or the end of the last file.
    Next Read(PlaybackRow& row, std::string& text) override {
        for (;;) {
            if (!m_open) {
                if (m_file >= m_s.csvFiles.size()) return Next::End;
                if (!m_reader.Open(m_s.csvFiles[m_file], FileDay(m_s.csvFiles[m_file], m_s.csvDate), text))
                    return Next::Error;  // it read before: it was changed or removed since
                m_open = true;
            }
            const int got = m_reader.Next(row, text, m_s.utcOffsetMinutes);
            if (got < 0) return Next::Error;
            if (got == 0) {
                m_reader.Close();
                m_open = false;
                ++m_file;
                continue;
            }
            // A row at or past `to` is skipped rather than ending the file, since a later line may
            // carry an earlier time.
            if (row.exchangeNs <= m_s.fromNs || row.exchangeNs >= m_s.toNs) continue;
            row.runId = m_file + 1;
            return Next::Row;
        }
    }

    uint64_t Expected() const override { return m_expected; }

    std::string Describe() const override {
        std::string names;
        for (const std::string& f : m_s.csvFiles) names += (names.empty() ? "" : ", ") + f;
        return "recorder file" + std::string(m_s.csvFiles.size() > 1 ? "s " : " ") + names;
    }

private:
    // A reference, not a copy: the settings must outlive the source.
    const PlaybackSettings& m_s;
    std::set<std::string> m_ids;
    std::vector<PlaybackRow> m_states;
    uint64_t m_expected = 0;
    CsvReader m_reader;
    size_t m_file = 0;
    bool m_open = false;
};

}  // namespace

std::unique_ptr<PlaybackSource> MakeCsvSource(const PlaybackSettings& settings) {
    return std::make_unique<CsvSource>(settings);
}
