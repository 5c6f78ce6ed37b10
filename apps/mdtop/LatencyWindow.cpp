/*
 * Keeps delay samples in arrival order, dropping the oldest by count on adding and by age on
 * reading, so the times passed in must not go backwards.
 */
#include "LatencyWindow.h"

#include <algorithm>
#include <vector>

namespace mdtop {

void LatencyWindow::Add(double now, uint32_t delayNs) {
    if (m_samples.size() >= kMaxSamples) m_samples.pop_front();
    m_samples.emplace_back(now, delayNs);
}

LatencyFigures LatencyWindow::Figures(double now) {
    while (!m_samples.empty() && m_samples.front().first < now - kSeconds) m_samples.pop_front();
    LatencyFigures f;
    f.samples = m_samples.size();
    if (m_samples.empty()) return f;
    // Selection reorders its input, so it works on a copy and the queue keeps its time order.
    std::vector<uint32_t> v;
    v.reserve(m_samples.size());
    for (const auto& s : m_samples) v.push_back(s.second);
    // Nearest rank: the smallest value with at least p of the samples at or below it.
    const auto rank = [&v](double p) {
        // Adding 0.999999 before truncating rounds up: 4 samples at 0.50 give 2.999999, so rank 2,
        // index 1.
        const size_t k = static_cast<size_t>(std::max(1.0, p * static_cast<double>(v.size()) + 0.999999)) - 1;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
        return v[k] / 1e3;
    };
    f.p50Us = rank(0.50);
    f.p99Us = rank(0.99);
    f.maxUs = *std::max_element(v.begin(), v.end()) / 1e3;
    return f;
}

}  // namespace mdtop
