// The ClickHouse servers the archiver inserts into: one server, or the replicas of one
// shard of a replicated cluster (the same replicated tables on each). Inserts stay on the
// replica that took the last one. One that does not take a batch (no answer, a timeout, a
// table read-only while ZooKeeper is away, a quorum not reached) is passed over for a while
// (1 s doubling to 30 s, or until the others fail too) and the same bytes go to the next at
// once: block deduplication drops the copy a replica already holds. The other replicas get
// their tables as soon as they answer. A batch refused for good
// is refused by every replica (they share the schema): it is not tried on the others.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ArchiveDatabase.h"
#include "ArchiveSchema.h"
#include "ClickHouseHttp.h"

namespace mdarchive {

class ReplicaSet {
public:
    using LogFn = std::function<void(const std::string&)>;

    // Owns the connections, one per server, in the order given.
    ReplicaSet(std::vector<std::unique_ptr<ClickHouseHttp>> servers, LogFn log);
    // One connection of the caller's.
    explicit ReplicaSet(ClickHouseHttp& server);
    ReplicaSet(const ReplicaSet&) = delete;
    ReplicaSet& operator=(const ReplicaSet&) = delete;

    // Connections of its own to the same servers, for another thread.
    std::unique_ptr<ReplicaSet> Clone(LogFn log) const;
    // On every connection (see ClickHouseHttp::SetCancel); the first one's earlier flag.
    const std::atomic<bool>* SetCancel(const std::atomic<bool>* cancel);
    size_t Size() const { return m_servers.size(); }
    ClickHouseHttp& Server(size_t i) { return *m_servers[i].http; }
    // The replica inserts go to now.
    ClickHouseHttp& Current() { return *m_servers[m_current].http; }

    struct Outcome {
        bool ok = false;
        bool refusedForGood = false;  // the rows themselves: set the batch aside
        bool notPermitted = false;    // every replica tried refused who we are
        bool transport = false;       // no replica tried answered at all
        bool unknown = false;         // a replica tried may have written it
        bool sent = false;            // the rows reached a replica (none: nothing written anywhere)
        HttpResult last;              // the last answer
        std::string failure;          // every replica tried and its answer, for a log line
    };
    // Inserts `rows`, which carry the table's first `columns` columns (0: all), into the
    // table, preparing the database on a replica first where that was not done (or failed
    // since). Tries each replica not passed over, starting with the current one; when all
    // are passed over, the one whose wait ends first. A replica's table that lacks columns
    // the rows carry (it could not be given them) gets the rows without those columns.
    Outcome Insert(const Names& names, Table table, const std::string& rows, size_t columns = 0);
    // Prepares replica `i` now (PrepareDatabase), as an insert would.
    PrepareResult Prepare(size_t i, const Names& names, std::string* message);
    // Where lines go (the set made around one connection has none).
    void SetLog(LogFn log) { m_log = std::move(log); }

private:
    struct Replica {
        ClickHouseHttp* http = nullptr;
        std::unique_ptr<ClickHouseHttp> owned;
        bool prepared = false;
        PreparedTables tables;  // as the last prepare found them
        uint32_t backoffMs = 0;
        std::chrono::steady_clock::time_point passUntil{};
    };
    // Each warning of a table lacking columns once, across this set and its clones (every
    // prepare finds it again).
    struct Said {
        std::mutex mutex;
        std::set<std::string> lines;
    };
    PrepareResult PrepareReplica(Replica& s, const Names& names, std::string* message);
    std::vector<size_t> Candidates() const;
    // The tables on every other replica not prepared yet (a copy of the rows lives only on
    // a replica that has them), each at most once a back-off.
    void PrepareOthers(const Names& names);

    std::vector<Replica> m_servers;
    size_t m_current = 0;
    LogFn m_log;
    std::shared_ptr<Said> m_said = std::make_shared<Said>();
    std::string m_narrowed;  // rows cut to a table's columns, kept for its capacity
};

}  // namespace mdarchive
