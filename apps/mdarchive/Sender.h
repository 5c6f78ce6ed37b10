// The sending: on a thread of its own, the spool in order, removing a file only once
// ClickHouse has taken it: a crash mid-insert resends that batch, and its rows fold by
// (run_id, seq, source); on a replicated cluster the resend is the same bytes (the same
// spool files joined as before), which ClickHouse's block deduplication drops when it holds
// them already. A slow insert never holds up the keeping. A batch that ClickHouse refuses
// for good (its rows do not fit the table) is set aside in the spool's rejected folder with
// a log line and an event, and the batches after it go on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pipeline.h"

namespace mdarchive {

class Sender {
public:
    Sender(SharedSpool& spool, ReplicaSet& replicas, const ArchiverSettings& settings, ArchiverStats& stats, LogFn log);
    // Until the keeper is done and the spool sent, or the stop cancels.
    void Run();

private:
    bool SendOldest();
    void SetAside(const Batch& batch, uint64_t id, const HttpResult& refusal);
    // A batch of an earlier run found in the archive (the folder could not be written).
    bool AlreadyTaken(const Batch& batch, uint64_t id);
    void NoteUnremovable(Spool::RemoveResult result, const std::string& error);
    // Joins the oldest spooled batches into m_sending: the group noted when there is one.
    bool BuildInsert(std::vector<uint64_t>* ids, uint64_t* rows);

    SharedSpool& m_shared;
    Spool& m_spool;
    ReplicaSet& m_replicas;
    const ArchiverSettings& m_settings;
    ArchiverStats& m_stats;
    LogFn m_log;
    uint64_t m_singleThrough = 0;  // spool ids up to this one are sent alone
    uint64_t m_checkThrough = 0;   // and up to this one looked for in the archive first
    // The spool files of the last insert ClickHouse did not take, sent again as they were
    // (also noted in the spool, for a start after a crash): its outcome may be unknown.
    std::vector<uint64_t> m_group;
    bool m_groupNoteFailed = false;
    Batch m_sending, m_joining;  // kept between inserts: their capacity serves the next
};

}  // namespace mdarchive
