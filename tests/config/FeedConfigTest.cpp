// InitConfig: keys, defaults, conversions, switch words, the checks and the log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "support/LogCapture.h"

namespace {

// Checks what InitConfig leaves in the record, in the log and in the logger's level mask.
// RunInitConfig writes one file, parses it into a fresh record and returns all of these as an
// Outcome; tables of cases then read single fields through Getter functions. The tests for
// rereading and for an unreadable file build their own parser instead, since they need a record
// that already holds values. The level mask belongs to the shared CCommonLog instance, so it is
// part of what a call changes, and log_level in a file also decides which later lines can be seen.
const std::string DEVICE_AND_INSTS = "device = exanic0\ninsts = cu\n";

// One InitConfig call on a fresh record, with everything the logger printed.
struct Outcome {
    int result = 0;
    ExanicMdConfigData cfg;
    std::string log;
    // Level mask of the shared logger right after the call, which shows whether log_level was
    // applied.
    int32_t maskAfter = 0;
};

// captureMask is the level in force when InitConfig starts. It covers the lines written before
// log_level is applied; from then on the file's mask, or the default 7, decides what is logged.
Outcome RunInitConfig(IniDir& dir, const std::string& content, int32_t captureMask = LOG_MASK_ALL) {
    Outcome out;
    CConfigParse parse(out.cfg);
    const std::string path = dir.Write(content);
    LogCapture log(captureMask);
    out.result = parse.InitConfig(path);
    // Read while the capture still exists, so that the value is the one InitConfig left behind.
    out.maskAfter = CCommonLog::GetInstance().GetLogLevel();
    out.log = log.Text();
    return out;
}

using Getter = int64_t (*)(const ExanicMdConfigData&);

}  // namespace

TEST(FeedConfig, MissingKeysTakeTheirDefaults) {
    IniDir dir;
    const Outcome o = RunInitConfig(dir, "[config]\n" + DEVICE_AND_INSTS);
    ASSERT_EQ(o.result, RET_OK) << o.log;
    const ExanicMdConfigData& c = o.cfg;
    EXPECT_EQ(c.device, "exanic0");
    EXPECT_EQ(c.insts, "cu");
    EXPECT_EQ(c.shfe2ps_ip_a, "239.4.42.72:21000");
    EXPECT_EQ(c.shfe2ps_ip_b, "239.3.42.71:21000");
    EXPECT_EQ(c.shfe4ps_ip_a, "239.3.2.3:21101");
    EXPECT_EQ(c.shfe4ps_ip_b, "239.4.2.4:21101");
    EXPECT_EQ(c.ine2ps_ip_a, "239.3.52.71:25000");
    EXPECT_EQ(c.ine2ps_ip_b, "239.4.52.72:25000");
    EXPECT_EQ(c.ine4ps_ip_a, "239.4.151.92:25101");
    EXPECT_EQ(c.ine4ps_ip_b, "239.3.151.91:25101");
    EXPECT_EQ(c.shfe2ps_topic_id, 1000);
    EXPECT_EQ(c.shfe4ps_topic_id, 1101);
    EXPECT_EQ(c.ine2ps_topic_id, 5000);
    EXPECT_EQ(c.ine4ps_topic_id, 5101);
    EXPECT_EQ(c.md2ps_snap_port, 33022);
    EXPECT_EQ(c.md4ps_snap_port, 22000);
    EXPECT_EQ(c.cpucore, 0);
    EXPECT_EQ(c.snapshot_cpucore, -1) << "the snapshot threads inherit the driver's CPU";
    EXPECT_EQ(c.recvall, 0);
    EXPECT_EQ(c.options, 1);
    EXPECT_EQ(c.split_all_field, 1);
    EXPECT_FALSE(c.shfe2ps);
    EXPECT_FALSE(c.ine2ps);
    EXPECT_FALSE(c.shfe4ps);
    EXPECT_FALSE(c.ine4ps);
    EXPECT_EQ(c.timeout_cnt, 10);
    EXPECT_FALSE(c.shield_price_check);
    // The list is derived from insts, so a single name gives one entry and a count of 1.
    EXPECT_EQ(c.listen_insts, std::vector<std::string>{"cu"});
    EXPECT_EQ(c.total_listen_cnt, 1u);
    // Mask 7 has the three lowest bits set, which leaves out the summary (bit 8) and the
    // instrument lines (bit 16).
    EXPECT_EQ(o.maskAfter, 7);
}

TEST(FeedConfig, GivenTextValuesAreStoredAsRead) {
    IniDir dir;
    // Each key gets a different address and port, so a value stored in a neighbour's field would
    // show up. The last key is present with nothing after the equals sign.
    const Outcome o = RunInitConfig(dir, "[config]\n" + DEVICE_AND_INSTS +
                                             "shfe2ps_ip_a = 1.1.1.1:1\nshfe2ps_ip_b = 1.1.1.2:2\n"
                                             "shfe4ps_ip_a = 1.1.1.3:3\nshfe4ps_ip_b = 1.1.1.4:4\n"
                                             "ine2ps_ip_a = 1.1.1.5:5\nine2ps_ip_b = 1.1.1.6:6\n"
                                             "ine4ps_ip_a = 1.1.1.7:7\nine4ps_ip_b = \n");
    EXPECT_EQ(o.cfg.shfe2ps_ip_a, "1.1.1.1:1");
    EXPECT_EQ(o.cfg.shfe2ps_ip_b, "1.1.1.2:2");
    EXPECT_EQ(o.cfg.shfe4ps_ip_a, "1.1.1.3:3");
    EXPECT_EQ(o.cfg.shfe4ps_ip_b, "1.1.1.4:4");
    EXPECT_EQ(o.cfg.ine2ps_ip_a, "1.1.1.5:5");
    EXPECT_EQ(o.cfg.ine2ps_ip_b, "1.1.1.6:6");
    EXPECT_EQ(o.cfg.ine4ps_ip_a, "1.1.1.7:7");
    EXPECT_EQ(o.cfg.ine4ps_ip_b, "");  // an empty value is not the default
}

// Decimal values are read like atoi and keep the low bits of their field's width.
TEST(FeedConfig, NumbersConvertLikeAtoiInTheFieldWidth) {
    struct Case {
        const char* key;
        std::string value;
        Getter field;
        int64_t expected;
    };
    // Widening to int64_t keeps the sign of the field: the text -1 reads back as -1 from a topic
    // id but as 65535 from a port.
    const Getter topic2 = [](const ExanicMdConfigData& c) -> int64_t { return c.shfe2ps_topic_id; };
    const Getter topic4 = [](const ExanicMdConfigData& c) -> int64_t { return c.shfe4ps_topic_id; };
    const Getter ine2 = [](const ExanicMdConfigData& c) -> int64_t { return c.ine2ps_topic_id; };
    const Getter ine4 = [](const ExanicMdConfigData& c) -> int64_t { return c.ine4ps_topic_id; };
    const Getter port2 = [](const ExanicMdConfigData& c) -> int64_t { return c.md2ps_snap_port; };
    const Getter port4 = [](const ExanicMdConfigData& c) -> int64_t { return c.md4ps_snap_port; };
    const Getter cpu = [](const ExanicMdConfigData& c) -> int64_t { return c.cpucore; };
    const Getter snapCpu = [](const ExanicMdConfigData& c) -> int64_t { return c.snapshot_cpucore; };
    const Getter split = [](const ExanicMdConfigData& c) -> int64_t { return c.split_all_field; };
    const Getter timeout = [](const ExanicMdConfigData& c) -> int64_t { return c.timeout_cnt; };
    // Topic ids, ports and CPU numbers keep 16 bits: 70000 - 65536 = 4464, and 65537 leaves 1.
    // split_all_field keeps 8 signed bits: 300 - 256 = 44, and 128 becomes -128. Reading stops at
    // the first character that is no digit, so 12abc gives 12, 0x10 gives 0 and 1.9 gives 1.
    // 4294967297 is 2^32 + 1 and leaves 1. Twenty nines clamp to the largest 64-bit value, whose
    // low bits are all ones, hence -1; the negative counterpart clamps to the smallest, whose low
    // bits are 0.
    const Case cases[] = {
        {"shfe2ps_topic_id", "40000", topic2, -25536},
        {"shfe2ps_topic_id", "1001", topic2, 1001},
        {"shfe4ps_topic_id", "-1", topic4, -1},
        {"shfe4ps_topic_id", "32768", topic4, -32768},
        {"ine2ps_topic_id", "65536", ine2, 0},
        {"ine2ps_topic_id", "12abc", ine2, 12},
        {"ine4ps_topic_id", "0x10", ine4, 0},
        {"ine4ps_topic_id", "", ine4, 0},
        {"md2ps_snap_port", "70000", port2, 4464},
        {"md2ps_snap_port", "-1", port2, 65535},
        {"md2ps_snap_port", "", port2, 0},
        {"md2ps_snap_port", "+33023", port2, 33023},
        {"md4ps_snap_port", "65535", port4, 65535},
        {"md4ps_snap_port", "- 5", port4, 0},
        {"md4ps_snap_port", "\v22001", port4, 22001},  // atoi skips the vertical tab that trimming keeps
        {"cpucore", "3", cpu, 3},
        {"cpucore", "-1", cpu, -1},
        {"cpucore", "1.9", cpu, 1},
        {"snapshot_cpucore", "1", snapCpu, 1},
        {"snapshot_cpucore", "-1", snapCpu, -1},
        {"snapshot_cpucore", "", snapCpu, 0},
        {"snapshot_cpucore", "65537", snapCpu, 1},
        {"split_all_field", "300", split, 44},
        {"split_all_field", "128", split, -128},
        {"split_all_field", "-1", split, -1},
        {"split_all_field", "0", split, 0},
        {"split_all_field", "", split, 0},
        {"timeout_cnt", "", timeout, 0},  // empty converts to 0, not the default 10
        {"timeout_cnt", "25", timeout, 25},
        {"timeout_cnt", "-7", timeout, -7},
        // Beyond int: the low bits of the 64-bit value; overflow of that clamps first.
        {"timeout_cnt", "4294967297", timeout, 1},
        {"timeout_cnt", "99999999999999999999", timeout, -1},
        {"timeout_cnt", "-99999999999999999999", timeout, 0},
    };
    IniDir dir;
    for (const Case& c : cases) {
        const Outcome o = RunInitConfig(dir, "[config]\n" + DEVICE_AND_INSTS + c.key + " = " + c.value + "\n", 0);
        // No conversion makes the load fail: text without digits is stored as 0 and too large a
        // number is cut down.
        EXPECT_EQ(o.result, RET_OK) << c.key;
        EXPECT_EQ(c.field(o.cfg), c.expected) << c.key << " = '" << c.value << "'";
    }
}

// The file is read again every pass: a snapshot CPU dropped from it goes back to inheriting.
TEST(FeedConfig, SnapshotCpuFallsBackToInheritingOnReread) {
    IniDir dir;
    ExanicMdConfigData cfg;
    // One parser and one record serve both passes. With a fresh record the second check could not
    // tell a rewritten field from an untouched one.
    CConfigParse parse(cfg);
    LogCapture log(0);
    ASSERT_EQ(parse.InitConfig(dir.Write("[config]\n" + DEVICE_AND_INSTS + "snapshot_cpucore = 1\n")), RET_OK);
    EXPECT_EQ(cfg.snapshot_cpucore, 1);
    ASSERT_EQ(parse.InitConfig(dir.Write("[config]\n" + DEVICE_AND_INSTS)), RET_OK);
    // The missing key has to write -1 again; if it were just skipped, the 1 of the first pass
    // would remain.
    EXPECT_EQ(cfg.snapshot_cpucore, -1);
}

// Switch words compare exactly and case-sensitively with the trimmed value.
TEST(FeedConfig, SwitchWordsAreExact) {
    struct Case {
        const char* key;
        std::optional<std::string> value;  // nullopt: key absent
        Getter field;
        int64_t expected;
    };
    // Receiving is the default: norecv alone gives 0, and a misspelt or empty word leaves the
    // value at 1. The protocol switches work the other way round, where anything but enabled means
    // off.
    const Getter options = [](const ExanicMdConfigData& c) -> int64_t { return c.options; };
    const Getter shfe2 = [](const ExanicMdConfigData& c) -> int64_t { return c.shfe2ps; };
    const Getter ine2 = [](const ExanicMdConfigData& c) -> int64_t { return c.ine2ps; };
    const Getter shfe4 = [](const ExanicMdConfigData& c) -> int64_t { return c.shfe4ps; };
    const Getter ine4 = [](const ExanicMdConfigData& c) -> int64_t { return c.ine4ps; };
    // Unlike the word switches this one goes through the number conversion and is on when the
    // result is 1, so 01 and 1x count as on while yes and true convert to 0.
    const Getter shield = [](const ExanicMdConfigData& c) -> int64_t { return c.shield_price_check; };
    // Set when the whole insts value is exactly all; the same word as one entry of a list, as in
    // "all,cu", does not count.
    const Getter recvall = [](const ExanicMdConfigData& c) -> int64_t { return c.recvall; };
    // In "  norecv\t; off" the comment is cut at the semicolon and the blanks and the tab around
    // the word are trimmed, so the comparison sees just norecv.
    const Case cases[] = {
        {"options", std::nullopt, options, 1},
        {"options", "norecv", options, 0},
        {"options", "  norecv\t; off", options, 0},
        {"options", "NoRecv", options, 1},
        {"options", "norecv2", options, 1},
        {"options", "", options, 1},
        {"shfe2ps", "enabled", shfe2, 1},
        {"shfe2ps", "Enabled", shfe2, 0},
        {"shfe2ps", "yes", shfe2, 0},
        {"shfe2ps", "1", shfe2, 0},
        {"shfe2ps", "enabled!", shfe2, 0},
        {"shfe2ps", std::nullopt, shfe2, 0},
        {"ine2ps", "enabled", ine2, 1},
        {"ine2ps", "ENABLED", ine2, 0},
        {"ine2ps", std::nullopt, ine2, 0},
        {"shfe4ps", "enabled", shfe4, 1},
        {"shfe4ps", "Enabled", shfe4, 0},
        {"shfe4ps", std::nullopt, shfe4, 0},
        {"ine4ps", "enabled", ine4, 1},
        {"ine4ps", "enabled ; 4ps", ine4, 1},
        {"ine4ps", "on", ine4, 0},
        {"ine4ps", std::nullopt, ine4, 0},
        {"shield_price_check", "1", shield, 1},
        {"shield_price_check", "01", shield, 1},
        {"shield_price_check", "1x", shield, 1},
        {"shield_price_check", "2", shield, 0},
        {"shield_price_check", "yes", shield, 0},
        {"shield_price_check", "true", shield, 0},
        {"shield_price_check", "", shield, 0},
        {"shield_price_check", std::nullopt, shield, 0},
        {"insts", "all", recvall, 1},
        {"insts", "All", recvall, 0},
        {"insts", "ALL", recvall, 0},
        {"insts", "all,cu", recvall, 0},
    };
    IniDir dir;
    for (const Case& c : cases) {
        std::string content = "[config]\ndevice = exanic0\n";
        // Rows that test insts supply the line themselves. The others need one, or the load would
        // fail for want of an instrument.
        if (std::string(c.key) != "insts") content += "insts = cu\n";
        // An absent key writes no line at all, which is not the same as an empty value.
        if (c.value) content += std::string(c.key) + " = " + *c.value + "\n";
        const Outcome o = RunInitConfig(dir, content, 0);
        EXPECT_EQ(c.field(o.cfg), c.expected) << c.key << " = '" << c.value.value_or("<absent>") << "'";
    }
}

TEST(FeedConfig, InstrumentListAndItsCheck) {
    struct Case {
        std::optional<std::string> insts;
        std::vector<std::string> list;
        int8_t recvall;
        int result;
    };
    // Entries are split at commas and trimmed, and empty ones are dropped, so "cu, al ,,zn," gives
    // three names. A repeated name stays in the list twice. A semicolon starts a comment, so
    // cu2402 is lost. All with a capital is an ordinary name, and the lower-case word sets recvall
    // but stays in the list as well.
    const Case cases[] = {
        {"all", {"all"}, 1, RET_OK},
        {"All", {"All"}, 0, RET_OK},
        {"cu, al ,,zn,", {"cu", "al", "zn"}, 0, RET_OK},
        {"cu2401;cu2402", {"cu2401"}, 0, RET_OK},
        {"cu,cu", {"cu", "cu"}, 0, RET_OK},
        {std::nullopt, {}, 0, RET_FAILED},
        {"", {}, 0, RET_FAILED},
        {", ,, ,", {}, 0, RET_FAILED},
    };
    IniDir dir;
    for (const Case& c : cases) {
        std::string content = "[config]\ndevice = exanic0\n";
        if (c.insts) content += "insts = " + *c.insts + "\n";
        const Outcome o = RunInitConfig(dir, content);
        const std::string label = c.insts.value_or("<absent>");
        EXPECT_EQ(o.result, c.result) << label;
        EXPECT_EQ(o.cfg.listen_insts, c.list) << label;
        EXPECT_EQ(o.cfg.total_listen_cnt, c.list.size()) << label;
        EXPECT_EQ(o.cfg.recvall, c.recvall) << label;
        // Separators alone count as no instrument: ", ,, ," passes as text but leaves an empty
        // list, and it is the list that is checked.
        EXPECT_EQ(CountOf(o.log, "[InitConfig]no subscribed instrument"), c.result == RET_OK ? 0u : 1u) << label;
        EXPECT_EQ(CountOf(o.log, "[E]"), c.result == RET_OK ? 0u : 1u) << label;
    }
}

TEST(FeedConfig, ChecksRunDeviceFirst) {
    struct Case {
        const char* name;
        std::string content;
        int result;
        bool nullDevice;
        bool noInstrument;
    };
    // A file that yields no section "config" at all is named for what it is instead
    // (FeedConfigFileCause); a section without a device is the null device.
    const Case cases[] = {
        {"empty file", "", RET_FAILED, false, false},
        {"no config section", "[other]\ndevice = exanic0\ninsts = cu\n", RET_FAILED, false, false},
        {"config section misspelt", "[Config]\ndevice = exanic0\ninsts = cu\n", RET_FAILED, false, false},
        {"no device, no instruments", "[config]\n", RET_FAILED, true, false},
        {"empty device", "[config]\ndevice =\ninsts = cu\n", RET_FAILED, true, false},
        {"device, no instruments", "[config]\ndevice = exanic0\n", RET_FAILED, false, true},
        {"device and all", "[config]\ndevice = exanic0\ninsts = all\n", RET_OK, false, false},
    };
    IniDir dir;
    for (const Case& c : cases) {
        const Outcome o = RunInitConfig(dir, c.content);
        EXPECT_EQ(o.result, c.result) << c.name;
        // With both device and instruments missing, just the device is reported, because the first
        // failed check ends the call.
        EXPECT_EQ(CountOf(o.log, "[InitConfig]null device name"), c.nullDevice ? 1u : 0u) << c.name;
        EXPECT_EQ(CountOf(o.log, "[InitConfig]no subscribed instrument"), c.noInstrument ? 1u : 0u) << c.name;
    }
}

// The defaults are filled in before the checks, so even a rejected file leaves a complete record
// apart from the device. A caller must go by the result code, not by whether the fields look set.
TEST(FeedConfig, FileWithoutConfigSectionFillsDefaults) {
    IniDir dir;
    const Outcome o = RunInitConfig(dir, "");
    EXPECT_EQ(o.result, RET_FAILED);
    EXPECT_TRUE(o.cfg.device.empty());
    EXPECT_EQ(o.cfg.shfe2ps_ip_a, "239.4.42.72:21000");
    EXPECT_EQ(o.cfg.md2ps_snap_port, 33022);
    EXPECT_EQ(o.cfg.timeout_cnt, 10);
    EXPECT_EQ(o.cfg.options, 1);
    EXPECT_EQ(o.cfg.split_all_field, 1);
    // The default mask is applied on this path too, replacing the capture's mask.
    EXPECT_EQ(o.maskAfter, 7);
}

// The level mask decides the summary (LOG_DEBUG) and the instrument lines (LOG_DEBUG_EX, mask > 7).
TEST(FeedConfig, LogLevelControlsSummaryAndInstrumentLines) {
    struct Case {
        std::optional<std::string> level;
        int32_t mask;
        bool summary;
        size_t instLines;
    };
    // The summary needs bit 8. The instrument lines need bit 16 and also a mask above 7 in a
    // signed comparison: 15 is above 7 but lacks the bit, while -1 has every bit but is below 7,
    // so it gives the summary without the lines. An empty log_level converts to 0 and does not
    // fall back to 7.
    const Case cases[] = {
        {std::nullopt, 7, false, 0}, {"31", 31, true, 2},  {"15", 15, true, 0},
        {"8", 8, true, 0},           {"16", 16, false, 2}, {"-1", -1, true, 0},  // every bit, yet not greater than 7
        {"0", 0, false, 0},          {"", 0, false, 0},
    };
    IniDir dir;
    for (const Case& c : cases) {
        std::string content = "[config]\ndevice = exanic0\ninsts = cu, al\n";
        if (c.level) content += "log_level = " + *c.level + "\n";
        const Outcome o = RunInitConfig(dir, content);
        const std::string label = c.level.value_or("<absent>");
        EXPECT_EQ(o.result, RET_OK) << label;
        EXPECT_EQ(o.maskAfter, c.mask) << label;
        EXPECT_EQ(CountOf(o.log, "[InitConfig]configure param: "), c.summary ? 1u : 0u) << label;
        EXPECT_EQ(CountOf(o.log, "[InitConfig]inst: "), c.instLines) << label;
        if (c.instLines == 2) {
            const size_t cu = o.log.find("[InitConfig]inst: cu");
            const size_t al = o.log.find("[InitConfig]inst: al");
            EXPECT_NE(cu, std::string::npos);
            // The lines follow the order of the list. This comparison alone would also pass if al
            // were missing, since npos is the largest size_t; the count of 2 checked above rules
            // that out.
            EXPECT_LT(cu, al);
        }
    }
}

// Shows the order inside InitConfig: the file is read under the old mask, then log_level takes
// effect, then the checks run. With mask 0 the failure leaves no line, and the result code is the
// sole sign of it.
TEST(FeedConfig, MaskZeroSilencesTheFailedCheck) {
    IniDir dir;
    const Outcome o = RunInitConfig(dir, "[config]\ninsts = cu\nlog_level = 0\n");
    EXPECT_EQ(o.result, RET_FAILED);
    EXPECT_EQ(o.maskAfter, 0);
    EXPECT_TRUE(o.log.find("read configure file") != std::string::npos);  // written under the old mask
    EXPECT_EQ(o.log.find("null device name"), std::string::npos);
    EXPECT_EQ(o.log.find("[E]"), std::string::npos);
}

TEST(FeedConfig, SummaryLineText) {
    IniDir dir;
    // log_level 15 includes the summary's bit 8 but not bit 16, so no instrument lines are asked
    // for.
    const Outcome o = RunInitConfig(dir,
                                    "[config]\ndevice = exanic1\ninsts = cu,al\nshfe2ps_ip_a = 1.2.3.4:5\n"
                                    "ine2ps_ip_b = 6.7.8.9:10\nshfe2ps_topic_id = 40000\nmd2ps_snap_port = -1\n"
                                    "cpucore = 2\noptions = norecv\nsplit_all_field = 200\nshfe2ps = enabled\n"
                                    "timeout_cnt = 3\nlog_level = 15\n");
    ASSERT_EQ(o.result, RET_OK);
    // The summary prints converted values, not the text of the file: topic id 40000 appears as
    // -25536, port -1 as 65535, split_all_field 200 as 200 - 256 = -56, and norecv as options 0.
    // Each instrument is followed by a comma, the last one too. The whole text is compared, so a
    // change of order, spacing or line breaks in it fails here.
    const std::string expected =
        "[InitConfig]configure param: device: exanic1, insts: cu,al,\n"
        "shfe2ps_ip_a: 1.2.3.4:5, shfe2ps_ip_b: 239.3.42.71:21000, shfe4ps_ip_a: 239.3.2.3:21101, "
        "shfe4ps_ip_b: 239.4.2.4:21101,ine2ps_ip_b: 6.7.8.9:10, ine2ps_ip_a: 239.3.52.71:25000, "
        "ine4ps_ip_b: 239.3.151.91:25101, ine4ps_ip_a: 239.4.151.92:25101,\n"
        "hfe2ps_topic_id: -25536, hfe4ps_topic_id: 1101, ne2ps_topic_id: 5000, ne4ps_topic_id: 5101,"
        "md2ps_snap_port: 65535, md4ps_snap_port: 22000, cpucore: 2, recvall: 0, options: 0, split_all_field: -56,\n"
        "shfe2ps: 1, shfe4ps: 0, ine2ps: 0, ine4ps: 0,timeout_cnt: 3, log_level: 15\x1b[0m \n";
    EXPECT_NE(o.log.find(expected), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("[D]"), std::string::npos);
}

TEST(FeedConfig, UnreadableFileLeavesRecordAndMask) {
    IniDir dir;
    ExanicMdConfigData cfg;
    // Values that differ from the defaults, so that filling in defaults would be noticed:
    // timeout_cnt would turn from 99 into 10.
    cfg.device = "kept";
    cfg.timeout_cnt = 99;
    cfg.listen_insts = {"x"};
    cfg.total_listen_cnt = 1;
    CConfigParse parse(cfg);
    LogCapture log(LOG_ERROR | LOG_INFO | LOG_DEBUG);
    EXPECT_EQ(parse.InitConfig(dir.Path() + "/missing.ini"), RET_FAILED);
    // The call returns before any setting is applied, so the mask is still the one the capture
    // set. An unreadable file thus leaves a running configuration alone, unlike a readable one
    // that fails a check.
    EXPECT_EQ(CCommonLog::GetInstance().GetLogLevel(), LOG_ERROR | LOG_INFO | LOG_DEBUG);
    EXPECT_EQ(cfg.device, "kept");
    EXPECT_EQ(cfg.timeout_cnt, 99);
    EXPECT_EQ(cfg.listen_insts, std::vector<std::string>{"x"});
    EXPECT_EQ(log.Count("unable to open config file"), 1u);
    EXPECT_EQ(log.Count("configure param"), 0u);
}

// The counterpart to the unreadable file: once the file is read, its values and its mask stay in
// place although the check fails. Nothing is rolled back to the state before the call.
TEST(FeedConfig, FailedCheckKeepsRecordAndNewMask) {
    IniDir dir;
    const Outcome o = RunInitConfig(dir, "[config]\ninsts = cu\ntimeout_cnt = 4\nlog_level = 3\n");
    EXPECT_EQ(o.result, RET_FAILED);
    EXPECT_EQ(o.maskAfter, 3);
    EXPECT_EQ(o.cfg.insts, "cu");
    EXPECT_EQ(o.cfg.timeout_cnt, 4);
    // The list and its count are built before the device check, so they are filled even though the
    // call fails.
    EXPECT_EQ(o.cfg.total_listen_cnt, 1u);
    // Mask 3 still lets the error line through, so the reason for the failure is visible here, in
    // contrast to mask 0.
    EXPECT_EQ(CountOf(o.log, "[InitConfig]null device name"), 1u);
}

// A second pass rereads every key and replaces the list; the 4ps flags are never written.
TEST(FeedConfig, ReReadOverwritesTheRecord) {
    IniDir dir;
    ExanicMdConfigData cfg;
    CConfigParse parse(cfg);
    LogCapture log(0);
    // The first file sets fields away from their defaults (timeout_cnt 5 instead of 10, options 0
    // instead of 1), so that the second pass has something to undo.
    ASSERT_EQ(parse.InitConfig(dir.Write("[config]\ndevice = exanic0\ninsts = cu,al\nshfe2ps = enabled\n"
                                         "shfe4ps = enabled\ntimeout_cnt = 5\noptions = norecv\n")),
              RET_OK);
    EXPECT_EQ(cfg.listen_insts, (std::vector<std::string>{"cu", "al"}));
    EXPECT_TRUE(cfg.shfe2ps);
    EXPECT_TRUE(cfg.shfe4ps);
    ASSERT_EQ(parse.InitConfig(dir.Write("[config]\ndevice = exanic1\ninsts = zn\n")), RET_OK);
    EXPECT_EQ(cfg.device, "exanic1");
    // The list is replaced, not extended: appending would give cu, al, zn and a count of 3.
    EXPECT_EQ(cfg.listen_insts, std::vector<std::string>{"zn"});
    EXPECT_EQ(cfg.total_listen_cnt, 1u);
    EXPECT_FALSE(cfg.shfe2ps);
    EXPECT_EQ(cfg.timeout_cnt, 10);
    // norecv was in the first file alone. Getting 1 back shows that keys from the earlier file do
    // not linger in the parser.
    EXPECT_EQ(cfg.options, 1);
    // The second file does not name shfe4ps, so the flag set by the first pass goes back to false,
    // just as shfe2ps does.
    EXPECT_FALSE(cfg.shfe4ps);
    EXPECT_FALSE(cfg.ine4ps);
}
