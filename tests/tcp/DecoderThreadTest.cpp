// The snapshot phase on a virtual card: receiving, completing a two-feed snapshot,
// the waiting windows, stopping, and the receive results that are not frames.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <fstream>
#include <thread>
#include <vcard/VirtualCard.h>

#include "SnapshotMarket.h"
#include "TcpTestSupport.h"
#include "support/LogCapture.h"
#include "tcp/thread.h"

namespace {

using Frames = std::vector<Bytes>;
using namespace std::chrono_literals;

// The CPUs a thread of this process may run on, as the kernel lists them ("0", "0-1").
std::string AllowedCpus(const std::string& tid) {
    // A thread that has already ended has no status file; the loop then reads nothing and the
    // result is an empty string.
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is 18 characters long with its colon, so the search for the value starts
        // right behind it: "Cpus_allowed_list:", a tab and "0-1" give "0-1". The colon and "_list"
        // keep the similar Cpus_allowed line, a hex mask, from matching.
        if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
    }
    return "";
}

// The id of this process's thread named `name`, "" when there is none.
std::string ThreadNamed(const char* name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return "";
    std::string found;
    while (dirent* e = readdir(dir)) {
        std::string comm;
        // A thread can end between readdir and this open; comm then stays empty and does not
        // match. getline also drops the newline that the kernel puts after the name.
        std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
        if (comm == name) found = e->d_name;
    }
    closedir(dir);
    return found;
}

// Puts the channel of SnapshotEnv on a virtual card. SetUp creates the card, opens it through the
// ExaNIC library and hands its registers and receive buffer to the channel; tests then feed frames
// with Push and either run a whole phase with RunPhase or call TcpRecv directly. Register checks
// must go through the card, because env.regs is no longer the channel's window after SetUp.
class DecoderOnCard : public ::testing::Test {
protected:
    SnapshotEnv env;
    std::string device;
    std::unique_ptr<vcard::VirtualCard> card;
    exanic_t* handle = nullptr;
    exanic_rx_t* rx = nullptr;

    void SetUp() override {
        static int serial = 0;
        // The process id keeps test processes running side by side apart, and the counter
        // separates the tests within one process: the second card of process 1234 is "tcpt1234x1".
        device = "tcpt" + std::to_string(getpid()) + "x" + std::to_string(serial++);
        std::string error;
        card = vcard::VirtualCard::Create(device, {}, &error);
        ASSERT_NE(card, nullptr) << error;
        handle = exanic_acquire_handle(device.c_str());
        ASSERT_NE(handle, nullptr) << exanic_get_last_error();
        rx = exanic_acquire_rx_buffer(handle, 1, 0);
        ASSERT_NE(rx, nullptr) << exanic_get_last_error();
        // Replaces the vector window and null receive buffer that SnapshotEnv's constructor passed
        // in.
        env.Tcp().InitTcp(card->Registers(), rx);
    }
    void TearDown() override {
        // TearDown also runs when an assertion stops SetUp halfway, hence the null checks. The
        // buffer goes before the handle it was acquired from, and the card itself is destroyed
        // only later, with the fixture.
        if (rx != nullptr) exanic_release_rx_buffer(rx);
        if (handle != nullptr) exanic_release_handle(handle);
    }
    void Push(const Bytes& frame, int status = EXANIC_RX_FRAME_OK) {
        // A failed ASSERT leaves only this helper, so the calling test goes on and fails at its
        // end.
        ASSERT_TRUE(card->Push(EXANIC_RECV_PORT_ORIG, frame.data(), frame.size(), status));
    }
    // Runs one phase as the driver does; stops it after `limit` unless it ends by itself.
    int RunPhase(std::chrono::milliseconds limit, const std::function<void()>& whileRunning = {}) {
        // Called before the thread exists, so that it cannot come after, and undo, the StopRunning
        // below.
        env.Tcp().StartRunning();
        std::thread snapshot([this] { env.Tcp().RunTcpDecoder(); });
        // Runs on the test's thread while the phase is receiving. The deadline is taken
        // afterwards, so time spent in here does not count against the limit.
        if (whileRunning) whileRunning();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The state must be back at MD_INIT_DOING when this loop first looks, or a second phase on
        // the same channel would be stopped at once. If the limit ends the loop, the phase is
        // normally still undecided and MD_INIT_DOING is returned, which the callers' checks for
        // done or failed reject.
        while (env.Tcp().GetInitialized() == MD_INIT_DOING && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        env.Tcp().StopRunning();
        snapshot.join();
        return env.Tcp().GetInitialized();
    }
};

TEST_F(DecoderOnCard, CompletesATwoFeedSnapshot) {
    sim::TcpStreamBuilder shfe{snaptest::Endpoints(50001)};
    sim::TcpStreamBuilder ine{snaptest::Endpoints(50002)};
    const auto shfeMarket = snaptest::MakeMarket(120, "cu");
    const auto ineMarket = snaptest::MakeMarket(60, "sc");
    Frames frames = shfe.Handshake();
    for (const Bytes& f : ine.Handshake()) frames.push_back(f);
    const Frames a = snaptest::SnapshotFrames(shfe, TOPIC_SHFE2PS, shfeMarket);
    const Frames b = snaptest::SnapshotFrames(ine, TOPIC_INE2PS, ineMarket);
    // Alternates the two connections, a[0], b[0], a[1], b[1] and so on, and lets the longer one
    // run out alone. Each connection keeps its own order, so the channel has to keep two sessions
    // apart but reorder nothing.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size()) frames.push_back(a[i]);
        if (i < b.size()) frames.push_back(b[i]);
    }
    env.share->shfe_inst_cnt = 999;  // left from an earlier pass: the phase starts from a clear
    LogCapture log(LOG_INFO | LOG_WARNING | LOG_ERROR);
    const int result = RunPhase(20s, [&] {
        for (const Bytes& f : frames) Push(f);
    });
    EXPECT_EQ(result, MD_INIT_DONE);
    EXPECT_TRUE(log.Contains("start initialization, enabled mask 0x5"));
    EXPECT_TRUE(log.Contains("shfe2ps init finished, total instruments:120"));
    EXPECT_TRUE(log.Contains("ine2ps init finished, total instruments:60"));
    EXPECT_TRUE(log.Contains("initialization completed"));
    EXPECT_FALSE(log.Contains("[E]"));
    EXPECT_EQ(env.finished.mask, 0x05);
    EXPECT_EQ(env.share->shfe_inst_cnt, 120);
    EXPECT_EQ(env.share->ine_inst_cnt, 60);
    EXPECT_EQ(env.Id(119), shfeMarket[119].def.id);
    // SHFE fills the slots from 0 upwards and INE from 20479 downwards, so INE's instrument 59
    // sits in slot 20479 - 59 = 20420.
    EXPECT_EQ(env.Inst(20479 - 59).ask_px[0], ineMarket[59].asks[0].price);
    // The address registers keep the last number written, counted from 0 within the exchange: 119
    // for 120 SHFE instruments, and 59 for 60 INE instruments, not the table slot 20420.
    EXPECT_EQ(card->ReadRegister(EXANIC_FPGA_SHFE_ADDR_WR), 119u);
    EXPECT_EQ(card->ReadRegister(EXANIC_FPGA_SHFE_DATA_WR), 1u);
    EXPECT_EQ(card->ReadRegister(EXANIC_FPGA_INE_ADDR_WR), 59u);
    EXPECT_EQ(card->ReadRegister(EXANIC_FPGA_INE_DATA_WR), 1u);
}

TEST_F(DecoderOnCard, ASecondPhaseStartsFromAClear) {
    sim::TcpStreamBuilder tcp{snaptest::Endpoints(50001)};
    // With one feed enabled, its snapshot alone completes the phase.
    env.enabled.mask = ENABLE_MASK_SHFE2PS;
    const Frames first = snaptest::SnapshotFrames(tcp, TOPIC_SHFE2PS, snaptest::MakeMarket(10, "cu"));
    ASSERT_EQ(RunPhase(20s,
                       [&] {
                           for (const Bytes& f : first) Push(f);
                       }),
              MD_INIT_DONE);
    ASSERT_EQ(env.share->shfe_inst_cnt, 10);

    // The second market is smaller than the first, 4 instruments after 10, so slots 4 to 9 would
    // still show the old ones if the phase did not clear. The same builder goes on, so these
    // frames continue the first connection.
    const Frames second = snaptest::SnapshotFrames(tcp, TOPIC_SHFE2PS, snaptest::MakeMarket(4, "al"));
    EXPECT_EQ(RunPhase(20s,
                       [&] {
                           for (const Bytes& f : second) Push(f);
                       }),
              MD_INIT_DONE);
    EXPECT_EQ(env.share->shfe_inst_cnt, 4);
    EXPECT_EQ(env.Id(9), "") << "the first snapshot's instruments are gone";
    EXPECT_EQ(env.Id(3), snaptest::MakeMarket(4, "al")[3].def.id);
}

TEST_F(DecoderOnCard, ASnapshotFailingThePriceCheckIsNotReportedComplete) {
    // The frame that completes the last feed sets its finished bit before its price check
    // runs on the worker: the phase must not take the equal masks of that moment as done.
    sim::TcpStreamBuilder shfeBad{snaptest::Endpoints(50001)};
    // Each snapshot gets a connection of its own, so the good ones start in fresh sessions and not
    // behind the streams that led to the failure.
    sim::TcpStreamBuilder ineBad{snaptest::Endpoints(50002)};
    sim::TcpStreamBuilder shfeGood{snaptest::Endpoints(50003)};
    sim::TcpStreamBuilder ineGood{snaptest::Endpoints(50004)};
    const auto shfeMarket = snaptest::MakeMarket(2000, "cu");
    auto crossed = shfeMarket;
    crossed.back().bids[0].price = crossed.back().asks[0].price;  // found after every other book is checked
    const auto ineMarket = snaptest::MakeMarket(60, "sc");
    auto connection = [](sim::TcpStreamBuilder& tcp, int16_t topic, const std::vector<sim::SnapshotInstrument>& m) {
        Frames frames = tcp.Handshake();
        for (const Bytes& f : snaptest::SnapshotFrames(tcp, topic, m)) frames.push_back(f);
        return frames;
    };
    LogCapture log(LOG_INFO | LOG_WARNING | LOG_ERROR);
    bool badHandled = false;
    const int result = RunPhase(120s, [&] {
        // INE goes first so that the crossed SHFE snapshot is the one that completes the enabled
        // mask.
        for (const Bytes& f : connection(ineBad, TOPIC_INE2PS, ineMarket)) Push(f);
        for (const Bytes& f : connection(shfeBad, TOPIC_SHFE2PS, crossed)) Push(f);
        // INE finishes first, then SHFE; the failed check clears both bits again. The
        // finished bits are transient (a loaded machine can miss them between two looks),
        // so wait for a state that stays: the last SHFE instrument subscribed (a register
        // the clear leaves alone) and no feed finished.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !badHandled) {
            // Neither half is enough alone: the mask is also 0 before any feed has finished, and
            // the register already reads 1999 while the price check is still to come. Number 1999
            // is the last of the 2000 instruments.
            badHandled = card->ReadRegister(EXANIC_FPGA_SHFE_ADDR_WR) == 1999u && LoadMask(env.finished) == 0;
            if (!badHandled) std::this_thread::sleep_for(1ms);
        }
        // Sent only after the failure has been handled, since its clear would otherwise wipe part
        // of the new data. INE has to be sent again as well, because the failed SHFE check cleared
        // its finished bit too.
        for (const Bytes& f : connection(ineGood, TOPIC_INE2PS, ineMarket)) Push(f);
        for (const Bytes& f : connection(shfeGood, TOPIC_SHFE2PS, shfeMarket)) Push(f);
    });
    // Checked out here because an ASSERT inside the callback would leave only the callback and not
    // the test.
    ASSERT_TRUE(badHandled) << "within 60 s: the crossed snapshot subscribed up to instrument 1999 and then "
                               "cleared the finished feeds (subscribed up to "
                            << card->ReadRegister(EXANIC_FPGA_SHFE_ADDR_WR) << ", finished mask "
                            << static_cast<int>(LoadMask(env.finished)) << ")";
    EXPECT_EQ(result, MD_INIT_DONE);
    EXPECT_EQ(log.Count("price check is error"), 1u);
    EXPECT_EQ(log.Count("initialization completed"), 1u);
    EXPECT_EQ(env.finished.mask, 0x05);
    EXPECT_EQ(env.share->shfe_inst_cnt, 2000);
    EXPECT_EQ(env.share->ine_inst_cnt, 60);
    EXPECT_EQ(env.Id(1999), shfeMarket[1999].def.id);
    EXPECT_EQ(env.Inst(1999).bid_px[0], shfeMarket[1999].bids[0].price);
    EXPECT_EQ(env.Id(20479 - 59), ineMarket[59].def.id);
}

TEST_F(DecoderOnCard, GivesUpAfterItsWindows) {
    struct Case {
        int16_t timeoutCnt;
        size_t warnings;
    };
    // With a count of 2 the phase waits two windows of one second, warns once between them and
    // then gives up. A count of 0 still waits one window, but gives up without a warning.
    for (const Case& c : {Case{2, 1}, Case{0, 0}}) {
        env.config.timeout_cnt = c.timeoutCnt;
        Peer::SetWindowSec(env.Tcp(), 1);
        // A new capture for each case keeps the line counts from adding up.
        LogCapture log(LOG_INFO | LOG_WARNING | LOG_ERROR);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunPhase(30s), MD_INIT_FAILED) << c.timeoutCnt;
        const auto took = std::chrono::steady_clock::now() - start;
        // Only a lower bound is checked, max(1, 2) = 2 s and max(1, 0) = 1 s, because a loaded
        // machine may take longer.
        EXPECT_GE(took, std::chrono::seconds(std::max<int>(1, c.timeoutCnt))) << "more than the windows";
        EXPECT_EQ(log.Count("initialization still not completed"), c.warnings) << c.timeoutCnt;
        EXPECT_EQ(log.Count("too many initialization failures"), 1u) << c.timeoutCnt;
        EXPECT_FALSE(log.Contains("initialization completed"));
    }
}

TEST_F(DecoderOnCard, StopRunningEndsThePhaseUndecided) {
    LogCapture log(LOG_INFO | LOG_WARNING | LOG_ERROR);
    env.Tcp().StartRunning();
    std::thread snapshot([this] { env.Tcp().RunTcpDecoder(); });
    // Gives the phase time to get going, yet is far shorter than the default window of 120 s, so
    // only StopRunning can be what ends it.
    std::this_thread::sleep_for(100ms);
    env.Tcp().StopRunning();
    snapshot.join();
    EXPECT_EQ(env.Tcp().GetInitialized(), MD_INIT_DOING);
    EXPECT_FALSE(Peer::RunningFlag(env.Tcp()));
    EXPECT_FALSE(log.Contains("initialization completed"));
    EXPECT_FALSE(log.Contains("too many initialization failures"));
}

// The snapshot thread and its worker run where snapshot_cpucore says; -1 or an unusable
// core leaves them on the driver's CPU.
TEST_F(DecoderOnCard, SnapshotThreadsRunOnTheirConfiguredCpu) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Skips where the process may not use both CPUs, as in a container limited to one; pinning
    // would fail there for reasons outside the channel.
    if (!CPU_ISSET(0, &allowed) || !CPU_ISSET(1, &allowed)) GTEST_SKIP() << "needs CPUs 0 and 1";
    struct Case {
        int16_t snapshotCpu;
        const char* cpus;  // of both snapshot threads; the driver's thread is on 0
        const char* level;
        const char* line;
    };
    // -1 asks for no pinning and logs nothing. 1 and 0 are applied and reported, while -2 and 4000
    // are out of range and bring a warning, with the threads left on the CPU they inherited.
    const Case cases[] = {
        {-1, "0", "", ""},
        {1, "1", "[I]", "set snapshot CPU[1] affinity successful"},
        {0, "0", "[I]", "set snapshot CPU[0] affinity successful"},
        {-2, "0", "[W]", "snapshot CPU[-2] exceed max procs"},
        {4000, "0", "[W]", "snapshot CPU[4000] exceed max procs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snapshotCpu);
        env.config.snapshot_cpucore = c.snapshotCpu;
        LogCapture log(LOG_INFO | LOG_WARNING | LOG_ERROR);
        std::string snapshotCpus;
        std::string workerCpus;
        // The driver's thread, pinned to CPU 0, starts the snapshot thread as vela_recv does.
        std::thread driver([&] {
            cpu_set_t zero;
            CPU_ZERO(&zero);
            CPU_SET(0, &zero);
            // A new thread inherits the CPU mask of its creator, so from here on "0" is what an
            // unpinned snapshot thread and its worker show. Pinning a separate driver thread
            // leaves the test's own thread alone, and the next case starts with the full mask.
            ASSERT_EQ(sched_setaffinity(0, sizeof zero, &zero), 0);
            env.Tcp().StartRunning();
            std::thread snapshot([&] {
                env.Tcp().RunTcpDecoder();
                // Read by the thread itself after the phase, because its /proc entry disappears
                // once it ends.
                snapshotCpus = AllowedCpus(std::to_string(gettid()));
            });
            std::string worker;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            // The worker exists only while the phase runs and can be found only once it carries
            // its name, so it is polled for and read before StopRunning.
            while ((worker = ThreadNamed("PktHdr")).empty() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            // The timeout text takes the place of the CPU list, so the comparison below fails with
            // the reason in its message.
            workerCpus = worker.empty() ? "no worker thread within 30 s" : AllowedCpus(worker);
            env.Tcp().StopRunning();
            snapshot.join();
        });
        driver.join();
        EXPECT_EQ(snapshotCpus, c.cpus);
        EXPECT_EQ(workerCpus, c.cpus);
        if (*c.line != '\0') {
            EXPECT_TRUE(log.Contains(c.line) && log.Contains(c.level)) << log.Text();
        }
        // Both the success line and the warning contain this text, so the -1 case proves that
        // neither was logged.
        EXPECT_EQ(log.Contains("snapshot CPU"), *c.line != '\0') << log.Text();
    }
}

TEST_F(DecoderOnCard, ReceiveResultsThatAreNotFrames) {
    struct Case {
        const char* name;
        size_t length;
        int status;
        const char* warning;  // empty: no warning; the frame is queued instead
        const char* handled;  // a line of the frame's handling, when it is queued
    };
    // 14 bytes, a bare Ethernet header, is the longest length refused as too short, and 15 is the
    // first one queued. The huge numbers are negative receive results printed as unsigned 32-bit
    // values: 4294967294 is 2^32 - 2, so -2, and 4294967039 is -257. The frames hold only zeros,
    // which is why the full one reports a header length of 0.
    const Case cases[] = {
        {"Fourteen", 14, EXANIC_RX_FRAME_OK, "receive abnormal decode length: 14", ""},
        {"Fifteen", 15, EXANIC_RX_FRAME_OK, "", "packet too short for IP, packetLen=15"},
        {"Full", 2048, EXANIC_RX_FRAME_OK, "", "invalid IP header, ip_hdr_len=0 packetLen=2048"},
        {"TooLong", 3000, EXANIC_RX_FRAME_OK, "receive abnormal decode length: 4294967039", ""},
        {"Corrupt", 60, EXANIC_RX_FRAME_CORRUPT, "receive abnormal decode length: 4294967294", ""},
    };
    for (const Case& c : cases) {
        CThread thr;
        LogCapture log(LOG_MASK_ALL);
        env.Tcp().TcpRecv(thr);  // nothing waiting: nothing happens
        Push(Bytes(c.length, 0), c.status);
        env.Tcp().TcpRecv(thr);
        // Waits until a queued frame has been handled, so its log line is there before the text is
        // read.
        thr.Join();
        const std::string& text = log.Text();
        if (*c.warning != '\0') {
            EXPECT_NE(text.find(c.warning), std::string::npos) << c.name << text;
            EXPECT_EQ(log.Count("[W]"), 1u) << c.name;
        } else {
            EXPECT_EQ(log.Count("[W]"), 0u) << c.name;
            EXPECT_NE(text.find(c.handled), std::string::npos) << c.name << text;
        }
    }
}

TEST_F(DecoderOnCard, QueuedFramesAreSkippedOnceEveryFeedIsIn) {
    // Equal masks are the state in which every enabled feed has finished.
    env.finished.mask = env.enabled.mask;
    CThread thr;
    LogCapture log(LOG_MASK_ALL);
    // The same 15 zero bytes logged "packet too short for IP" in the test above, so the missing
    // line shows that the queued frame was skipped. Join comes first, or the line could be missing
    // only because the worker had not got to it yet.
    Push(Bytes(15, 0));
    env.Tcp().TcpRecv(thr);
    thr.Join();
    EXPECT_FALSE(log.Contains("packet too short for IP"));
}

}  // namespace
