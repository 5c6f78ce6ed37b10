// Device control without a card: FPGA programming, address conversion, the
// data-path switches and the CPU binding.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/sysinfo.h>

#include <string>
#include <vector>

#include "DevTestSupport.h"
#include "RegisterRecorder.h"
#include "common/BaseDataType.h"
#include "support/LogCapture.h"

namespace {

using Access = RegisterRecorder::Access;

// Checks register programming by comparing the exact sequence of loads and stores with a list
// built here, and checks CPU binding by asking the kernel for the thread's CPU set.
// RegisterRecorder supplies the register window: a test presets values, hands the window to the
// device through the peer, calls Start, runs one operation and calls Stop before it reads
// registers back. The expected lists are assembled from small pieces, so feed selection and full
// bring-up share the same address and port lines. Each case uses a fresh device and recorder, and
// only one recorder may be alive at a time.
Access W(uint32_t index, uint32_t value) { return {index, value, true}; }
// For a load the value is what the register held, so a test must preset it to the same number.
Access R(uint32_t index, uint32_t value) { return {index, value, false}; }

// Compares two access sequences and names the first difference.
void ExpectSameAccesses(const std::vector<Access>& actual, const std::vector<Access>& expected,
                        const std::string& label) {
    const size_t n = std::min(actual.size(), expected.size());
    for (size_t i = 0; i < n; ++i) {
        // Only the first mismatch is reported: one missing or extra access shifts all later ones,
        // and a full bring-up has about 41,000 of them.
        if (!(actual[i] == expected[i])) {
            ADD_FAILURE() << label << ": access #" << i << " is " << actual[i] << ", expected " << expected[i];
            return;
        }
    }
    // Reached only when the common part agrees, so a failure here means accesses are missing or
    // left over at the end.
    EXPECT_EQ(actual.size(), expected.size()) << label;
}

// Channels with a distinct port on every line, so A and B cannot be swapped unseen.
void SetChannels(ExanicMdConfigData& cfg) {
    cfg.shfe2ps_ip_a = "239.4.42.72:21000";
    cfg.shfe2ps_ip_b = "239.3.42.71:21001";
    cfg.shfe4ps_ip_a = "239.3.2.3:21101";
    cfg.shfe4ps_ip_b = "239.4.2.4:21102";
    cfg.ine2ps_ip_a = "239.3.52.71:25000";
    cfg.ine2ps_ip_b = "239.4.52.72:25001";
    cfg.ine4ps_ip_a = "239.4.151.92:25101";
    cfg.ine4ps_ip_b = "239.3.151.91:25102";
}

// Each list runs address A, port A, address B, port B. The SHFE lines use the even registers 16 to
// 22 and the INE lines the odd ones 17 to 23, so both exchanges can be programmed side by side,
// while the 2ps and 4ps feeds of one exchange share registers and exclude each other.
const std::vector<Access> SHFE2PS_LINES = {W(16, 0xEF042A48), W(18, 21000), W(20, 0xEF032A47), W(22, 21001)};
const std::vector<Access> SHFE4PS_LINES = {W(16, 0xEF030203), W(18, 21101), W(20, 0xEF040204), W(22, 21102)};
const std::vector<Access> INE2PS_LINES = {W(17, 0xEF033447), W(19, 25000), W(21, 0xEF043448), W(23, 25001)};
const std::vector<Access> INE4PS_LINES = {W(17, 0xEF04975C), W(19, 25101), W(21, 0xEF03975B), W(23, 25102)};

// Everything bring-up does to the registers below 1024, in order.
std::vector<Access> ExpectedLowRegisters(uint32_t version, uint32_t date, const std::vector<Access>& shfeLines,
                                         const std::vector<Access>& ineLines) {
    // Version and date are read first, then register 5 goes to 1 and back to 0 before any feed
    // line is written. A check of final values would see only the 0 and miss the pulse.
    std::vector<Access> seq = {R(1, version), R(2, date), W(5, 1), W(5, 0)};
    seq.insert(seq.end(), shfeLines.begin(), shfeLines.end());
    seq.insert(seq.end(), ineLines.begin(), ineLines.end());
    for (const Access& a : {W(514, 0), W(515, 0), W(528, 0)}) seq.push_back(a);
    return seq;
}

// Everything bring-up does to the window, in order.
std::vector<Access> ExpectedBringUp(uint32_t version, uint32_t date, const std::vector<Access>& shfeLines,
                                    const std::vector<Access>& ineLines, uint32_t splitAllField) {
    std::vector<Access> seq = ExpectedLowRegisters(version, date, shfeLines, ineLines);
    seq.push_back(W(1398, splitAllField));
    // Every entry takes two stores, index then data. The data register acts on the entry selected
    // last, so swapping the pair would clear the wrong entry.
    for (uint32_t i = 0; i < 4096; ++i) {
        seq.push_back(W(1796, i));
        seq.push_back(W(1797, 0));
    }
    for (uint32_t i = 0; i < 16384; ++i) {
        seq.push_back(W(1792, i));
        seq.push_back(W(1793, 0));
    }
    return seq;
}

constexpr uint32_t UNTOUCHED = 0x5A5A5A5A;

}  // namespace

// Feed selection per exchange: the registers below 1024 are watched access by
// access; the higher ones (split field, subscription tables) are checked by value.
TEST(DevInitReg, ProgramsTheEnabledFeeds) {
    struct Case {
        const char* name;
        bool shfe2ps, shfe4ps, ine2ps, ine4ps;
        // Signed and narrow on purpose: the register receives the sign-extended value, so -56
        // (0xC8) is expected as 0xFFFFFFC8.
        int8_t splitAllField;
        uint8_t mask;
        const std::vector<Access>* shfe;
        const std::vector<Access>* ine;
        uint32_t splitReg;
    };
    static const std::vector<Access> NONE;
    // The mask has one bit per feed: 0x01 shfe2ps, 0x02 shfe4ps, 0x04 ine2ps, 0x08 ine4ps. Where
    // both depths of an exchange are enabled only the 4ps bit and lines remain, so shfe2ps,
    // shfe4ps and ine2ps together give 0x02 + 0x04 = 0x06.
    const Case cases[] = {
        {"no feed", false, false, false, false, 1, 0x00, &NONE, &NONE, 1},
        {"shfe2ps", true, false, false, false, 1, 0x01, &SHFE2PS_LINES, &NONE, 1},
        {"ine2ps", false, false, true, false, 0, 0x04, &NONE, &INE2PS_LINES, 0},
        {"both 2ps", true, false, true, false, 1, 0x05, &SHFE2PS_LINES, &INE2PS_LINES, 1},
        {"shfe4ps beats shfe2ps", true, true, true, false, 44, 0x06, &SHFE4PS_LINES, &INE2PS_LINES, 44},
        {"ine4ps beats ine2ps", true, false, true, true, 1, 0x09, &SHFE2PS_LINES, &INE4PS_LINES, 1},
        {"both 4ps over both 2ps", true, true, true, true, 1, 0x0A, &SHFE4PS_LINES, &INE4PS_LINES, 1},
        {"4ps alone", false, true, false, true, -56, 0x0A, &SHFE4PS_LINES, &INE4PS_LINES, 0xFFFFFFC8},
    };
    for (const Case& c : cases) {
        DevFixture f;
        SetChannels(f.cfg);
        f.cfg.shfe2ps = c.shfe2ps;
        f.cfg.shfe4ps = c.shfe4ps;
        f.cfg.ine2ps = c.ine2ps;
        f.cfg.ine4ps = c.ine4ps;
        f.cfg.split_all_field = c.splitAllField;
        // With all bits set beforehand, a mask that was only added to instead of rebuilt would
        // fail every row.
        f.enabled.mask = 0xFF;  // left over from an earlier pass

        RegisterRecorder regs;
        for (uint32_t i = 0; i < 2048; ++i) regs[i] = UNTOUCHED;
        regs[1] = 0x20240105;
        regs[2] = 0xABCD;
        f.peer.SetRegisters(regs.Window());
        LogCapture log(LOG_MASK_ALL);
        // Registers 0 to 1023 take 4096 bytes, exactly one page. The 40,961 stores to the higher
        // registers therefore run at full speed instead of raising two signals each.
        regs.Start(0, 1023);
        f.peer.InitReg();
        regs.Stop();

        ExpectSameAccesses(regs.Accesses(), ExpectedLowRegisters(0x20240105, 0xABCD, *c.shfe, *c.ine), c.name);
        EXPECT_EQ(f.enabled.mask, c.mask) << c.name;
        // Both numbers are logged in lower-case hex without a prefix, so 0xABCD appears as abcd.
        EXPECT_EQ(log.Count("[_InitReg]FPGA version: 20240105, update data: abcd"), 1u) << c.name;
        EXPECT_EQ(regs[1398], c.splitReg) << c.name;
        // Each table's last entry was cleared; the read-side registers stay untouched.
        EXPECT_EQ(regs[1796], 4095u) << c.name;
        EXPECT_EQ(regs[1797], 0u) << c.name;
        EXPECT_EQ(regs[1792], 16383u) << c.name;
        EXPECT_EQ(regs[1793], 0u) << c.name;
        // These are neighbours of the registers bring-up writes, so an index that is off by one
        // would overwrite a marker.
        for (uint32_t i : {1794u, 1795u, 1798u, 1799u, 1397u, 1399u}) EXPECT_EQ(regs[i], UNTOUCHED) << i;
    }
}

// One bring-up watched store by store: the reset pulse, the feed lines, the
// switches and both subscription tables, INE first, address before data.
TEST(DevInitReg, EveryRegisterAccessInOrder) {
    DevFixture f;
    SetChannels(f.cfg);
    f.cfg.shfe2ps = true;
    f.cfg.ine4ps = true;
    f.cfg.split_all_field = 3;
    RegisterRecorder regs;
    // The window comes from an anonymous mapping and starts as zeros, so only the two registers
    // that are read need a value.
    regs[1] = 7;
    regs[2] = 0x1234;
    f.peer.SetRegisters(regs.Window());
    LogCapture log(0);
    // Without arguments the whole window is watched. This bring-up makes 16 accesses up to the
    // split field, then 8,192 and 32,768 for the two tables: 40,976 in all, below the recorder's
    // limit of 131,072.
    regs.Start();
    f.peer.InitReg();
    regs.Stop();
    ExpectSameAccesses(regs.Accesses(), ExpectedBringUp(7, 0x1234, SHFE2PS_LINES, INE4PS_LINES, 3), "bring-up");
    EXPECT_EQ(f.enabled.mask, 0x09);
}

TEST(DevSetIpAndPort, WritesAddressThenPort) {
    struct Case {
        std::string text;
        uint32_t ip;
        uint32_t port;
    };
    // Without a ':' both stores still happen, with zeros. An address that cannot be parsed, or is
    // empty, becomes 0xFFFFFFFF while the port is still taken. The port is read up to the first
    // character that is not part of a number, so "80:90" gives 80, "8x" gives 8 and "abc" gives 0;
    // -1 wraps to 0xFFFFFFFF.
    const Case cases[] = {
        {"239.3.2.3:21101", 0xEF030203, 21101},
        {"10.0.0.1:80", 0x0A000001, 80},
        {"239.3.2.3", 0, 0},  // no ':' at all
        {"", 0, 0},
        {"bad:21000", 0xFFFFFFFF, 21000},
        {"239.3.2.300:1", 0xFFFFFFFF, 1},
        {":5", 0xFFFFFFFF, 5},
        {"239.3.2.3:", 0xEF030203, 0},
        {"239.3.2.3:abc", 0xEF030203, 0},
        {"239.3.2.3:70000", 0xEF030203, 70000},  // no range check
        {"239.3.2.3:-1", 0xEF030203, 0xFFFFFFFF},
        {"1.2.3.4:80:90", 0x01020304, 80},  // the first ':' splits
        {"1.2.3.4:8x", 0x01020304, 8},
    };
    for (const Case& c : cases) {
        DevFixture f;
        RegisterRecorder regs;
        f.peer.SetRegisters(regs.Window());
        regs.Start();
        f.peer.SetIpAndPort(17, 19, c.text);
        regs.Stop();
        ExpectSameAccesses(regs.Accesses(), {W(17, c.ip), W(19, c.port)}, "'" + c.text + "'");
    }
}

TEST(DevSwitches, EachIsOneStore) {
    struct Case {
        const char* name;
        void (CExanicDevFunc::*op)();
        uint32_t reg;
        uint32_t value;
    };
    const Case cases[] = {
        {"StartOrigData", &CExanicDevFunc::StartOrigData, 512, 1},
        {"StopOrigData", &CExanicDevFunc::StopOrigData, 512, 0},
        {"StartDecodeData", &CExanicDevFunc::StartDecodeData, 513, 1},
        {"StopDecodeData", &CExanicDevFunc::StopDecodeData, 513, 0},
        {"StartAllIne", &CExanicDevFunc::StartAllIne, 514, 1},
        {"StopAllIne", &CExanicDevFunc::StopAllIne, 514, 0},
        {"StartAllShfe", &CExanicDevFunc::StartAllShfe, 515, 1},
        {"StopAllShfe", &CExanicDevFunc::StopAllShfe, 515, 0},
    };
    for (const Case& c : cases) {
        DevFixture f;
        RegisterRecorder regs;
        // 7 differs from both 0 and 1, so the store has to replace it. A switch that loaded the
        // register first to change one bit would add a read to the recorded list and fail.
        regs[c.reg] = 7;
        f.peer.SetRegisters(regs.Window());
        regs.Start();
        (f.dev.*c.op)();
        regs.Stop();
        ExpectSameAccesses(regs.Accesses(), {W(c.reg, c.value)}, c.name);
    }
}

// Pins the test thread and restores its CPU set afterwards.
class DevBindCpu : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sched_getaffinity(0, sizeof(m_saved), &m_saved), 0); }
    // The saved set is restored even after a failed check; otherwise later tests in this process
    // would inherit the pinned thread.
    void TearDown() override { sched_setaffinity(0, sizeof(m_saved), &m_saved); }

    // Asks the kernel instead of relying on BindCpu's return value, so the tests see what really
    // applies to the thread.
    cpu_set_t Current() {
        cpu_set_t now;
        CPU_ZERO(&now);
        EXPECT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
        return now;
    }
    int FirstAllowedCpu() {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &m_saved)) return c;
        }
        // -1 can never be a CPU number, so the caller can assert that a core was found.
        return -1;
    }

    cpu_set_t m_saved;
};

TEST_F(DevBindCpu, OutOfRangeCoreOnlyWarns) {
    const int nprocs = get_nprocs();
    // The list covers both ends of int16_t and the nearest refused values. -1 and nprocs are left
    // out because they take other paths, which the next two tests cover.
    for (int core : {-2, -32768, nprocs + 1, 32767}) {
        DevFixture f;
        f.cfg.cpucore = static_cast<int16_t>(core);
        LogCapture log(LOG_MASK_ALL);
        EXPECT_EQ(f.peer.BindCpu(), RET_FAILED) << core;
        EXPECT_EQ(log.Count("[W]"), 1u) << core;
        EXPECT_TRUE(log.Contains("[_BindCpu]CPU[" + std::to_string(core) + "] exceed max procs")) << core;
        const cpu_set_t now = Current();
        // A refused core must leave the thread's CPU set exactly as it was, not merely return an
        // error.
        EXPECT_TRUE(CPU_EQUAL(&now, &m_saved)) << core;
    }
}

TEST_F(DevBindCpu, MinusOneLeavesTheThreadUnpinnedWithoutAWarning) {
    DevFixture f;
    f.cfg.cpucore = -1;
    LogCapture log(LOG_MASK_ALL);
    // The return code tells only whether the thread was pinned, so -1 shares RET_FAILED with real
    // failures and the log line is what sets it apart.
    EXPECT_EQ(f.peer.BindCpu(), RET_FAILED);  // not bound
    EXPECT_EQ(log.Count("[W]"), 0u) << log.Text();
    EXPECT_TRUE(log.Contains("[_BindCpu]cpucore -1: the handler's thread is not pinned")) << log.Text();
    const cpu_set_t now = Current();
    EXPECT_TRUE(CPU_EQUAL(&now, &m_saved));
}

TEST_F(DevBindCpu, CoreEqualToTheCountPassesTheCheckButIsRefused) {
    const int nprocs = get_nprocs();
    // CPUs are numbered from 0, so with 8 of them the core 8 is one past the last: it passes the
    // range check and the kernel refuses it. The numbering can have gaps, though, and then a CPU
    // with this number may exist and binding would succeed, hence the skip.
    if (CPU_ISSET(nprocs, &m_saved)) GTEST_SKIP() << "CPU " << nprocs << " exists here";
    DevFixture f;
    f.cfg.cpucore = static_cast<int16_t>(nprocs);
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(f.peer.BindCpu(), RET_FAILED);
    // The absent range message and the affinity message below together show that the refusal came
    // from the system call.
    EXPECT_FALSE(log.Contains("exceed max procs"));
    EXPECT_TRUE(log.Contains("[_BindCpu]set CPU[" + std::to_string(nprocs) + "] affinity failed"));
}

TEST_F(DevBindCpu, ValidCorePinsTheCallingThread) {
    const int core = FirstAllowedCpu();
    ASSERT_GE(core, 0);
    DevFixture f;
    f.cfg.cpucore = static_cast<int16_t>(core);
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(f.peer.BindCpu(), RET_OK);
    EXPECT_TRUE(log.Contains("[I]"));
    EXPECT_TRUE(log.Contains("[_BindCpu]set CPU[" + std::to_string(core) + "] affinity successful"));
    const cpu_set_t now = Current();
    // The count and the membership test are both needed: one CPU alone could be the wrong one, and
    // membership alone would also hold for a thread that was never pinned.
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(core, &now));
}
