/*
 * Sends frames of many sizes through a virtual card and checks that they come back byte for byte.
 * Each frame is pushed on a port and received from the same port before the next, so the reader
 * never falls behind.
 */
#include <algorithm>

#include "TestCard.h"

using vcardtest::CardTest;
using vcardtest::Pattern;
using vcardtest::Rx;

namespace {

class FrameSizes : public CardTest {};

// Every length from 1 to 2048 bytes: chunk boundaries at multiples of 120, and
// (about 17600 chunks in all) the ring's own wrap-around on the way.
TEST_F(FrameSizes, EveryLengthUpTo2048ArrivesByteForByte) {
    Rx rx(m_handle, 0);
    constexpr char kCanary = static_cast<char>(0xA5);
    // The 64 extra bytes lie beyond the 2048 offered to the receive call, so an overrun is seen
    // even at the largest length.
    std::vector<char> buf(2048 + 64);
    for (size_t len = 1; len <= 2048; ++len) {
        const std::vector<char> frame = Pattern(len, static_cast<uint32_t>(len));
        ASSERT_TRUE(m_card->Push(0, frame.data(), frame.size()));
        // Refilled every round, or bytes of the previous frame could pass for received data.
        std::fill(buf.begin(), buf.end(), kCanary);
        const ssize_t n = exanic_receive_frame(rx.get(), buf.data(), 2048, nullptr);
        ASSERT_EQ(n, static_cast<ssize_t>(len));
        ASSERT_TRUE(std::equal(frame.begin(), frame.end(), buf.begin())) << "length " << len;
        ASSERT_TRUE(
            std::all_of(buf.begin() + static_cast<ptrdiff_t>(len), buf.end(), [](char c) { return c == kCanary; }))
            << "bytes written past a frame of " << len;
    }
    EXPECT_EQ(m_card->FramesPushed(0), 2048u);
    // With every frame read, the ring must report 0, meaning nothing is waiting.
    EXPECT_EQ(exanic_receive_frame(rx.get(), buf.data(), 2048, nullptr), 0);
}

TEST_F(FrameSizes, LargestFrameIntoALargeEnoughBuffer) {
    Rx rx(m_handle, 1);
    const std::vector<char> frame = Pattern(vcard::VirtualCard::kMaxFrame, 5);
    ASSERT_TRUE(m_card->Push(1, frame.data(), frame.size()));
    std::vector<char> got;
    EXPECT_EQ(rx.Receive(got, frame.size()), static_cast<ssize_t>(frame.size()));
    EXPECT_EQ(got, frame);
}

}  // namespace
