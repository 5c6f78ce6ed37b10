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

    // Exchange time, ms of the day; every event advances it by one millisecond.
    uint32_t ClockMs() const { return m_clockMs; }
    void Tick() { ++m_clockMs; }

private:
    static size_t Index(Exchange e) { return static_cast<size_t>(e); }

    uint64_t m_seed;
    std::array<std::vector<Instrument>, EXCHANGE_COUNT> m_instruments;
    std::array<int32_t, EXCHANGE_COUNT> m_packetNo{};
    uint32_t m_clockMs = OPENING_CLOCK_MS;
};

}  // namespace sim
