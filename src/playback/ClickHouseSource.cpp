// The archive in ClickHouse as a playback source: the window's rows streamed as FORMAT Native
// over HTTP in the archive's order, pulled as the playback takes them (the socket's own flow
// control holds the server back), never the whole window in memory.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "playback/CurlLoader.h"
#include "playback/PlaybackSource.h"

namespace {

// Three layers carry an archived row to the playback. HttpStream runs one POST through libcurl's
// multi interface and buffers the answer, NativeBlocks indexes one column block inside that buffer
// and copies its rows out, and ClickHouseSource builds the SQL, picks a server and weaves the
// archive's recorded losses between the rows. Open has to come first, because it loads libcurl and
// settles the table names, column list and source numbers the later queries are built from. The
// window query itself is sent by the first Read. The caller's keep-running flag is polled through
// the whole transfer, and a broken answer is asked for again and skipped forward to the row where
// it stopped.
constexpr uint64_t kNsPerDay = 86400000000000ull;
// Upper bound on how much of a refusal's body is collected before the transfer is given up; Start
// quotes just the first 300 characters of it.
constexpr size_t kMaxErrorBody = 65536;

// Steady clock, so a change of the system time can neither trigger nor delay the silence limit.
// The value has no meaning as a date; use it for differences.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One HTTP POST whose answer is read as it comes.
class HttpStream {
public:
    // No network traffic happens here. `api` and the flag behind `keepRunning` are kept by
    // reference and pointer, so both must outlive the stream, and the flag must not be null
    // because Pump reads it on each turn.
    HttpStream(const CurlApi& api, long timeoutMs, const int* keepRunning)
        : m_api(api), m_timeoutMs(timeoutMs), m_keepRunning(keepRunning) {}
    ~HttpStream() { Close(); }
    // Copying is ruled out because libcurl holds `this` as its write target and the raw handles
    // are released in the destructor.
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Sends `sql`; true once the server answered 200. Else `error` says why, and
    // Unreachable() whether no server answered at all.
    bool Start(const std::string& url, const std::string& user, const std::string& password,
               const std::string& settings, const std::string& sql, std::string& error) {
        // A stream can be started again after a broken answer, as Resume does: the old handles go
        // first, then the buffer, read position and flags are put back to their starting values.
        Close();
        m_url = url;
        // libcurl does not copy the bytes given as CURLOPT_POSTFIELDS, so the statement has to
        // live in a member for as long as the transfer runs.
        m_sql = sql;
        m_buf.clear();
        m_pos = 0;
        m_done = false;
        m_unreachable = false;
        m_result = CURLE_OK;
        m_curl = m_api.easy_init();
        m_multi = m_api.multi_init();
        // If just one of the two handles was created, it stays in its member and is released by
        // Close, at the latest from the destructor.
        if (m_curl == nullptr || m_multi == nullptr) {
            error = "libcurl could not start";
            return false;
        }
        const std::string target = url + "/" + (settings.empty() ? "" : "?" + settings);
        m_api.easy_setopt(m_curl, CURLOPT_URL, target.c_str());
        m_api.easy_setopt(m_curl, CURLOPT_POST, 1L);
        m_api.easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_sql.data());
        m_api.easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_sql.size()));
        m_api.easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &HttpStream::OnData);
        m_api.easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
        // The connect limit follows the configured timeout but is capped at 5 seconds: 3000 ms
        // stays 3000, 20000 ms becomes 5000. A dead server is thus given up quickly and StartOnAny
        // can turn to the next one.
        m_api.easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(m_timeoutMs, 5000L));
        // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process
        // with several threads.
        m_api.easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        m_api.easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // With no user configured no credentials are sent, and the server applies its own default.
        if (!user.empty()) {
            m_api.easy_setopt(m_curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            m_api.easy_setopt(m_curl, CURLOPT_USERNAME, user.c_str());
            m_api.easy_setopt(m_curl, CURLOPT_PASSWORD, password.c_str());
        }
        // An empty "Expect:" removes the header libcurl may add to larger POSTs. Otherwise the
        // server could answer with an interim 100 status, and the loop below, which stops at the
        // first non-zero status, would take that for a refusal.
        m_headers = m_api.slist_append(nullptr, "Expect:");
        m_api.easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        if (m_api.multi_add_handle(m_multi, m_curl) != CURLM_OK) {
            error = "libcurl could not start";
            return false;
        }
        // Remembers that the easy handle is inside the multi handle, so that Close removes it just
        // in that case.
        m_added = true;
        // The status comes first; a refusal's text follows it whole.
        m_lastData = NowMs();
        long status = 0;
        while (status == 0 && !m_done) {
            if (!Pump(error)) return false;
            m_api.easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        }
        // The transfer ended without any status line, for example on a refused connection or a
        // failed name lookup. This is the one place that sets m_unreachable; a stop or the silence
        // limit leaves through Pump instead and keeps it false, which ends StartOnAny's search.
        if (status == 0) {
            m_unreachable = true;
            error = "cannot reach ClickHouse at " + url + ": " + m_api.easy_strerror(m_result);
            return false;
        }
        if (status != 200) {
            // The refusal's text is still arriving, so pumping goes on until the end or the size
            // cap. A failure of Pump here just ends the collecting, since the message it left is
            // overwritten below with the status and whatever text came.
            while (!m_done && m_buf.size() < kMaxErrorBody) {
                if (!Pump(error)) break;
            }
            std::string text = m_buf.substr(0, 300);
            for (char& c : text) {
                if (c == '\n' || c == '\r') c = ' ';
            }
            while (!text.empty() && text.back() == ' ') text.pop_back();
            error = "ClickHouse at " + url + " answered HTTP " + std::to_string(status) + ": " + text;
            return false;
        }
        return true;
    }

    // At least `need` bytes readable at Data(), or all that are left: the count readable;
    // -1 when the answer broke off (error says why), -2 when the caller stopped.
    int64_t Fill(size_t need, std::string& error) {
        // The silence clock restarts just when waiting is really needed. A consumer that spent a
        // minute on the rows already buffered would otherwise be taken for a server silent for a
        // minute.
        if (m_buf.size() - m_pos < need && !m_done) {
            m_lastData = NowMs();  // waiting on the consumer is not the server's silence
            while (m_buf.size() - m_pos < need && !m_done) {
                // Pump reports a stop and a failure alike as false; reading the flag again tells
                // them apart.
                if (!Pump(error)) return KeepRunning() ? -1 : -2;
            }
        }
        // A failed transfer matters here just when it leaves the request short. Bytes that arrived
        // before the break are still served, so complete blocks ahead of it can be played.
        if (m_done && m_result != CURLE_OK && m_buf.size() - m_pos < need) {
            error = "the answer of ClickHouse at " + m_url + " broke off: " + m_api.easy_strerror(m_result);
            return -1;
        }
        // May be more than `need`, and is less when the answer ended. With need 0 it never waits
        // and simply reports what is buffered, which Read uses to look for a server's error text.
        return static_cast<int64_t>(m_buf.size() - m_pos);
    }
    // The pointer holds until the next call that pumps or consumes, because new data can
    // reallocate or shift the buffer. Keep offsets from it, as NativeBlocks does, and fetch it
    // again after each Fill.
    const char* Data() const { return m_buf.data() + m_pos; }
    // Just moves the read position, so `n` must not exceed what Fill reported as readable. The
    // memory is given back later, in OnData.
    void Consume(size_t n) { m_pos += n; }
    bool Unreachable() const { return m_unreachable; }
    // The whole answer as text (small answers only).
    bool ReadAll(std::string& body, std::string& error) {
        while (!m_done) {
            if (!Pump(error)) return false;
            // The cap is 64 MiB (67108864 bytes), checked after each turn because the whole answer
            // stays in memory.
            if (m_buf.size() > (64u << 20)) {
                error = "the answer of ClickHouse at " + m_url + " is larger than expected";
                return false;
            }
        }
        if (m_result != CURLE_OK) {
            error = "the answer of ClickHouse at " + m_url + " broke off: " + m_api.easy_strerror(m_result);
            return false;
        }
        body = m_buf.substr(m_pos);
        return true;
    }

    // Can be called repeatedly, since each handle is nulled once released. The easy handle leaves
    // the multi handle before either is destroyed, and the header list is freed after the easy
    // handle that refers to it. The buffered bytes and the result are left alone.
    void Close() {
        if (m_added) m_api.multi_remove_handle(m_multi, m_curl);
        m_added = false;
        if (m_multi != nullptr) m_api.multi_cleanup(m_multi);
        if (m_curl != nullptr) m_api.easy_cleanup(m_curl);
        if (m_headers != nullptr) m_api.slist_free_all(m_headers);
        m_multi = nullptr;
        m_curl = nullptr;
        m_headers = nullptr;
    }

private:
    // The flag is a plain int that may change from outside while the transfer runs, hence the
    // atomic load. Relaxed order is enough because no other data is read on the strength of it.
    bool KeepRunning() const { return __atomic_load_n(m_keepRunning, __ATOMIC_RELAXED) != 0; }

    // Called by libcurl from within multi_perform. Returning anything but the full byte count
    // would make libcurl abort the transfer.
    static size_t OnData(char* data, size_t size, size_t count, void* self) {
        auto* s = static_cast<HttpStream*>(self);
        // Consumed bytes are dropped when they exceed 1 MiB and also make up more than half of the
        // buffer: 21 MB read out of 24 is erased, 2 MB out of 10 is not. Less is then moved than
        // is freed, which keeps the copying cheap. Offsets counted from Data() stay right, because
        // buffer and position shift together.
        if (s->m_pos > (1u << 20) && s->m_pos * 2 > s->m_buf.size()) {
            s->m_buf.erase(0, s->m_pos);
            s->m_pos = 0;
        }
        s->m_buf.append(data, size * count);
        s->m_lastData = NowMs();
        return size * count;
    }

    // One turn of the transfer; false when the caller stopped or the server went silent.
    bool Pump(std::string& error) {
        // Checked before any network work, so a stop is noticed on the next turn, at most about 50
        // ms later given the poll below.
        if (!KeepRunning()) {
            error = "stopped";
            return false;
        }
        int running = 0;
        if (m_api.multi_perform(m_multi, &running) != CURLM_OK) {
            error = "libcurl failed";
            return false;
        }
        // No transfer is active any more. The outcome is taken from libcurl's message queue, and
        // true is returned even for a failed transfer: callers learn of the end from m_done and of
        // its kind from m_result.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = m_api.multi_info_read(m_multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_curl) m_result = msg->data.result;
            }
            m_done = true;
            return true;
        }
        // Before its first byte the server may be sorting a long window: it gets 30 times as long.
        if (NowMs() - m_lastData > (m_buf.empty() && m_pos == 0 ? 30 * m_timeoutMs : m_timeoutMs)) {
            error = "ClickHouse at " + m_url + " stopped answering (nothing for " +
                    std::to_string(m_buf.empty() && m_pos == 0 ? 30 * m_timeoutMs : m_timeoutMs) +
                    " ms, playback_timeout_ms)";
            return false;
        }
        // Sleeps until the socket has something to do or 50 ms pass, which bounds both the
        // reaction to a stop and the precision of the silence limit.
        m_api.multi_poll(m_multi, nullptr, 0, 50, nullptr);
        return true;
    }

    const CurlApi& m_api;
    long m_timeoutMs;
    const int* m_keepRunning;
    std::string m_url;
    std::string m_sql;
    std::string m_buf;
    // Start of the unread part of m_buf; everything before it has been consumed and waits to be
    // erased.
    size_t m_pos = 0;
    bool m_done = false;
    bool m_added = false;
    bool m_unreachable = false;
    CURLcode m_result = CURLE_OK;
    CURL* m_curl = nullptr;
    CURLM* m_multi = nullptr;
    curl_slist* m_headers = nullptr;
    // Time of the last received data, or of the moment waiting began, against which Pump measures
    // the silence.
    int64_t m_lastData = 0;
};

// An answer of the playback's columns as FORMAT Native: blocks of columns, which the server writes with less
// work than rows (RowBinary over HTTP ran at 0.65x of clickhouse-client's native reading). A
// block is read whole (the server's max_block_size rows, 65536 by default: about 21 MB), then
// its rows are handed out one by one.
struct NativeColumn {
    // Compared letter for letter with the type name in the block, so LowCardinality(String) would
    // not pass for String.
    const char* type;
    size_t width;  // 0: String
};
// clang-format off
const NativeColumn kNativeColumns[] = {
    // run_id, seq, source, exchange, inst_id, exchange_ns, recv_ns
    {"UInt64", 8}, {"UInt64", 8}, {"UInt8", 1}, {"UInt8", 1}, {"String", 0}, {"UInt64", 8}, {"UInt64", 8},
    // update_time, update_milli_sec, change_no, last_px, volume, turnover, open_interest
    {"UInt32", 4}, {"UInt16", 2}, {"UInt32", 4}, {"Float64", 8}, {"UInt32", 4}, {"Float64", 8}, {"Float64", 8},
    // ten levels, volume then price: bid1 to bid5, ask1 to ask5
    {"Int32", 4}, {"Float64", 8}, {"Int32", 4}, {"Float64", 8}, {"Int32", 4}, {"Float64", 8},
    {"Int32", 4}, {"Float64", 8}, {"Int32", 4}, {"Float64", 8}, {"Int32", 4}, {"Float64", 8},
    {"Int32", 4}, {"Float64", 8}, {"Int32", 4}, {"Float64", 8}, {"Int32", 4}, {"Float64", 8},
    {"Int32", 4}, {"Float64", 8},
    // bid_volume, bid_amount, ask_volume, ask_amount, highest_price, lowest_price
    {"Int32", 4}, {"Float64", 8}, {"Int32", 4}, {"Float64", 8}, {"Float64", 8}, {"Float64", 8},
    // slot, card_recv_ns
    {"UInt16", 2}, {"UInt64", 8}};
// clang-format on
static_assert(sizeof kNativeColumns / sizeof kNativeColumns[0] == 42, "the playback's 42 columns");
constexpr size_t kNativeColumnCount = sizeof kNativeColumns / sizeof kNativeColumns[0];

// Works on one block at a time. Positions are byte offsets from the start of the block, which is
// also HttpStream's read position until the block is consumed, so they survive a growing or
// shifting buffer. After an error, or for a new answer, a fresh object is needed, as the old
// offsets mean nothing there.
class NativeBlocks {
public:
    // 1 a row, 0 the end of the answer, -1 a broken answer (text says why), -2 stopped.
    int Next(HttpStream& s, PlaybackRow& row, std::string& text) {
        // The finished block is released just when a row beyond it is asked for. The loop, rather
        // than a single test, passes over blocks that hold columns but no rows.
        while (m_row >= m_rows) {
            if (m_bytes != 0) s.Consume(m_bytes);
            m_bytes = m_rows = m_row = 0;
            const int got = LoadBlock(s, text);
            if (got <= 0) return got;
        }
        // A column's values lie side by side, so row r of column c starts at m_col[c] + r * width:
        // row 3 of an 8-byte column is 24 bytes into it. Strings ahead of a column shift it to any
        // address, so values are copied with memcpy instead of being read through a typed pointer.
        // Each target field must have its column's width.
        const char* b = s.Data();
        const size_t r = m_row++;
        auto at = [&](size_t c) { return b + m_col[c] + r * kNativeColumns[c].width; };
        auto get = [&](size_t c, auto& v) { memcpy(&v, at(c), sizeof v); };
        get(0, row.runId);
        get(1, row.seq);
        get(2, row.source);
        uint8_t exchange = 0;
        get(3, exchange);
        instrument& rec = row.rec;
        memset(&rec, 0, sizeof rec);
        // LoadBlock has limited the length to 15, so it fits in the single byte read here, and the
        // id follows directly. The memset above leaves the rest of inst_id zero.
        const uint8_t idLen = static_cast<uint8_t>(b[m_ids[r]]);
        memcpy(rec.inst_id, b + m_ids[r] + 1, idLen);
        rec.type = exchange;
        get(5, row.exchangeNs);
        get(7, rec.update_time);
        get(8, rec.update_milli_sec);
        get(9, rec.change_no);
        get(10, rec.last_px);
        get(11, rec.volume);
        get(12, rec.turnover);
        get(13, rec.open_interest);
        // Volume and price alternate, the five bid levels from column 14 and the five ask levels
        // from column 24. For i = 2 that reads bid volume 18 and price 19, ask volume 28 and price
        // 29.
        for (size_t i = 0; i < 5; ++i) {
            get(14 + 2 * i, rec.bid_vol[i]);
            get(15 + 2 * i, rec.bid_px[i]);
            get(24 + 2 * i, rec.ask_vol[i]);
            get(25 + 2 * i, rec.ask_px[i]);
        }
        get(34, rec.bid_totvol);
        get(35, rec.bid_totamount);
        get(36, rec.ask_totvol);
        get(37, rec.ask_totamount);
        get(38, rec.highest_price);
        get(39, rec.lowest_price);
        get(40, row.slot);
        get(41, row.cardRecvNs);
        // Catches values outside the known range before the source is reduced to one bit, where a
        // 4 would otherwise pass as a 0. The row is already filled in at this point and must be
        // ignored by the caller.
        if (exchange > 1 || row.source > 3) {
            text = "a row of the answer holds exchange " + std::to_string(exchange) + ", source " +
                   std::to_string(row.source);
            return -1;
        }
        row.source &= 1;  // a playback's archive: 2 an update, 3 a whole-table row
        return 1;
    }

private:
    // Makes bytes [0, n) of the block readable: 1, or 0 when the answer ended at 0, else <0.
    int Need(HttpStream& s, size_t n, std::string& text) {
        // `n` counts from the start of the block, not from the current offset, so the block
        // gathers in the buffer as the offsets grow. Zero is returned just when nothing at all is
        // left, the regular end between two blocks.
        const int64_t have = s.Fill(n, text);
        if (have < 0) return static_cast<int>(have);
        if (static_cast<size_t>(have) >= n) return 1;
        if (have == 0) return 0;
        text = "the answer ends inside a block";
        return -1;
    }
    // Seven bits per byte, lowest group first, with the top bit meaning that more follow. The
    // bytes 0x80 0x80 0x04 give 4 << 14 = 65536. An end of the answer is returned as 0 when no
    // byte of the block has been read yet; anywhere later it is an error.
    int VarUInt(HttpStream& s, size_t& off, uint64_t& value, std::string& text) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const int got = Need(s, off + 1, text);
            if (got <= 0) return got == 0 && off != 0 ? (text = "the answer ends inside a block", -1) : got;
            const uint8_t byte = static_cast<uint8_t>(s.Data()[off++]);
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return 1;
        }
        text = "a malformed number in the answer";
        return -1;
    }
    int Text(HttpStream& s, size_t& off, std::string& out, std::string& text) {
        uint64_t len = 0;
        int got = VarUInt(s, off, len, text);
        if (got <= 0) return got == 0 ? (text = "the answer ends inside a block", -1) : got;
        // Column names and types are short, so a longer length means these bytes are something
        // else, and it is refused before waiting for that much data.
        if (len > 64) {
            text = "the answer is no block of the playback's columns";
            return -1;
        }
        if ((got = Need(s, off + len, text)) <= 0)
            return got == 0 ? (text = "the answer ends inside a block", -1) : got;
        out.assign(s.Data() + off, len);
        off += len;
        return 1;
    }
    // Walks the block in its own order: column count, row count, then for each column its name,
    // type and values. The row and byte counts are stored at the very end, so a failed load leaves
    // the object without rows.
    int LoadBlock(HttpStream& s, std::string& text) {
        size_t off = 0;
        uint64_t columns = 0, rows = 0;
        int got = VarUInt(s, off, columns, text);
        if (got <= 0) return got;
        if ((got = VarUInt(s, off, rows, text)) <= 0) return got == 0 ? -1 : got;
        // The row limit of 16777216 is tested before the count sizes m_ids and is multiplied by
        // column widths; with 8-byte values a column stays within 128 MiB.
        if (columns != kNativeColumnCount || rows > (1u << 24)) {
            text = "the answer is no block of the playback's columns (" + std::to_string(columns) + " columns)";
            return -1;
        }
        m_ids.resize(rows);
        std::string name, type;
        for (size_t c = 0; c < kNativeColumnCount; ++c) {
            if ((got = Text(s, off, name, text)) <= 0 || (got = Text(s, off, type, text)) <= 0) return -1;
            // Columns are assigned by position and checked by type; the name serves just the
            // message. Two columns of the same type that swapped places would not be noticed here,
            // so the SELECT list and kNativeColumns must be changed together.
            if (type != kNativeColumns[c].type) {
                text = "column " + name + " of the answer is " + type + ", not " + kNativeColumns[c].type;
                return -1;
            }
            // Taken after name and type have been read, so it points at the column's first value.
            m_col[c] = off;
            if (kNativeColumns[c].width != 0) {
                off += rows * kNativeColumns[c].width;
                if ((got = Need(s, off, text)) <= 0)
                    return got == 0 ? (text = "the answer ends inside a block", -1) : got;
                continue;
            }
            for (uint64_t r = 0; r < rows; ++r) {
                // Strings have no fixed width, so the offset of each row's length byte is noted
                // while walking over them.
                m_ids[r] = off;
                uint64_t len = 0;
                if ((got = VarUInt(s, off, len, text)) <= 0) return got == 0 ? -1 : got;
                if (len > 15) {
                    text = "an instrument id of the answer is longer than 15 bytes";
                    return -1;
                }
                off += len;
            }
            // The loop steps over a string without waiting for its bytes. Reading the next length
            // brings in the earlier ones, and this call makes sure of the last.
            if ((got = Need(s, off, text)) <= 0) return got == 0 ? (text = "the answer ends inside a block", -1) : got;
        }
        m_rows = rows;
        m_bytes = off;
        return 1;
    }

    size_t m_col[kNativeColumnCount] = {};
    std::vector<size_t> m_ids;
    // Rows in the loaded block, the next one to hand out, and the block's size in bytes, which is
    // what Next consumes when the rows run out.
    size_t m_rows = 0, m_row = 0, m_bytes = 0;
};

// The order is that of the first 40 entries of kNativeColumns. Open also tests the ticks table for
// each of these names.
const char* const kBaseColumns[] = {"run_id",      "seq",         "source",      "exchange",         "inst_id",
                                    "exchange_ns", "recv_ns",     "update_time", "update_milli_sec", "change_no",
                                    "last_px",     "volume",      "turnover",    "open_interest",    "bid1_volume",
                                    "bid1_price",  "bid2_volume", "bid2_price",  "bid3_volume",      "bid3_price",
                                    "bid4_volume", "bid4_price",  "bid5_volume", "bid5_price",       "ask1_volume",
                                    "ask1_price",  "ask2_volume", "ask2_price",  "ask3_volume",      "ask3_price",
                                    "ask4_volume", "ask4_price",  "ask5_volume", "ask5_price",       "bid_volume",
                                    "bid_amount",  "ask_volume",  "ask_amount",  "highest_price",    "lowest_price"};

// Appends slot and card_recv_ns, or constants in their place, so the answer has 42 columns
// whatever the archive's age. The casts fix the types the reader insists on: a bare 0 would arrive
// as UInt8 where UInt64 is expected.
std::string PlaybackColumns(bool hasSlot, bool hasCardRecv) {
    std::string columns;
    for (const char* name : kBaseColumns) columns += std::string(columns.empty() ? "" : ", ") + name;
    // Columns later archives carry; rows of earlier ones read as unknown.
    columns += hasSlot ? ", toUInt16(slot)" : ", toUInt16(65535)";
    columns += hasCardRecv ? ", toUInt64(card_recv_ns)" : ", toUInt64(0)";
    return columns;
}

// A recorded loss, placed by publisher run and sequence number so it can be compared with the
// rows, together with the finished text Read hands out for it.
struct Hole {
    uint64_t runId = 0;
    uint64_t seq = 0;
    std::string text;
};

// Undoes the escaping of TabSeparated text for tab, newline and backslash; the character after a
// backslash is otherwise taken as it stands. A lone backslash at the end of the field is kept.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size()) {
            const char c = field[++i];
            out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c);
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Works on the still escaped line, where a tab inside a value is written as backslash and t, so a
// real tab is a separator. Empty fields are kept, and an empty line gives one empty field.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t begin = 0;
    for (;;) {
        const size_t tab = line.find('\t', begin);
        out.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
        if (tab == std::string::npos) return out;
        begin = tab + 1;
    }
}

class ClickHouseSource : public PlaybackSource {
public:
    ClickHouseSource(const PlaybackSettings& settings, const int* keepRunning)
        : m_s(settings), m_keepRunning(keepRunning) {}

    // The checks go from the table to its columns to its contents, so a wrong setting is reported
    // by its own name instead of as a failed playback query. What is settled here is used by all
    // later queries.
    bool Open(std::string& error) override {
        m_api = LoadCurl(error);
        if (m_api == nullptr) return false;
        m_ticks = "`" + m_s.database + "`.`" + m_s.ticksTable + "`";
        m_events = "`" + m_s.database + "`.`" + m_s.eventsTable + "`";
        std::string body;
        // system.columns answers a question about an absent table with no rows instead of an
        // error, so an empty set means that the table is not there.
        auto columnsOf = [&](const std::string& table, std::set<std::string>& names) {
            if (!Query("SELECT name FROM system.columns WHERE database = '" + m_s.database + "' AND table = '" + table +
                           "' FORMAT TabSeparated",
                       body, error))
                return false;
            size_t begin = 0;
            while (begin < body.size()) {
                const size_t nl = body.find('\n', begin);
                names.insert(body.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin));
                if (nl == std::string::npos) break;
                begin = nl + 1;
            }
            return true;
        };
        std::set<std::string> ticks, events;
        if (!columnsOf(m_s.ticksTable, ticks)) return false;
        if (ticks.empty()) {
            error = "playback_database/playback_ticks_table: ClickHouse at " + m_s.urls[m_url] + " has no table " +
                    m_s.database + "." + m_s.ticksTable;
            return false;
        }
        for (const char* name : kBaseColumns) {
            if (ticks.count(name) == 0) {
                error = "playback_ticks_table: " + m_s.database + "." + m_s.ticksTable + " has no column " + name +
                        ": not an archive of mdarchive";
                return false;
            }
        }
        m_columns = PlaybackColumns(ticks.count("slot") != 0, ticks.count("card_recv_ns") != 0);
        // Both ends are excluded. A row exactly at fromNs belongs to StartStates, which asks for
        // times up to and including it, and so is not delivered twice.
        m_window = "exchange_ns > " + std::to_string(m_s.fromNs) + " AND exchange_ns < " + std::to_string(m_s.toNs);

        // The live feed's rows (sources 0 and 1); an archive of a playback holds 2 and 3 only.
        if (!Query("SELECT countIf(source = 0), countIf(source = 2) FROM " + m_ticks + " WHERE " + m_window +
                       " FORMAT TabSeparated",
                   body, error))
            return false;
        // The answer is two numbers separated by a tab. The first strtoull stops at the tab and
        // the second skips it as white space. "0\t800" gives no live rows and 800 played ones, so
        // sources 2 and 3 are chosen and 800 is expected; if both counts are above zero, the live
        // rows win.
        char* end = nullptr;
        m_expected = strtoull(body.c_str(), &end, 10);
        const uint64_t played = strtoull(end, nullptr, 10);
        m_sources = m_expected == 0 && played != 0 ? "2, 3" : "0, 1";
        if (m_expected == 0) m_expected = played;
        if (m_sources == "2, 3") {
            MD_LOG(LOG_INFO, "playback: %s holds a playback's archive (sources 2 and 3) in the window: played as such",
                   m_ticks.c_str());
        }
        // Added after the count, which had to see both kinds of source. From here on m_window
        // serves LoadHoles, so just runs with rows of the chosen sources are searched for losses.
        m_window += " AND source IN (" + m_sources + ")";

        // An absent events table costs no more than the knowledge of holes and the playback goes
        // on; a query that fails still fails Open.
        if (!columnsOf(m_s.eventsTable, events)) return false;
        if (events.empty()) {
            MD_LOG(LOG_WARNING, "playback: ClickHouse at %s has no table %s.%s: holes of the archive are not known",
                   m_s.urls[m_url].c_str(), m_s.database.c_str(), m_s.eventsTable.c_str());
        } else if (!LoadHoles(error)) {
            return false;
        }
        return true;
    }

    bool Instruments(std::vector<std::string>& ids, std::string& error) override {
        std::string body;
        // Starts a day before the window, the same distance StartStates looks back, so instruments
        // known just from their starting book are listed too. The comparison keeps the unsigned
        // subtraction from wrapping when fromNs is less than a day.
        const uint64_t since = m_s.fromNs > kNsPerDay ? m_s.fromNs - kNsPerDay : 0;
        if (!Query("SELECT DISTINCT inst_id FROM " + m_ticks + " WHERE exchange_ns > " + std::to_string(since) +
                       " AND exchange_ns < " + std::to_string(m_s.toNs) + " FORMAT TabSeparated",
                   body, error))
            return false;
        size_t begin = 0;
        while (begin < body.size()) {
            const size_t nl = body.find('\n', begin);
            ids.push_back(Unescape(body.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin)));
            if (nl == std::string::npos) break;
            begin = nl + 1;
        }
        return true;
    }

    bool StartStates(std::vector<PlaybackRow>& rows, std::string& error) override {
        // The book-at-a-time query: the last row at or before `from`, looking back one day.
        const std::string sql = "SELECT " + m_columns + " FROM " + m_ticks +
                                " FINAL WHERE exchange_ns <= " + std::to_string(m_s.fromNs) + " AND exchange_ns > " +
                                std::to_string(m_s.fromNs) + " - 86400000000000 AND source IN (" + m_sources +
                                ") ORDER BY inst_id, exchange_ns DESC, recv_ns DESC, seq DESC "
                                "LIMIT 1 BY inst_id FORMAT Native";
        // With a start of 0 there is nothing earlier to look up. Otherwise the query sorts each
        // instrument's rows newest first and keeps one, using the same column list as the window
        // so that NativeBlocks can read both.
        if (m_s.fromNs != 0) {
            HttpStream stream(*m_api, m_s.timeoutMs, m_keepRunning);
            if (!StartOnAny(stream, sql, error)) return false;
            NativeBlocks blocks;
            PlaybackRow row;
            int got;
            while ((got = blocks.Next(stream, row, error)) == 1) rows.push_back(row);
            if (got < 0) {
                error = "the book at playback_from from ClickHouse at " + m_s.urls[m_url] + ": " + error;
                return false;
            }
        }
        // An empty window is accepted as long as some instrument has a starting book, and the
        // reverse; just the lack of both is an error.
        if (m_expected == 0 && rows.empty()) {
            error =
                "playback_from/playback_to: " + m_ticks + " holds nothing from " + m_s.fromText + " to " + m_s.toText;
            return false;
        }
        return true;
    }

    Next Read(PlaybackRow& row, std::string& text) override {
        if (!m_streaming && !StartWindow(text)) return Next::Error;
        // The previous call returned a hole and set aside the row that had already been read; that
        // row goes out now, before the stream is touched again.
        if (m_pending) {
            row = m_row;
            m_pending = false;
            return Next::Row;
        }
        for (;;) {
            const int got = m_blocks->Next(*m_stream, row, text);
            if (got == -2) return Next::End;  // stopped: the driver says how far it got
            if (got == -1) {
                // Errors about a block's contents do not name the server, while most of
                // HttpStream's already do. Here the server and the row count are added, along with
                // any exception text found among the unread bytes.
                if (text.find("ClickHouse at") == std::string::npos) {
                    const int64_t have = m_stream->Fill(0, text);
                    text = "the answer of ClickHouse at " + m_s.urls[m_url] + " broke off after " +
                           std::to_string(m_rowsRead) + " rows: " + text + (have > 0 ? Tail(*m_stream, have) : "");
                }
                if (Resume(text)) continue;
                return Next::Error;
            }
            if (got == 0) return Next::End;
            // These rows were delivered before the break. They are dropped before the counting and
            // the hole test below, so neither advances twice.
            if (m_skip > 0) {  // read again after a reconnection
                --m_skip;
                continue;
            }
            ++m_rowsRead;
            // Holes before the first row of the window are not the window's.
            if (m_rowsRead == 1) {
                while (m_hole < m_holes.size() && Before(m_holes[m_hole], row) && !At(m_holes[m_hole], row)) ++m_hole;
            }
            // A hole at or before the row's position is announced ahead of it. With rows 9 and 12
            // and a hole at 10, the calls give row 9, the hole, then row 12 from m_row.
            if (m_hole < m_holes.size() && (Before(m_holes[m_hole], row) || At(m_holes[m_hole], row))) {
                text = m_holes[m_hole++].text;
                m_row = row;
                m_pending = true;
                return Next::Hole;
            }
            return Next::Row;
        }
    }

    uint64_t Expected() const override { return m_expected; }

    std::string Describe() const override {
        return m_ticks + " at " + m_s.urls[m_url] +
               (m_s.urls.size() > 1 ? " (of " + std::to_string(m_s.urls.size()) + ")" : "");
    }

private:
    // Run first, then sequence: run 5, seq 900 comes before run 6, seq 1. LoadHoles sorts the
    // holes the same way.
    static bool Before(const Hole& h, const PlaybackRow& r) {
        return h.runId < r.runId || (h.runId == r.runId && h.seq < r.seq);
    }
    static bool At(const Hole& h, const PlaybackRow& r) { return h.runId == r.runId && h.seq == r.seq; }

    static std::string Tail(HttpStream& stream, int64_t have) {
        // A server's exception in the middle of an answer comes as text.
        std::string text(stream.Data(), static_cast<size_t>(std::min<int64_t>(have, 300)));
        const size_t code = text.find("Code: ");
        if (code == std::string::npos) return "";
        text = text.substr(code);
        for (char& c : text) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        return ": " + text;
    }

    // Begins with the server that answered last and wraps around: with three servers and m_url at
    // 2 the order is 2, 0, 1. Just an unreachable server leads on to the next; one that answered
    // with a refusal ends the search, as does a stop.
    bool StartOnAny(HttpStream& stream, const std::string& sql, std::string& error) {
        std::string tried;
        for (size_t n = 0; n < m_s.urls.size(); ++n) {
            const size_t at = (m_url + n) % m_s.urls.size();
            if (stream.Start(m_s.urls[at], m_s.user, m_s.password, m_s.querySettings, sql, error)) {
                m_url = at;
                return true;
            }
            if (!stream.Unreachable()) {
                // Refusals recognised as a matter of login are reworded to name the two settings
                // to look at, with the server's own answer kept in brackets.
                if (error.find("Code: 516") != std::string::npos || error.find("Code: 192") != std::string::npos ||
                    error.find("Code: 193") != std::string::npos || error.find("HTTP 401") != std::string::npos ||
                    error.find("HTTP 403") != std::string::npos) {
                    error = "playback_user/playback_password_file: ClickHouse at " + m_s.urls[at] + " refuses user " +
                            (m_s.user.empty() ? "default" : m_s.user) + " (" + error + ")";
                }
                return false;
            }
            tried += (tried.empty() ? "" : "; ") + error;
        }
        error = "playback_urls: no ClickHouse server answers (" + tried + ")";
        return false;
    }

    // Each query has a connection of its own and is read to the end, so this suits small answers.
    // `body` is replaced just on success.
    bool Query(const std::string& sql, std::string& body, std::string& error) {
        HttpStream stream(*m_api, m_s.timeoutMs, m_keepRunning);
        return StartOnAny(stream, sql, error) && stream.ReadAll(body, error);
    }

    // Read walks the result with a single index that moves forward, so the ORDER BY run_id, seq is
    // essential. A start event counts as a loss just when it reports lost rows.
    bool LoadHoles(std::string& error) {
        std::string body;
        const std::string sql = "SELECT run_id, seq, kind, lost, detail FROM " + m_events +
                                " FINAL WHERE run_id IN "
                                "(SELECT DISTINCT run_id FROM " +
                                m_ticks + " WHERE " + m_window +
                                ") AND (kind IN "
                                "('lap', 'restart', 'gap', 'spool_loss', 'busy', 'cleared', 'rejected') OR "
                                "(kind = 'start' AND lost > 0)) ORDER BY run_id, seq LIMIT 1000000 FORMAT TabSeparated";
        if (!Query(sql, body, error)) return false;
        size_t begin = 0;
        while (begin < body.size()) {
            const size_t nl = body.find('\n', begin);
            const std::vector<std::string> f =
                SplitTabs(body.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin));
            // Lines without exactly five fields are passed over. Fields 7, 120, gap, 3 and a
            // detail become "event gap of run 7 at seq 120, 3 lost (detail)".
            if (f.size() == 5) {
                Hole h;
                h.runId = strtoull(f[0].c_str(), nullptr, 10);
                h.seq = strtoull(f[1].c_str(), nullptr, 10);
                h.text = "event " + f[2] + " of run " + f[0] + " at seq " + f[1] + ", " + f[3] + " lost (" +
                         Unescape(f[4]) + ")";
                m_holes.push_back(std::move(h));
            }
            if (nl == std::string::npos) break;
            begin = nl + 1;
        }
        return true;
    }

    // Finds out from the column list whether the archive has the two later columns. The searched
    // texts must stay spelled as in PlaybackColumns; the constants used in their place do not
    // match them.
    std::string WindowSql() const {
        return ClickHouseWindowSql(m_s, m_columns.find("toUInt16(slot)") != std::string::npos,
                                   m_columns.find("toUInt64(card_recv_ns)") != std::string::npos, m_sources);
    }

    bool StartWindow(std::string& error) {
        m_stream = std::make_unique<HttpStream>(*m_api, m_s.timeoutMs, m_keepRunning);
        m_blocks = std::make_unique<NativeBlocks>();
        m_streaming = true;
        return StartOnAny(*m_stream, WindowSql(), error);
    }

    // The answer broke off: the same query again, on this server or the next, skipping the rows
    // already played (the order is total, so they come back the same).
    bool Resume(std::string& error) {
        const std::string first = error;
        // The budget is two resumptions per configured server over the whole playback and is not
        // refilled by progress: with two servers, the fifth break ends it.
        if (!KeepRunning() || m_resumes >= 2 * m_s.urls.size()) return false;
        ++m_resumes;
        MD_LOG(LOG_WARNING, "playback: %s; asking again from row %llu", first.c_str(),
               static_cast<unsigned long long>(m_rowsRead));
        // Moves on to the next server first; with a single one the index stays 0 and the same
        // server is asked again.
        m_url = (m_url + 1) % m_s.urls.size();
        // Drops the offsets and row counts of the broken block. The HttpStream is kept, as Start
        // clears it.
        m_blocks = std::make_unique<NativeBlocks>();
        if (!StartOnAny(*m_stream, WindowSql(), error)) {
            error = first + "; again: " + error;
            return false;
        }
        // Set to the full count, not to what was left to skip, because the new answer begins at
        // the first row. After 1000 delivered rows a second break with 400 still to skip sets it
        // back to 1000.
        m_skip = m_rowsRead;
        return true;
    }

    bool KeepRunning() const { return __atomic_load_n(m_keepRunning, __ATOMIC_RELAXED) != 0; }

    // Held by reference, so the settings must outlive the source.
    const PlaybackSettings& m_s;
    const int* m_keepRunning;
    const CurlApi* m_api = nullptr;
    // Index of the server that last accepted a query, where the next search starts; messages name
    // the server through it.
    size_t m_url = 0;
    std::string m_ticks, m_events, m_columns, m_window, m_sources = "0, 1";
    // Updates in the window, without the whole-table rows, since Open counts just sources 0 or 2.
    uint64_t m_expected = 0;
    std::vector<Hole> m_holes;
    size_t m_hole = 0;
    std::unique_ptr<HttpStream> m_stream;
    std::unique_ptr<NativeBlocks> m_blocks;
    bool m_streaming = false;
    bool m_pending = false;
    PlaybackRow m_row;
    // Rows of the window taken over so far, including one set aside behind a hole; repeated rows
    // after a resumption are not counted again.
    uint64_t m_rowsRead = 0;
    uint64_t m_skip = 0;
    size_t m_resumes = 0;
};

}  // namespace

// For a non-zero run both if() terms are 0, so its rows sort by seq alone, then source. DESC puts
// source 1 before 0, and 3 before 2. Exchange and instrument break the remaining ties, giving the
// repeatable order that Resume relies on when it skips by count. `sources` goes into the statement
// as it stands, for example "0, 1".
std::string ClickHouseWindowSql(const PlaybackSettings& s, bool hasSlot, bool hasCardRecv, const std::string& sources) {
    // seq order within a publisher run, runs in order; the whole-table rows of a seq before
    // its changes. Rows of fan-out archives (run 0, seq = change_no) go by exchange time.
    return "SELECT " + PlaybackColumns(hasSlot, hasCardRecv) + " FROM `" + s.database + "`.`" + s.ticksTable +
           "` FINAL WHERE exchange_ns > " + std::to_string(s.fromNs) + " AND exchange_ns < " + std::to_string(s.toNs) +
           " AND source IN (" + sources +
           ") ORDER BY run_id, if(run_id = 0, exchange_ns, 0), if(run_id = 0, recv_ns, 0), seq, source DESC, "
           "exchange, inst_id FORMAT Native";
}

// Nothing is contacted until Open. The source keeps referring to `settings` and to the flag, so
// both must live as long as it does.
std::unique_ptr<PlaybackSource> MakeClickHouseSource(const PlaybackSettings& settings, const int* keepRunning) {
    return std::make_unique<ClickHouseSource>(settings, keepRunning);
}
