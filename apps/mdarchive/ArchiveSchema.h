// The archive's two tables (ticks and events), their DDL for ClickHouse 18.16 and later,
// and the RowBinary encoding of their rows. Times are UInt64 nanoseconds since the epoch
// (18.16 has no DateTime64); duplicates from a resent batch share (run_id, seq, source)
// and the rest of the sorting key, so ReplacingMergeTree (or FINAL) folds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mdfeed/commonheader.h"

namespace mdarchive {

enum class ColType { U8, U16, U32, U64, I32, F64, Str };

struct Column {
    std::string name;
    ColType type;
};

enum class Table : uint32_t { Ticks = 0, Events = 1 };

// Row sources in the ticks table.
enum TickSource : uint8_t {
    kSourceUpdate = 0,  // an update read from the ring
    kSourceDump = 1     // the whole table written after a lap, a restart or a start
};

const char* TypeName(ColType type);
const std::vector<Column>& TickColumns();
const std::vector<Column>& EventColumns();
const std::vector<Column>& ColumnsOf(Table table);

// A database or table name: letters, digits and '_', not starting with a digit, at most 64.
bool ValidIdentifier(const std::string& name);

struct Names {
    std::string database = "mdfeed";
    std::string ticks = "ticks";
    std::string events = "events";
    // `database`.`table`; both must be valid identifiers.
    std::string Qualified(Table table) const;
};

std::string CreateDatabaseSql(const Names& names);
std::string CreateTableSql(const Names& names, Table table);
// Every statement of the schema, separated by ";\n\n", as --print-schema shows it.
std::string SchemaText(const Names& names);

// The exchange clock: the record carries HHMMSS and milliseconds only, so the calendar
// day is the one the exchange's clock (UTC + offset) shows at the host's receive time;
// an update time more than 12 hours from that clock belongs to the day before or after.
struct ExchangeTime {
    uint32_t tradingDay = 0;  // YYYYMMDD
    uint64_t ns = 0;          // since the epoch
};
ExchangeTime ExchangeTimeOf(uint32_t updateTime, uint16_t milli, uint64_t recvNs, int utcOffsetMinutes);

struct TickMeta {
    uint64_t runId = 0;
    uint64_t seq = 0;  // ring position of the update (of the lap for a dump)
    uint8_t source = kSourceUpdate;
    uint64_t recvNs = 0;  // CLOCK_REALTIME when the copy was taken
    int utcOffsetMinutes = 480;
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
