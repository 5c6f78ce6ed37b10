/*
 * Runs the exanic-sim program as a child process and checks what a user of it sees: exit status,
 * stdout and stderr, the frames on its card and the files it writes. Tool owns the child and its
 * two output files; OpenCard polls until the card the child creates can be opened. The serving
 * tests turn a switch on through the card, read frames from a port, then look at status, logs or
 * files. The tests derive from ExanicSim, which skips them when the build gives no path to the
 * program.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CardReader.h"
#include "TcpCollector.h"
#include "sim/wire/PcapFile.h"

extern char** environ;

using namespace simtest;

namespace {

#ifdef EXANIC_SIM_PATH
const char* const TOOL = EXANIC_SIM_PATH;
#else
const char* const TOOL = nullptr;
#endif

// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path, so two Tool objects alive at once would write to the same output files.
std::string Temp(const std::string& name) {
    return ::testing::TempDir() + "simtest-tool-" + std::to_string(getpid()) + "-" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The tool as a child process, its stdout and stderr in files.
class Tool {
public:
    explicit Tool(const std::vector<std::string>& args) : m_out(Temp("out")), m_err(Temp("err")) {
        // TOOL must not be null here, since a std::string cannot be built from a null pointer; the
        // skip in ExanicSim::SetUp keeps the tests from getting this far.
        std::vector<std::string> all = {TOOL};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of `all`, so `all` must not grow or go away before
        // posix_spawn returns. The list ends with the null pointer that argv requires.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns an error number rather than -1, so only 0 means there is a child to
        // signal and wait for.
        m_ok = posix_spawn(&m_pid, TOOL, &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Tool() {
        // A child already reaped by Wait is left alone, because its process id may belong to
        // another process by then. Otherwise the Wait after SIGKILL collects it, so no zombie
        // stays behind.
        if (m_ok && !m_exited) {
            kill(m_pid, SIGKILL);
            Wait(5);
        }
        std::filesystem::remove(m_out);
        std::filesystem::remove(m_err);
    }
    bool Ok() const { return m_ok; }
    void Signal(int sig) { kill(m_pid, sig); }
    // The exit status, or -1 when the process has not ended within `seconds`.
    int Wait(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // Polls without blocking so that the deadline holds. A process can be reaped only once, so
        // the status is kept and later calls return it at once.
        while (!m_exited) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                // Death by signal is reported as a shell does, for example 128 + 9 = 137 for
                // SIGKILL, so it cannot pass for a normal exit with 0.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            usleep(2000);
        }
        return m_status;
    }
    // Reads the file afresh on each call, so a test can also watch the output of a child that is
    // still running.
    std::string Out() const { return ReadFile(m_out); }
    std::string Err() const { return ReadFile(m_err); }

private:
    std::string m_out, m_err;
    pid_t m_pid = -1;
    bool m_ok = false;
    bool m_exited = false;
    int m_status = -1;
};

// Waits (up to 60 s) for the tool to create its card.
std::unique_ptr<CardReader> OpenCard(const std::string& device) {
    for (int i = 0; i < 6000; ++i) {
        auto card = std::make_unique<CardReader>(device);
        if (card->Ok()) return card;
        usleep(10000);
    }
    return nullptr;
}

// Counts newline characters, so a last line without one is not counted.
size_t LineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class ExanicSim : public ::testing::Test {
protected:
    void SetUp() override {
        if (TOOL == nullptr) GTEST_SKIP() << "exanic-sim not built";
    }
};

TEST_F(ExanicSim, BadOptionIsOneLineAndStatus2) {
    Tool t({"serve", "--rate", "fast"});
    ASSERT_TRUE(t.Ok());
    EXPECT_EQ(t.Wait(60), 2);
    // The mistake on one line, then the usage.
    const std::string err = t.Err();
    // rfind with position 0 can match only at the start, so this checks that stderr begins with
    // the text.
    EXPECT_EQ(err.rfind("exanic-sim: --rate: 'fast' is not a number of at least 0\nusage: exanic-sim serve ", 0), 0u)
        << err;
}

// Every command is named in the usage; without a command it is a usage error.
TEST_F(ExanicSim, UsageNamesEveryCommand) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool onStderr;
    };
    const Case cases[] = {{{}, 2, true}, {{"--help"}, 0, false}, {{"help"}, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(no argument)") : c.args[0]);
        Tool t(c.args);
        ASSERT_TRUE(t.Ok());
        EXPECT_EQ(t.Wait(10), c.status);
        const std::string usage = c.onStderr ? t.Err() : t.Out();
        EXPECT_EQ((c.onStderr ? t.Out() : t.Err()), "");
        for (const char* command : {"exanic-sim serve", "exanic-sim replay", "exanic-sim check"}) {
            EXPECT_NE(usage.find(command), std::string::npos) << command << " missing from:\n" << usage;
        }
    }
}

TEST_F(ExanicSim, HelpListsTheOptions) {
    Tool t({"--help"});
    ASSERT_TRUE(t.Ok());
    EXPECT_EQ(t.Wait(60), 0);
    EXPECT_NE(t.Out().find("--fault-bad-snapshot"), std::string::npos);
    EXPECT_NE(t.Out().find("--port0-after-snapshot"), std::string::npos);
}

// Serves on its card, writes the truth on SIGUSR1 and again on SIGTERM, then exits 0.
TEST_F(ExanicSim, ServesAndWritesTheTruthOnSignals) {
    const std::string device = UniqueDevice("tool");
    const std::string truth = Temp("truth.csv");
    // With no old file in the way, the file appearing later shows that SIGUSR1 made the tool write
    // it.
    std::filesystem::remove(truth);
    Tool t({"serve", "--device", device, "--instruments", "8", "--truth", truth, "--status", "0.2", "--rate", "5000",
            "--resnapshot", "0.2"});
    ASSERT_TRUE(t.Ok());
    auto card = OpenCard(device);
    ASSERT_TRUE(card);
    card->Set(512, 1);
    std::vector<Frame> port1;
    EXPECT_TRUE(card->ReadUntil(
        1, port1,
        [](const std::vector<Frame>& f) {
            // Each call puts all the frames so far back into connections; reading ends once two of
            // them, told apart by client port, have seen the server's FIN.
            size_t ended = 0;
            for (const auto& [port, conn] : Collect(f).byClient) ended += conn.fin;
            return ended >= 2;
        },
        10));
    card->Set(512, 0);
    card->Set(513, 1);
    std::vector<Frame> port0;
    EXPECT_TRUE(card->ReadUntil(
        0, port0, [](const std::vector<Frame>& f) { return f.size() >= 200; }, 10));
    card->Set(513, 0);

    t.Signal(SIGUSR1);
    for (int i = 0; i < 6000 && !std::filesystem::exists(truth); ++i) usleep(10000);  // up to 60 s
    ASSERT_TRUE(std::filesystem::exists(truth));
    // 8 instruments on each of the two feeds make 16 lines, and one further line gives 17.
    EXPECT_EQ(LineCount(ReadFile(truth)), 17u);
    // Removed again so that the count after SIGTERM can come only from the write on exit.
    std::filesystem::remove(truth);
    // A status line written after both switches went off (one every 0.2 s), up to 60 s.
    for (int i = 0; i < 6000 && t.Err().find("| 512 off, 513 off |") == std::string::npos; ++i) usleep(10000);
    t.Signal(SIGTERM);
    EXPECT_EQ(t.Wait(60), 0);
    EXPECT_EQ(LineCount(ReadFile(truth)), 17u) << "written again on exit";
    const std::string err = t.Err();
    EXPECT_NE(err.find("exanic-sim: serving shfe2ps,ine2ps on card " + device), std::string::npos) << err;
    EXPECT_NE(err.find("exanic-sim: feeds shfe2ps,ine2ps | 512 off, 513 off |"), std::string::npos) << err;
    EXPECT_NE(err.find("snapshots 1 served, 1 completed"), std::string::npos) << err;
    std::filesystem::remove(truth);
}

// Records with --record until --duration ends it, then replays the files and exits when
// they are played.
TEST_F(ExanicSim, RecordsThenReplays) {
    const std::string dir = Temp("rec");
    std::filesystem::remove_all(dir);
    const std::string device = UniqueDevice("toolrec");
    {
        // The block ends this child and closes its card before the replay starts, whose Tool uses
        // the same output file names.
        Tool t(
            {"serve", "--device", device, "--instruments", "8", "--record", dir, "--duration", "0.6", "--status", "0"});
        ASSERT_TRUE(t.Ok());
        auto card = OpenCard(device);
        ASSERT_TRUE(card);
        card->Set(512, 1);
        card->Set(513, 1);
        EXPECT_EQ(t.Wait(60), 0);
    }
    std::vector<Frame> rec0, rec1;
    std::string error;
    ASSERT_TRUE(sim::PcapReader::ReadAll(dir + "/port0.pcap", sim::LINKTYPE_USER0, 16384, &rec0, &error)) << error;
    ASSERT_TRUE(sim::PcapReader::ReadAll(dir + "/port1.pcap", sim::LINKTYPE_ETHERNET, 16384, &rec1, &error)) << error;
    // Lower bounds keep the comparison below from passing on recordings that are nearly empty.
    ASSERT_GT(rec0.size(), 100u);
    ASSERT_GT(rec1.size(), 10u);

    const std::string device2 = UniqueDevice("toolplay");
    Tool t({"replay", "--device", device2, "--port0", dir + "/port0.pcap", "--port1", dir + "/port1.pcap", "--rate",
            "0", "--linger", "0"});
    ASSERT_TRUE(t.Ok());
    auto card = OpenCard(device2);
    ASSERT_TRUE(card);
    std::vector<Frame> port0, port1;
    card->Set(512, 1);
    card->Set(513, 1);
    EXPECT_TRUE(card->ReadUntil(
        1, port1, [&](const std::vector<Frame>& f) { return f.size() >= rec1.size(); }, 10));
    EXPECT_TRUE(card->ReadUntil(
        0, port0, [&](const std::vector<Frame>& f) { return f.size() >= rec0.size(); }, 10));
    // ReadUntil may stop with more frames than were recorded, so comparing the whole vectors also
    // catches extra, changed or reordered frames.
    EXPECT_EQ(port1, rec1);
    EXPECT_EQ(port0, rec0);
    EXPECT_EQ(t.Wait(60), 0);
    EXPECT_NE(t.Err().find("replayed " + std::to_string(rec0.size()) + " of " + std::to_string(rec0.size())),
              std::string::npos)
        << t.Err();
    std::filesystem::remove_all(dir);
}

}  // namespace
