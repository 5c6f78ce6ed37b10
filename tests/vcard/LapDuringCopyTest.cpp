// A reader lapped in the middle of copying a frame must report -256, never
// return a frame made of two laps. The writer runs in a signal handler on the
// reader's own thread, so each lap lands at an arbitrary point inside
// exanic_receive_frame and completes before the reader goes on.
#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "TestCard.h"

using vcardtest::CardTest;
using vcardtest::Rx;

namespace {

constexpr uint32_t kRingChunks = vcard::VirtualCard::kRingSize / 128;

vcard::VirtualCard* g_card = nullptr;
volatile sig_atomic_t g_laps = 0;
uint32_t g_seq = 0;  // only the handler writes it

size_t LengthOf(uint32_t seq) {
    return 24 + seq % 97;  // one chunk
}

// The reader gets this long between laps: too short to drain a whole ring.
const itimerval kNextLap{{0, 0}, {0, 300}};

// One whole ring of one-chunk frames: every slot gets a new lap.
void PushLap(int) {
    char frame[128];
    for (uint32_t i = 0; i < kRingChunks; ++i) {
        const uint32_t seq = g_seq++;
        std::memset(frame, static_cast<int>(seq & 0xff), sizeof frame);
        std::memcpy(frame, &seq, sizeof seq);
        g_card->Push(0, frame, LengthOf(seq), EXANIC_RX_FRAME_OK, seq);
    }
    g_laps = g_laps + 1;
    setitimer(ITIMER_REAL, &kNextLap, nullptr);  // counted from now, however long the lap took
}

class LapDuringCopy : public CardTest {};

TEST_F(LapDuringCopy, NeverReturnsAFrameMadeOfTwoLaps) {
    Rx rx(m_handle, 0);
    g_card = m_card.get();
    struct sigaction action {};
    action.sa_handler = PushLap;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    ASSERT_EQ(setitimer(ITIMER_REAL, &kNextLap, nullptr), 0);

    char buf[2048];
    uint64_t frames = 0, overflows = 0, bad = 0;
    while (g_laps < 100) {
        exanic_cycles32_t ts = 0;
        const ssize_t n = exanic_receive_frame(rx.get(), buf, sizeof buf, &ts);
        if (n == 0) continue;
        if (n == -EXANIC_RX_FRAME_SWOVFL) {
            ++overflows;
            continue;
        }
        uint32_t seq = 0;
        std::memcpy(&seq, buf, sizeof seq);
        const char fill = static_cast<char>(seq & 0xff);
        bool whole = n >= 4 && static_cast<size_t>(n) == LengthOf(seq) && ts == seq;
        for (ssize_t i = 4; whole && i < n; ++i) whole = buf[i] == fill;
        bad += whole ? 0 : 1;
        ++frames;
    }
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    g_card = nullptr;

    EXPECT_EQ(bad, 0u) << "frames mixing two laps";
    EXPECT_GT(frames, 0u);
    EXPECT_GT(overflows, 0u) << "the reader was never lapped";
    RecordProperty("frames", std::to_string(frames));
    RecordProperty("overflows", std::to_string(overflows));
}

}  // namespace
