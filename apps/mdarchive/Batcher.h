// The batches: on the reader thread, every row and event a reader gives goes into the
// current ticks or events batch, closed by rows or by age and handed to the keeper. The
// hand-over queue also carries the payloads back, so that the reader fills the same memory
// again instead of fresh pages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ChangeReader.h"
#include "Pipeline.h"

namespace mdarchive {

// Between the reader thread (hands batches) and the keeper (takes them).
class BatchQueue {
public:
    void Hand(Batch&& batch);
    // Waits at most `wait` for batches (or the reader's end) and takes all there are;
    // true once the reader is done.
    bool Take(std::deque<Batch>* taken, std::chrono::milliseconds wait);
    bool Empty();
    void ReaderDone();
    void WakeAll() { m_wake.notify_all(); }
    // Payloads go round between the threads: a fresh one for every batch cost the reader a
    // page fault every 4 kB it wrote (a batch of 20000 rows is 5.6 MB), and laps at 1 M
    // updates/s.
    std::string TakeSpare();
    void GiveSpare(std::string&& payload);

    // Set by the keeper once rows were lost: the reader writes every record out.
    std::atomic<bool> dumpWanted{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Batch> m_queue;
    std::vector<std::string> m_spare;
    bool m_readerDone = false;
};

class Batcher : public RowSink {
public:
    Batcher(const ChangeReader& reader, BatchQueue& queue, const ArchiverSettings& settings, ArchiverStats& stats);

    // The first batch starts at the reader's position, now.
    void Begin();
    // Closes the current batches when due (by rows or age), or now with `force`; with no
    // rows the keeper still learns where the reader stands.
    void Flush(bool force);

    void Tick(const instrument& rec, const TickMeta& meta) override;
    void Event(const std::string& kind, uint64_t lost, const std::string& detail) override;
    void EventAt(const std::string& kind, uint64_t lost, const std::string& detail, uint64_t runId,
                 uint64_t seq) override;
    void CloseBatch() override { Flush(true); }

private:
    const ChangeReader& m_reader;
    BatchQueue& m_queue;
    const ArchiverSettings& m_settings;
    ArchiverStats& m_stats;
    Batch m_ticks;
    Batch m_events;
    uint64_t m_batchStartNs = 0;
};

}  // namespace mdarchive
