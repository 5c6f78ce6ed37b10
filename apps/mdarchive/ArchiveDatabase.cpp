/*
 * Brings the ClickHouse tables to the shape the archive writes, then answers what they already
 * hold. PrepareDatabase probes the server, then creates, extends or refuses each table by
 * comparing what system.columns lists with ColumnsOf, and tells through PreparedTables how many
 * columns the insert tables take. NextArchived asks for the position after a run's last row;
 * HoldsBatch decodes the first row of a batch and looks it up. Both keep a failed request (Failed)
 * apart from a plain no (None).
 */
#include "ArchiveDatabase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mdarchive {

namespace {

std::string Quoted(const std::string& value) {
    // Values checked as identifiers before they reach here; quoting keeps them literal.
    return "'" + value + "'";
}

// The warning for a table that keeps fewer columns than the archive's: the first `have`.
std::string LackingColumns(const ClickHouseHttp& http, const std::string& qualified, const std::vector<Column>& columns,
                           size_t have, bool distributed, const HttpResult& refusal) {
    // With have = 41 of the Ticks table's 43 columns, names becomes "slot, card_recv_ns" and alter
    // " ADD COLUMN slot UInt16 DEFAULT 65535, ADD COLUMN card_recv_ns UInt64 DEFAULT 0", ready to
    // follow the table's name.
    std::string names, alter;
    for (size_t k = have; k < columns.size(); ++k) {
        names += (k == have ? "" : ", ") + columns[k].name;
        alter += (k == have ? " ADD COLUMN " : ", ADD COLUMN ") + ColumnSql(columns[k]);
    }
    return "table " + qualified + " on " + http.Url() + " lacks the columns " + names + " and ClickHouse user '" +
           http.UserName() + "' may not ALTER it (" + refusal.Describe() + "): " +
           (distributed ? "queries through it do not see them" : "rows go in without them, which are not archived") +
           " until they are added as mdarchive --print-schema shows (ALTER TABLE " + qualified + alter +
           ") or the user is given the right to ALTER, and mdarchive is started again";
}

}  // namespace

// Returns at the first obstacle: reach the server, log in, then for each table create or compare,
// check the engine on a cluster and try an insert. A second run finds what the first made, so a
// start that stopped halfway can be repeated. Ready may still come with lines in tables->lacking.
PrepareResult PrepareDatabase(ClickHouseHttp& http, const Names& names, std::string* message, PreparedTables* tables) {
    PreparedTables unused;
    if (tables == nullptr) tables = &unused;
    *tables = PreparedTables();
    for (Table t : {Table::Ticks, Table::Events})
        tables->columns[static_cast<uint32_t>(t)] = static_cast<uint16_t>(ColumnsOf(t).size());
    // A query that touches no table, so that a server that is away, a refused login and other
    // trouble are told apart before the tables are looked at.
    HttpResult r = http.Query("SELECT version()");
    if (r.transport) {
        *message = r.Describe();
        return PrepareResult::Unreachable;
    }
    if (r.AuthFailure()) {
        *message = "ClickHouse at " + http.Url() + " refused the credentials: " + r.Describe();
        return PrepareResult::AuthFailed;
    }
    if (!r.Ok()) {
        *message = "ClickHouse at " + http.Url() + ": " + r.Describe();
        return PrepareResult::Failed;
    }
    // The tables rows go into, then on a cluster the Distributed ones over them.
    struct Object {
        Table table;
        bool distributed;
    };
    std::vector<Object> objects = {{Table::Ticks, false}, {Table::Events, false}};
    // The local tables go first, so the Distributed ones are laid over tables already checked or
    // made.
    if (names.Replicated()) objects.insert(objects.end(), {{Table::Ticks, true}, {Table::Events, true}});
    for (const Object& o : objects) {
        const Table table = o.table;
        const std::string name = o.distributed ? names.Name(table) : names.LocalName(table);
        const std::string qualified = o.distributed ? names.Qualified(table) : names.InsertTarget(table);
        // system.columns gives no row for a table that does not exist, so an empty body means
        // create; anything else is compared as text, one line of name, tab and type per column.
        r = http.Query("SELECT name, type FROM system.columns WHERE database = " + Quoted(names.database) +
                       " AND table = " + Quoted(name) + " FORMAT TabSeparated");
        if (!r.Ok()) {
            *message = "reading the columns of " + qualified + ": " + r.Describe();
            return r.transport ? PrepareResult::Unreachable : PrepareResult::Failed;
        }
        std::string expected;
        for (const Column& c : ColumnsOf(table)) expected += c.name + "\t" + TypeName(c.type) + "\n";
        if (r.body.empty()) {
            const std::string create =
                o.distributed ? CreateDistributedSql(names, table) : CreateTableSql(names, table);
            // The database goes first, since the table is created in it. Both statements say IF
            // NOT EXISTS, so objects made meanwhile by another process are not an error.
            for (const std::string& sql : {CreateDatabaseSql(names), create}) {
                const HttpResult created = http.Query(sql);
                if (created.NotPermitted()) {
                    *message = "ClickHouse user '" + http.UserName() + "' may not create " + qualified + " (" +
                               created.Describe() +
                               "): create the tables as mdarchive --print-schema shows, or give the user the right";
                    return PrepareResult::NotPermitted;
                }
                if (!created.Ok()) {
                    *message = "creating " + qualified + " on " + http.Url() + ": " + created.Describe();
                    return created.transport ? PrepareResult::Unreachable : PrepareResult::Failed;
                }
            }
        } else if (r.body != expected) {
            // A table of an earlier release lacks the columns added since, at the end: they are
            // added (its rows read their default). On a cluster the replicated ALTER reaches
            // the other replicas by itself; each replica's Distributed table is its own.
            const std::vector<Column>& columns = ColumnsOf(table);
            // Counts the leading columns whose name and type agree with the archive's. A Ticks
            // table that lacks just slot and card_recv_ns gives have = 41.
            size_t have = 0;
            for (size_t at = 0; have < columns.size(); ++have) {
                const std::string line = columns[have].name + "\t" + TypeName(columns[have].type) + "\n";
                if (r.body.compare(at, line.size(), line) != 0) break;
                at += line.size();
            }
            // A table that can be extended holds exactly the first have columns: head is rebuilt
            // from them and must equal the whole answer, which rules out unknown columns after
            // them.
            bool prefix = true;
            {
                std::string head;
                for (size_t k = 0; k < have; ++k) head += columns[k].name + "\t" + TypeName(columns[k].type) + "\n";
                prefix = head == r.body;
            }
            // Each column to be added needs a default, which the rows already there will read. A
            // table that ends before lowest_price stops at 40 of 43, and as that column has no
            // default it is a mismatch.
            for (size_t k = have; prefix && k < columns.size(); ++k) prefix = !columns[k].defaultValue.empty();
            if (!prefix) {
                *message = "table " + qualified +
                           " exists with other columns than the archive writes (see mdarchive --print-schema); "
                           "name another table or database, or rename the old one";
                return PrepareResult::SchemaMismatch;
            }
            // One column at a time and in order, so at a refusal the table has exactly the first
            // k.
            for (size_t k = have; k < columns.size(); ++k) {
                const HttpResult altered =
                    http.Query("ALTER TABLE " + qualified + " ADD COLUMN " + ColumnSql(columns[k]));
                if (altered.Ok()) continue;
                // Another replica's ALTER may have added it meanwhile.
                const HttpResult again = http.Query(
                    "SELECT name, type FROM system.columns WHERE database = " + Quoted(names.database) +
                    " AND table = " + Quoted(name) + " AND name = " + Quoted(columns[k].name) + " FORMAT TabSeparated");
                if (again.Ok() && again.body == columns[k].name + "\t" + TypeName(columns[k].type) + "\n") continue;
                // k is the number of columns the table has here. For an insert table it becomes
                // the count its rows may carry; a Distributed table takes no inserts, so it gets
                // the warning line alone.
                if (altered.NotPermitted()) {
                    // The last release worked with this table and this user: it still does,
                    // without the columns added since (each has a default for the rows).
                    if (!o.distributed) tables->columns[static_cast<uint32_t>(table)] = static_cast<uint16_t>(k);
                    tables->lacking.push_back(LackingColumns(http, qualified, columns, k, o.distributed, altered));
                    // Stops here: a later column added without this one would break the prefix
                    // that NarrowRows and the next start rely on.
                    break;
                }
                *message = "adding column " + columns[k].name + " to " + qualified + " on " + http.Url() + ": " +
                           altered.Describe();
                return altered.transport ? PrepareResult::Unreachable : PrepareResult::Failed;
            }
        }
        if (names.Replicated()) {
            // Told to write a cluster, the archiver never inserts into a table that does not
            // replicate, nor reads through one that is not Distributed.
            r = http.Query("SELECT engine FROM system.tables WHERE database = " + Quoted(names.database) +
                           " AND name = " + Quoted(name) + " FORMAT TabSeparated");
            if (!r.Ok()) {
                *message = "reading the engine of " + qualified + ": " + r.Describe();
                return r.transport ? PrepareResult::Unreachable : PrepareResult::Failed;
            }
            // Compared as a prefix: "Replicated" accepts ReplicatedReplacingMergeTree, the engine
            // CreateTableSql asks for.
            const std::string want = o.distributed ? "Distributed" : "Replicated";
            if (r.body.compare(0, want.size(), want) != 0) {
                std::string engine = r.body;
                while (!engine.empty() && engine.back() == '\n') engine.pop_back();
                *message = "table " + qualified + " on " + http.Url() + " is " + engine + ", not " +
                           (o.distributed ? "Distributed" : "a Replicated*MergeTree") + " as cluster '" +
                           names.cluster + "' wants (see mdarchive --print-schema)";
                return PrepareResult::SchemaMismatch;
            }
        }
        // Rows go into the local tables, so only those are tried with an insert.
        if (o.distributed) continue;
        // An insert of no rows writes nothing but is refused as any other to a user who may
        // not insert (a readonly profile): that does not pass by itself, so it is said now.
        const HttpResult insert = http.Insert(qualified, "");
        if (insert.NotPermitted()) {
            *message = "ClickHouse user '" + http.UserName() + "' may not insert into " + qualified + " (" +
                       insert.Describe() + "): give it a profile without readonly and the right to insert";
            return PrepareResult::NotPermitted;
        }
        if (insert.transport) {
            *message = insert.Describe();
            return PrepareResult::Unreachable;
        }
    }
    return PrepareResult::Ready;
}

// Reads through names.Qualified, so on a cluster it goes to the Distributed table. The recv_ns
// bound keeps out rows of an earlier writer that had the same run id; the exchange_ns bound is
// there to skip partitions.
ArchivedResult NextArchived(ClickHouseHttp& http, const Names& names, uint64_t runId, uint64_t writerStartNs,
                            uint64_t* next, std::string* error) {
    // The run's rows were copied after its writer started, and their exchange time is within
    // 12 hours of that: the day before bounds the partitions read.
    const uint64_t dayNs = 86400000000000ull;
    // Clamped at 0, as the unsigned subtraction would wrap for a start within the first day.
    const uint64_t since = writerStartNs > dayNs ? writerStartNs - dayNs : 0;
    const HttpResult r = http.Query("SELECT max(seq) + 1, count() FROM " + names.Qualified(Table::Ticks) +
                                    " WHERE run_id = " + std::to_string(runId) +
                                    " AND source IN (0, 2) AND recv_ns >= " + std::to_string(writerStartNs) +
                                    " AND exchange_ns >= " + std::to_string(since) + " FORMAT TabSeparated");
    if (!r.Ok()) {
        *error = r.Describe();
        return ArchivedResult::Failed;
    }
    unsigned long long n = 0, rows = 0;
    if (std::sscanf(r.body.c_str(), "%llu\t%llu", &n, &rows) != 2) {
        *error = "an answer that is no position: " + r.body.substr(0, 80);
        return ArchivedResult::Failed;
    }
    // The aggregates answer with one row even when nothing matches, max(seq) + 1 being 1 then, so
    // the position means something only when count() is above 0.
    if (rows == 0) return ArchivedResult::None;
    *next = n;
    return ArchivedResult::Found;
}

namespace {

// Copies a fixed-width value out of the payload in the machine's byte order, as the row writers
// put it there, and moves *at past it. When too few bytes are left, *at and *value stay unchanged.
template <typename T>
bool Take(const std::string& data, size_t* at, T* value) {
    if (data.size() < *at + sizeof(T)) return false;
    std::memcpy(value, data.data() + *at, sizeof(T));
    *at += sizeof(T);
    return true;
}

}  // namespace

// Walks the first row by hand in the order of EventColumns or TickColumns, so a change in their
// leading columns has to be made here too. It reads no further than event_ns or recv_ns, so
// batches without the later columns decode as well.
ArchivedResult HoldsBatch(ClickHouseHttp& http, const Names& names, Table table, const std::string& payload,
                          std::string* error) {
    size_t at = 0;
    uint64_t run = 0, seq = 0, third = 0, recv = 0;
    std::string where;
    if (!Take(payload, &at, &run) || !Take(payload, &at, &seq)) {
        *error = "a batch too short for a row";
        return ArchivedResult::Failed;
    }
    if (table == Table::Events) {
        if (!Take(payload, &at, &third)) {
            *error = "an events batch too short for a row";
            return ArchivedResult::Failed;
        }
        where = "event_ns = " + std::to_string(third);
    } else {
        uint8_t source = 0, exchange = 0, length = 0;
        uint32_t day = 0, time = 0;
        uint16_t milli = 0;
        // inst_id: at most 15 bytes, a one-byte length.
        if (!Take(payload, &at, &source) || !Take(payload, &at, &exchange) || !Take(payload, &at, &length) ||
            length > 0x7f || payload.size() < at + length) {
            *error = "a ticks batch too short for a row";
            return ArchivedResult::Failed;
        }
        at += length;
        if (!Take(payload, &at, &day) || !Take(payload, &at, &time) || !Take(payload, &at, &milli) ||
            !Take(payload, &at, &third) || !Take(payload, &at, &recv)) {
            *error = "a ticks batch too short for a row";
            return ArchivedResult::Failed;
        }
        where = "exchange_ns = " + std::to_string(third) + " AND source = " + std::to_string(source) +
                " AND recv_ns = " + std::to_string(recv);
    }
    const HttpResult r = http.Query("SELECT count() FROM " + names.Qualified(table) + " WHERE " + where +
                                    " AND run_id = " + std::to_string(run) + " AND seq = " + std::to_string(seq) +
                                    " FORMAT TabSeparated");
    if (!r.Ok()) {
        *error = r.Describe();
        return ArchivedResult::Failed;
    }
    // Any count above 0 will do: a batch sent twice may be there in two copies until ClickHouse
    // merges them.
    return std::strtoull(r.body.c_str(), nullptr, 10) > 0 ? ArchivedResult::Found : ArchivedResult::None;
}

}  // namespace mdarchive
