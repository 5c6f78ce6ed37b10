// The archive's database as the archiver finds it at start: made when missing, checked
// when there.
#pragma once

#include <string>

#include "ArchiveSchema.h"
#include "ClickHouseHttp.h"

namespace mdarchive {

// What the database said when the archiver prepared it.
enum class PrepareResult { Ready, Unreachable, AuthFailed, NotPermitted, SchemaMismatch, Failed };

// Creates the database and tables when missing, checks that existing tables have the
// archive's columns and that the user may insert into them (an insert of no rows);
// `message` says what is wrong otherwise.
PrepareResult PrepareDatabase(ClickHouseHttp& http, const Names& names, std::string* message);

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
