// Bring-up and release on a virtual card: the card is created here and read
// back through its writer side.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exanic/fifo_rx.h>
#include <memory>
#include <string>
#include <vector>

#include "DevTestSupport.h"
#include "common/BaseDataType.h"
#include "support/LogCapture.h"
#include "vcard/VirtualCard.h"

namespace {

// Runs InitDev and ReleaseDev against a virtual card that the test creates under a unique device
// name, then checks the outcome from the card's side through its registers and pushed frames. The
// card has to exist before InitDev, because the device is looked up by name; leaving it out is how
// the missing-device case is made. DevFixture ties configuration, enabled mask, device and peer
// together, so settings written to f.cfg before InitDev reach the device. Registers are first
// filled with this marker, which makes a register that bring-up never wrote recognisable.
constexpr uint32_t UNTOUCHED = 0x5A5A5A5A;

// The process id keeps test processes running side by side apart, and the counter separates the
// tests inside one process, so no two cards share a name.
std::string UniqueDevice() {
    static std::atomic<int> counter{0};
    return "devtest" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// InitDev pins the calling thread; every test gets its CPU set back.
class DevCard : public testing::Test {
protected:
    void SetUp() override {
        // The CPU set must be saved before any InitDev narrows it. If this assertion fails,
        // GoogleTest skips the test body.
        ASSERT_EQ(sched_getaffinity(0, sizeof(m_saved), &m_saved), 0);
        m_device = UniqueDevice();
        f.cfg.device = m_device;
        f.cfg.cpucore = static_cast<int16_t>(FirstAllowedCpu());
    }
    void TearDown() override {
        // The card is a local of the test body and is already destroyed here, so a test that did
        // not release the device itself releases it after its card has gone. After an earlier
        // release this call finds nothing to do.
        f.dev.ReleaseDev();
        sched_setaffinity(0, sizeof(m_saved), &m_saved);
    }

    std::unique_ptr<vcard::VirtualCard> CreateCard(const vcard::CardOptions& options = {}) {
        std::string error;
        auto card = vcard::VirtualCard::Create(m_device, options, &error);
        // A failed creation is reported here but still returns null, so callers assert on the
        // pointer before they use it.
        EXPECT_TRUE(card) << error;
        return card;
    }
    // CPU 0 may lie outside the set this process is allowed to use, as in a container, so the core
    // to pin to is taken from the saved set.
    int FirstAllowedCpu() const {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &m_saved)) return c;
        }
        return 0;
    }

    cpu_set_t m_saved;
    std::string m_device;
    DevFixture f;
};

}  // namespace

TEST_F(DevCard, InitDevProgramsTheCardAndTakesBothPorts) {
    auto card = CreateCard();
    ASSERT_TRUE(card);
    // The fill has to come before the two writes below, or it would wipe the version and date that
    // InitDev logs.
    for (uint32_t i = 0; i < 2048; ++i) card->WriteRegister(i, UNTOUCHED);
    card->WriteRegister(1, 0x2401);
    card->WriteRegister(2, 0x20240105);
    f.cfg.shfe2ps = true;
    f.cfg.ine2ps = true;
    f.cfg.shfe2ps_ip_a = "239.4.42.72:21000";
    f.cfg.shfe2ps_ip_b = "239.3.42.71:21001";
    f.cfg.ine2ps_ip_a = "239.3.52.71:25000";
    f.cfg.ine2ps_ip_b = "239.4.52.72:25001";
    f.cfg.split_all_field = 1;

    LogCapture log(LOG_MASK_ALL);
    ASSERT_EQ(f.dev.InitDev(), RET_OK) << log.Text();
    EXPECT_EQ(log.Count("[E]"), 0u);
    EXPECT_TRUE(log.Contains("[_InitReg]FPGA version: 2401, update data: 20240105"));
    EXPECT_TRUE(log.Contains("[_BindCpu]set CPU[" + std::to_string(f.cfg.cpucore) + "] affinity successful"));
    // 0x05 is 0x01 for shfe2ps plus 0x04 for ine2ps.
    EXPECT_EQ(f.enabled.mask, 0x05);

    struct Expect {
        uint32_t reg;
        uint32_t value;
    };
    const Expect expected[] = {
        {5, 0},
        {16, 0xEF042A48},
        {18, 21000},
        {20, 0xEF032A47},
        {22, 21001},
        {17, 0xEF033447},
        {19, 25000},
        {21, 0xEF043448},
        {23, 25001},
        {514, 0},
        {515, 0},
        {528, 0},
        {1398, 1},
        {1796, 4095},
        {1797, 0},
        {1792, 16383},
        {1793, 0},
        // Bring-up leaves the data-path switches and the read side alone.
        {512, UNTOUCHED},
        {513, UNTOUCHED},
        {1794, UNTOUCHED},
        {1798, UNTOUCHED},
        {12, UNTOUCHED},
    };
    for (const Expect& e : expected) EXPECT_EQ(card->ReadRegister(e.reg), e.value) << "register " << e.reg;

    // The handler's window is the card's.
    f.dev.StartDecodeData();
    f.dev.StartOrigData();
    EXPECT_EQ(card->ReadRegister(513), 1u);
    EXPECT_EQ(card->ReadRegister(512), 1u);
    f.dev.StopOrigData();
    EXPECT_EQ(card->ReadRegister(512), 0u);

    // Port 1 feeds the tcp buffer, port 0 the udp buffer.
    ASSERT_NE(f.dev.GetTcpRxBuffer(), nullptr);
    ASSERT_NE(f.dev.GetUdpRxBuffer(), nullptr);
    const std::string snap = "snapshot-frame";
    const std::string incr = "decoded-frame!!";
    // Both frames are queued before either is read, and they differ in text and length (14 and 15
    // bytes), so swapped ports cannot pass unnoticed.
    ASSERT_TRUE(card->Push(EXANIC_RECV_PORT_ORIG, snap.data(), snap.size()));
    ASSERT_TRUE(card->Push(EXANIC_RECV_PORT_DECODE, incr.data(), incr.size()));
    std::vector<char> buf(RECV_BUF_SIZE);
    ssize_t n = exanic_receive_frame(f.dev.GetTcpRxBuffer(), buf.data(), buf.size(), nullptr);
    // exanic_receive_frame returns a signed count, 0 for no frame and negative for an error, so
    // the length is asserted before it is used to build the string.
    ASSERT_EQ(n, static_cast<ssize_t>(snap.size()));
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), snap);
    n = exanic_receive_frame(f.dev.GetUdpRxBuffer(), buf.data(), buf.size(), nullptr);
    ASSERT_EQ(n, static_cast<ssize_t>(incr.size()));
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), incr);

    f.dev.ReleaseDev();
    EXPECT_EQ(f.peer.Handle(), nullptr);
    EXPECT_EQ(f.dev.GetTcpRxBuffer(), nullptr);
    EXPECT_EQ(f.dev.GetUdpRxBuffer(), nullptr);
    f.dev.ReleaseDev();  // a second release finds nothing to release
    EXPECT_EQ(f.peer.Handle(), nullptr);
}

TEST_F(DevCard, UnboundCpuDoesNotStopBringUp) {
    auto card = CreateCard();
    ASSERT_TRUE(card);
    // Binding reports RET_FAILED for -1, yet InitDev has to carry on and still program the
    // registers and the mask.
    f.cfg.cpucore = -1;
    f.cfg.shfe2ps = true;
    f.cfg.shfe2ps_ip_a = "239.3.2.3:21101";
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(f.dev.InitDev(), RET_OK);
    EXPECT_TRUE(log.Contains("[_BindCpu]cpucore -1: the handler's thread is not pinned"));
    EXPECT_EQ(log.Count("[W]"), 0u) << "-1 asks for no pinning: nothing to warn of";
    EXPECT_EQ(log.Count("[E]"), 0u);
    EXPECT_EQ(card->ReadRegister(16), 0xEF030203u);
    EXPECT_EQ(card->ReadRegister(18), 21101u);
    EXPECT_EQ(f.enabled.mask, 0x01);
}

TEST_F(DevCard, MissingDeviceFailsAndReleaseIsHarmless) {
    // A preset mask acts as a marker: InitDev fails before it programs anything, so the value must
    // survive.
    f.enabled.mask = 0x05;
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(f.dev.InitDev(), RET_FAILED);
    const std::string& text = log.Text();
    const std::string prefix = "[InitDev]get [" + m_device + "] handle failed, ";
    const size_t at = text.find(prefix);
    // This must be fatal: with npos the position computed below would wrap around and compare an
    // unrelated part of the text. The five characters compared there are the colour reset, which
    // would follow the prefix at once if no reason were given.
    ASSERT_NE(at, std::string::npos) << text;
    // libexanic's reason follows the comma.
    EXPECT_NE(text.compare(at + prefix.size(), 5, "\x1b[0m "), 0) << text;
    EXPECT_EQ(log.Count("[E]"), 1u);
    EXPECT_EQ(f.enabled.mask, 0x05);  // nothing programmed
    EXPECT_EQ(f.peer.Handle(), nullptr);
    EXPECT_EQ(f.dev.GetTcpRxBuffer(), nullptr);
    EXPECT_EQ(f.dev.GetUdpRxBuffer(), nullptr);
    f.dev.ReleaseDev();
    f.dev.ReleaseDev();
    EXPECT_EQ(f.peer.Handle(), nullptr);
}

TEST_F(DevCard, CardWithoutUserImageKeepsTheHandleForRelease) {
    vcard::CardOptions options;
    // Without the user image the device handle can be acquired but the registers cannot, so
    // InitDev stops between the two steps, before it takes any receive buffer.
    options.userImage = false;
    auto card = CreateCard(options);
    ASSERT_TRUE(card);
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(f.dev.InitDev(), RET_FAILED);
    EXPECT_TRUE(log.Contains("[InitDev]get [" + m_device + "] registers failed, ")) << log.Text();
    EXPECT_NE(f.peer.Handle(), nullptr);  // held until the caller releases it
    EXPECT_EQ(f.dev.GetTcpRxBuffer(), nullptr);
    f.dev.ReleaseDev();
    EXPECT_EQ(f.peer.Handle(), nullptr);
}
