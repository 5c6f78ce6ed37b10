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

    sim::SimConfig config = SmallMarket(UniqueDevice(c.name), 211 + static_cast<uint64_t>(&c - kFeedCases));
    config.feeds = c.served;
    config.truthPath = dir + "/truth.csv";
    m_server = std::make_unique<sim::SimServer>(config);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    const std::string ini = dir + "/feed.ini";
    {
        std::ofstream out(ini);
        out << "[config]\ndevice = " << config.device << "\ninsts = all\ncpucore = -1\nlog_level = 7\n" << c.switches;
        if (publisher) out << m_scratch.KeyLines();
    }

    ChildProcess program({publisher ? kPublisher : kRecorder, ini}, dir);
    // The snapshot is taken, then the market moves on while the handler is live. A small
    // market's snapshot phase can begin and end between two looks at the card's switch, so
    // its end is read from the log, which keeps it: the cached frames are replayed once the
    // phase is over and port 1 is off.
    OutputCounter replays(program.StdoutPath(), "process decode buffer ");
    ASSERT_TRUE(WaitFor([&] { return replays.Count() > 0; }, std::chrono::seconds(90)))
        << "a snapshot phase completed (its replay logged)\n"
        << program.Stdout();
    ASSERT_TRUE(WaitFor([&] { return m_server->Stats().changes >= 3000; }, std::chrono::seconds(60)))
        << "the market making 3000 changes; made " << m_server->Stats().changes;
    m_server->Stop();  // every frame is on the card; the truth file is written

    const sim::Market& truth = m_server->GetMarket();
    if (publisher) {
        mdshm_view view;
        char err[512];
        ASSERT_EQ(mdshm_attach(&view, m_scratch.TableKey().c_str(), m_scratch.RingKey().c_str(),
                               m_scratch.CompanionKey().c_str(), err, sizeof err),
                  0)
            << err;
        // Every frame applied: the table ends as the market did.
        std::string differences;
        EXPECT_TRUE(WaitFor([&] { return (differences = TableDifferences(*view.table, truth)).empty(); },
                            std::chrono::seconds(60)))
            << "the table equal to the truth\n"
            << differences;
        EXPECT_EQ(view.table->shfe_inst_cnt, config.instruments);
        EXPECT_EQ(view.table->ine_inst_cnt, config.instruments);
        EXPECT_EQ(view.table->shfe_pktno, truth.PacketNo(sim::Exchange::SHFE));
        EXPECT_EQ(view.table->ine_pktno, truth.PacketNo(sim::Exchange::INE));
        EXPECT_EQ(mdshm_state_of(&view), static_cast<uint32_t>(MDSHM_STATE_LIVE));
        mdshm_detach(&view);
    } else {
        // Every frame recorded: the last line of each recorded instrument is the truth's. The
        // file is read again only when it has grown.
        sim::TruthTable table;
        ASSERT_TRUE(table.ReadFile(config.truthPath, &error)) << error;
        off_t checked = -1;
        std::string report = "no recording yet";
        ASSERT_TRUE(WaitFor(
            [&] {
                const off_t size = SizeOf(RecorderCsv(dir));
                if (size <= 0 || size == checked) return false;
                checked = size;
                sim::RecordedCsv recorded;
                std::string readError;
                if (!recorded.ReadFile(RecorderCsv(dir), &readError)) return false;
                const sim::RecordingCheck::Result r = sim::RecordingCheck::Compare(recorded, table);
                report = sim::RecordingCheck::Report(recorded, table, r, 0);
                return r.Passed() && r.instruments > r.truthInstruments / 2;
            },
            std::chrono::seconds(60)))
            << "the recording ending as the truth\n"
            << report;
    }
    program.Signal(SIGINT);
    EXPECT_EQ(program.Wait(), 0) << program.Stderr();

    if (!publisher) {
        sim::RecordedCsv recorded;
        sim::TruthTable table;
        ASSERT_TRUE(recorded.ReadFile(RecorderCsv(dir), &error)) << error;
        ASSERT_TRUE(table.ReadFile(config.truthPath, &error)) << error;
        const sim::RecordingCheck::Result result = sim::RecordingCheck::Compare(recorded, table);
        EXPECT_TRUE(result.Passed()) << sim::RecordingCheck::Report(recorded, table, result, 0);
        EXPECT_EQ(result.truthInstruments, 2u * static_cast<size_t>(config.instruments));
        EXPECT_GT(result.instruments, result.truthInstruments / 2) << "too few instruments recorded";
    }

    // One snapshot phase on the feeds the configuration asked for, each finished once.
    const std::string log = program.Stdout();
    char mask[64];
    snprintf(mask, sizeof mask, "start initialization, enabled mask 0x%x", c.enabledMask);
    EXPECT_NE(log.find(mask), std::string::npos) << log;
    for (const std::string& feed : c.finished) {
        EXPECT_NE(log.find(feed + " init finished, total instruments:" + std::to_string(config.instruments)),
                  std::string::npos)
            << feed << "\n"
            << log;
    }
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
