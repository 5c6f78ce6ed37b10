// Where the key files come from: defaults, the publisher's configuration, then options.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Options.h"

using namespace mdtop;

namespace {

// Each test gets its own temporary directory holding a feed.ini, and Parse hands ParseOptions the
// arguments as main would. The tests walk tables of argument lists and compare the filled Options
// or the error text.
class MdtopOptions : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mdtop-options-XXXXXX";
        // mkdtemp writes the directory's name over the X's in place, so tmpl has to be a writable
        // array, not a pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config = m_dir + "/feed.ini";
        // The unnamed stream closes at the end of the statement, so the file is complete before a
        // test parses it. It mixes a key with spaces and a trailing comment, a key without spaces,
        // and a ring key in another section that must have no effect.
        std::ofstream(m_config) << "[config]\ndevice = exanic0\nshm_table_key_file = /k/table ; a comment\n"
                                   "shm_companion_key_file=/k/companion\n[other]\nshm_ring_key_file = /k/not-this\n";
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + m_dir).c_str()), 0); }
    // The argv pointers refer to the strings in args, this function's own copy, so they are valid
    // only until it returns. The program name goes in before the pointers are taken, because
    // inserting later could move the strings.
    bool Parse(std::vector<std::string> args, Options& options, std::string& error) {
        args.insert(args.begin(), "mdtop");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
    }

    std::string m_dir, m_config;
};

}  // namespace

TEST_F(MdtopOptions, KeyFilesFromDefaultsConfigurationAndOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string table, ring, companion;
        double interval;
    };
    // With the configuration file the ring key stays /etc/key_f, since its entry is under [other].
    // In the fourth row -t comes before the file and -s after it, and both win, so position does
    // not decide.
    const Case cases[] = {
        {{}, "/etc/key_e", "/etc/key_f", "", 0.5},
        {{m_config}, "/k/table", "/etc/key_f", "/k/companion", 0.5},
        {{"-c", m_config}, "/k/table", "/etc/key_f", "/k/companion", 0.5},
        {{"-t", "/o/t", m_config, "-s", "/o/s"}, "/o/t", "/etc/key_f", "/o/s", 0.5},
        {{"-r", "/o/r", "-d", "2.5"}, "/etc/key_e", "/o/r", "", 2.5},
        {{"-d", "0.1"}, "/etc/key_e", "/etc/key_f", "", 0.1},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        ASSERT_TRUE(Parse(c.args, o, error)) << error;
        EXPECT_EQ(o.tableKeyFile, c.table);
        EXPECT_EQ(o.ringKeyFile, c.ring);
        EXPECT_EQ(o.companionKeyFile, c.companion);
        EXPECT_DOUBLE_EQ(o.intervalSeconds, c.interval);
        EXPECT_FALSE(o.help);
    }
}

TEST_F(MdtopOptions, BadArgumentsAreOneLineErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // "nan" has to be refused although number parsers commonly accept it: each comparison with it
    // is false, so a test for "below 0.1 or above 10" would let it pass.
    const Case cases[] = {
        {{"-q"}, "unknown option -q"},
        {{"-d"}, "option -d needs a value"},
        {{"-d", "0.05"}, "-d takes seconds from 0.1 to 10, not \"0.05\""},
        {{"-d", "11"}, "-d takes seconds from 0.1 to 10, not \"11\""},
        {{"-d", "1s"}, "-d takes seconds from 0.1 to 10, not \"1s\""},
        {{"-d", "nan"}, "-d takes seconds from 0.1 to 10, not \"nan\""},
        {{"-d", ""}, "-d takes seconds from 0.1 to 10, not \"\""},
        {{"a.ini", "-c", "b.ini"}, "more than one configuration file: a.ini and b.ini"},
        {{"-c", "a.ini", "b.ini"}, "more than one configuration file: a.ini and b.ini"},
        {{m_dir + "/none.ini"}, "cannot read the configuration file " + m_dir + "/none.ini: No such file or directory"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(Parse(c.args, o, error)) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"-t", "/x", "--help"}, o, error));
    EXPECT_TRUE(o.help);
}
