// mdfanout's figures for Prometheus, written by node exporter's textfile convention
// (PromTextfile.h) with the label fanout="NAME". The loop keeps its plain counters and
// copies them here every millisecond with relaxed stores, so the hot path takes no atomic
// read-modify-write; the writer thread reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace mdfanout {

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
};

std::string FanoutMetricsText(const FanoutFigures& figures, const std::string& name);

}  // namespace mdfanout
