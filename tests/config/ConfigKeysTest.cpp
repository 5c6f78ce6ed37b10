// A configuration that refuses to be misread: keys nobody reads, switch words that are not
// one of their words and numbers that are not numbers are each warned once, naming the key,
// the value and what is used; the values keep their meanings unless config_warnings = fatal.
#include <gtest/gtest.h>

#include <string>

#include "ConfigTestSupport.h"
#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "config/ConfigKeys.h"
#include "support/LogCapture.h"

// Each case appends a single line to kValid, loads the file and checks three things: the load
// still succeeds, exactly one warning is logged with the expected text, and the stored field has
// the value the warning implies.
TEST(ConfigKeys, MisreadSettingsAreWarnedOnceAndKeepTheirMeaning) {
    struct Case {
        std::string line;
        std::string warning;  // the one warning
        // Called for each case without a null check, so a row with no field to check passes the
        // any predicate below. The lambdas capture nothing, which is what lets them convert to
        // this plain function pointer.
        bool (*kept)(const ExanicMdConfigData&);
    };
    const auto feedOff = [](const ExanicMdConfigData& c) { return !c.shfe2ps; };
    // Serves two situations: the misspelt cpucroe = 1 must not reach cpucore, and an unreadable
    // number such as abc or 0x3 must be stored as 0.
    const auto pinnedToZero = [](const ExanicMdConfigData& c) { return c.cpucore == 0; };
    const auto receivesOptions = [](const ExanicMdConfigData& c) { return c.options == 1; };
    const auto any = [](const ExanicMdConfigData&) { return true; };
    // The frobnicate text ends in the escape byte that must directly follow "ignored" in the log,
    // so an added "did you mean" hint would break the match. Among the numbers, 1.5 keeps its
    // leading 1, while abc and 0x3 give 0.
    const Case cases[] = {
        {"shm_tabel_key_file = /tmp/key",
         "unknown key shm_tabel_key_file in [config] is ignored (did you mean shm_table_key_file?)", any},
        {"cpucroe = 1", "unknown key cpucroe in [config] is ignored (did you mean cpucore?)", pinnedToZero},
        {"SHFE2PS = enabled", "unknown key SHFE2PS in [config] is ignored (did you mean shfe2ps?)", feedOff},
        {"frobnicate = 1", "unknown key frobnicate in [config] is ignored\x1b", any},
        {"shfe2ps = yes", "shfe2ps [yes] is not one of enabled, disabled: the feed stays off", feedOff},
        {"shfe2ps = Enabled", "shfe2ps [Enabled] is not one of enabled, disabled: the feed stays off", feedOff},
        {"options = nrecv", "options [nrecv] is not one of receive, norecv: option instruments are received",
         receivesOptions},
        {"cpucore = abc", "cpucore [abc] is not a number, using 0", pinnedToZero},
        {"cpucore = 0x3", "cpucore [0x3] is not a number, using 0", pinnedToZero},
        {"split_all_field = 1.5", "split_all_field [1.5] is not a number, using 1",
         [](const ExanicMdConfigData& c) { return c.split_all_field == 1; }},
        // A value another check names already is not warned twice.
        {"timeout_cnt = abc", "timeout_cnt [abc] is below 1 (stored as 0), the snapshot gets 1 window", any},
        {"md2ps_snap_port = port", "md2ps_snap_port [port] is outside 1-65535, using 0", any},
    };
    IniDir dir;
    for (const Case& c : cases) {
        // kValid ends with a newline inside [config], so the added line is a setting of that
        // section.
        const Loaded o = Load(dir.Write(kValid + c.line + "\n"));
        EXPECT_EQ(o.result, RET_OK) << c.line;
        // Counting all warnings, not just the expected text, is what catches a second, generic
        // "not a number" warning for timeout_cnt or md2ps_snap_port.
        EXPECT_EQ(CountOf(o.log, "[W]"), 1u) << c.line << "\n" << o.log;
        EXPECT_EQ(CountOf(o.log, c.warning), 1u) << c.line << "\n" << o.log;
        EXPECT_TRUE(c.kept(o.cfg)) << c.line;
    }
}

// Builds one file from the kConfigKeys table itself, so a key added there is covered without
// editing this test, unless it needs a special value below.
TEST(ConfigKeys, EveryKnownKeyWithASoundValueWarnsNothing) {
    std::string file = "[config]\n";
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
        const ConfigKeyInfo& key = kConfigKeys[i];
        const std::string name = key.name;
        std::string value = "x";
        if (key.kind == ConfigKeyKind::Number) value = "7";
        // Takes the first listed word: "enabled,disabled" gives "enabled". With no comma, find
        // returns npos and substr keeps the whole text.
        if (key.kind == ConfigKeyKind::Words)
            value = std::string(key.words).substr(0, std::string(key.words).find(','));
        // These name checks come after the ones by kind because the last assignment wins.
        if (name.find("_ip_") != std::string::npos) value = "239.1.2.3:21000";
        if (name == "insts") value = "cu,cu2409";
        if (name.find("_port") != std::string::npos) value = "22000";
        // Under fatal, a stray warning would also make the load fail, so the result check below
        // guards the same rule.
        if (name == "config_warnings") value = "fatal";  // and nothing to make fatal
        file += name + " = " + value + "\n";
    }
    IniDir dir;
    const Loaded o = Load(dir.Write(file));
    EXPECT_EQ(o.result, RET_OK) << o.log;
    EXPECT_EQ(CountOf(o.log, "[W]"), 0u) << file << o.log;
    // Shows that the values were stored as well as accepted without a warning.
    EXPECT_TRUE(o.cfg.shfe2ps);
}

TEST(ConfigKeys, ConfigWarningsFatalRefusesAFileWithAWarning) {
    IniDir dir;
    // Two faults, a wrong switch word and an unknown key, so the total in the refusal must be 2.
    const std::string misspelt = kValid + "config_warnings = fatal\nshfe2ps = yes\ncpucor = 1\n";
    const Loaded refused = Load(dir.Write(misspelt));
    EXPECT_EQ(refused.result, RET_FAILED);
    // Both warnings are still logged when the file is refused, so one run shows everything to
    // correct.
    EXPECT_EQ(CountOf(refused.log, "[W]"), 2u) << refused.log;
    EXPECT_EQ(CountOf(refused.log, "2 warnings and config_warnings = fatal"), 1u) << refused.log;
    EXPECT_EQ(CountOf(refused.log, "[E]"), 1u) << refused.log;

    // The same wrong word as above loads under warn; fatal alone, with nothing to warn about,
    // loads too.
    const Loaded warned = Load(dir.Write(kValid + "config_warnings = warn\nshfe2ps = yes\n"));
    EXPECT_EQ(warned.result, RET_OK) << warned.log;
    const Loaded clean = Load(dir.Write(kValid + "config_warnings = fatal\nshfe2ps = enabled\n"));
    EXPECT_EQ(clean.result, RET_OK) << clean.log;
    EXPECT_EQ(CountOf(clean.log, "[W]"), 0u) << clean.log;
}

TEST(ConfigKeys, NearestKeyOnlyForAnAlmostRightName) {
    // An empty nearest means no suggestion. Letter case weighs little: SHFE2PS, six letters off by
    // case, is matched to shfe2ps in the first test, while timeout, four characters short, gets
    // nothing.
    const struct {
        const char* name;
        const char* nearest;
    } cases[] = {
        {"shm_tabel_key_file", "shm_table_key_file"},  // two letters swapped
        {"shm_table_keyfile", "shm_table_key_file"},   // one dropped
        {"Device", "device"},                          // case
        {"log_levle", "log_level"},
        {"logdir", "log_dir"},
        {"timeout", ""},  // four letters short of timeout_cnt
        {"colour", ""},
        {"x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NearestConfigKey(c.name), c.nearest) << c.name;
}
