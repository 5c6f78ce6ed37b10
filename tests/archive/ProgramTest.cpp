// mdarchive as a service runs it: over System V segments from key files, killed with
// SIGKILL and started again (no update lost without a record of it, duplicates folded),
// and started with settings that cannot work (a clear message, a non-zero exit or the spool).
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "FakePublisher.h"
#include "support/ClickHouseServer.h"
#include "support/LoopbackPort.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

using namespace archive_test;

namespace {

// Runs the mdarchive binary as a child process against a ClickHouse server the test starts, while
// a fake publisher in the test process feeds it through shared memory. The fixture fixes the key
// files and the spool directory, so processes started in one test meet the same segments and the
// same spool, which is what lets a second one carry on after the first. One test then accounts for
// ring positions from the database alone. The other compares exit codes and stderr, and ends with
// a server that does not answer.
const std::string kArchive = std::string(MDFEED_BIN_DIR) + "/mdarchive";

class MdarchiveProgram : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_scratch.Ok()); }

    // `more` goes last, so a case can repeat an option already given here, such as --batch-rows or
    // --table-key-file, and counts on the later value being the one used.
    std::vector<std::string> Args(const std::string& url, std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {kArchive,
                                         "--table-key-file",
                                         m_scratch.TableKey(),
                                         "--ring-key-file",
                                         m_scratch.RingKey(),
                                         "--companion-key-file",
                                         m_scratch.CompanionKey(),
                                         "--url",
                                         url,
                                         "--spool-dir",
                                         m_scratch.Dir() + "/spool",
                                         "--batch-rows",
                                         "500",
                                         "--batch-ms",
                                         "50"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    uint64_t Scalar(ClickHouseServer& server, const std::string& sql) {
        bool ok = false;
        const std::string body = server.Query(sql, &ok);
        // A failed query gives the largest uint64, so it cannot pass for a count of zero.
        return ok ? ToU64(body) : ~0ull;
    }
    // A spool directory that does not exist yet counts as empty, so this can be polled while the
    // process is still starting.
    size_t SpooledFiles() const {
        size_t n = 0;
        if (DIR* dir = opendir((m_scratch.Dir() + "/spool").c_str())) {
            while (dirent* e = readdir(dir)) n += std::string(e->d_name).find(".batch") != std::string::npos;
            closedir(dir);
        }
        return n;
    }

    ShmScratch m_scratch{"archive"};
};

// Publishes steadily on a thread until stopped.
class Market {
public:
    explicit Market(FakePublisher& publisher) : m_publisher(publisher) {
        m_thread = std::thread([this] {
            uint32_t n = 0;
            while (!m_stop.load()) {
                m_publisher.Publish(n % 32, FakePublisher::Sample(n % 32, n));
                ++n;
                // At most 50 updates per millisecond: the stream stays steady but bounded, about
                // 50,000 a second at the very most.
                if (n % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Market() { Stop(); }
    void Stop() {
        m_stop = true;
        // A thread can be joined once only; the check lets the destructor call Stop again after a
        // test already has.
        if (m_thread.joinable()) m_thread.join();
    }

private:
    FakePublisher& m_publisher;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

TEST_F(MdarchiveProgram, KilledAndRestartedItLosesNoUpdateWithoutSayingSoAndFoldsDuplicates) {
    ClickHouseServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // Outlives both archiver processes, so the ring keeps its positions across the kill and the
    // restart can be measured against them.
    FakePublisher publisher(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
    ASSERT_TRUE(publisher.Ok());
    Market market(publisher);
    const std::string rows = "SELECT count() FROM mdfeed.ticks FINAL WHERE source = 0";
    {
        ChildProcess first(Args(server.Url()), m_scratch.Dir());
        // While the query still fails, Scalar returns ~0ull, which is also above 3000; the first
        // half of the condition rules that out.
        ASSERT_TRUE(WaitFor([&] { return Scalar(server, rows) != ~0ull && Scalar(server, rows) > 3000; },
                            std::chrono::seconds(90)))
            << first.Stderr();
        // SIGKILL cannot be caught, so the process gets no chance to flush or sign off: the
        // restart has only what was already sent or on disk.
        first.Signal(SIGKILL);
        EXPECT_EQ(first.Wait(), -1) << "killed, not exited";
    }
    ChildProcess second(Args(server.Url()), m_scratch.Dir());
    // Read as soon as the child is launched and while the market still publishes, so it serves
    // below as a lower bound for the position where the archiver came back.
    const uint64_t afterRestart = publisher.Count();
    ASSERT_TRUE(WaitFor(
        [&] { return Scalar(server, "SELECT max(seq) FROM mdfeed.ticks WHERE source = 0") > afterRestart + 2000; },
        std::chrono::seconds(90)))
        << second.Stderr();
    // The market has to stop before the total is read, or the wait below would chase a moving end.
    // Positions count from 0: with 5000 updates the highest seq is 4999, hence the + 1.
    market.Stop();
    const uint64_t total = publisher.Count();
    ASSERT_TRUE(
        WaitFor([&] { return Scalar(server, "SELECT max(seq) FROM mdfeed.ticks WHERE source = 0") + 1 == total; },
                std::chrono::seconds(60)))
        << second.Stderr();
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(), 0) << second.Stderr();

    // Every ring position from the first start on is either archived or inside the range
    // the restart reported as missed (written out as the whole table instead).
    const auto starts = ParseTsv(
        server.Query("SELECT detail, lost, seq FROM mdfeed.events FINAL WHERE kind = 'start' ORDER BY event_ns"));
    ASSERT_EQ(starts.size(), 2u);
    uint64_t from = 0, to = 0;
    // The range is half open: "from 4000 to 4600" means 4000 to 4599 were missed, 600 positions,
    // and 4600 is the first one read again.
    ASSERT_EQ(sscanf(starts[1][0].c_str(), "archiver away from %lu to %lu", &from, &to), 2) << starts[1][0];
    EXPECT_EQ(ToU64(starts[1][1]), to - from);
    EXPECT_GE(to, afterRestart);
    std::set<uint64_t> archived;
    for (const auto& row : ParseTsv(server.Query("SELECT seq FROM mdfeed.ticks FINAL WHERE source = 0")))
        archived.insert(ToU64(row[0]));
    // A position whose record stayed busy is reported by a "busy" event (its seq is the next one).
    std::set<uint64_t> reported;
    for (const auto& row : ParseTsv(server.Query("SELECT seq FROM mdfeed.events FINAL WHERE kind = 'busy'")))
        reported.insert(ToU64(row[0]) - 1);
    uint64_t missing = 0;
    // The market was already running when the first archiver attached, so positions before its
    // start event are not owed by anyone.
    const uint64_t firstSeen = ToU64(starts[0][2]);
    for (uint64_t seq = firstSeen; seq < total; ++seq)
        missing += !archived.count(seq) && !reported.count(seq) && !(seq >= from && seq < to);
    EXPECT_EQ(missing, 0u);
    EXPECT_GT(Scalar(server, "SELECT count() FROM mdfeed.ticks FINAL WHERE source = 1 AND seq = " + std::to_string(to)),
              0u)
        << "the table written out where the archiver came back";
    // Duplicates (a batch sent again after the kill) fold: one row per position.
    EXPECT_EQ(Scalar(server, rows), archived.size());
    // Left, the distinct identities among the raw rows; right, the rows after folding. The sorting
    // key also holds exchange_ns, so a batch resent with a different time would not fold and the
    // right side would be larger.
    EXPECT_EQ(Scalar(server, "SELECT uniqExact(run_id, seq, source, inst_id) FROM mdfeed.ticks"),
              Scalar(server, "SELECT count() FROM mdfeed.ticks FINAL"));
}

TEST_F(MdarchiveProgram, SettingsThatCannotWorkAreNamed) {
    ClickHouseServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_EQ(server.Query("CREATE DATABASE other"), "");
    ASSERT_EQ(server.Query("CREATE TABLE other.ticks (x UInt8) ENGINE = MergeTree ORDER BY x"), "");
    const std::string wrong = m_scratch.Dir() + "/wrong-password";
    std::ofstream(wrong) << "not-the-password\n";
    chmod(wrong.c_str(), 0644);
    FakePublisher publisher(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
    ASSERT_TRUE(publisher.Ok());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"wrong credentials",
         Args(server.Url(), {"--user", "archiver", "--password-file", wrong}),
         1,
         {"refused the credentials", "readable or writable by others"}},
        {"a table with another schema", Args(server.Url(), {"--database", "other"}), 1, {"exists with other columns"}},
        {"a name that is not an identifier",
         Args(server.Url(), {"--ticks-table", "t; DROP TABLE x"}),
         2,
         {"not a usable database or table name"}},
        {"a number that is not one", Args(server.Url(), {"--batch-rows", "many"}), 2, {"batch-rows wants"}},
        {"no publisher", Args(server.Url(), {"--table-key-file", m_scratch.Dir() + "/none"}), 1, {"key file"}},
        {"a user that may only read",
         Args(server.Url(), {"--user", "reader"}),
         1,
         {"ClickHouse user 'reader' may not", "readonly"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess run(c.args, m_scratch.Dir());
        EXPECT_EQ(run.Wait(), c.status);
        for (const std::string& m : c.messages) EXPECT_NE(run.Stderr().find(m), std::string::npos) << run.Stderr();
        EXPECT_EQ(run.Stderr().find("not-the-password"), std::string::npos) << "the password never shows";
    }
    // A publisher that plays history back is refused, the option named.
    publisher.SetFlags(MDSHM_FLAG_PLAYBACK);
    ChildProcess playback(Args(server.Url()), m_scratch.Dir());
    EXPECT_EQ(playback.Wait(), 1);
    EXPECT_NE(playback.Stderr().find("plays history back"), std::string::npos) << playback.Stderr();
    EXPECT_NE(playback.Stderr().find("unless given --allow-playback"), std::string::npos) << playback.Stderr();
    EXPECT_EQ(server.Query("SELECT count() FROM mdfeed.ticks"), "0\n") << "nothing archived";
    publisher.SetFlags(0);

    // No server: it starts, says so, and keeps the updates in the spool.
    ChildProcess spooling(Args("http://127.0.0.1:1"), m_scratch.Dir());
    for (uint32_t n = 0; n < 100; ++n) publisher.Publish(n % 4, FakePublisher::Sample(n % 4, n));
    ASSERT_TRUE(WaitFor([&] { return SpooledFiles() > 0; }, std::chrono::seconds(60))) << spooling.Stderr();
    spooling.Signal(SIGTERM);
    EXPECT_EQ(spooling.Wait(), 0);
    EXPECT_NE(spooling.Stderr().find("cannot reach ClickHouse"), std::string::npos) << spooling.Stderr();
    EXPECT_NE(spooling.Stderr().find("batches in the spool"), std::string::npos) << spooling.Stderr();
}

namespace {

// A server that takes connections and never answers: a database that hangs.
class BlackHole {
public:
    BlackHole() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(m_fd, 16) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~BlackHole() {
        for (int fd : m_taken) close(fd);
        if (m_fd >= 0) close(fd());
    }
    int fd() const { return m_fd; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // True once a client has connected (and its request waits for ever).
    bool Taken() {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) m_taken.push_back(fd);
        }
        return !m_taken.empty();
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_taken;
};

}  // namespace

// A stop ends mdarchive within about a second whatever the database does: every wait on
// it is bounded by the stop (the requests' timeout is 20 s here, so a wait that ignores
// the stop shows).
TEST_F(MdarchiveProgram, AStopEndsItWithinASecondWhateverTheDatabaseDoes) {
    ClickHouseServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    FakePublisher publisher(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
    ASSERT_TRUE(publisher.Ok());
    BlackHole hole;
    uint32_t n = 0;
    auto publish = [&](uint32_t count) {
        for (uint32_t end = n + count; n < end; ++n) publisher.Publish(n % 16, FakePublisher::Sample(n % 16, n));
    };
    struct Resumed {  // a stopped server goes on again, whatever the test does
        pid_t pid = -1;
        ~Resumed() {
            if (pid > 0) kill(pid, SIGCONT);
        }
    } resumed;
    const std::vector<std::string> slow = {"--timeout-ms", "20000"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<bool(ChildProcess&)> inState;
    };
    const std::vector<Case> cases = {
        {"starting, the database takes the request and never answers", Args(hole.Url(), slow),
         [&](ChildProcess&) { return hole.Taken(); }},
        {"waiting for the publisher's segments",
         Args("http://127.0.0.1:1", {"--table-key-file", m_scratch.Dir() + "/none", "--wait-publisher-s", "600"}),
         [&](ChildProcess& run) { return run.Stderr().find("spooling to") != std::string::npos; }},
        {"running, the database away, a backlog in the spool", Args("http://127.0.0.1:1", slow),
         [&](ChildProcess&) {
             publish(200);
             return SpooledFiles() > 2;
         }},
        {"running, an insert into a database that stopped answering", Args(server.Url(), slow),
         [&](ChildProcess&) {
             publish(200);
             if (resumed.pid < 0) {
                 if (Scalar(server, "SELECT count() FROM mdfeed.ticks WHERE source = 0") == ~0ull ||
                     Scalar(server, "SELECT count() FROM mdfeed.ticks WHERE source = 0") == 0)
                     return false;
                 resumed.pid = server.Pid();
                 kill(server.Pid(), SIGSTOP);
             }
             return SpooledFiles() > 2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess run(c.args, m_scratch.Dir());
        ASSERT_TRUE(WaitFor([&] { return c.inState(run); }, std::chrono::seconds(60))) << run.Stderr();
        const auto signalled = std::chrono::steady_clock::now();
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Stderr();
        const auto took = std::chrono::steady_clock::now() - signalled;
        // About half a second by design (the spool is sent for 500 ms more); the bound
        // leaves a loaded machine room and is far below the 20 s of a wait that ignores it.
        EXPECT_LT(took, std::chrono::seconds(2))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
            << run.Stderr();
    }
}

// One archiver per spool folder: a second one is refused, naming the first, and changes
// nothing there; once the first has gone the folder is free again.
TEST_F(MdarchiveProgram, ASecondArchiverOnTheSpoolFolderIsRefusedNamingTheFirst) {
    // No database listens there: the first archiver spools and waits for the publisher.
    const std::string url = "http://127.0.0.1:" + std::to_string(LoopbackPort());
    const std::string spool = m_scratch.Dir() + "/spool";
    ChildProcess first(Args(url, {"--wait-publisher-s", "600"}), m_scratch.Dir());
    const std::string lockFile = spool + "/.mdarchive.lock";
    ASSERT_TRUE(WaitFor([&] { return ChildProcess::Slurp(lockFile) == std::to_string(first.Pid()) + "\n"; },
                        std::chrono::seconds(60)))
        << first.Stderr();
    {
        ChildProcess second(Args(url), m_scratch.Dir());
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_NE(second.Stderr().find("another mdarchive (pid " + std::to_string(first.Pid()) +
                                       ") uses the spool folder " + spool + "; nothing was done"),
                  std::string::npos)
            << second.Stderr();
    }
    EXPECT_EQ(ChildProcess::Slurp(lockFile), std::to_string(first.Pid()) + "\n");
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << first.Stderr();
    // Free again: the next one takes the lock (and waits for the publisher in its turn).
    ChildProcess third(Args(url, {"--wait-publisher-s", "600"}), m_scratch.Dir());
    ASSERT_TRUE(WaitFor([&] { return ChildProcess::Slurp(lockFile) == std::to_string(third.Pid()) + "\n"; },
                        std::chrono::seconds(60)))
        << third.Stderr();
    third.Signal(SIGTERM);
    EXPECT_EQ(third.Wait(), 0) << third.Stderr();
}
