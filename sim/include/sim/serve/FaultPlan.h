// The faults the simulator can inject, each with how often: COUNT times in all (or
// without limit), one every EVERY opportunities. An opportunity is an incremental frame
// for the port-0 faults and a snapshot round for the snapshot faults. Every card served
// keeps its own counters, so each card has a fault plan of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sim {

enum class FaultKind : uint8_t {
    Gap,          // an incremental frame is not sent: the instrument's change numbers skip one
    Crossed,      // an incremental frame that would cross a book; counted as a change, not applied
    Short0,       // a decode-port frame shorter than its header
    Garbage0,     // a decode-port frame of random bytes with an unknown topic
    Short1,       // a port-1 frame shorter than an IP header
    Garbage1,     // a port-1 frame that is no snapshot data (other protocol or port, bad checksum)
    Reorder,      // snapshot segments out of order
    Duplicate,    // a snapshot segment twice in a row
    Retransmit,   // a snapshot segment again, later
    Rst,          // a snapshot connection reset (RST+ACK with data) part way
    BadSnapshot,  // a snapshot with one crossed book per feed
    Overrun,      // the card's receive ring overruns its host: frames lost, the reader lapped
};
inline constexpr size_t FAULT_KIND_COUNT = 12;

const char* FaultName(FaultKind k);
// Whether the fault's opportunities are snapshot rounds (else incremental frames).
bool IsSnapshotFault(FaultKind k);
// Whether the fault is in the exchange's stream itself, so that it reaches every card
// alike (else it is a card's own: its link, its ring, its host's snapshot connections).
bool IsExchangeFault(FaultKind k);
// Default EVERY: 1000 incremental frames, or every snapshot round.
uint64_t DefaultEvery(FaultKind k);

struct FaultSpec {
    static constexpr uint64_t UNLIMITED = UINT64_MAX;
    uint64_t count = 0;  // 0: never
    uint64_t every = 1;

    // "COUNT" or "COUNT/EVERY"; COUNT may be "inf". EVERY defaults to `defaultEvery`.
    static bool Parse(const std::string& text, uint64_t defaultEvery, FaultSpec* out, std::string* error);
    std::string Text() const;
};

// Decides at each opportunity whether the fault is due.
class FaultCounter {
public:
    FaultCounter() = default;
    explicit FaultCounter(const FaultSpec& spec) : m_spec(spec) {}

    // Counts one opportunity; true when the fault should be injected now. A fault that
    // could not be injected (no Mark) stays due at the next opportunity.
    bool Due() {
        if (m_injected >= m_spec.count) {
            return false;
        }
        ++m_since;
        return m_since >= m_spec.every;
    }
    void Mark() {
        ++m_injected;
        m_since = 0;
    }
    uint64_t Injected() const { return m_injected; }

private:
    FaultSpec m_spec;
    uint64_t m_since = 0;
    uint64_t m_injected = 0;
};

using FaultPlan = std::array<FaultSpec, FAULT_KIND_COUNT>;  // by FaultKind

}  // namespace sim
