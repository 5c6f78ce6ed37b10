// Monotonic time in nanoseconds and sleeping until a point of it.
#pragma once

#include <cstdint>
#include <ctime>

namespace sim {

inline int64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void SleepUntil(int64_t ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

inline int64_t SecondsToNs(double s) { return static_cast<int64_t>(s * 1e9); }

}  // namespace sim
