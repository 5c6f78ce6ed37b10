// The archive's database as the archiver finds it at start: made when missing, checked
// when there.
#pragma once

#include <string>
#include <vector>

#include "ArchiveSchema.h"
#include "ClickHouseHttp.h"

namespace mdarchive {

// What the database said when the archiver prepared it.
enum class PrepareResult { Ready, Unreachable, AuthFailed, NotPermitted, SchemaMismatch, Failed };

// What the archiver found of the tables it inserts into and reads.
struct PreparedTables {
    // Of each table rows go into (Ticks, Events), how many of the archive's columns
    // (ColumnsOf, from the first) it has: all, or fewer where a table of an earlier release
    // could not be given the columns added since (the user may not ALTER it).
    uint16_t columns[2] = {0, 0};
    size_t Columns(Table table) const { return columns[static_cast<uint32_t>(table)]; }
    // A line for each table that lacks such columns: which, and what an operator can do.
    std::vector<std::string> lacking;
};

// Creates the database and tables when missing, checks that existing tables have the
// archive's columns and that the user may insert into them (an insert of no rows);
// `message` says what is wrong otherwise. A table of an earlier release gets the columns
// added since (ALTER TABLE ... ADD COLUMN); when the user may not ALTER it, it stays as it is
// (Ready, and *tables says what it lacks): the rows go in without those columns.
PrepareResult PrepareDatabase(ClickHouseHttp& http, const Names& names, std::string* message,
                              PreparedTables* tables = nullptr);

// The position after the last update row of writer run `runId` (started at `writerStartNs`:
// run ids start again at 1 when the segments are made anew) the archive holds: Found with
// *next, None when it holds none, Failed with a reason.
enum class ArchivedResult { Found, None, Failed };
ArchivedResult NextArchived(ClickHouseHttp& http, const Names& names, uint64_t runId, uint64_t writerStartNs,
                            uint64_t* next, std::string* error);

// Whether the archive holds the batch whose RowBinary rows are `payload` (its first row, by
// the whole identity a resend would repeat: run, position, source or kind, and the copy's
// own time): an insert lands whole on a server, so a batch whose first row is there was
// taken. Found, None, or Failed with a reason (no answer, or rows that do not decode).
ArchivedResult HoldsBatch(ClickHouseHttp& http, const Names& names, Table table, const std::string& payload,
                          std::string* error);

}  // namespace mdarchive
