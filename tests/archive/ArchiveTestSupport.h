// What the archiver tests share: a fake publisher's updates, a real ClickHouse server, and
// the archived rows read back as numbers in the recorder's column order.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mdfeed/commonheader.h"

namespace archive_test {

// The recorder's CSV columns after type and inst_id, as ClickHouse columns.
inline const std::vector<std::string>& RecordColumns() {
    // Built on the first call and shared afterwards. Tests pair this list with RecordValues by
    // index, so a column added here needs its value at the same place there; both now hold 7 + 20
    // + 6 = 33 entries.
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> c = {"update_time", "update_milli_sec", "change_no",    "last_px",
                                      "volume",      "turnover",         "open_interest"};
        for (const char* side : {"bid", "ask"}) {
            // Column names count levels from 1 and the record's arrays from 0, so bid1_volume and
            // bid1_price go with bid_vol[0] and bid_px[0].
            for (int level = 1; level <= 5; ++level) {
                c.push_back(std::string(side) + std::to_string(level) + "_volume");
                c.push_back(std::string(side) + std::to_string(level) + "_price");
            }
        }
        for (const char* name :
             {"bid_volume", "bid_amount", "ask_volume", "ask_amount", "highest_price", "lowest_price"})
            c.push_back(name);
        return c;
    }();
    return columns;
}

// The same values taken from a record, in that order.
inline std::vector<double> RecordValues(const instrument& r) {
    std::vector<double> v = {
        double(r.update_time), double(r.update_milli_sec), double(r.change_no), r.last_px, double(r.volume), r.turnover,
        r.open_interest};
    for (int i = 0; i < 5; ++i) {
        v.push_back(r.bid_vol[i]);
        v.push_back(r.bid_px[i]);
    }
    for (int i = 0; i < 5; ++i) {
        v.push_back(r.ask_vol[i]);
        v.push_back(r.ask_px[i]);
    }
    for (double x : {double(r.bid_totvol), r.bid_totamount, double(r.ask_totvol), r.ask_totamount, r.highest_price,
                     r.lowest_price})
        v.push_back(x);
    return v;
}

inline std::string ColumnList() {
    std::string list;
    // Each name brings its own leading comma, so the result can only continue a select list that
    // already has a column.
    for (const std::string& c : RecordColumns()) list += ", " + c;
    return list;
}

// Tab-separated lines into fields.
inline std::vector<std::vector<std::string>> ParseTsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        // Empty fields are kept: "a", tab, tab, "b" gives three fields, and an empty line gives
        // one empty field.
        for (;;) {
            const size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

// The archiver's log lines, kept for the checks (its threads write, the test reads).
class TestLog {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text += line + "\n";
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

// Polls `done` every 20 ms. The check comes before the look at the clock, so it runs at least once
// even with a zero timeout, and a slow check can overrun the deadline.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Parsing stops at the first character that is no digit, so the newline that ends a query's answer
// does no harm. An empty answer reads as 0.
inline uint64_t ToU64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

// The SQL block after "-- query: <name>" in docs/history.md, with {key} replaced: tests
// and benchmarks run what the page shows.
inline std::string DocQuery(const std::string& name, const std::map<std::string, std::string>& values) {
    std::ifstream in(std::string(MDFEED_SOURCE_DIR) + "/docs/history.md");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string page = ss.str();
    const std::string marker = "-- query: " + name + "\n";
    const size_t start = page.find(marker);
    if (start == std::string::npos) return "";
    const size_t end = page.find("```", start);
    std::string sql = page.substr(start + marker.size(), end - start - marker.size());
    for (const auto& [key, value] : values) {
        // The 2 covers the braces around the key. Each search starts again at the front of the
        // text, so a value must not contain its own {key}, or the loop would not end.
        for (size_t at; (at = sql.find("{" + key + "}")) != std::string::npos;) sql.replace(at, key.size() + 2, value);
    }
    // The tab-separated format is what ParseTsv reads.
    return sql + " FORMAT TabSeparated";
}

// Makes a folder or file read-only while it lives: the immutable attribute for root, whose
// rights pass over file modes (nothing can then be made, removed or renamed in a folder, nor
// a file written), the write bits taken away for anyone else.
class ReadOnly {
public:
    explicit ReadOnly(std::string path) : m_path(std::move(path)) { m_ok = Set(true); }
    ~ReadOnly() {
        if (m_ok) Set(false);
    }
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;
    bool Ok() const { return m_ok; }

private:
    bool Set(bool on) {
        if (geteuid() != 0) {
            struct stat st;
            if (stat(m_path.c_str(), &st) != 0) return false;
            if (on) m_mode = st.st_mode & 07777;
            return chmod(m_path.c_str(), on ? m_mode & ~0222u : m_mode) == 0;
        }
        const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }

    std::string m_path;
    mode_t m_mode = 0;
    bool m_ok = false;
};

// A record whose exchange time grows with n (10 ms a step from 09:00:00), so that the last
// update of an instrument is also its latest row by time, as the book query reads it.
inline instrument TimedSample(uint32_t slot, uint32_t n, instrument (*sample)(uint32_t, uint32_t)) {
    instrument r = sample(slot, n);
    const uint32_t sec = 9 * 3600 + n / 100;
    r.update_time = sec / 3600 * 10000 + sec / 60 % 60 * 100 + sec % 60;
    r.update_milli_sec = static_cast<uint16_t>(n % 100 * 10);
    return r;
}

// A CREATE TABLE of the ticks as the release before the slot and card_recv_ns columns made it.
inline std::string EarlierReleaseTicksSql(std::string create) {
    const std::string added = ",\n    slot UInt16 DEFAULT 65535,\n    card_recv_ns UInt64 DEFAULT 0\n";
    const size_t at = create.find(added);
    if (at != std::string::npos) create.replace(at, added.size(), "\n");
    return create;
}

}  // namespace archive_test
