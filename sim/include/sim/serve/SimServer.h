// The exchange and FPGA simulator on a virtual card: plays the snapshot service on port 1
// while register 512 is on and the decoded incremental feed on port 0 while register 513
// is on, from a deterministic market, with faults on request; keeps the market as the
// truth and writes it out. Runs its loop on a thread of its own.
//
// Several cards may be served the one market, as the exchange reaches several hosts: the
// same incremental frames on each card whose 513 is on, in the same order; a snapshot
// service per card, following its own 512; a fault plan per card. The market moves while
// any card's 513 is on.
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
#include "sim/serve/ServedCard.h"
#include "sim/serve/SimConfig.h"
#include "sim/serve/SimStats.h"

namespace sim {

class SimServer {
public:
    explicit SimServer(SimConfig config);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Checks the configuration, creates the cards (replacing any of those names), opens the
    // recordings and starts the loop. False with one line in *error otherwise.
    bool Start(std::string* error);
    // Ends the loop, writes the truth file (when configured) and closes the recording.
    // The cards stay until the server is destroyed.
    void Stop();
    // True from Start until Stop or the end of the duration.
    bool Running() const { return m_running.load(); }
    // The loop writes the truth file at its next turn.
    void RequestTruth() { m_truthRequested.store(true); }

    // Every card's counters added up (the exchange-wide crossed frames counted once).
    SimStats Stats() const;
    // One card's counters, by its place in SimConfig::Devices(); `changes` is the market's.
    SimStats CardStats(size_t card) const;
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
    void Incremental(int64_t now);
    void SendChange();
    void WriteTruth();
    void PrintStatus(int64_t now);

    SimConfig m_config;
    std::vector<Exchange> m_exchanges;
    std::unique_ptr<Market> m_market;
    std::unique_ptr<EventGenerator> m_events;
    FaultCounter m_crossed;  // the exchange-wide fault
    std::vector<std::unique_ptr<ServedCard>> m_cards;

    // Loop state (loop thread only).
    std::vector<ServedCard*> m_receiving;  // the cards whose 513 is on at this turn
    bool m_on513 = false;                  // on any card
    int64_t m_nextDue = 0;
    int64_t m_lastStatus = 0;
    std::optional<std::pair<Exchange, int32_t>> m_forced;  // the next change's instrument

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_truthRequested{false};
    bool m_stopped = false;

    std::atomic<uint64_t> m_changes{0}, m_crossings{0}, m_truthWrites{0};

    mutable std::mutex m_errorMutex;
    std::string m_truthError;
};

}  // namespace sim
