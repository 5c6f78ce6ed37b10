// Values that are stored as read but cannot work as meant get one WARNING naming the key,
// the value and what is used; a file that gives no settings is named for what it is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "config/ConfigWarnings.h"
#include "support/LogCapture.h"

// Writes small INI files through IniDir, loads them with Load and judges what comes back: the
// result code, the filled configuration and the captured log text. The first test instead calls
// the address:port checker directly. The tests of single values append lines to kValid, which must
// itself load without a warning, so a warning can only come from the appended line. A suspect
// value leaves the load successful and costs one warning, whereas an unusable file makes it fail
// with one error.
TEST(ConfigWarnings, ChannelTextIsCheckedAsAddressAndPort) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The rows sit on both sides of each limit: port 65535 passes and 65536 does not, port 1
    // passes and 0 does not. The form is strict, so a leading space, a sign, a hex octet or a port
    // padded to 0021000 is refused even where a lenient number parser would accept it.
    const Case cases[] = {
        {"239.4.42.72:21000", true},
        {"0.0.0.0:1", true},
        {"255.255.255.255:65535", true},
        {"1.2.3", false},
        {"1.2.3:5", false},
        {"999.1.1.1:5", false},
        {"abc", false},
        {"1.2.3.4", false},
        {"1.2.3.4:", false},
        {"1.2.3.4:0", false},
        {"1.2.3.4:65536", false},
        {"1.2.3.4:99999", false},
        {"1.2.3.4:5x", false},
        {"1.2.3.4.5:6", false},
        {"1..3.4:5", false},
        {" 1.2.3.4:5", false},
        {"1.2.3.+4:5", false},
        {"1.2.3.4:-5", false},
        {"", false},
        {"0x1.2.3.4:5", false},
        {"1.2.3.4:0021000", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsIpv4AddressPort(c.text), c.valid) << c.text;
}

// Each suspect value keeps the stored value of today and gets exactly one warning that
// names the key, the value and what the handler will use.
TEST(ConfigWarnings, SuspectValuesAreStoredAsReadAndWarnedOnce) {
    struct Case {
        std::string line;
        std::string warning;
        int64_t (*stored)(const ExanicMdConfigData&);
        int64_t expected;
    };
    // Lambdas without captures convert to the plain function pointer in Case. Widening to int64_t
    // lets one column hold signed and unsigned fields alike, so -25536 and 65535 compare without a
    // sign surprise.
    const auto port2 = [](const ExanicMdConfigData& c) -> int64_t { return c.md2ps_snap_port; };
    const auto port4 = [](const ExanicMdConfigData& c) -> int64_t { return c.md4ps_snap_port; };
    const auto timeout = [](const ExanicMdConfigData& c) -> int64_t { return c.timeout_cnt; };
    const auto silence = [](const ExanicMdConfigData& c) -> int64_t { return c.live_silence_sec; };
    // Rows using this check the log only: it returns 0 and their expected value is 0.
    const auto none = [](const ExanicMdConfigData&) -> int64_t { return 0; };
    // The odd numbers come from narrowing to 16 bits: 99999 - 65536 = 34463, -1 becomes 65535 in
    // an unsigned port, and 40000 - 65536 = -25536 in the signed timeout_cnt. log_level keeps its
    // low five bits, so 32 gives 0 and -1 gives 31.
    const Case cases[] = {
        {"shfe2ps_ip_a = 1.2.3",
         "shfe2ps_ip_a [1.2.3] is not an IPv4 address:port with a port of 1-65535, the card gets address 0.0.0.0 port "
         "0",
         none, 0},
        {"ine2ps_ip_b = 999.1.1.1:5",
         "ine2ps_ip_b [999.1.1.1:5] is not an IPv4 address:port with a port of 1-65535, the card gets address "
         "255.255.255.255 port 5",
         none, 0},
        {"shfe4ps_ip_b = abc",
         "shfe4ps_ip_b [abc] is not an IPv4 address:port with a port of 1-65535, the card gets address 0.0.0.0 port 0",
         none, 0},
        {"ine4ps_ip_a = 1.2.3:70000",
         "ine4ps_ip_a [1.2.3:70000] is not an IPv4 address:port with a port of 1-65535, the card gets address "
         "1.2.0.3 port 70000",
         none, 0},
        {"md2ps_snap_port = 99999", "md2ps_snap_port [99999] is outside 1-65535, using 34463", port2, 34463},
        {"md4ps_snap_port = 0", "md4ps_snap_port [0] is outside 1-65535, using 0", port4, 0},
        {"md4ps_snap_port = -1", "md4ps_snap_port [-1] is outside 1-65535, using 65535", port4, 65535},
        {"md2ps_snap_port = port", "md2ps_snap_port [port] is outside 1-65535, using 0", port2, 0},
        {"timeout_cnt = 0", "timeout_cnt [0] is below 1 (stored as 0), the snapshot gets 1 window", timeout, 0},
        {"timeout_cnt = -3", "timeout_cnt [-3] is below 1 (stored as -3), the snapshot gets 1 window", timeout, -3},
        {"timeout_cnt = 40000", "timeout_cnt [40000] is below 1 (stored as -25536), the snapshot gets 1 window",
         timeout, -25536},
        {"log_level = 32", "log_level [32] is outside 0-31, using the levels of mask 0", none, 0},
        {"log_level = -1", "log_level [-1] is outside 0-31, using the levels of mask 31", none, 0},
        {"live_silence_sec = 0", "live_silence_sec [0] is below 1, using 30", silence, 30},
    };
    IniDir dir;
    for (const Case& c : cases) {
        const Loaded o = Load(dir.Write(kValid + c.line + "\n"));
        EXPECT_EQ(o.result, RET_OK) << c.line;
        EXPECT_EQ(CountOf(o.log, "[W]"), 1u) << c.line << "\n" << o.log;
        // Together with the next check this fixes who speaks: the text must appear once, but not
        // directly after the InitConfig tag.
        EXPECT_EQ(CountOf(o.log, "[InitConfig]" + c.warning), 0u) << "said by the checker, not InitConfig";
        EXPECT_EQ(CountOf(o.log, c.warning), 1u) << c.line << "\n" << o.log;
        EXPECT_EQ(c.stored(o.cfg), c.expected) << c.line;
    }
}

TEST(ConfigWarnings, SoundValuesAndTheDefaultsWarnNothing) {
    IniDir dir;
    // These values lie exactly on the accepted limits (ports 1 and 65535, log levels 0 and 31,
    // timeout_cnt 1), so a check that is off by one would show up as a warning here.
    const std::vector<std::string> files = {
        kValid,
        kValid +
            "shfe2ps_ip_a = 10.0.0.1:1\nmd2ps_snap_port = 65535\nmd4ps_snap_port = 1\ntimeout_cnt = 1\n"
            "log_level = 0\nlive_silence_sec = 5\n",
        kValid + "log_level = 31\n",
    };
    for (const std::string& content : files) {
        const Loaded o = Load(dir.Write(content));
        EXPECT_EQ(o.result, RET_OK) << content;
        EXPECT_EQ(CountOf(o.log, "[W]"), 0u) << content << "\n" << o.log;
    }
    // Silence alone would not prove that 5 was taken, since a fallback to 30 could be silent too;
    // the stored value is compared for that reason, next to the default used when the key is
    // absent.
    const Loaded five = Load(dir.Write(kValid + "live_silence_sec = 5\n"));
    EXPECT_EQ(five.cfg.live_silence_sec, 5);
    const Loaded absent = Load(dir.Write(kValid));
    EXPECT_EQ(absent.cfg.live_silence_sec, 30);
}

// A file that gives no section "config" fails as before, with its real cause instead of
// the catch-all "null device name".
TEST(ConfigWarnings, FileWithoutSettingsIsNamedForWhatItIs) {
    IniDir dir;
    const std::string empty = dir.Write("");
    const std::string blank = dir.Write("\n  \n; only a comment\n");
    // The literal is split after \x7f because a hex escape takes as many hex digits as follow, and
    // the E of ELF is one. The text holds a real [config] header, so the NUL check has to win over
    // the section search.
    const char elf[] =
        "\x7f"
        "ELF\x02\x01\x01\0\0\0\0[config]\x00\x01";
    // The explicit length keeps the embedded NULs and drops only the terminator; built from the
    // bare pointer, the string would end after seven bytes.
    const std::string binary = dir.Write(std::string(elf, sizeof(elf) - 1));
    const std::string capital = dir.Write("[Config]\ndevice = exanic0\ninsts = cu\n");
    const std::string other = dir.Write("[other]\ndevice = exanic0\n");
    const std::string folder = dir.Path() + "/folder.ini";
    // A directory needs its own case because on Linux opening one for reading can succeed and only
    // the read fails.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    struct Case {
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        {empty, "config file " + empty + " is empty"},
        {blank, "config file " + blank + " has no [config] section"},
        {binary, "config file " + binary + " is not a text file (it holds NUL bytes)"},
        {capital, "config file " + capital + " has no [config] section but [Config]: section names are case-sensitive"},
        {other, "config file " + other + " has no [config] section"},
        {folder, "config file " + folder + " is a directory"},
    };
    for (const Case& c : cases) {
        const Loaded o = Load(c.path);
        EXPECT_EQ(o.result, RET_FAILED) << c.path;
        EXPECT_EQ(CountOf(o.log, "[E]"), 1u) << o.log;
        // The colour reset and newline pin the end of the message. Without them the plain "has no
        // [config] section" would also match a line that goes on with "but [Config]".
        EXPECT_EQ(CountOf(o.log, "[InitConfig]" + c.cause + "\x1b[0m \n"), 1u) << o.log;
        EXPECT_EQ(CountOf(o.log, "null device name"), 0u) << o.log;
    }
}

TEST(ConfigWarnings, AFileThatCannotBeOpenedGivesTheSystemsReason) {
    IniDir dir;
    // Only the path is built and nothing is written there, so opening fails with ENOENT, whose
    // system text is expected below.
    const std::string missing = dir.Path() + "/missing.ini";
    const Loaded o = Load(missing);
    EXPECT_EQ(o.result, RET_FAILED);
    EXPECT_EQ(CountOf(o.log, "unable to open config file: " + missing), 1u) << o.log;
    EXPECT_EQ(CountOf(o.log, "[W]"), 1u) << o.log;
    EXPECT_EQ(CountOf(o.log, "[E]"), 1u) << "the failure stays one error line\n" << o.log;
    EXPECT_EQ(CountOf(o.log, "cannot read config file " + missing + ": No such file or directory"), 1u) << o.log;
}
