// The archive's two tables (ticks and events), their DDL for ClickHouse 18.16 and later,
// and the RowBinary encoding of their rows. Times are UInt64 nanoseconds since the epoch
// (18.16 has no DateTime64); duplicates from a resent batch share (run_id, seq, source)
// and the rest of the sorting key, so ReplacingMergeTree (or FINAL) folds them. On a
// replicated cluster rows go into ReplicatedReplacingMergeTree tables (<name>_local) on one
// replica, and Distributed tables under the plain names read the cluster; a batch sent
// again byte for byte is dropped by ClickHouse's block deduplication.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mdfeed/commonheader.h"

namespace mdarchive {

enum class ColType { U8, U16, U32, U64, I32, F64, Str };

struct Column {
    Column(std::string n, ColType t, std::string d = std::string())
        : name(std::move(n)), type(t), defaultValue(std::move(d)) {}
    std::string name;
    ColType type;
    // The value rows of earlier releases read in a column added since (ALTER TABLE ... ADD
    // COLUMN at start); empty: the type's default, for the columns a table was made with.
    std::string defaultValue;
};

// The slot of a row whose slot is not known (rows of earlier releases).
constexpr uint16_t kUnknownSlot = 65535;

enum class Table : uint32_t { Ticks = 0, Events = 1 };

// Row sources in the ticks table.
enum TickSource : uint8_t {
    kSourceUpdate = 0,          // an update read from the ring
    kSourceDump = 1,            // the whole table written after a lap, a restart or a start
    kSourcePlaybackUpdate = 2,  // an update of a writer that plays history back
    kSourcePlaybackDump = 3     // the whole table of such a writer
};

const char* TypeName(ColType type);
// "name Type" (with its DEFAULT when it has one), as CREATE TABLE and ALTER TABLE write it.
std::string ColumnSql(const Column& c);
const std::vector<Column>& TickColumns();
const std::vector<Column>& EventColumns();
const std::vector<Column>& ColumnsOf(Table table);
// The columns the tables were first made with (those without a default), a prefix of
// ColumnsOf(): what the rows of the first release's spool files carry.
size_t OriginalColumns(Table table);
// "(run_id, seq, ...)": the first `count` columns of the table, for an INSERT naming them.
std::string ColumnListSql(Table table, size_t count);
// The RowBinary rows `rows`, which carry the first `carried` columns of the table, with only
// the first `keep` (keep < carried) of each row appended to *out (cleared first). False with
// *error when the rows do not decode as such (every length is checked against the data).
bool NarrowRows(Table table, const std::string& rows, size_t carried, size_t keep, std::string* out,
                std::string* error);

// A database or table name: letters, digits and '_', not starting with a digit, at most 64.
bool ValidIdentifier(const std::string& name);

// A ZooKeeper path for ReplicatedMergeTree: '/' then letters, digits and "_-./{}" (macros
// such as {shard}), at most 256; a replica name the same without '/'. Nothing that could
// leave the quoted string they are written into.
bool ValidZooKeeperPath(const std::string& path);
bool ValidReplicaName(const std::string& name);

// Names the replicated tables' local copies get: ticks_local under ticks, and so on.
constexpr const char* kLocalSuffix = "_local";

struct Names {
    std::string database = "mdfeed";
    std::string ticks = "ticks";
    std::string events = "events";
    // The cluster of the server's remote_servers the Distributed tables read; empty: one
    // server and plain ReplacingMergeTree tables, as before. {database} and {table} in the
    // path are replaced here (18.16 knows no such macros), {shard} and {replica} by the
    // server's <macros>.
    std::string cluster;
    std::string zookeeperPath = "/clickhouse/tables/{shard}/{database}/{table}";
    std::string replicaName = "{replica}";

    bool Replicated() const { return !cluster.empty(); }
    // `database`.`table`, the table queries read (the Distributed one on a cluster); both
    // must be valid identifiers.
    std::string Qualified(Table table) const;
    // The table rows are inserted into: the replicated local table on a cluster, else the
    // table itself.
    std::string InsertTarget(Table table) const;
    std::string LocalName(Table table) const;
    std::string Name(Table table) const { return table == Table::Ticks ? ticks : events; }
};

std::string CreateDatabaseSql(const Names& names);
// The table rows go into (ReplacingMergeTree, or its replicated kind on a cluster).
std::string CreateTableSql(const Names& names, Table table);
// The Distributed table over the cluster's local tables; only when Replicated().
std::string CreateDistributedSql(const Names& names, Table table);
// Every statement of the schema, separated by ";\n\n", as --print-schema shows it.
std::string SchemaText(const Names& names);

// The exchange clock: the record carries HHMMSS and milliseconds only, so the calendar
// day is the one the exchange's clock (UTC + offset) shows at the host's receive time;
// an update time more than 12 hours from that clock belongs to the day before or after.
// The trading day follows from it as the exchanges date a change (TradingDay.h).
class TradingCalendar;
struct ExchangeTime {
    uint32_t tradingDay = 0;   // YYYYMMDD, the exchanges' trading day
    uint32_t calendarDay = 0;  // YYYYMMDD, the exchange clock's day
    uint64_t ns = 0;           // since the epoch
};
// With the calendar of SetTradingCalendar(), or Monday to Friday when none is set.
ExchangeTime ExchangeTimeOf(uint32_t updateTime, uint16_t milli, uint64_t recvNs, int utcOffsetMinutes);
ExchangeTime ExchangeTimeOf(uint32_t updateTime, uint16_t milli, uint64_t recvNs, int utcOffsetMinutes,
                            const TradingCalendar* calendar);

struct TickMeta {
    uint64_t runId = 0;
    uint64_t seq = 0;  // ring position of the update (of the lap for a dump)
    uint8_t source = kSourceUpdate;
    uint64_t recvNs = 0;  // CLOCK_REALTIME when the copy was taken
    int utcOffsetMinutes = 480;
    uint16_t slot = kUnknownSlot;  // the record's slot in the publisher's table
    uint64_t cardRecvNs = 0;       // the card's receive time of the frame that made it; 0 none
};

// Appends one ticks row in RowBinary.
void AppendTick(std::string& out, const instrument& rec, const TickMeta& meta);

struct EventRow {
    uint64_t runId = 0;
    uint64_t seq = 0;
    uint64_t eventNs = 0;
    std::string kind;  // start, stop, restart, lap, state, gap, spool_loss, busy, cleared
    uint64_t lost = 0;
    std::string detail;
};

void AppendEvent(std::string& out, const EventRow& event);

}  // namespace mdarchive
