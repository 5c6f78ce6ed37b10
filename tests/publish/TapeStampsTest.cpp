// mdpublisher keeps the card's receive time of every change on the tape: the virtual card's
// clock is held at a known count for each frame, and the same ns come out of the tape.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "mdfeed/mdshm.h"
#include "support/CardFeeder.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace {

const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";

uint64_t NsOf(int64_t ticks, uint32_t hz) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000000u / hz);
}

}  // namespace

TEST(TapeStamps, EveryChangeCarriesItsFramesReceiveTime) {
    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    ShmScratch scratch{"stamps"};
    ASSERT_TRUE(scratch.Ok());
    const std::string config = scratch.Dir() + "/feed.ini";
    std::ofstream(config) << "[config]\ndevice = " << feeder.Device()
                          << "\ninsts = all\ncpucore = -1\nlog_level = 3\nshfe2ps = enabled\nine2ps = enabled\n"
                          << scratch.KeyLines();
    ChildProcess publisher({kPublisher, config}, scratch.Dir());
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1));
    feeder.PushSnapshots();
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0));

    mdshm_view view;
    char err[256];
    ASSERT_EQ(mdshm_attach(&view, scratch.TableKey().c_str(), scratch.RingKey().c_str(), scratch.CompanionKey().c_str(),
                           err, sizeof err),
              0)
        << err;
    mdshm_tape tape;
    ASSERT_EQ(mdshm_tape_attach(&tape, scratch.TableKey().c_str(), nullptr, err, sizeof err), 0) << err;
    const uint64_t before = __atomic_load_n(&view.companion->header.ring_count, __ATOMIC_ACQUIRE);

    // Near the host's time, so that the publication delay measured against it is small; each
    // frame 1.5e9 ticks on (9.3 s: a wrap of the 32 bits in three frames).
    vcard::VirtualCard& card = feeder.Card();
    const uint32_t hz = card.TickHz();
    const int64_t t0 = card.Now();
    constexpr int kFrames = 6;
    int64_t at[kFrames];
    for (int k = 0; k < kFrames; ++k) {
        at[k] = t0 + k * int64_t{1500000000} + k;
        card.HoldClock(at[k]);
        feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, kSnapChangeNo + 1 + k).HighestPrice(10 + k));
        // One at a time: the next hold must not come before this frame's publication.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (__atomic_load_n(&view.companion->header.ring_count, __ATOMIC_ACQUIRE) < before + k + 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "within 60 s, change " << k << " was published";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    card.ReleaseClock();
    uint64_t last = 0;
    int measured = 0;
    for (int k = 0; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        const mdshm_tape_entry& e = tape.entries[(before + k) & (tape.count - 1)];
        EXPECT_EQ(e.position, before + k);
        EXPECT_EQ(e.slot, 1u);
        EXPECT_EQ(e.record.change_no, static_cast<uint32_t>(kSnapChangeNo + 1 + k));
        EXPECT_EQ(e.recv_ns, NsOf(at[k], hz));
        EXPECT_GT(e.recv_ns, last) << "a stamp of the port went back";
        last = e.recv_ns;
        // Later frames are stamped up to 47 s ahead of the host's clock: not measurable.
        if (e.pub_delay_ns != 0) ++measured;
        if (k == 0) {
            EXPECT_NE(e.pub_delay_ns, 0u) << "the first publication after a heartbeat is measured";
            EXPECT_LT(e.pub_delay_ns, 0xFFFFFFFFu);
        }
    }
    EXPECT_GE(measured, 1);
    publisher.Signal(SIGINT);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    mdshm_tape_detach(&tape);
    mdshm_detach(&view);
    EXPECT_TRUE(scratch.Remove());
}
