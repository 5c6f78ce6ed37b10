// Every way the four feeds combine, end to end through the programs users run: the
// simulator serves the feeds the configuration switches on (4ps alone, or mixed with the
// other exchange's 2ps), mdrecorder or mdpublisher takes their snapshots on their own port
// and topic ids, and once the market has stopped the recording or the table equals the
// simulator's truth.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/SimHarness.h"
#include "e2e/TruthMatch.h"
#include "mdfeed/mdshm.h"
#include "sim/serve/SimServer.h"
#include "sim/tool/RecordingCheck.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

using namespace e2e;
using sim::Feed;

namespace {

const std::string kRecorder = std::string(MDFEED_BIN_DIR) + "/mdrecorder";
const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";

constexpr std::chrono::milliseconds kQuiet(300);  // the writer has gone quiet

enum class Program { Recorder, Publisher };

// One way to combine the feeds: what is served, what is configured, and what the handler's log
// must then show.
struct FeedCase {
    const char* name;
    std::vector<Feed> served;           // what the simulator serves
    const char* switches;               // the configuration's feed keys
    // One bit per feed, as the cases below show: shfe2ps 0x01, shfe4ps 0x02, ine2ps 0x04, ine4ps
    // 0x08. Both 4ps feeds together give 0x0A.
    unsigned enabledMask;               // the feeds the handler must pick
    std::vector<std::string> finished;  // "<feed> init finished" lines
};

const FeedCase kFeedCases[] = {
    {"Both4ps", {Feed::SHFE_4PS, Feed::INE_4PS}, "shfe4ps = enabled\nine4ps = enabled\n", 0x0A, {"shfe4ps", "ine4ps"}},
    {"Shfe4psIne2ps",
     {Feed::SHFE_4PS, Feed::INE_2PS},
     "shfe4ps = enabled\nine2ps = enabled\n",
     0x06,
     {"shfe4ps", "ine2ps"}},
    {"Shfe2psIne4ps",
     {Feed::SHFE_2PS, Feed::INE_4PS},
     "shfe2ps = enabled\nine4ps = enabled\n",
     0x09,
     {"shfe2ps", "ine4ps"}},
    // Both SHFE feeds switched on: the 4ps one is taken, the 2ps one never asked for.
    {"Shfe4psWinsOver2ps",
     {Feed::SHFE_4PS, Feed::INE_2PS},
     "shfe2ps = enabled\nshfe4ps = enabled\nine2ps = enabled\n",
     0x06,
     {"shfe4ps", "ine2ps"}},
};

struct RunCase {
    const FeedCase* feeds;
    Program program;
};

// Pairs each feed case with both programs, so four cases give eight runs. The runs hold pointers
// into kFeedCases, which lives as long as the process.
std::vector<RunCase> AllRuns() {
    std::vector<RunCase> runs;
    for (const FeedCase& f : kFeedCases) {
        for (Program p : {Program::Recorder, Program::Publisher}) runs.push_back({&f, p});
    }
    return runs;
}

// Finds the recorder's output by its prefix, as the rest of the name isn't known here. Returns an
// empty string while no such file exists; if several matched, the last one listed would win.
std::string RecorderCsv(const std::string& dir) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("exanic_md_", 0) == 0) found = dir + "/" + name;
        }
        closedir(d);
    }
    return found;
}

// Gives -1 for an empty path or a failed stat, so callers can poll it before the recorder has
// created its file.
off_t SizeOf(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class FeedCombinationRun : public testing::TestWithParam<RunCase> {
protected:
    // Also stops the server when an ASSERT has left the test body early. On a full run the body
    // has stopped it already, so this is a second Stop.
    void TearDown() override {
        if (m_server) m_server->Stop();
    }
    // Declared before the server so that it is destroyed after it: the truth file lies in this
    // directory.
    ShmScratch m_scratch{"feeds"};
    std::unique_ptr<sim::SimServer> m_server;
};

TEST_P(FeedCombinationRun, BooksEqualTheTruth) {
    const FeedCase& c = *GetParam().feeds;
    const bool publisher = GetParam().program == Program::Publisher;
    ASSERT_TRUE(m_scratch.Ok());
    const std::string dir = m_scratch.Dir();

    // c refers to the element of kFeedCases itself, so the subtraction gives its index: the four
    // cases pass 211 to 214, and the two programs of a case share one value.
    sim::SimConfig config = SmallMarket(UniqueDevice(c.name), 211 + static_cast<uint64_t>(&c - kFeedCases));
    config.feeds = c.served;
    config.truthPath = dir + "/truth.csv";
    m_server = std::make_unique<sim::SimServer>(config);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    CardRegisters regs(config.device);
    ASSERT_TRUE(regs.Ok());
    const std::string ini = dir + "/feed.ini";
    {
        // The enclosing scope closes the stream, so the whole file is on disk before the child
        // process reads it.
        std::ofstream out(ini);
        out << "[config]\ndevice = " << config.device << "\ninsts = all\ncpucore = -1\nlog_level = 7\n" << c.switches;
        if (publisher) out << m_scratch.KeyLines();
    }

    ChildProcess program({publisher ? kPublisher : kRecorder, ini}, dir);
    // The snapshot is taken, then the market moves on while the handler is live.
    ASSERT_TRUE(WaitFor([&] { return regs.SnapshotPhase(); }, std::chrono::seconds(30))) << program.Stdout();
    // Only meaningful after the wait above: before the snapshot phase has begun this condition
    // already holds and would let the test run on too early.
    ASSERT_TRUE(WaitFor([&] { return !regs.SnapshotPhase(); }, std::chrono::seconds(60))) << "no snapshot completed\n"
                                                                                          << program.Stdout();
    // Waiting for a number of changes, not for a time, gives slow and fast machines the same
    // minimum of market data.
    ASSERT_TRUE(WaitFor([&] { return m_server->Stats().changes >= 3000; }, std::chrono::seconds(60)));
    m_server->Stop();  // every frame is on the card; the truth file is written

    const sim::Market& truth = m_server->GetMarket();
    if (publisher) {
        mdshm_view view;
        char err[512];
        ASSERT_EQ(mdshm_attach(&view, m_scratch.TableKey().c_str(), m_scratch.RingKey().c_str(),
                               m_scratch.CompanionKey().c_str(), err, sizeof err),
                  0)
            << err;
        // The publisher is another process still working through its input after the simulator has
        // stopped. Its ring count, read atomically, has to stand still for kQuiet before the table
        // is compared.
        ASSERT_TRUE(WaitSettled(
            [&] { return static_cast<int64_t>(__atomic_load_n(&view.companion->header.ring_count, __ATOMIC_ACQUIRE)); },
            kQuiet, std::chrono::seconds(30)));
        // Each poll overwrites the text, so after a timeout it still holds the last differences.
        // The result of WaitFor is not used because the EXPECT below fails with that text.
        std::string differences;
        WaitFor([&] { return (differences = TableDifferences(*view.table, truth)).empty(); }, std::chrono::seconds(5));
        EXPECT_EQ(differences, "");
        EXPECT_EQ(view.table->shfe_inst_cnt, config.instruments);
        EXPECT_EQ(view.table->ine_inst_cnt, config.instruments);
        EXPECT_EQ(view.table->shfe_pktno, truth.PacketNo(sim::Exchange::SHFE));
        EXPECT_EQ(view.table->ine_pktno, truth.PacketNo(sim::Exchange::INE));
        // Checked while the publisher still runs; SIGINT is sent only after this block.
        EXPECT_EQ(mdshm_state_of(&view), static_cast<uint32_t>(MDSHM_STATE_LIVE));
        mdshm_detach(&view);
    } else {
        // The file must exist and hold data before the settling wait: a missing file has the
        // constant size -1, which would pass for a writer gone quiet.
        ASSERT_TRUE(WaitFor([&] { return SizeOf(RecorderCsv(dir)) > 0; }, std::chrono::seconds(30)));
        ASSERT_TRUE(WaitSettled([&] { return static_cast<int64_t>(SizeOf(RecorderCsv(dir))); }, kQuiet,
                                std::chrono::seconds(30)));
    }
    program.Signal(SIGINT);
    EXPECT_EQ(program.Wait(), 0) << program.Stderr();

    // The recording is read only after the recorder has exited, so nothing can be added to it
    // during the comparison.
    if (!publisher) {
        sim::RecordedCsv recorded;
        sim::TruthTable table;
        ASSERT_TRUE(recorded.ReadFile(RecorderCsv(dir), &error)) << error;
        ASSERT_TRUE(table.ReadFile(config.truthPath, &error)) << error;
        const sim::RecordingCheck::Result result = sim::RecordingCheck::Compare(recorded, table);
        EXPECT_TRUE(result.Passed()) << sim::RecordingCheck::Report(recorded, table, result, 0);
        // Each of the two exchanges has config.instruments instruments, hence the factor two.
        EXPECT_EQ(result.truthInstruments, 2u * static_cast<size_t>(config.instruments));
        // More than half is needed so that one exchange alone can't pass: with 10 instruments on
        // each, the truth has 20 and at least 11 must be recorded.
        EXPECT_GT(result.instruments, result.truthInstruments / 2) << "too few instruments recorded";
    }

    // One snapshot phase on the feeds the configuration asked for, each finished once.
    const std::string log = program.Stdout();
    char mask[64];
    // %x prints lower case without leading zeros, so 0x0A is looked for as "0xa" and 0x06 as
    // "0x6".
    snprintf(mask, sizeof mask, "start initialization, enabled mask 0x%x", c.enabledMask);
    EXPECT_NE(log.find(mask), std::string::npos) << log;
    for (const std::string& feed : c.finished) {
        EXPECT_NE(log.find(feed + " init finished, total instruments:" + std::to_string(config.instruments)),
                  std::string::npos)
            << feed << "\n"
            << log;
    }
    // Neither a gap in the change numbers nor a topic the handler doesn't know may appear anywhere
    // in the run's log.
    EXPECT_EQ(log.find("discontinuous changeNo"), std::string::npos) << log;
    EXPECT_EQ(log.find("unsupported topicID"), std::string::npos) << log;
}

// Yields names such as Both4psPublisher. GoogleTest accepts only letters, digits and underscores
// here and needs each name to be unique, which binds FeedCase::name too.
INSTANTIATE_TEST_SUITE_P(Feeds, FeedCombinationRun, testing::ValuesIn(AllRuns()),
                         [](const testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.feeds->name) +
                                    (info.param.program == Program::Publisher ? "Publisher" : "Recorder");
                         });

}  // namespace
