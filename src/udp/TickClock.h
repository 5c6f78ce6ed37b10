// The card's tick count to ns since the epoch, as exanic_cycles_to_ns gives it (rounded
// down), without its two 64-bit divisions: each quotient by the tick rate is a multiply by
// a reciprocal taken once, corrected by one compare.
#pragma once

#include <cstdint>

class TickClock {
public:
    TickClock() = default;
    explicit TickClock(uint32_t tickHz) : m_hz(tickHz), m_inverse(tickHz != 0 ? ~uint64_t{0} / tickHz : 0) {}

    uint32_t TickHz() const { return m_hz; }

    // 0 for no count (the card keeps no time) or one before the epoch.
    uint64_t ToNs(int64_t ticks) const {
        if (ticks <= 0 || m_hz == 0) return 0;
        const uint64_t t = static_cast<uint64_t>(ticks);
        const uint64_t sec = Quotient(t);
        const uint64_t rest = t - sec * m_hz;  // below the rate: rest * 1e9 < 2^62
        return sec * 1000000000ull + Quotient(rest * 1000000000ull);
    }

private:
    // floor(n / hz): floor(n * floor((2^64 - 1) / hz) / 2^64) falls short by at most one.
    uint64_t Quotient(uint64_t n) const {
        uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * m_inverse) >> 64);
        if (n - q * m_hz >= m_hz) ++q;
        return q;
    }

    uint32_t m_hz = 0;
    uint64_t m_inverse = 0;
};
