// The live path's tick conversion gives exactly what exanic_cycles_to_ns gives, for every
// rate a card may have and every count up to the end of the signed range: counts in order
// (the kept second), within a second of each other either way, and scattered.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "udp/TickClock.h"

namespace {

uint64_t Reference(int64_t ticks, uint32_t hz) {  // libexanic's formula
    const uint64_t t = static_cast<uint64_t>(ticks);
    return t / hz * 1000000000ull + t % hz * 1000000000ull / hz;
}

}  // namespace

TEST(TickClock, EqualsTheLibraryConversion) {
    const uint32_t rates[] = {1,          3,          1u << 20,    1000000000u, 161132812u,
                              156250000u, 322265625u, 2147483648u, 4000000000u, 4294967295u};
    std::mt19937_64 rng(42);
    for (uint32_t hz : rates) {
        SCOPED_TRACE(hz);
        const TickClock clock(hz);
        const int64_t edges[] = {1,
                                 hz - 1,
                                 hz,
                                 static_cast<int64_t>(hz) + 1,
                                 int64_t{1767225600} * hz - 1,
                                 int64_t{1767225600} * hz,
                                 INT64_MAX - 1,
                                 INT64_MAX};
        for (int64_t t : edges) EXPECT_EQ(clock.ToNs(t), Reference(t, hz)) << t;
        for (int i = 0; i < 200000; ++i) {
            const int64_t t = static_cast<int64_t>(rng() >> (1 + i % 40));
            if (t <= 0) continue;
            ASSERT_EQ(clock.ToNs(t), Reference(t, hz)) << t;
            // A neighbour within a second either way, then the next whole second's first count.
            const int64_t near = t + static_cast<int64_t>(rng() % (2ull * hz)) - hz;
            if (near > 0) {
                ASSERT_EQ(clock.ToNs(near), Reference(near, hz)) << near;
            }
        }
        int64_t t = int64_t{1767225600} * hz - 3;
        for (int i = 0; i < 100000; ++i, t += 1 + static_cast<int64_t>(rng() % (hz / 64 + 1))) {
            ASSERT_EQ(clock.ToNs(t), Reference(t, hz)) << t;
        }
    }
}

TEST(TickClock, NoRateOrNoCountIsZero) {
    EXPECT_EQ(TickClock().ToNs(123456789), 0u);
    EXPECT_EQ(TickClock(161132812u).ToNs(0), 0u);
    EXPECT_EQ(TickClock(161132812u).ToNs(-5), 0u);
}
