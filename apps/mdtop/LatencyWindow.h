// The handler's latency over the last seconds: the publication delays the publisher measured
// (the tape's pub_delay_ns), kept with the time mdtop read them, and their p50, p99 and max.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace mdtop {

struct LatencyFigures {
    uint64_t samples = 0;  // in the window; 0: nothing to show
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
};

class LatencyWindow {
public:
    static constexpr double kSeconds = 10;         // the window
    static constexpr size_t kMaxSamples = 200000;  // the oldest go first beyond this

    void Add(double now, uint32_t delayNs);
    // The figures of the samples taken in the last kSeconds before `now`.
    LatencyFigures Figures(double now);
    void Clear() { m_samples.clear(); }

private:
    std::deque<std::pair<double, uint32_t>> m_samples;  // (time read, delay ns), oldest first
};

}  // namespace mdtop
