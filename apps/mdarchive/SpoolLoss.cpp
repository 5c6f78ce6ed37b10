/*
 * Keeps the account of rows lost on their way to ClickHouse and turns it into events. Lost grows
 * one open hole at the end of m_holes, or closes it and opens another; Close shuts it once a batch
 * has been kept. The first m_closed entries are the closed holes: EventsOfClosed writes them as
 * rows without changing anything, so it can be called again until ForgetClosed drops them. There
 * is no locking.
 */
#include "SpoolLoss.h"

#include <algorithm>

namespace mdarchive {

// The update row count is written even when it is 0; dump rows and events are named only when some
// were lost.
std::string Hole::Describe() const {
    std::string text = std::to_string(updateRows) + " update rows at ring positions " + std::to_string(firstSeq) +
                       " to " + std::to_string(endSeq) + " of run " + std::to_string(runId);
    if (dumpRows > 0) text += ", " + std::to_string(dumpRows) + " rows of a table dump";
    if (eventRows > 0) text += ", " + std::to_string(eventRows) + " events";
    text +=
        cause == LossCause::SpoolFull ? " lost to a full spool: " : " lost to a spool folder that cannot be written: ";
    return text + why;
}

void SpoolLoss::Lost(const Batch& batch, LossCause cause, const std::string& why) {
    const bool open = m_holes.size() > m_closed;
    if (!open || m_holes.back().cause != cause || m_holes.back().runId != batch.runId) {
        // A new run or another cause: the hole so far is closed, a new one opens.
        if (open) ++m_closed;
        Hole hole;
        hole.cause = cause;
        hole.runId = batch.runId;
        hole.firstSeq = batch.firstSeq;
        hole.endSeq = batch.endSeq;
        hole.why = why;
        m_holes.push_back(hole);
    }
    Hole& hole = m_holes.back();
    // The positions widen to cover both batches: [100, 200) and then [200, 260) give [100, 260).
    // For a hole just opened this changes nothing.
    hole.firstSeq = std::min(hole.firstSeq, batch.firstSeq);
    hole.endSeq = std::max(hole.endSeq, batch.endSeq);
    if (batch.table == Table::Ticks) {
        hole.dumpRows += batch.dumpRows;
        // Needs dumpRows <= rows, since the unsigned subtraction would wrap otherwise.
        hole.updateRows += batch.rows - batch.dumpRows;
    } else {
        hole.eventRows += batch.rows;
    }
}

bool SpoolLoss::Close() {
    bool ticksLost = false;
    for (size_t i = m_closed; i < m_holes.size(); ++i)
        ticksLost = ticksLost || m_holes[i].updateRows + m_holes[i].dumpRows > 0;
    // A second call without a new loss finds nothing open and returns false.
    m_closed = m_holes.size();
    return ticksLost;
}

Batch SpoolLoss::EventsOfClosed(uint64_t nowNs) const {
    Batch batch;
    batch.table = Table::Events;
    for (size_t i = 0; i < m_closed; ++i) {
        const Hole& hole = m_holes[i];
        EventRow e;
        e.runId = hole.runId;
        e.seq = hole.firstSeq;
        e.eventNs = nowNs;
        e.kind = "spool_loss";
        e.lost = hole.updateRows;
        e.detail = hole.Describe();
        if (hole.updateRows + hole.dumpRows > 0) e.detail += "; the whole table is written out after it";
        AppendEvent(batch.payload, e);
        ++batch.rows;
        batch.runId = hole.runId;
        // An empty range: the events cover no ring positions themselves. With several holes the
        // last one's run and position stand for the batch.
        batch.firstSeq = batch.endSeq = hole.firstSeq;
    }
    return batch;
}

void SpoolLoss::ForgetClosed() {
    m_holes.erase(m_holes.begin(), m_holes.begin() + static_cast<std::ptrdiff_t>(m_closed));
    m_closed = 0;
}

}  // namespace mdarchive
