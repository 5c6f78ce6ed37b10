// State of the snapshot channel: construction, one session's reset, the clear of the
// whole state and the atomics shared with the driver.
#include <gtest/gtest.h>

#include <cstdlib>

#include "SnapshotMarket.h"
#include "TcpTestSupport.h"

namespace {

// Checks the channel's state without a card: SnapshotEnv builds the channel over its own tables
// and a plain vector as register window, and Peer reaches the private members. The tests look at
// the state after construction, after the running flag is switched, after one session's reset and
// after the clear of everything. The last two fill the state first, because a reset of empty state
// would prove nothing.
TEST(ChannelState, FreshObject) {
    SnapshotEnv env;
    for (uint32_t port = 0; port < MAX_SESSION_CNT; ++port) {
        const TcpSession& s = Peer::Session(env.Tcp(), static_cast<uint16_t>(port));
        ASSERT_EQ(s.init, 0) << port;
        ASSERT_EQ(s.em_dqp_data_type, MDQP_DATA_TYPE_UNKNOW) << port;
        ASSERT_EQ(s.frag_buf, nullptr) << port;
        ASSERT_EQ(s.lost_buf_head, nullptr) << port;
        ASSERT_EQ(s.next_expt_seq, 0u) << port;
    }
    for (uint32_t slot = 0; slot < INST_SLOT_CNT; ++slot) {
        ASSERT_EQ(Peer::Limits(env.Tcp(), slot).upper_limit_price, 0.0);
        ASSERT_EQ(Peer::Limits(env.Tcp(), slot).lower_limit_price, 0.0);
    }
    EXPECT_EQ(env.Tcp().GetInitialized(), MD_INIT_DOING);
    EXPECT_TRUE(Peer::RunningFlag(env.Tcp()));
    for (bool latch : Peer::Latches(env.Tcp())) EXPECT_TRUE(latch);
    EXPECT_EQ(Peer::WindowSec(env.Tcp()), 120);
    EXPECT_EQ(Peer::Registers(env.Tcp()), reinterpret_cast<volatile uint32_t*>(env.regs.data()));
}

TEST(ChannelState, RunningFlagAndState) {
    SnapshotEnv env;
    env.Tcp().StopRunning();
    EXPECT_FALSE(Peer::RunningFlag(env.Tcp()));
    env.Tcp().StartRunning();
    EXPECT_TRUE(Peer::RunningFlag(env.Tcp()));
    EXPECT_EQ(env.Tcp().GetInitialized(), MD_INIT_DOING);
}

TEST(ChannelState, ResetSessionFreesWhatTheEntryOwns) {
    SnapshotEnv env;
    TcpSession& s = Peer::Session(env.Tcp(), 4242);
    Peer::InitTcpSession(env.Tcp(), s);
    ASSERT_NE(s.frag_buf, nullptr);
    TcpLostBuf* prev = nullptr;
    // Builds a list of three nodes linked both ways, as the session would own it. calloc leaves
    // the last node's next null, which ends the list, and memory from calloc must be given back
    // with free.
    for (int i = 0; i < 3; ++i) {
        auto* node = static_cast<TcpLostBuf*>(calloc(1, sizeof(TcpLostBuf)));
        node->before = prev;
        if (prev != nullptr) {
            prev->next = node;
        } else {
            s.lost_buf_head = node;
        }
        prev = node;
    }
    s.src_host = 0x0100000a;
    s.dst_host = 0x0200000a;
    s.src_port = 33022;
    s.dst_port = 4242;
    s.next_expt_seq = 77;
    s.lost_buf_size = 3;
    s.lost_flag = 1;
    s.frag_flag = 1;
    s.frag_buf_offset = 12;
    s.init = 1;
    s.em_dqp_data_type = INE_4PS;
    env.Tcp().ResetSession(s);  // a leak of any of the four shows under LeakSanitizer
    EXPECT_EQ(s.frag_buf, nullptr);
    EXPECT_EQ(s.lost_buf_head, nullptr);
    EXPECT_EQ(s.lost_buf_size, 0u);
    EXPECT_EQ(s.lost_flag, 0);
    EXPECT_EQ(s.frag_flag, 0);
    EXPECT_EQ(s.frag_buf_offset, 0);
    EXPECT_EQ(s.init, 0);
    EXPECT_EQ(s.em_dqp_data_type, MDQP_DATA_TYPE_UNKNOW);
    // The reset drops the buffers, the flags and the feed binding, but the addresses, the ports
    // and the next expected sequence number keep their values.
    EXPECT_EQ(s.src_host, 0x0100000au);
    EXPECT_EQ(s.dst_host, 0x0200000au);
    EXPECT_EQ(s.src_port, 33022);
    EXPECT_EQ(s.dst_port, 4242);
    EXPECT_EQ(s.next_expt_seq, 77u);
}

TEST(ChannelState, CleandataAfterACompletedSnapshot) {
    SnapshotEnv env;
    env.enabled.mask = ENABLE_MASK_SHFE2PS;
    sim::TcpStreamBuilder tcp{snaptest::Endpoints(50000)};
    for (const Bytes& f : snaptest::SnapshotFrames(tcp, TOPIC_SHFE2PS, snaptest::MakeMarket(12800 + 5, "cu"))) {
        Peer::PacketHandler(env.Tcp(), f);
    }
    // Number 20000 is tried for both exchanges. Together with the 12805 instruments this leaves
    // latches 0, 2 and 3 down, so finding all four up after the clear means something. Entries 0
    // and 1 are the 80 latches, 2 and 3 the no-limit ones.
    Peer::ProtectInstNo(env.Tcp(), SHFE_2PS, 20000);
    Peer::ProtectInstNo(env.Tcp(), INE_2PS, 20000);
    ASSERT_EQ(env.finished.mask, ENABLE_MASK_SHFE2PS);
    const auto before = Peer::Latches(env.Tcp());
    ASSERT_FALSE(before[0]);
    ASSERT_FALSE(before[2]);
    ASSERT_FALSE(before[3]);
    ASSERT_EQ(env.share->shfe_inst_cnt, 12805);

    // Registers written to the card stay: the clear only touches the host's tables.
    const uint32_t addr = env.regs[EXANIC_FPGA_SHFE_ADDR_WR];
    Peer::Cleandata(env.Tcp());
    EXPECT_EQ(env.regs[EXANIC_FPGA_SHFE_ADDR_WR], addr);
    EXPECT_EQ(env.finished.mask, 0);
    // Static storage keeps this large object off the stack and starts it fully zeroed. memcmp then
    // covers the whole table, counts and packet numbers included.
    static const share_t zeroShare{};
    EXPECT_EQ(memcmp(env.share.get(), &zeroShare, sizeof(share_t)), 0);
    static const PriceCalcInfo zeroCalc{};
    EXPECT_EQ(memcmp(env.calc.get(), &zeroCalc, sizeof(PriceCalcInfo)), 0);
    for (uint32_t slot = 0; slot < INST_SLOT_CNT; ++slot) {
        ASSERT_EQ(Peer::Limits(env.Tcp(), slot).upper_limit_price, 0.0);
        ASSERT_EQ(Peer::Limits(env.Tcp(), slot).lower_limit_price, 0.0);
    }
    for (bool latch : Peer::Latches(env.Tcp())) EXPECT_TRUE(latch);
    // The snapshot's frames were built with port 50000, so this is the entry they used; the clear
    // must release its buffer too.
    EXPECT_EQ(Peer::Session(env.Tcp(), 50000).frag_buf, nullptr);
}

}  // namespace
