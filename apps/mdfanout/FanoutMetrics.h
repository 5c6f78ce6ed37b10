// mdfanout's figures for Prometheus, written by node exporter's textfile convention
// (PromTextfile.h) with the label fanout="NAME". The loop keeps its plain counters and
// copies them here every millisecond with relaxed stores, so the hot path takes no atomic
// read-modify-write; the writer thread reads them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mdfanout {

// The upper bounds (ns) of the publication-to-sending histogram's buckets, 1 us to 1 s.
constexpr uint64_t kSendLatencyBoundsNs[] = {1000,     2500,     5000,      10000,     25000,     50000,
                                             100000,   250000,   500000,    1000000,   2500000,   5000000,
                                             10000000, 25000000, 100000000, 250000000, 1000000000};
constexpr size_t kSendLatencyBounds = sizeof kSendLatencyBoundsNs / sizeof kSendLatencyBoundsNs[0];

// The bucket of an observation of `ns`: the first whose bound holds it, kSendLatencyBounds
// above every bound.
inline size_t SendLatencyBucket(uint64_t ns) {
    size_t i = 0;
    while (i < kSendLatencyBounds && ns > kSendLatencyBoundsNs[i]) ++i;
    return i;
}

struct FanoutFigures {
    std::atomic<uint64_t> updatesRead{0};
    std::atomic<uint64_t> updatesPublished{0};  // records sent in update messages
    std::atomic<uint64_t> updateMessages{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> heartbeats{0};
    std::atomic<uint64_t> snapshots{0};    // snapshots sent, one for each request of the version
    std::atomic<uint64_t> badRequests{0};  // requests that were not one
    std::atomic<uint64_t> laps{0};
    std::atomic<uint64_t> restarts{0};
    std::atomic<uint64_t> busy{0};
    std::atomic<uint64_t> seq{0};
    std::atomic<int> attached{0};
    std::atomic<int> silent{0};
    std::atomic<int> everyChange{0};  // the publisher's run writes the tape: every change is read
    // Publication to sending of the changes whose publication time the tape gives (sampled).
    std::atomic<uint64_t> sendLatency[kSendLatencyBounds + 1] = {};
    std::atomic<uint64_t> sendLatencySumNs{0};
};

std::string FanoutMetricsText(const FanoutFigures& figures, const std::string& name);

}  // namespace mdfanout
