/*
 * Spreads inserts over one or more ClickHouse connections, staying with one server until another
 * has to take over. An insert walks the candidate order, prepares a server's tables if they are
 * not marked ready, fits the rows to the columns found there and stops at the first server that
 * takes them or refuses them for good. Other failures are folded into one outcome and, with
 * several servers, put the failing one on a growing wait. That wait and the current index, kept
 * between calls, decide where the next insert starts.
 */
#include "ReplicaSet.h"

#include <algorithm>

#include "Archiver.h"

namespace mdarchive {

ReplicaSet::ReplicaSet(std::vector<std::unique_ptr<ClickHouseHttp>> servers, LogFn log) : m_log(std::move(log)) {
    for (auto& s : servers) {
        Replica server;
        server.http = s.get();
        server.owned = std::move(s);
        m_servers.push_back(std::move(server));
    }
}

// The caller keeps ownership, so the connection must outlive this set. No log function is set
// here, hence the checks of m_log before each line.
ReplicaSet::ReplicaSet(ClickHouseHttp& server) {
    Replica one;
    one.http = &server;
    m_servers.push_back(std::move(one));
}

std::unique_ptr<ReplicaSet> ReplicaSet::Clone(LogFn log) const {
    std::vector<std::unique_ptr<ClickHouseHttp>> copies;
    for (const Replica& s : m_servers) copies.push_back(s.http->Clone());
    auto clone = std::make_unique<ReplicaSet>(std::move(copies), std::move(log));
    // Only the record of warnings already given is shared. The clone starts at the first server
    // with nothing prepared and no waits.
    clone->m_said = m_said;
    return clone;
}

PrepareResult ReplicaSet::PrepareReplica(Replica& s, const Names& names, std::string* message) {
    const PrepareResult p = PrepareDatabase(*s.http, names, message, &s.tables);
    s.prepared = p == PrepareResult::Ready;
    for (const std::string& line : s.tables.lacking) {
        bool first = false;
        {
            // Clones on other threads use the same set of lines, so it is locked, but only for the
            // lookup: the log call runs after the lock is released.
            std::lock_guard<std::mutex> lock(m_said->mutex);
            first = m_said->lines.insert(line).second;
        }
        if (first && m_log) m_log("WARNING: " + line);
    }
    return p;
}

PrepareResult ReplicaSet::Prepare(size_t i, const Names& names, std::string* message) {
    return PrepareReplica(m_servers[i], names, message);
}

const std::atomic<bool>* ReplicaSet::SetCancel(const std::atomic<bool>* cancel) {
    const std::atomic<bool>* before = nullptr;
    for (size_t i = 0; i < m_servers.size(); ++i) {
        const std::atomic<bool>* b = m_servers[i].http->SetCancel(cancel);
        if (i == 0) before = b;
    }
    return before;
}

// Goes round from the current server: with three servers and current 1 the order is 1, 2, 0, less
// those still waiting. The strict comparison leaves the earlier one in that order as the fallback
// on equal waits.
std::vector<size_t> ReplicaSet::Candidates() const {
    const auto now = std::chrono::steady_clock::now();
    std::vector<size_t> order;
    size_t soonest = m_current;
    for (size_t k = 0; k < m_servers.size(); ++k) {
        const size_t i = (m_current + k) % m_servers.size();
        if (m_servers[i].passUntil <= now) order.push_back(i);
        if (m_servers[i].passUntil < m_servers[soonest].passUntil) soonest = i;
    }
    if (order.empty()) order.push_back(soonest);
    return order;
}

void ReplicaSet::PrepareOthers(const Names& names) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < m_servers.size(); ++i) {
        Replica& s = m_servers[i];
        if (i == m_current || s.prepared || s.passUntil > now) continue;
        std::string message;
        // Success leaves backoffMs as it is; only a taken insert sets it back to 0.
        if (PrepareReplica(s, names, &message) == PrepareResult::Ready) continue;
        if (s.backoffMs == 0 && m_log) m_log("WARNING: " + message + "; tried again later");
        s.backoffMs = s.backoffMs == 0 ? 1000 : std::min<uint32_t>(s.backoffMs * 2, 30000);
        s.passUntil = now + std::chrono::milliseconds(s.backoffMs);
    }
}

ReplicaSet::Outcome ReplicaSet::Insert(const Names& names, Table table, const std::string& rows, size_t columns) {
    const size_t all = ColumnsOf(table).size();
    const size_t carried = columns == 0 ? all : columns;
    Outcome out;
    // These two start true because each failed try is ANDed in below: one differing answer clears
    // them.
    out.notPermitted = true;
    out.transport = true;
    for (size_t i : Candidates()) {
        Replica& s = m_servers[i];
        HttpResult r;
        std::string text;
        bool refusal = false;  // of who we are
        bool sent = false;
        if (!s.prepared) {
            const PrepareResult p = PrepareReplica(s, names, &text);
            r.transport = p == PrepareResult::Unreachable;
            refusal = p == PrepareResult::NotPermitted || p == PrepareResult::AuthFailed;
        }
        if (s.prepared) {
            // Rows and table of this release's columns, the usual case, go as they are;
            // otherwise the columns both have are named, the rows cut to them where they
            // carry more (the table's defaults fill those it has beyond the rows').
            const size_t has = std::min<size_t>(s.tables.Columns(table), all);
            // With 12 columns in this release, rows of 12 for a table of 10 are cut to 10, while
            // rows of 10 for a table of 12 go uncut but with their columns named.
            const size_t keep = std::min(carried, has);
            const std::string* body = &rows;
            if (keep < carried) {
                std::string error;
                if (!NarrowRows(table, rows, carried, keep, &m_narrowed, &error)) {
                    out = Outcome();
                    out.refusedForGood = true;
                    // Not sent: said as a refusal of the rows, which sets the batch aside.
                    out.last.status = 400;
                    out.last.body = "not sent: rows that do not decode as " + std::to_string(carried) + " columns of " +
                                    names.Qualified(table) + ": " + error;
                    out.failure = out.last.Describe();
                    return out;
                }
                // The caller's rows stay untouched, so the next server can still get them at full
                // width.
                body = &m_narrowed;
            }
            sent = true;
            r = s.http->Insert(names.InsertTarget(table), *body,
                               keep == all ? std::string() : ColumnListSql(table, keep));
            if (r.Ok()) {
                // Must come before m_current and out are overwritten: it compares with the old
                // server and quotes the failures that led here.
                if (i != m_current && m_log) {
                    m_log("inserting into ClickHouse at " + s.http->Url() +
                          (out.failure.empty() ? std::string() : " (" + out.failure + ")"));
                }
                m_current = i;
                s.backoffMs = 0;
                s.passUntil = {};
                out = Outcome();
                out.ok = true;
                out.last = std::move(r);
                PrepareOthers(names);
                return out;
            }
            if (r.RefusedForGood()) {
                out = Outcome();
                out.refusedForGood = true;
                out.failure = r.Describe();
                out.last = std::move(r);
                return out;
            }
            refusal = r.NotPermitted() || r.AuthFailure();
            text = r.Describe();
        }
        if (!r.transport) s.prepared = false;  // a table dropped meanwhile is made again
        if (!out.failure.empty()) out.failure += "; ";
        out.failure += m_servers.size() > 1 ? s.http->Url() + ": " + text : text;
        out.notPermitted = out.notPermitted && refusal;
        out.transport = out.transport && r.transport;
        // Counts only when an insert was issued; a failed preparation put no rows at risk.
        out.unknown = out.unknown || (sent && r.UnknownOutcome());
        out.sent = out.sent || (sent && !r.unsent);
        out.last = std::move(r);
        // A lone server gets no wait here, so the caller paces the retries. Otherwise the waits
        // run 1, 2, 4, 8, 16, then 30 seconds.
        if (m_servers.size() > 1) {
            s.backoffMs = s.backoffMs == 0 ? 1000 : std::min<uint32_t>(s.backoffMs * 2, 30000);
            s.passUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.backoffMs);
        }
    }
    return out;
}

}  // namespace mdarchive
