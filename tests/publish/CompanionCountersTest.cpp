// The counters readers find in the companion header, frame by frame: each kind of frame
// from the card moves exactly its own counter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "mdfeed/mdshm.h"
#include "runtime/ShmCompanion.h"
#include "udp/UdpCardFixture.h"

using sim::MirpFrameBuilder;

namespace {

// Joins a virtual card, the UDP receiver and a companion writer in one process, with a reader's
// view on the same memory. Expected counts are therefore checked as a reader would see them, not
// inside the receiver.
class CompanionCountersTest : public UdpCardFixture {
protected:
    void SetUp() override {
        // The process id keeps card names apart when test processes run side by side. The macro
        // ends SetUp if attaching fails, before m_udp is used.
        ASSERT_NO_FATAL_FAILURE(AttachCard("mdtest-counters-" + std::to_string(getpid())));
        m_companion = std::make_unique<mdshm_companion>();
        // Sized before its address is handed out; resizing the vector later could leave the writer
        // and the view with a dangling pointer.
        m_ring.assign(MDSHM_RING_ENTRIES, 0);
        m_writer.Start(m_companion.get(), reinterpret_cast<char*>(m_ring.data()));
        // Lets the receiver mark its writes to a record in the companion's sequence words, which
        // the test checks for slot 7 at the end.
        m_udp->SetSlotSeqlock(m_writer.SlotSeqlock());
        mdshm_view_init(&m_view, m_table.get(), m_ring.data(), m_companion.get());
        // With options off, a frame for the option in slot 8 counts as not subscribed although
        // Subscribe was called for it.
        m_config.options = 0;
        Subscribe(7, "cu2409", 10, 1.0, 0.0, 1);
        Subscribe(8, "cu2409-C-70000", 10, 1.0, 0.0, 1);  // an option
        // Best bid 100 under best ask 101: an uncrossed book, which the crossing frame then tries
        // to break.
        SetSide(Inst(7).bid_px, Inst(7).bid_vol, {100, 99}, {1, 1});
        SetSide(Inst(7).ask_px, Inst(7).ask_vol, {101, 102}, {1, 1});
    }
    // One receive as the live loop does it: publish what asks for it.
    void Receive() {
        if (m_udp->UdpRecv() == RET_TO_CALLBACK) m_writer.RingPublished();
    }
    mdshm_counters Counters() {
        // The header holds only what the last beat copied into it, so a beat has to come before
        // the read or the counts would be old.
        m_writer.Beat(m_udp->GetCounters());
        mdshm_counters c;
        mdshm_read_counters(&m_view, &c);
        return c;
    }

    std::unique_ptr<mdshm_companion> m_companion;
    std::vector<uint16_t> m_ring;
    ShmCompanion m_writer;
    mdshm_view m_view;
};

}  // namespace

TEST_F(CompanionCountersTest, EachKindOfFrameMovesItsOwnCounter) {
    const std::vector<uint8_t> usable = MirpFrameBuilder(kShfeTopic, 7, 11).HighestPrice(5).Bytes();
    // Number 12 follows the usable frame's 11, so this frame is not stale. It fails only because
    // its bid lands above the asks at 101 and 102.
    const std::vector<uint8_t> crossing = MirpFrameBuilder(kShfeTopic, 7, 12).PriceChange(0, 1, 150, 1, 2).Bytes();
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> frames;
        int status;
        mdshm_counters delta;  // received, published, stale, not subscribed, undone, dropped, laps
    };
    // The order matters. The first case applies change 11 to slot 7, which makes the same frame
    // stale in the second, and the last case needs 11 applied before its 12. A frame that is
    // short, truncated or corrupt counts as dropped and not as received.
    const Case cases[] = {
        {"usable", {usable}, 0, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"stale", {usable}, 0, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"short", {std::vector<uint8_t>(usable.begin(), usable.begin() + 23)}, 0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"truncated", {std::vector<uint8_t>(2049, 0)}, 0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"corrupt", {usable}, EXANIC_RX_FRAME_CORRUPT, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"unsubscribed", {MirpFrameBuilder(kShfeTopic, 9, 11).Bytes()}, 0, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"option", {MirpFrameBuilder(kShfeTopic, 8, 11).Bytes()}, 0, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"undone", {crossing}, 0, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
    };
    // The counters add up over the whole test, so each case compares the difference from the
    // reading before it.
    mdshm_counters before = Counters();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& frame : c.frames) {
            Push(frame, c.status);
            Receive();
        }
        const mdshm_counters after = Counters();
        EXPECT_EQ(after.frames_received - before.frames_received, c.delta.frames_received);
        EXPECT_EQ(after.published - before.published, c.delta.published);
        EXPECT_EQ(after.stale - before.stale, c.delta.stale);
        EXPECT_EQ(after.not_subscribed - before.not_subscribed, c.delta.not_subscribed);
        EXPECT_EQ(after.undone - before.undone, c.delta.undone);
        EXPECT_EQ(after.dropped - before.dropped, c.delta.dropped);
        EXPECT_EQ(after.ring_laps - before.ring_laps, c.delta.ring_laps);
        before = after;
    }
    // Every write of slot 7 (applied, stale, undone) left its seqlock word even and moved.
    EXPECT_EQ(m_companion->seq[7] % 2, 0u);
    EXPECT_EQ(m_companion->seq[7], 6u) << "three frames reached slot 7's record, two bumps each";

    // Lapped: more frames than the card's ring holds arrive before the next receive.
    const std::vector<uint8_t> tiny(1, 0);
    // Even a one-byte frame takes a 128-byte piece of the ring, so this pushes 16 frames more than
    // fit.
    for (size_t i = 0; i < vcard::VirtualCard::kRingSize / 128 + 16; ++i) {
        Push(tiny);
    }
    // One receive notices the overrun. It counts as one lap however many frames were lost, and
    // none of them counts as received.
    Receive();
    const mdshm_counters lapped = Counters();
    EXPECT_EQ(lapped.ring_laps - before.ring_laps, 1u);
    EXPECT_EQ(lapped.frames_received, before.frames_received);
}
