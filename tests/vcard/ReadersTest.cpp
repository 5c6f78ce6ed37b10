/*
 * Checks what readers see while frames are pushed: where a new reader starts, that each keeps its
 * own position, what a lapped reader gets back, and that frames stay whole against a writer thread
 * or from another process. Tests push through the fixture's m_card and read through Rx or directly
 * with exanic_receive_frame. Contents, and in most tests lengths, derive from a seed or sequence
 * number, so the reading side can rebuild the expected frame without sharing data with the writer.
 * A reader must be acquired before the frames it should receive are pushed.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "TestCard.h"

using vcardtest::CardTest;
using vcardtest::Pattern;
using vcardtest::Rx;

namespace {

// 2 MiB / 128 gives 16384 chunks. The 128 repeats VCARD_CHUNK_SIZE, which the public header does
// not expose, so the two must change together.
constexpr uint64_t kRingChunks = vcard::VirtualCard::kRingSize / 128;

// Lengths run from 1 to 700 bytes, which is one to six chunks. For example, 0 gives 1, 1 gives 38,
// and 19 gives 4 because 703 % 700 is 3.
size_t LengthOf(uint32_t seq) { return 1 + (seq * 37) % 700; }

class Readers : public CardTest {};

TEST_F(Readers, AcquireStartsAtTheNewestFrame) {
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<char> old = Pattern(100, i);
        ASSERT_TRUE(m_card->Push(0, old.data(), old.size()));
    }
    // Acquired after the three pushes on purpose: their frames are already behind the position
    // this reader starts at.
    Rx rx(m_handle, 0);
    std::vector<char> got;
    EXPECT_EQ(rx.Receive(got), 0) << "no backlog";
    const std::vector<char> fresh = Pattern(42, 99);
    ASSERT_TRUE(m_card->Push(0, fresh.data(), fresh.size()));
    EXPECT_EQ(rx.Receive(got), 42);
    EXPECT_EQ(got, fresh);
}

TEST_F(Readers, EachReaderSeesEveryFrameAtItsOwnPace) {
    // A second handle on the same card, so that late shares neither handle nor receive buffer with
    // eager. The inner block makes sure its reader is released before the handle is.
    exanic_t* other = exanic_acquire_handle(m_device.c_str());
    ASSERT_NE(other, nullptr) << exanic_get_last_error();
    {
        Rx eager(m_handle, 1);
        Rx late(other, 1);
        Rx otherPort(m_handle, 0);
        std::vector<char> got;
        constexpr uint32_t kFrames = 500;
        for (uint32_t seq = 0; seq < kFrames; ++seq) {
            const std::vector<char> frame = Pattern(LengthOf(seq), seq);
            ASSERT_TRUE(m_card->Push(1, frame.data(), frame.size()));
            ASSERT_EQ(eager.Receive(got), static_cast<ssize_t>(frame.size())) << seq;
            ASSERT_EQ(got, frame) << seq;
        }
        // Late starts only after all 500 frames are in the ring. At six chunks each at most, they
        // take no more than 3000 of the 16384 chunks, so nothing it waits for has been
        // overwritten.
        for (uint32_t seq = 0; seq < kFrames; ++seq) {
            ASSERT_EQ(late.Receive(got), static_cast<ssize_t>(LengthOf(seq))) << seq;
            ASSERT_EQ(got, Pattern(LengthOf(seq), seq)) << seq;
        }
        EXPECT_EQ(eager.Receive(got), 0);
        EXPECT_EQ(late.Receive(got), 0);
        EXPECT_EQ(otherPort.Receive(got), 0) << "ports are independent";
    }
    exanic_release_handle(other);
}

TEST_F(Readers, LappedReaderReportsOverflowAndResynchronises) {
    struct Case {
        const char* what;
        uint64_t framesAhead;  // one-chunk frames pushed after the one the reader waits at
        ssize_t expected;
    };
    // A 100-byte frame takes one chunk, so with the waiting frame at position q the fillers take
    // q+1 onwards. 16383 fillers end in the slot just before that of q and leave it intact; the
    // 16384th lands in the slot of q itself with the next generation.
    const Case cases[] = {
        {"a whole ring behind, not yet overwritten", kRingChunks - 1, 100},
        {"overwritten by the next lap", kRingChunks, -EXANIC_RX_FRAME_SWOVFL},
        {"several laps behind", 3 * kRingChunks + 17, -EXANIC_RX_FRAME_SWOVFL},
    };
    std::vector<char> got;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new reader per case starts at the newest frame, so fillers left unread by the previous
        // case do not reach this one.
        Rx rx(m_handle, 0);
        const std::vector<char> waiting = Pattern(100, 1);
        const std::vector<char> filler = Pattern(100, 2);
        ASSERT_TRUE(m_card->Push(0, waiting.data(), waiting.size()));
        for (uint64_t i = 0; i < c.framesAhead; ++i) ASSERT_TRUE(m_card->Push(0, filler.data(), filler.size()));

        EXPECT_EQ(rx.Receive(got), c.expected);
        // A reader that was not overtaken still has all the fillers waiting, so the empty result
        // expected below holds only after an overflow.
        if (c.expected > 0) {
            EXPECT_EQ(got, waiting);
            continue;
        }
        // Resynchronised to the newest frame: nothing old comes back, the next one does.
        EXPECT_EQ(rx.Receive(got), 0);
        const std::vector<char> fresh = Pattern(333, 3);
        ASSERT_TRUE(m_card->Push(0, fresh.data(), fresh.size()));
        EXPECT_EQ(rx.Receive(got), 333);
        EXPECT_EQ(got, fresh);
    }
}

// A reader racing a writer thread gets whole frames in order, or -256 right
// before any gap: never a torn or stale frame. Frames are long and filled with
// one byte of their sequence number, so a frame mixing two laps shows. Under
// ThreadSanitizer this also checks the ring's memory ordering.
TEST_F(Readers, ConcurrentReaderNeverSeesATornFrame) {
    Rx rx(m_handle, 0);
    constexpr uint32_t kFrames = 100000;
    // 1500 to 2048 bytes are 13 to 18 chunks, so 100000 frames take the writer round the ring at
    // least 79 times.
    auto lengthOf = [](uint32_t seq) { return static_cast<size_t>(1500 + (seq * 7) % 549); };
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<char> frame(2048);
        for (uint32_t seq = 0; seq < kFrames; ++seq) {
            // The whole buffer gets the fill byte first, then the sequence number replaces the
            // first four bytes. The reader therefore checks the fill from offset 4.
            std::memset(frame.data(), static_cast<int>(seq & 0xff), frame.size());
            std::memcpy(frame.data(), &seq, sizeof seq);
            m_card->Push(0, frame.data(), lengthOf(seq));
            if (seq % 256 == 255) std::this_thread::yield();  // lets the reader run on a busy machine
        }
        done.store(true);
    });

    std::vector<char> buf(2048);
    uint64_t received = 0, overflows = 0, unexplainedGaps = 0, bad = 0;
    int64_t last = -1;
    bool lapped = false;
    for (;;) {
        // Loaded before the receive, not after it. An empty ring ends the loop only if the writer
        // had already finished by then; the other order could miss frames pushed between the empty
        // result and the load.
        const bool finished = done.load();
        const ssize_t n = exanic_receive_frame(rx.get(), buf.data(), buf.size(), nullptr);
        if (n == 0) {
            if (finished) break;
            std::this_thread::yield();
            continue;
        }
        if (n == -EXANIC_RX_FRAME_SWOVFL) {
            ++overflows;
            lapped = true;
            continue;
        }
        uint32_t seq = 0;
        if (n >= 8) std::memcpy(&seq, buf.data(), sizeof seq);
        const char fill = static_cast<char>(seq & 0xff);
        // The n < 8 test comes first because n may be a negated status, which must not reach the
        // iterator arithmetic. A number not above last is a repeated or stale frame.
        if (n < 8 || seq >= kFrames || static_cast<size_t>(n) != lengthOf(seq) || static_cast<int64_t>(seq) <= last ||
            !std::all_of(buf.begin() + 4, buf.begin() + n, [fill](char c) { return c == fill; })) {
            ++bad;
            continue;
        }
        // A jump is allowed only if an overflow was reported since the last good frame. Before the
        // first good frame last is -1, and nothing is counted.
        if (last >= 0 && static_cast<int64_t>(seq) != last + 1 && !lapped) ++unexplainedGaps;
        last = seq;
        lapped = false;
        ++received;
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(unexplainedGaps, 0u);
    // It ends on the last frame, or lapped and resynchronised past it; never stuck early.
    EXPECT_TRUE(last == static_cast<int64_t>(kFrames) - 1 || lapped) << "last frame seen " << last;
    RecordProperty("received", std::to_string(received));
    RecordProperty("overflows", std::to_string(overflows));
}

// Positions are per reader, also in another process; registers are one memory.
TEST_F(Readers, ReaderInAnotherProcess) {
    // At most 2000 * 6 = 12000 chunks, less than one ring, so neither the child nor the slower
    // parent reader can be lapped and an overflow here is a failure.
    constexpr uint32_t kFrames = 2000;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it never runs the fixture's teardown, which would
    // remove the card the parent is still using. Its exit code is its only report.
    if (child == 0) {
        close(ready[0]);
        exanic_t* handle = exanic_acquire_handle(m_device.c_str());
        exanic_rx_t* rx = handle ? exanic_acquire_rx_buffer(handle, 1, 0) : nullptr;
        if (rx == nullptr) _exit(10);
        exanic_get_devkit_registers(handle)[528] = 0xC0FFEEu;
        const char one = 1;
        // Sent only once the reader exists and the register is written. Frames pushed earlier
        // would lie before the child's starting position, and the parent reads register 528 right
        // after this byte.
        if (write(ready[1], &one, 1) != 1) _exit(11);
        std::vector<char> buf(2048);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (uint32_t seq = 0; seq < kFrames;) {
            const ssize_t n = exanic_receive_frame(rx, buf.data(), buf.size(), nullptr);
            if (n == 0) {
                // The deadline is checked only when nothing waits; it keeps a lost frame from
                // hanging the test.
                if (std::chrono::steady_clock::now() > deadline) _exit(12);
                continue;
            }
            const std::vector<char> expected = Pattern(LengthOf(seq), seq);
            if (n != static_cast<ssize_t>(expected.size()) ||
                std::memcmp(buf.data(), expected.data(), expected.size()) != 0)
                _exit(13);
            ++seq;
        }
        if (exanic_get_devkit_registers(handle)[513] != 1u) _exit(14);
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // return 0 instead of blocking.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child could not open the card";
    close(ready[0]);
    EXPECT_EQ(m_card->ReadRegister(528), 0xC0FFEEu);

    // The parent's own reader keeps its own position.
    Rx mine(m_handle, 1);
    std::vector<char> got;
    // Written before the first push, because the child checks this register after its last frame.
    ASSERT_TRUE(m_card->WriteRegister(513, 1));
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        const std::vector<char> frame = Pattern(LengthOf(seq), seq);
        ASSERT_TRUE(m_card->Push(1, frame.data(), frame.size()));
        // Reads one frame for every two pushed: after frame 10 it gets frame 5. The growing
        // distance shows that the child's reads do not move this position.
        if (seq % 2 == 0) {
            ASSERT_EQ(mine.Receive(got), static_cast<ssize_t>(LengthOf(seq / 2)));
            ASSERT_EQ(got, Pattern(LengthOf(seq / 2), seq / 2));
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no card, 11 pipe, 12 timed out, 13 wrong frame, 14 register";
}

}  // namespace
