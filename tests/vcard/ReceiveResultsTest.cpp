/*
 * Checks the result of a receive for each frame status and buffer size that matters, the timestamp
 * handed back, and which frames Push refuses. The tests push through the fixture's card and read
 * through Rx, whose result is a length, 0 or a negated status. The first two tests need a reader
 * acquired before the push, and the last keeps one on each port to show that a refused frame
 * leaves no trace.
 */
#include "TestCard.h"

using vcardtest::CardTest;
using vcardtest::Pattern;
using vcardtest::Rx;

namespace {

class ReceiveResults : public CardTest {};

TEST_F(ReceiveResults, EveryCodeAndTheFrameAfterIt) {
    struct Case {
        const char* what;
        size_t frameLen;
        int status;
        size_t bufSize;
        ssize_t expected;
    };
    // 120 bytes fill one chunk and 2048 need 18, while 2049 is the first length a 2048-byte buffer
    // cannot take. The last row is both too long and corrupt, and expects -257 rather than -2.
    const Case cases[] = {
        {"short frame", 24, EXANIC_RX_FRAME_OK, 2048, 24},
        {"one chunk exactly", 120, EXANIC_RX_FRAME_OK, 2048, 120},
        {"fills the buffer", 2048, EXANIC_RX_FRAME_OK, 2048, 2048},
        {"aborted", 60, EXANIC_RX_FRAME_ABORTED, 2048, -EXANIC_RX_FRAME_ABORTED},
        {"corrupt", 60, EXANIC_RX_FRAME_CORRUPT, 2048, -EXANIC_RX_FRAME_CORRUPT},
        {"hardware overflow", 60, EXANIC_RX_FRAME_HWOVFL, 2048, -EXANIC_RX_FRAME_HWOVFL},
        {"corrupt over several chunks", 500, EXANIC_RX_FRAME_CORRUPT, 2048, -EXANIC_RX_FRAME_CORRUPT},
        {"one byte too long", 2049, EXANIC_RX_FRAME_OK, 2048, -EXANIC_RX_FRAME_TRUNCATED},
        {"far too long", 9000, EXANIC_RX_FRAME_OK, 2048, -EXANIC_RX_FRAME_TRUNCATED},
        {"any frame into no buffer", 1, EXANIC_RX_FRAME_OK, 0, -EXANIC_RX_FRAME_TRUNCATED},
        {"too long and corrupt: the size is checked first", 2100, EXANIC_RX_FRAME_CORRUPT, 2048,
         -EXANIC_RX_FRAME_TRUNCATED},
    };
    Rx rx(m_handle, 0);
    ASSERT_NE(rx.get(), nullptr) << exanic_get_last_error();
    std::vector<char> got;
    ASSERT_EQ(rx.Receive(got), 0) << "nothing pushed yet";

    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two fresh seeds per case, 1 and 2, then 3 and 4, so bytes left over from another frame
        // cannot pass for the expected ones.
        const std::vector<char> frame = Pattern(c.frameLen, seed++);
        const std::vector<char> next = Pattern(77, seed++);
        ASSERT_TRUE(m_card->Push(0, frame.data(), frame.size(), c.status));
        ASSERT_TRUE(m_card->Push(0, next.data(), next.size()));

        EXPECT_EQ(rx.Receive(got, c.bufSize), c.expected);
        // Rx empties the vector on an error, so contents are compared only when a length came
        // back.
        if (c.expected > 0) {
            EXPECT_EQ(got, frame);
        }
        // Whatever the result, the frame was consumed and the next one is whole.
        EXPECT_EQ(rx.Receive(got), 77);
        EXPECT_EQ(got, next);
        EXPECT_EQ(rx.Receive(got), 0);
    }
}

TEST_F(ReceiveResults, TimestampIsTheWritersAndMayBeOmitted) {
    Rx rx(m_handle, 1);
    const std::vector<char> frame = Pattern(300, 9);
    // Both frames go in before any read, so a timestamp has to travel with its own frame of three
    // chunks. The first value uses the top bit of the 32.
    ASSERT_TRUE(m_card->Push(1, frame.data(), frame.size(), EXANIC_RX_FRAME_OK, 0xDEADBEEFu));
    ASSERT_TRUE(m_card->Push(1, frame.data(), frame.size(), EXANIC_RX_FRAME_OK, 12345u));

    std::vector<char> got;
    exanic_cycles32_t ts = 0;
    EXPECT_EQ(rx.Receive(got, 2048, &ts), 300);
    EXPECT_EQ(ts, 0xDEADBEEFu);
    EXPECT_EQ(rx.Receive(got, 2048, nullptr), 300);
    EXPECT_EQ(got, frame);
}

TEST_F(ReceiveResults, PushRefusesWhatNoCardCouldCarry) {
    struct Case {
        const char* what;
        int port;
        bool nullFrame;
        size_t len;
        int status;
    };
    // Each row spoils one argument and keeps the others valid, so a refusal can only come from
    // that argument.
    const Case cases[] = {
        {"port -1", -1, false, 60, EXANIC_RX_FRAME_OK},
        {"port 2", 2, false, 60, EXANIC_RX_FRAME_OK},
        {"no bytes", 0, false, 0, EXANIC_RX_FRAME_OK},
        {"no frame", 0, true, 60, EXANIC_RX_FRAME_OK},
        {"beyond the largest frame", 0, false, vcard::VirtualCard::kMaxFrame + 1, EXANIC_RX_FRAME_OK},
        {"software status 256", 0, false, 60, EXANIC_RX_FRAME_SWOVFL},
        {"unknown status 4", 0, false, 60, 4},
        {"negative status", 0, false, 60, -1},
    };
    Rx rx0(m_handle, 0);
    Rx rx1(m_handle, 1);
    // One byte longer than the limit, so the row beyond the largest frame still points at memory
    // of the stated length.
    const std::vector<char> frame = Pattern(vcard::VirtualCard::kMaxFrame + 1, 3);
    std::vector<char> got;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(m_card->Push(c.port, c.nullFrame ? nullptr : frame.data(), c.len, c.status));
        // Both ports are read each time, since a frame with a bad port could otherwise turn up on
        // the wrong ring unnoticed.
        EXPECT_EQ(rx0.Receive(got), 0);
        EXPECT_EQ(rx1.Receive(got), 0);
    }
    EXPECT_EQ(m_card->FramesPushed(0), 0u);
    EXPECT_EQ(m_card->FramesPushed(1), 0u);
}

}  // namespace
