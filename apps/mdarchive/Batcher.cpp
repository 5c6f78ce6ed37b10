/*
 * Rows are encoded straight into one open ticks batch and one open events batch, and closed
 * batches pass through a mutex-guarded queue to another thread. The batcher's own state has no
 * lock, so its calls belong on the reader's thread; only the queue is shared. Begin comes before
 * the first row, since it sets the start position and the age clock that Flush works from. Emptied
 * payload strings come back through the same queue for reuse.
 */
#include "Batcher.h"

namespace mdarchive {

void BatchQueue::Hand(Batch&& batch) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(batch));
    }
    m_wake.notify_one();
}

// The last batches can arrive together with the true result, so the caller must still handle what
// it took.
bool BatchQueue::Take(std::deque<Batch>* taken, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, wait, [&] { return !m_queue.empty() || m_readerDone; });
    // A swap keeps the lock short, but whatever *taken held goes into the queue, so it must come
    // in empty.
    taken->swap(m_queue);
    return m_readerDone;
}

bool BatchQueue::Empty() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty();
}

void BatchQueue::ReaderDone() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readerDone = true;
    }
    m_wake.notify_one();
}

std::string BatchQueue::TakeSpare() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spare.empty()) return std::string();
    std::string s = std::move(m_spare.back());
    m_spare.pop_back();
    return s;
}

void BatchQueue::GiveSpare(std::string&& payload) {
    payload.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    // At most four spares are held, which bounds the idle memory.
    if (m_spare.size() < 4) m_spare.push_back(std::move(payload));
}

Batcher::Batcher(const ChangeReader& reader, BatchQueue& queue, const ArchiverSettings& settings, ArchiverStats& stats)
    : m_reader(reader), m_queue(queue), m_settings(settings), m_stats(stats) {
    m_ticks.table = Table::Ticks;
    m_events.table = Table::Events;
}

void Batcher::Begin() {
    m_ticks.firstSeq = m_reader.Position().next;
    m_batchStartNs = RealtimeNs();
}

void Batcher::Flush(bool force) {
    const uint64_t now = RealtimeNs();
    // Only tick rows count here; events alone wait for the age limit or a forced flush.
    const bool due = m_ticks.rows >= m_settings.batchRows ||
                     (now - m_batchStartNs) >= static_cast<uint64_t>(m_settings.batchMs) * 1000000ull;
    if (!force && !due) return;
    const ReadPosition at = m_reader.Position();
    // Events first: a query of the holes sees them no later than the rows after them.
    if (m_events.rows > 0) {
        m_queue.Hand(std::move(m_events));
        m_events = Batch();
        m_events.table = Table::Events;
    }
    if (m_ticks.rows > 0) {
        m_ticks.runId = at.runId;
        m_ticks.endSeq = at.next;
        m_stats.rows += m_ticks.rows;
        m_queue.Hand(std::move(m_ticks));
        // A moved-from batch keeps its old counters, so a new one replaces it.
        m_ticks = Batch();
        m_ticks.table = Table::Ticks;
        m_ticks.payload = m_queue.TakeSpare();
        // With batchRows at 20000 this is 5,600,000 bytes; a spare already that large is not
        // reallocated.
        m_ticks.payload.reserve(static_cast<size_t>(m_settings.batchRows) * 280);
    } else {
        // Still tell the keeper where the reader stands, so the cursor file follows it.
        Batch mark;
        mark.table = Table::Ticks;
        mark.runId = at.runId;
        mark.firstSeq = mark.endSeq = at.next;
        m_queue.Hand(std::move(mark));
    }
    // The next batch starts where this one ended, so the ranges join without a hole.
    m_ticks.firstSeq = at.next;
    m_batchStartNs = now;
}

void Batcher::Tick(const instrument& rec, const TickMeta& meta) {
    AppendTick(m_ticks.payload, rec, meta);
    ++m_ticks.rows;
    if (meta.source == kSourceDump || meta.source == kSourcePlaybackDump) ++m_ticks.dumpRows;
    if (m_ticks.rows >= m_settings.batchRows) Flush(true);
}

void Batcher::Event(const std::string& kind, uint64_t lost, const std::string& detail) {
    const ReadPosition at = m_reader.Position();
    EventAt(kind, lost, detail, at.runId, at.next);
}

void Batcher::EventAt(const std::string& kind, uint64_t lost, const std::string& detail, uint64_t runId, uint64_t seq) {
    EventRow e;
    e.runId = runId;
    e.seq = seq;
    e.eventNs = RealtimeNs();
    e.kind = kind;
    e.lost = lost;
    e.detail = detail;
    AppendEvent(m_events.payload, e);
    ++m_events.rows;
    // The row keeps the caller's run and seq, while the batch takes the reader's current position
    // as an empty range.
    const ReadPosition at = m_reader.Position();
    m_events.runId = at.runId;
    m_events.firstSeq = m_events.endSeq = at.next;
}

}  // namespace mdarchive
