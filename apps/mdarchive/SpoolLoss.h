// Rows the archiver could keep neither in the spool nor in ClickHouse, as holes in the
// ring positions. Consecutive lost batches of one run and one cause make one hole; a batch
// kept after them closes it, and each closed hole becomes a spool_loss event that names its
// bounds. Used by the spooler thread alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Spool.h"

namespace mdarchive {

enum class LossCause { SpoolFull, SpoolUnwritable };

struct Hole {
    LossCause cause = LossCause::SpoolFull;
    uint64_t runId = 0;
    uint64_t firstSeq = 0;  // the ring positions of the lost rows: [firstSeq, endSeq)
    uint64_t endSeq = 0;
    uint64_t updateRows = 0;  // ticks rows of ring updates (source 0): history's hole
    uint64_t dumpRows = 0;    // ticks rows of table dumps
    uint64_t eventRows = 0;
    std::string why;  // what the spool and ClickHouse said about the first lost batch
    // One line: the positions, the rows and why.
    std::string Describe() const;
};

class SpoolLoss {
public:
    void Lost(const Batch& batch, LossCause cause, const std::string& why);
    // A batch was kept after the lost ones: the open hole closes. True when it lost ticks
    // rows, so that the whole table must be written out again.
    bool Close();
    bool HasClosed() const { return m_closed > 0; }
    bool HasOpen() const { return m_holes.size() > m_closed; }
    const std::vector<Hole>& Holes() const { return m_holes; }
    // The closed holes as one batch of spool_loss events; ForgetClosed once it is kept.
    Batch EventsOfClosed(uint64_t nowNs) const;
    void ForgetClosed();

private:
    std::vector<Hole> m_holes;  // the closed ones first, then at most one open
    size_t m_closed = 0;
};

}  // namespace mdarchive
