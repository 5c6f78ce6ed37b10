// The exchange and FPGA simulator on a virtual card: plays the snapshot service on port 1
// while register 512 is on and the decoded incremental feed on port 0 while register 513
// is on, from a deterministic market, with faults on request; keeps the market as the
// truth and writes it out. Runs its loop on a thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/market/EventGenerator.h"
#include "sim/market/Market.h"
#include "sim/market/Rng.h"
#include "sim/serve/SimConfig.h"
#include "sim/serve/SimStats.h"
#include "sim/serve/SnapshotRound.h"
#include "sim/wire/PcapFile.h"
#include "vcard/VirtualCard.h"

namespace sim {

class SimServer {
public:
    explicit SimServer(SimConfig config);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Checks the configuration, creates the card (replacing one of that name), opens the
    // recording and starts the loop. False with one line in *error otherwise.
    bool Start(std::string* error);
    // Ends the loop, writes the truth file (when configured) and closes the recording.
    // The card stays until the server is destroyed.
    void Stop();
    // True from Start until Stop or the end of the duration.
    bool Running() const { return m_running.load(); }
    // The loop writes the truth file at its next turn.
    void RequestTruth() { m_truthRequested.store(true); }

    SimStats Stats() const;
    const SimConfig& Config() const { return m_config; }
    // The market; only while the loop is not running (before Start, after Stop or the
    // end of the duration).
    const Market& GetMarket() const { return *m_market; }
    // The exchanges whose feeds are served.
    const std::vector<Exchange>& Exchanges() const { return m_exchanges; }
    // The last failure to write the truth file, "" when none.
    std::string TruthError() const;

private:
    void Loop();
    void Snapshot(int64_t now, bool on);
    void StartRound(int64_t now);
    void Incremental(int64_t now, bool on);
    void SendChange();
    void Push(int port, const std::vector<uint8_t>& frame);
    void Fault(FaultKind k);
    void WriteTruth();
    void PrintStatus(int64_t now, bool on512, bool on513);

    SimConfig m_config;
    std::vector<Exchange> m_exchanges;
    std::unique_ptr<Market> m_market;
    std::unique_ptr<EventGenerator> m_events;
    Rng m_rng;
    std::array<FaultCounter, FAULT_KIND_COUNT> m_faults;
    std::unique_ptr<vcard::VirtualCard> m_card;
    std::array<std::unique_ptr<PcapWriter>, 2> m_record;

    // Loop state (loop thread only).
    std::optional<SnapshotRound> m_round;
    uint32_t m_roundNo = 0;
    bool m_on512 = false;
    bool m_on513 = false;
    int64_t m_lastRoundEnd = 0;
    int64_t m_nextBurst = 0;
    int64_t m_nextDue = 0;
    int64_t m_lastStatus = 0;
    uint64_t m_port0AtStatus = 0;
    std::optional<std::pair<Exchange, int32_t>> m_forced;  // the next change's instrument
    std::vector<std::vector<uint8_t>> m_burst;

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_truthRequested{false};
    bool m_stopped = false;

    struct Counters {
        std::atomic<uint64_t> port0Frames{0}, port1Frames{0}, changes{0};
        std::atomic<uint64_t> roundsStarted{0}, roundsCompleted{0}, roundsCut{0}, truthWrites{0};
        std::array<std::atomic<uint64_t>, FAULT_KIND_COUNT> faults{};
    } m_counters;

    mutable std::mutex m_errorMutex;
    std::string m_truthError;
};

}  // namespace sim
