/*
 * Defines the archive's tables and encodes rows for them. The column lists give the CREATE
 * statements, the column list of an insert and the layout expected of an existing table, while
 * AppendTick and AppendEvent write RowBinary bytes in the same order by hand. RowBinary carries no
 * names, so list and writer have to change together. NarrowRows cuts finished rows for a table
 * that has only the leading columns, and ExchangeTimeOf supplies the trading day and the
 * nanoseconds that Ticks rows are partitioned by.
 */
#include "ArchiveSchema.h"

#include <cstring>
#include <ctime>

#include "TradingDay.h"

namespace mdarchive {

// These are ClickHouse's own spellings: they go into the CREATE statements and are compared with
// what system.columns answers, so an equivalent alias would read as a schema mismatch.
const char* TypeName(ColType type) {
    switch (type) {
        case ColType::U8: return "UInt8";
        case ColType::U16: return "UInt16";
        case ColType::U32: return "UInt32";
        case ColType::U64: return "UInt64";
        case ColType::I32: return "Int32";
        case ColType::F64: return "Float64";
        case ColType::Str: return "String";
    }
    return "?";
}

// The list is built once, on the first call, and the reference stays good afterwards. It has 43
// columns: 41 without a default (15 leading, 20 of the book levels, 6 totals and extremes), then
// the added ones. A new column belongs at the end with a default, or PrepareDatabase refuses older
// tables and NarrowRows cannot cut it off.
const std::vector<Column>& TickColumns() {
    static const std::vector<Column> columns = [] {
        std::vector<Column> c = {
            {"run_id", ColType::U64},        {"seq", ColType::U64},
            {"source", ColType::U8},         {"exchange", ColType::U8},
            {"inst_id", ColType::Str},       {"trading_day", ColType::U32},
            {"update_time", ColType::U32},   {"update_milli_sec", ColType::U16},
            {"exchange_ns", ColType::U64},   {"recv_ns", ColType::U64},
            {"change_no", ColType::U32},     {"last_px", ColType::F64},
            {"volume", ColType::U32},        {"turnover", ColType::F64},
            {"open_interest", ColType::F64},
        };
        for (const char* side : {"bid", "ask"}) {
            for (int level = 1; level <= 5; ++level) {
                c.push_back({std::string(side) + std::to_string(level) + "_volume", ColType::I32});
                c.push_back({std::string(side) + std::to_string(level) + "_price", ColType::F64});
            }
        }
        c.push_back({"bid_volume", ColType::I32});
        c.push_back({"bid_amount", ColType::F64});
        c.push_back({"ask_volume", ColType::I32});
        c.push_back({"ask_amount", ColType::F64});
        c.push_back({"highest_price", ColType::F64});
        c.push_back({"lowest_price", ColType::F64});
        // Added since: tables of earlier releases get them at start, their rows the default.
        c.push_back({"slot", ColType::U16, "65535"});
        c.push_back({"card_recv_ns", ColType::U64, "0"});
        return c;
    }();
    return columns;
}

const std::vector<Column>& EventColumns() {
    static const std::vector<Column> columns = {
        {"run_id", ColType::U64}, {"seq", ColType::U64},  {"event_ns", ColType::U64},
        {"kind", ColType::Str},   {"lost", ColType::U64}, {"detail", ColType::Str},
    };
    return columns;
}

const std::vector<Column>& ColumnsOf(Table table) { return table == Table::Ticks ? TickColumns() : EventColumns(); }

size_t OriginalColumns(Table table) {
    size_t n = 0;
    for (const Column& c : ColumnsOf(table)) n += c.defaultValue.empty() ? 1 : 0;
    return n;
}

// A count of 2 gives (run_id, seq); a count beyond the list gives the whole list. It has to match
// the columns the rows carry.
std::string ColumnListSql(Table table, size_t count) {
    const std::vector<Column>& columns = ColumnsOf(table);
    std::string list = "(";
    for (size_t i = 0; i < count && i < columns.size(); ++i) list += (i == 0 ? "" : ", ") + columns[i].name;
    return list + ")";
}

namespace {

// Bytes of one value of a fixed-width type; 0 for a String (a LEB128 length, then its bytes).
size_t FixedSize(ColType type) {
    switch (type) {
        case ColType::U8: return 1;
        case ColType::U16: return 2;
        case ColType::U32:
        case ColType::I32: return 4;
        case ColType::U64:
        case ColType::F64: return 8;
        case ColType::Str: return 0;
    }
    return 0;
}

// Past `count` columns from `first` of a row at *at; false when the data ends first.
bool SkipColumns(const std::vector<Column>& columns, size_t first, size_t count, const std::string& data, size_t* at) {
    for (size_t k = first; k < first + count; ++k) {
        const size_t fixed = FixedSize(columns[k].type);
        if (fixed != 0) {
            if (data.size() - *at < fixed) return false;
            *at += fixed;
            continue;
        }
        uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            // Stops after nine length bytes, 63 bits, before a shift could run past the 64-bit
            // value.
            if (*at >= data.size() || shift > 56) return false;
            const uint8_t byte = static_cast<uint8_t>(data[(*at)++]);
            // Seven bits a byte, lowest first: 0xAC 0x02 is 44 + (2 << 7) = 300.
            length |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) break;
        }
        if (data.size() - *at < length) return false;
        *at += static_cast<size_t>(length);
    }
    return true;
}

}  // namespace

// RowBinary has no row marks, so each row is walked column by column: past the first keep columns,
// which are copied, then past the rest up to carried, to find the next row. Cutting Ticks from 43
// to 41 drops the last 10 bytes of each row (a UInt16 and a UInt64). On a short row it returns
// false, and out may already hold the rows before it.
bool NarrowRows(Table table, const std::string& rows, size_t carried, size_t keep, std::string* out,
                std::string* error) {
    const std::vector<Column>& columns = ColumnsOf(table);
    out->clear();
    if (keep >= carried || carried > columns.size()) {
        *error = "rows of " + std::to_string(carried) + " columns cannot be cut to " + std::to_string(keep);
        return false;
    }
    out->reserve(rows.size());
    for (size_t at = 0, n = 0; at < rows.size(); ++n) {
        const size_t begin = at;
        bool whole = SkipColumns(columns, 0, keep, rows, &at);
        const size_t kept = at;
        whole = whole && SkipColumns(columns, keep, carried - keep, rows, &at);
        if (!whole) {
            *error = "row " + std::to_string(n + 1) + " of the batch ends before its " + std::to_string(carried) +
                     " columns (byte " + std::to_string(begin) + " of " + std::to_string(rows.size()) + ")";
            return false;
        }
        out->append(rows, begin, kept - begin);
    }
    return true;
}

// Lets no quote, backtick, dot or space through: the SQL builders put names between quotes as they
// are.
bool ValidIdentifier(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    if (name[0] >= '0' && name[0] <= '9') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string ColumnSql(const Column& c) {
    return c.name + " " + TypeName(c.type) + (c.defaultValue.empty() ? "" : " DEFAULT " + c.defaultValue);
}

namespace {

// Braces are allowed for {database} and {table}, and for ClickHouse macros such as {replica}.
bool PathChars(const std::string& s, bool slash) {
    if (s.empty() || s.size() > 256) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == '{' || c == '}' || (slash && c == '/');
        if (!ok) return false;
    }
    return true;
}

// The search goes on after the inserted text, so a replacement is not itself searched. from must
// not be empty, as the loop would then never end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::string ColumnsSql(Table table) {
    std::string sql = "(\n";
    const std::vector<Column>& columns = ColumnsOf(table);
    for (size_t i = 0; i < columns.size(); ++i) {
        sql += "    " + ColumnSql(columns[i]) + (i + 1 < columns.size() ? ",\n" : "\n");
    }
    return sql + ")\n";
}

}  // namespace

bool ValidZooKeeperPath(const std::string& path) {
    return PathChars(path, true) && path[0] == '/' && path.find("//") == std::string::npos && path.back() != '/';
}

bool ValidReplicaName(const std::string& name) { return PathChars(name, false); }

std::string Names::Qualified(Table table) const { return "`" + database + "`.`" + Name(table) + "`"; }

// On a cluster the plain name belongs to the Distributed table that is read, and the suffixed one
// to the replicated table that takes the rows; otherwise one table does both.
std::string Names::LocalName(Table table) const { return Replicated() ? Name(table) + kLocalSuffix : Name(table); }

std::string Names::InsertTarget(Table table) const { return "`" + database + "`.`" + LocalName(table) + "`"; }

std::string CreateDatabaseSql(const Names& names) { return "CREATE DATABASE IF NOT EXISTS `" + names.database + "`"; }

// The ReplacingMergeTree engines fold rows with the same ORDER BY key when parts of a partition
// are merged, so copies can be seen until then. Leaving a field out of the key would fold rows
// that differ only in it.
std::string CreateTableSql(const Names& names, Table table) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + names.InsertTarget(table) + "\n" + ColumnsSql(table);
    std::string engine = "ReplacingMergeTree";
    if (names.Replicated()) {
        const std::string path =
            Replace(Replace(names.zookeeperPath, "{database}", names.database), "{table}", names.LocalName(table));
        engine = "ReplicatedReplacingMergeTree('" + path + "', '" + names.replicaName + "')";
    }
    // One partition per UTC day; the sorting key holds the whole identity of a row, so a
    // batch sent twice folds into one copy.
    if (table == Table::Ticks) {
        sql += "ENGINE = " + engine +
               "\nPARTITION BY intDiv(exchange_ns, 86400000000000)\n"
               "ORDER BY (inst_id, exchange_ns, run_id, seq, source)\nSETTINGS index_granularity = 8192";
    } else {
        sql += "ENGINE = " + engine +
               "\nPARTITION BY intDiv(event_ns, 86400000000000)\n"
               "ORDER BY (event_ns, run_id, seq, kind)\nSETTINGS index_granularity = 8192";
    }
    return sql;
}

std::string CreateDistributedSql(const Names& names, Table table) {
    // One shard of replicas: reads go to one healthy replica; nothing inserts here.
    return "CREATE TABLE IF NOT EXISTS " + names.Qualified(table) + "\n" + ColumnsSql(table) + "ENGINE = Distributed(" +
           names.cluster + ", " + names.database + ", " + names.LocalName(table) + ")";
}

// Uses the builders PrepareDatabase uses, in an order that can be run from top to bottom:
// database, tables for rows, then the Distributed ones over them.
std::string SchemaText(const Names& names) {
    std::string text = CreateDatabaseSql(names) + ";\n\n" + CreateTableSql(names, Table::Ticks) + ";\n\n" +
                       CreateTableSql(names, Table::Events) + ";\n";
    if (names.Replicated()) {
        text += "\n" + CreateDistributedSql(names, Table::Ticks) + ";\n\n" +
                CreateDistributedSql(names, Table::Events) + ";\n";
    }
    return text;
}

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr int64_t kSecPerDay = 86400;

template <typename T>
void Put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// LEB128 length, low seven bits first with the top bit set while more follow: 300 becomes 0xAC
// 0x02. The do-while gives an empty string its one zero byte.
void PutString(std::string& out, const char* data, size_t size) {
    size_t n = size;
    do {
        uint8_t byte = n & 0x7f;
        n >>= 7;
        if (n != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (n != 0);
    out.append(data, size);
}

}  // namespace

ExchangeTime ExchangeTimeOf(uint32_t updateTime, uint16_t milli, uint64_t recvNs, int utcOffsetMinutes) {
    return ExchangeTimeOf(updateTime, milli, recvNs, utcOffsetMinutes, CurrentTradingCalendar());
}

// The update time has no date, so the date is taken from the receive time, in local time at
// utcOffsetMinutes. Received at 00:00:01 with update time 235959, tod - clock is 86398, over half
// a day, so the day goes back by one; received at 23:59:59 with update time 0 it goes forward.
// This holds as long as the two are less than 12 hours apart.
ExchangeTime ExchangeTimeOf(uint32_t updateTime, uint16_t milli, uint64_t recvNs, int utcOffsetMinutes,
                            const TradingCalendar* calendar) {
    const int64_t offset = static_cast<int64_t>(utcOffsetMinutes) * 60;
    const int64_t localSec = static_cast<int64_t>(recvNs / kNsPerSec) + offset;
    // Rounds down for negative seconds too, so that clock stays within 0 to 86399: -1 gives day -1
    // and clock 86399.
    int64_t day = localSec >= 0 ? localSec / kSecPerDay : (localSec - kSecPerDay + 1) / kSecPerDay;
    const int64_t clock = localSec - day * kSecPerDay;
    // 93015 is 09:30:15, that is 34215 seconds.
    const int64_t hh = updateTime / 10000, mm = updateTime / 100 % 100, ss = updateTime % 100;
    const int64_t tod = hh * 3600 + mm * 60 + ss;
    if (tod - clock > kSecPerDay / 2) --day;
    if (clock - tod > kSecPerDay / 2) ++day;
    ExchangeTime t;
    t.calendarDay = CivilFromDays(day);
    t.tradingDay = CivilFromDays(TradingDayOf(day, tod, calendar));
    const int64_t sec = day * kSecPerDay + tod - offset;
    // A moment before 1970 becomes 0, since the column is unsigned.
    t.ns = sec < 0 ? 0 : static_cast<uint64_t>(sec) * kNsPerSec + static_cast<uint64_t>(milli % 1000) * 1000000ull;
    return t;
}

// A row is assembled in a local buffer and appended once: the reader thread does this for
// every update.
class RowWriter {
public:
    template <typename T>
    void Put(T value) {
        std::memcpy(m_buf + m_len, &value, sizeof(T));
        m_len += sizeof(T);
    }
    void PutString(const char* data, size_t size) {
        m_buf[m_len++] = static_cast<char>(size);  // inst_id: at most 15 bytes, a one-byte length
        std::memcpy(m_buf + m_len, data, size);
        m_len += size;
    }
    void AppendTo(std::string& out) const { out.append(m_buf, m_len); }

private:
    // The longest Ticks row is 262 bytes (247 fixed, up to 15 of inst_id). Put and PutString do
    // not check the room, so added columns have to fit within this size.
    char m_buf[512];
    size_t m_len = 0;
};

// Must follow TickColumns column by column. The type is spelled out at each Put because it sets
// the number of bytes written, whatever the field's own type. All 43 columns are written; a table
// with fewer needs NarrowRows afterwards.
void AppendTick(std::string& out, const instrument& rec, const TickMeta& meta) {
    const ExchangeTime t = ExchangeTimeOf(rec.update_time, rec.update_milli_sec, meta.recvNs, meta.utcOffsetMinutes);
    RowWriter w;
    w.Put<uint64_t>(meta.runId);
    w.Put<uint64_t>(meta.seq);
    w.Put<uint8_t>(meta.source);
    w.Put<uint8_t>(static_cast<uint8_t>(rec.type));
    // As the recorder prints it: at most 15 characters, up to the first NUL.
    w.PutString(reinterpret_cast<const char*>(rec.inst_id), strnlen(reinterpret_cast<const char*>(rec.inst_id), 15));
    w.Put<uint32_t>(t.tradingDay);
    w.Put<uint32_t>(rec.update_time);
    w.Put<uint16_t>(rec.update_milli_sec);
    w.Put<uint64_t>(t.ns);
    w.Put<uint64_t>(meta.recvNs);
    w.Put<uint32_t>(rec.change_no);
    w.Put<double>(rec.last_px);
    w.Put<uint32_t>(rec.volume);
    w.Put<double>(rec.turnover);
    w.Put<double>(rec.open_interest);
    for (int i = 0; i < 5; ++i) {
        w.Put<int32_t>(rec.bid_vol[i]);
        w.Put<double>(rec.bid_px[i]);
    }
    for (int i = 0; i < 5; ++i) {
        w.Put<int32_t>(rec.ask_vol[i]);
        w.Put<double>(rec.ask_px[i]);
    }
    w.Put<int32_t>(rec.bid_totvol);
    w.Put<double>(rec.bid_totamount);
    w.Put<int32_t>(rec.ask_totvol);
    w.Put<double>(rec.ask_totamount);
    w.Put<double>(rec.highest_price);
    w.Put<double>(rec.lowest_price);
    w.Put<uint16_t>(meta.slot);
    w.Put<uint64_t>(meta.cardRecvNs);
    w.AppendTo(out);
}

// Follows EventColumns. It appends to out directly, as kind and detail have no set length that a
// fixed buffer could be sized for.
void AppendEvent(std::string& out, const EventRow& event) {
    Put<uint64_t>(out, event.runId);
    Put<uint64_t>(out, event.seq);
    Put<uint64_t>(out, event.eventNs);
    PutString(out, event.kind.data(), event.kind.size());
    Put<uint64_t>(out, event.lost);
    PutString(out, event.detail.data(), event.detail.size());
}

}  // namespace mdarchive
