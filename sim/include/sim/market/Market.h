// The simulated market of both exchanges, deterministic from a seed: the instruments
// with their books and statistics, each exchange's packet counter and the exchange clock.
// EventGenerator moves it; it is the truth the host's table is compared with.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/market/Instrument.h"

namespace sim {

class Market {
public:
    static constexpr uint32_t OPENING_CLOCK_MS = (9u * 3600u + 30u * 60u) * 1000u;  // 09:30:00.000

    // `instrumentsPerExchange` instruments on each exchange (1 to 4096).
    Market(uint64_t seed, int instrumentsPerExchange);

    uint64_t Seed() const { return m_seed; }
    std::vector<Instrument>& Instruments(Exchange e) { return m_instruments[Index(e)]; }
    const std::vector<Instrument>& Instruments(Exchange e) const { return m_instruments[Index(e)]; }
    Instrument* Find(Exchange e, int32_t no);
    const Instrument* Find(Exchange e, int32_t no) const;

    // Packet number of the exchange's last incremental packet; Next advances it.
    int32_t PacketNo(Exchange e) const { return m_packetNo[Index(e)]; }
    int32_t NextPacketNo(Exchange e) { return ++m_packetNo[Index(e)]; }

    static constexpr uint32_t DAY_MS = 86400000u;
    // From this exchange time on (and before midnight) a change is the next trading day's:
    // the clock passing it starts a new trading day (EventGenerator).
    static constexpr uint32_t NEW_DAY_CLOCK_MS = 20u * 3600u * 1000u;  // 20:00:00.000
    static constexpr uint32_t MAX_STEP_MS = 3600000u;

    // Exchange time, ms of the day; every event advances it by the step (1 ms unless set),
    // going round at midnight.
    uint32_t ClockMs() const { return m_clockMs; }
    void Tick() { m_clockMs = (m_clockMs + m_stepMs) % DAY_MS; }
    // Where the clock stands before the first event, and its step (1 to MAX_STEP_MS).
    void SetClock(uint32_t clockMs, uint32_t stepMs) {
        m_clockMs = clockMs % DAY_MS;
        m_stepMs = stepMs < 1 ? 1 : stepMs > MAX_STEP_MS ? MAX_STEP_MS : stepMs;
    }
    // Whether the next Tick() passes NEW_DAY_CLOCK_MS.
    bool NextTickStartsDay() const {
        const uint32_t next = (m_clockMs + m_stepMs) % DAY_MS;
        return m_clockMs < NEW_DAY_CLOCK_MS && (next >= NEW_DAY_CLOCK_MS || next < m_clockMs);
    }

private:
    static size_t Index(Exchange e) { return static_cast<size_t>(e); }

    uint64_t m_seed;
    std::array<std::vector<Instrument>, EXCHANGE_COUNT> m_instruments;
    std::array<int32_t, EXCHANGE_COUNT> m_packetNo{};
    uint32_t m_clockMs = OPENING_CLOCK_MS;
    uint32_t m_stepMs = 1;
};

}  // namespace sim
