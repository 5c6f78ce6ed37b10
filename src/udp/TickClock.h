// The card's tick count to ns since the epoch, exactly as exanic_cycles_to_ns gives it (rounded
// down), without its two 64-bit divisions: the whole seconds are kept from the last count
// converted (counts come in order, so that is a subtraction and a compare), and the ns within
// the second are a multiply by a reciprocal taken once, rounded up far enough that it is exact
// for every count below the rate.
#pragma once

#include <cstdint>

class TickClock {
public:
    TickClock() = default;
    explicit TickClock(uint32_t tickHz) : m_hz(tickHz) {
        if (tickHz == 0) return;
        // 2^shift < hz, at least hz / 2: the reciprocal ceil(2^(64 + shift) / hz) fits 64 bits
        // (for a rate of 1 every count is a whole second and it is never used).
        const bool powerOfTwo = (tickHz & (tickHz - 1)) == 0;
        m_shift = static_cast<uint32_t>(31 - __builtin_clz(tickHz)) - (powerOfTwo && tickHz > 1 ? 1 : 0);
        const unsigned __int128 scaled = static_cast<unsigned __int128>(1) << (64 + m_shift);
        const unsigned __int128 inverse = (scaled + tickHz - 1) / tickHz;
        m_inverse = inverse > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(inverse);
    }

    uint32_t TickHz() const { return m_hz; }

    // 0 for no count (the card keeps no time) or one before the epoch. A count within the kept
    // second costs a subtraction, a compare and two multiplies; any other (a new second, a count
    // before it, 0, one before the epoch, a clock without a rate) takes the slow way.
    uint64_t ToNs(int64_t ticks) const {
        uint64_t rest = static_cast<uint64_t>(ticks) - m_secondTicks;
        if (__builtin_expect(rest >= m_hz, 0)) rest = NewSecond(ticks);
        return m_secondNs + WithinSecondNs(rest);
    }

private:
    // floor(rest * 1e9 / hz) for rest below hz: the error of the rounded-up reciprocal stays
    // below 1 / hz, the least step of the exact quotient's fraction.
    uint64_t WithinSecondNs(uint64_t rest) const {
        const uint64_t scaled = rest * 1000000000ull;  // below 2^62
        return static_cast<uint64_t>((static_cast<unsigned __int128>(scaled) * m_inverse) >> 64) >> m_shift;
    }
    // The second `ticks` falls in becomes the kept one; the count within it. No count (or no
    // rate) keeps second 0 and gives 0 within it: 0 ns.
    [[gnu::noinline]] uint64_t NewSecond(int64_t ticks) const {
        if (ticks <= 0 || m_hz == 0) {
            m_secondTicks = 0;
            m_secondNs = 0;
            return 0;
        }
        const uint64_t t = static_cast<uint64_t>(ticks);
        const uint64_t seconds = t / m_hz;
        m_secondTicks = seconds * m_hz;
        m_secondNs = seconds * 1000000000ull;
        return t - m_secondTicks;
    }

    uint32_t m_hz = 0;
    uint32_t m_shift = 0;
    uint64_t m_inverse = 0;
    mutable uint64_t m_secondTicks = 0;  // a whole second's count, the last one converted in
    mutable uint64_t m_secondNs = 0;
};
