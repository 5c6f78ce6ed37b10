/*
 * Checks how argument lists become settings, without starting a server or a replay. Lines that
 * must parse go through the Parse helper, and the tests then compare the serve or replay settings
 * it returns. Lines that must fail go straight to ParseCommandLine, and their error text is
 * compared in full. The argument lists begin with the command word, with no program name before
 * it. The tests share no state: each parse fills a fresh ParsedCommand and error string.
 */
#include <gtest/gtest.h>

#include "sim/tool/CommandLine.h"

using sim::ParseCommandLine;
using sim::ParsedCommand;

namespace {

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a failed
// parse the caller therefore still gets a command to look at, with the parser's error already
// reported.
ParsedCommand Parse(const std::vector<std::string>& args) {
    ParsedCommand cmd;
    std::string error;
    EXPECT_TRUE(ParseCommandLine(args, &cmd, &error)) << error;
    return cmd;
}

TEST(CommandLine, ServeDefaultsMatchTheHandlersConfiguration) {
    const ParsedCommand cmd = Parse({"serve"});
    // ASSERT, since the checks below read cmd.serve, which says nothing useful if another command
    // was recognised.
    ASSERT_EQ(cmd.command, sim::Command::Serve);
    const sim::SimConfig& c = cmd.serve;
    EXPECT_EQ(c.device, "exanic0");
    EXPECT_EQ(sim::FeedListText(c.feeds), "shfe2ps,ine2ps");
    // Topics differ for each of the four feeds, while the snapshot port is looked up by feed but
    // set per depth: see --snap-port-4ps in the next test.
    EXPECT_EQ(c.feedSettings.Topic(sim::Feed::SHFE_2PS), 1000);
    EXPECT_EQ(c.feedSettings.Topic(sim::Feed::SHFE_4PS), 1101);
    EXPECT_EQ(c.feedSettings.Topic(sim::Feed::INE_2PS), 5000);
    EXPECT_EQ(c.feedSettings.Topic(sim::Feed::INE_4PS), 5101);
    EXPECT_EQ(c.feedSettings.SnapPort(sim::Feed::SHFE_2PS), 33022);
    EXPECT_EQ(c.feedSettings.SnapPort(sim::Feed::INE_4PS), 22000);
    EXPECT_EQ(c.rate, 2000);
    // The clock is in milliseconds since midnight: 09:30:00 is 34,200 seconds, so 34,200,000.
    EXPECT_EQ(c.clockMs, (9u * 3600 + 30 * 60) * 1000);
    EXPECT_EQ(c.clockStepMs, 1u);
    EXPECT_EQ(c.mss, 1448);
    // Exact comparison works for this double because 2.0 has an exact binary form, as does the 1.5
    // used for --duration below.
    EXPECT_EQ(c.resnapshot, 2.0);
    // A count of 0 means the fault is off, so a plain serve injects none.
    for (const sim::FaultSpec& f : c.faults) EXPECT_EQ(f.count, 0u);
}

TEST(CommandLine, ServeOptions) {
    // Mixes the two spellings of a value, `--feeds=LIST` and `--device NAME`, on one line; both
    // must be accepted. The values differ from the defaults checked above, so an ignored option
    // shows up.
    const ParsedCommand cmd = Parse({"serve",           "--device",   "exanic3",         "--feeds=shfe4ps,ine4ps",
                                     "--seed",          "9",          "--instruments",   "100",
                                     "--rate",          "0",          "--duration",      "1.5",
                                     "--truth",         "/tmp/t.csv", "--record",        "/tmp/rec",
                                     "--shfe4ps-topic", "1200",       "--snap-port-4ps", "23000",
                                     "--fault-gap",     "3/50",       "--fault-rst",     "inf",
                                     "--status",        "0",          "--clock",         "20:59:58.250",
                                     "--clock-step-ms", "250"});
    const sim::SimConfig& c = cmd.serve;
    EXPECT_EQ(c.device, "exanic3");
    EXPECT_EQ(sim::FeedListText(c.feeds), "shfe4ps,ine4ps");
    EXPECT_EQ(c.seed, 9u);
    EXPECT_EQ(c.instruments, 100);
    // Zero is a valid rate, unlike the negative one refused in ErrorsInOneLine.
    EXPECT_EQ(c.rate, 0);
    EXPECT_EQ(c.duration, 1.5);
    EXPECT_EQ(c.truthPath, "/tmp/t.csv");
    EXPECT_EQ(c.recordDir, "/tmp/rec");
    EXPECT_EQ(c.feedSettings.Topic(sim::Feed::SHFE_4PS), 1200);
    EXPECT_EQ(c.feedSettings.snapPort4ps, 23000);
    // The faults array is indexed by FaultKind. The text is COUNT/EVERY, so `3/50` gives count 3
    // and every 50.
    const sim::FaultSpec& gap = c.faults[static_cast<size_t>(sim::FaultKind::Gap)];
    EXPECT_EQ(gap.count, 3u);
    EXPECT_EQ(gap.every, 50u);
    const sim::FaultSpec& rst = c.faults[static_cast<size_t>(sim::FaultKind::Rst)];
    // `inf` becomes the UNLIMITED marker, and a missing /EVERY part means 1.
    EXPECT_EQ(rst.count, sim::FaultSpec::UNLIMITED);
    EXPECT_EQ(rst.every, 1u);
    EXPECT_EQ(c.status, 0);
    // 20:59:58 is 75,598 seconds after midnight, and the .250 adds 250 ms, giving 75,598,250.
    EXPECT_EQ(c.clockMs, (20u * 3600 + 59 * 60 + 58) * 1000 + 250);
    EXPECT_EQ(c.clockStepMs, 250u);
    EXPECT_EQ(Parse({"serve", "--clock", "00:00:00"}).serve.clockMs, 0u);
    // The last millisecond of the day, one below 24 * 3600 * 1000 = 86,400,000. With 00:00:00
    // above it marks both ends of the accepted range.
    EXPECT_EQ(Parse({"serve", "--clock=23:59:59.999"}).serve.clockMs, 86399999u);
}

// Each further --device is another card served the same market; a fault with CARD= is in
// that card's plan only, without one in every card's.
TEST(CommandLine, SeveralCards) {
    // The common gap fault stands before any --device, and hostB's own entry before hostC is
    // named, so plans cannot depend on the order of the options.
    const ParsedCommand cmd =
        Parse({"serve", "--fault-gap", "2/500", "--device", "hostA", "--device=hostB", "--fault-overrun",
               "hostA=1/3000", "--fault-rst", "hostB=inf", "--fault-gap", "hostB=0", "--device", "hostC"});
    const sim::SimConfig& c = cmd.serve;
    // The first --device replaces the default exanic0 instead of adding to it; the cards keep the
    // order in which they were given.
    EXPECT_EQ(c.Devices(), (std::vector<std::string>{"hostA", "hostB", "hostC"}));
    // Reads the plan after common and card entries are merged. For the gap fault, hostA and hostC
    // keep the common 2/500, while `hostB=0` replaces it with count 0, which prints as off.
    auto spec = [&](const char* card, sim::FaultKind k) { return c.PlanOf(card)[static_cast<size_t>(k)].Text(); };
    EXPECT_EQ(spec("hostA", sim::FaultKind::Gap), "2/500");
    EXPECT_EQ(spec("hostB", sim::FaultKind::Gap), "off");
    EXPECT_EQ(spec("hostC", sim::FaultKind::Gap), "2/500");
    EXPECT_EQ(spec("hostA", sim::FaultKind::Overrun), "1/3000");
    EXPECT_EQ(spec("hostC", sim::FaultKind::Overrun), "off");
    // Text() writes the interval out even when it was left to its default, hence inf/1 for a plain
    // inf.
    EXPECT_EQ(spec("hostB", sim::FaultKind::Rst), "inf/1");
    EXPECT_EQ(spec("hostA", sim::FaultKind::Rst), "off");
}

TEST(CommandLine, ReplayOptions) {
    // The last option is a bare switch; giving it a value is an error, as the table in
    // ErrorsInOneLine shows.
    const ParsedCommand cmd = Parse({"replay", "--port0", "a.pcap", "--port1", "b.pcap", "--port0-after-snapshot"});
    ASSERT_EQ(cmd.command, sim::Command::Replay);
    EXPECT_EQ(cmd.replay.port0File, "a.pcap");
    EXPECT_EQ(cmd.replay.port1File, "b.pcap");
    EXPECT_TRUE(cmd.replay.port0AfterSnapshot);
    EXPECT_EQ(cmd.replay.device, "exanic0");
}

TEST(CommandLine, Help) {
    // No arguments at all counts as a request for help, not as an error, and a help option after a
    // command wins over that command. Parse also checks that these lines succeed.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"serve", "--help"}, {"replay", "-h"}}) {
        EXPECT_EQ(Parse(args).command, sim::Command::Help);
    }
    // Without an argument the usage text covers serve and replay together, so options of both are
    // looked up in it.
    const std::string all = sim::UsageText();
    for (const char* opt : {"--device",
                            "--feeds",
                            "--shfe2ps-topic",
                            "--ine4ps-topic",
                            "--snap-port-2ps",
                            "--seed",
                            "--instruments",
                            "--rate",
                            "--duration",
                            "--resnapshot",
                            "--mss",
                            "--burst",
                            "--truth",
                            "--record",
                            "--status",
                            "--fault-gap",
                            "--fault-crossed",
                            "--fault-short0",
                            "--fault-garbage0",
                            "--fault-short1",
                            "--fault-garbage1",
                            "--fault-reorder",
                            "--fault-duplicate",
                            "--fault-retransmit",
                            "--fault-rst",
                            "--fault-bad-snapshot",
                            "--fault-overrun",
                            "--port0",
                            "--port1",
                            "--port0-after-snapshot",
                            "--linger"}) {
        EXPECT_NE(all.find(opt), std::string::npos) << opt;
    }
    // Defaults are printed in square brackets; this one is the 2ps snapshot port.
    EXPECT_NE(all.find("[33022]"), std::string::npos);
    // Usage for one command leaves out the other's options, in line with replay refusing
    // --fault-gap below.
    EXPECT_EQ(sim::UsageText("replay").find("--fault-gap"), std::string::npos);
}

TEST(CommandLine, ErrorsInOneLine) {
    // Messages are matched word for word, so rewording one in the parser means changing its row
    // here. Some rows mark a boundary: hours need two digits and a fraction exactly three, so
    // 9:30:00 and 21:00:00.5 fail. `a=x` gives the same message as `x`, because the card is split
    // off before the count is read. The errors about a repeated or unserved card have no option in
    // front; SimConfig::Check gives the same texts in MultiCardTest.cpp.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"play"}, "unknown command 'play' (serve or replay; see --help)"},
        {{"serve", "--speed", "3"}, "unknown option --speed (see --help)"},
        {{"serve", "--rate"}, "--rate needs a value (N)"},
        {{"serve", "--rate", "fast"}, "--rate: 'fast' is not a number of at least 0"},
        {{"serve", "--rate", "-5"}, "--rate: '-5' is not a number of at least 0"},
        {{"serve", "--instruments", "5000"}, "--instruments: '5000' is not a whole number from 1 to 4096"},
        {{"serve", "--instruments", "12x"}, "--instruments: '12x' is not a whole number from 1 to 4096"},
        {{"serve", "--feeds", "shfe2ps,cme"}, "--feeds: unknown feed 'cme' (feeds: shfe2ps, shfe4ps, ine2ps, ine4ps)"},
        {{"serve", "--feeds", "ine2ps,ine2ps"}, "--feeds: feed 'ine2ps' given twice"},
        {{"serve", "--feeds", ""}, "--feeds: unknown feed '' (feeds: shfe2ps, shfe4ps, ine2ps, ine4ps)"},
        {{"serve", "--shfe2ps-topic", "70000"}, "--shfe2ps-topic: '70000' is not a topic id from 0 to 65535"},
        {{"serve", "--fault-gap", "x"}, "--fault-gap: bad fault count 'x' (COUNT[/EVERY], COUNT a number or inf)"},
        {{"serve", "--fault-rst", "1/0"}, "--fault-rst: bad fault interval '0' (EVERY is a number of at least 1)"},
        {{"serve", "--device", "a", "--device", "a"}, "card a given twice"},
        {{"serve", "--device", "a=b"}, "--device: 'a=b' is no card name ('=' separates a card from a fault)"},
        {{"serve", "--device", "a", "--fault-gap", "b=1"}, "fault gap for card b, which is not served"},
        {{"serve", "--fault-gap", "=1"}, "--fault-gap: no card before '=' in '=1'"},
        {{"serve", "--fault-gap", "a=x"}, "--fault-gap: bad fault count 'x' (COUNT[/EVERY], COUNT a number or inf)"},
        {{"serve", "--device", "a", "--fault-crossed", "a=1"},
         "fault crossed is in the exchange's stream and reaches every card: give it without a card"},
        {{"serve", "--resnapshot", "0"}, "--resnapshot: '0' is not a number of seconds above 0"},
        {{"serve", "--clock", "24:00:00"}, "--clock: '24:00:00' is not a time of day as HH:MM:SS or HH:MM:SS.mmm"},
        {{"serve", "--clock", "9:30:00"}, "--clock: '9:30:00' is not a time of day as HH:MM:SS or HH:MM:SS.mmm"},
        {{"serve", "--clock", "21:00:00.5"}, "--clock: '21:00:00.5' is not a time of day as HH:MM:SS or HH:MM:SS.mmm"},
        {{"serve", "--clock", "21:60:00"}, "--clock: '21:60:00' is not a time of day as HH:MM:SS or HH:MM:SS.mmm"},
        {{"serve", "--clock-step-ms", "0"}, "--clock-step-ms: '0' is not a whole number from 1 to 3600000"},
        {{"serve", "--truth", ""}, "--truth: empty value"},
        {{"serve", "stray"}, "unexpected argument 'stray'"},
        {{"replay"}, "nothing to replay: give --port0 FILE, --port1 FILE or both"},
        {{"replay", "--port0-after-snapshot=1"}, "--port0-after-snapshot takes no value"},
        {{"replay", "--fault-gap", "1"}, "unknown option --fault-gap (see --help)"},
    };
    for (const auto& c : cases) {
        ParsedCommand cmd;
        std::string error;
        // The expected message labels the row, since the loop carries on after a failure.
        EXPECT_FALSE(ParseCommandLine(c.args, &cmd, &error)) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

}  // namespace
