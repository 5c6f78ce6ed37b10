// The longest time between two reads of the decode port while the driver caches during a
// snapshot. The card's ring holds about 16 ms of frames at 1 M frames/s: a pause near that
// loses frames. Usually the scheduler's share for a snapshot thread on the driver's core.
#pragma once

#include <algorithm>
#include <cstdint>

#include "mdfeed/mdshm.h"

class CachingPauseWatch {
public:
    void Start() {
        m_lastNs = Now();
        m_longestNs = 0;
    }

    // Once per read of the port.
    void Turn() {
        const int64_t now = Now();
        m_longestNs = std::max(m_longestNs, now - m_lastNs);
        m_lastNs = now;
    }

    int64_t LongestNs() const { return m_longestNs; }

private:
    static int64_t Now() { return static_cast<int64_t>(mdshm_monotonic_ns()); }

    int64_t m_lastNs = 0;
    int64_t m_longestNs = 0;
};
