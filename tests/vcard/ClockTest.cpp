// The card's clock: every frame is stamped with the low 32 bits of the card's tick count at
// its push, libexanic's expansion gives the full count back and its conversion the ns.
#include <time.h>

#include <cstdint>
#include <exanic/time.h>

#include "TestCard.h"

using vcardtest::CardTest;
using vcardtest::Rx;

namespace {

// ns of a tick count, worked out apart from the library: floor(ticks * 1e9 / hz).
int64_t NsOf(int64_t ticks, uint32_t hz) {
    return static_cast<int64_t>(static_cast<unsigned __int128>(ticks) * 1000000000u / hz);
}

int64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// A held clock gives known stamps; the reader's expansion may happen later by the card's
// clock (here up to 13 s, across a wrap of the 32 bits either way) and still finds the count.
TEST_F(CardTest, HeldClockStampsAreExpandedAndConverted) {
    EXPECT_EQ(m_handle->tick_hz, vcard::kDefaultTickHz);
    const int64_t wrap = int64_t{1} << 32;
    const int64_t base = int64_t{1767225600} * vcard::kDefaultTickHz;  // 2026-01-01 UTC
    struct Case {
        const char* name;
        int64_t pushedAt;
        int64_t readAt;  // the card's clock when the reader expands
    };
    const int64_t aWrap = (base / wrap + 1) * wrap;
    const Case cases[] = {
        {"read at once", base + 12345, base + 12345},
        {"read 10 s later", base + 777, base + 777 + 10 * int64_t{vcard::kDefaultTickHz}},
        {"pushed before a wrap, read after it", aWrap - 5, aWrap + 100},
        {"pushed on the wrap", aWrap, aWrap + 1},
        {"pushed just after a wrap, read at it", aWrap + 3, aWrap + 3},
    };
    Rx rx(m_handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_card->HoldClock(c.pushedAt);
        ASSERT_TRUE(m_card->Push(0, "frame", 5));
        m_card->HoldClock(c.readAt);
        std::vector<char> frame;
        exanic_cycles32_t stamp = 0;
        ASSERT_EQ(rx.Receive(frame, 2048, &stamp), 5);
        EXPECT_EQ(stamp, static_cast<uint32_t>(c.pushedAt));
        const exanic_cycles_t ticks = exanic_expand_timestamp(m_handle, stamp);
        EXPECT_EQ(ticks, c.pushedAt);
        EXPECT_EQ(exanic_cycles_to_ns(m_handle, ticks), NsOf(c.pushedAt, vcard::kDefaultTickHz));
    }
}

// The running clock is the host's real time: a frame's stamp lies between the clock before
// and after its push (give or take a tick), also for a reader that opened the card earlier.
TEST_F(CardTest, RunningClockFollowsTheRealTime) {
    Rx rx(m_handle, 0);
    const int64_t tick = 1000000000 / vcard::kDefaultTickHz + 1;
    for (int i = 0; i < 3; ++i) {
        const int64_t before = RealtimeNs();
        ASSERT_TRUE(m_card->Push(0, "frame", 5));
        const int64_t after = RealtimeNs();
        std::vector<char> frame;
        exanic_cycles32_t stamp = 0;
        ASSERT_EQ(rx.Receive(frame, 2048, &stamp), 5);
        const int64_t ns = exanic_cycles_to_ns(m_handle, exanic_expand_timestamp(m_handle, stamp));
        EXPECT_GE(ns, before - tick);
        EXPECT_LE(ns, after);
    }
}

// A card without a clock (as a card of an earlier release reads): stamps expand to 0, as
// libexanic does for a card whose rate it does not know.
TEST(CardClock, NoClockExpandsToZero) {
    const std::string device = vcardtest::UniqueDevice("noclock");
    vcard::CardOptions options;
    options.tickHz = 0;
    auto card = vcard::VirtualCard::Create(device, options);
    ASSERT_TRUE(card);
    exanic_t* handle = exanic_acquire_handle(device.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->tick_hz, 0u);
    {
        Rx rx(handle, 0);
        ASSERT_TRUE(card->Push(0, "frame", 5));
        std::vector<char> frame;
        exanic_cycles32_t stamp = 1;
        ASSERT_EQ(rx.Receive(frame, 2048, &stamp), 5);
        EXPECT_EQ(exanic_expand_timestamp(handle, stamp), 0);
    }
    exanic_release_handle(handle);
}
