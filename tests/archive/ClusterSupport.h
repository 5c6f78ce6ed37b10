// What the replicated archive's tests share: ZooKeeper and two ClickHouse replicas of one
// shard on loopback (started for each test, stopped by pid; skipped where Java or Debian's
// zookeeper cannot be had), a proxy in front of a replica that can cut or hold its answers
// (the answer lost while the insert landed), and the checks: both replicas hold the same
// rows, the published changes row for row, counted without FINAL.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "mdfeed/commonheader.h"
#include "support/ClickHouseServer.h"
#include "support/ZooKeeperServer.h"

namespace archive_test {

// TCP between the archiver and a server. The modes act on inserts of rows only (an INSERT
// with a body); every other request passes. Pass forwards both ways; Refuse closes the
// connection on the request (no answer); Cut forwards the request and closes both sides
// when the server's answer comes (the insert landed, the archiver never hears); Hold keeps
// that answer back as long as the connection lives. Down closes the listening socket (a
// connection is refused: nothing is sent) and cuts the connections open (libcurl's kept
// ones included); any other mode opens it again on the same port.
class AnswerProxy {
public:
    enum class Mode { Pass, Refuse, Cut, Hold, Down };

    // `only`: the modes but Down act only on inserts whose URL holds it (empty: all).
    explicit AnswerProxy(int targetPort, std::string only = "") : m_target(targetPort), m_only(std::move(only)) {
        Listen();
        m_accept = std::thread([this] { AcceptLoop(); });
    }
    ~AnswerProxy() {
        m_stop = true;
        m_accept.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::thread& t : m_links) t.join();
        if (m_listen >= 0) close(m_listen);
    }
    AnswerProxy(const AnswerProxy&) = delete;
    AnswerProxy& operator=(const AnswerProxy&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port.load()); }
    void SetMode(Mode mode) { m_mode = mode; }
    // Answers of the server that never reached the archiver (Cut or Hold).
    uint64_t Withheld() const { return m_withheld.load(); }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }
    // On m_port (any free port the first time).
    void Listen() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(std::max(m_port.load(), 0));
        socklen_t len = sizeof addr;
        const int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(m_listen, 64) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    void AcceptLoop() {
        while (!m_stop) {
            const bool down = m_mode == Mode::Down;
            if (down != (m_listen < 0)) {
                if (down) {
                    close(m_listen);
                    m_listen = -1;
                } else {
                    Listen();
                }
            }
            if (m_listen < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_links.emplace_back([this, client] { Link(client); });
        }
    }
    void Link(int client) {
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(m_target);
        if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(server);
            close(client);
            return;
        }
        bool answered = false;  // this request's answer was withheld
        bool rows = false;      // the request is an insert of rows
        char buf[65536];
        while (!m_stop && m_mode != Mode::Down) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents != 0) {
                const ssize_t n = read(client, buf, sizeof buf);
                if (n <= 0) break;
                const std::string head(buf, static_cast<size_t>(std::min<ssize_t>(n, 2048)));
                if (head.compare(0, 5, "POST ") == 0) {
                    // A new request on the connection (libcurl keeps it alive).
                    const size_t line = head.find("\r\n");
                    rows = head.find("query=INSERT") != std::string::npos &&
                           head.find("Content-Length: 0\r\n") == std::string::npos &&
                           (m_only.empty() || head.substr(0, line).find(m_only) != std::string::npos);
                    answered = false;
                    if (rows && m_mode == Mode::Refuse) break;
                }
                if (write(server, buf, static_cast<size_t>(n)) != n) break;
            }
            if (p[1].revents != 0) {
                const ssize_t n = read(server, buf, sizeof buf);
                if (n <= 0) break;
                const Mode mode = rows ? m_mode.load() : Mode::Pass;
                if (mode == Mode::Pass && !answered) {
                    if (write(client, buf, static_cast<size_t>(n)) != n) break;
                    continue;
                }
                if (!answered) ++m_withheld;
                answered = true;
                if (mode == Mode::Cut) break;
            }
        }
        close(server);
        close(client);
    }

    int m_target;
    const std::string m_only;
    int m_listen = -1;
    std::atomic<int> m_port{-1};
    std::atomic<Mode> m_mode{Mode::Pass};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_withheld{0};
    std::thread m_accept;
    std::mutex m_mutex;
    std::vector<std::thread> m_links;
};

// In a test body or SetUp: starts the TwoReplicas `cluster`, skipping the test on a machine
// that cannot run ZooKeeper and failing it when the servers do not start.
#define START_TWO_REPLICAS_OR_SKIP(cluster)                  \
    do {                                                     \
        std::string start_error_;                            \
        bool start_skip_ = false;                            \
        if (!(cluster).Start(&start_error_, &start_skip_)) { \
            if (start_skip_) GTEST_SKIP() << start_error_;   \
            FAIL() << start_error_;                          \
        }                                                    \
    } while (0)

// ZooKeeper and two replicas of cluster "mdfeed" (shard 01, replicas r1 and r2).
class TwoReplicas {
public:
    static constexpr const char* kCluster = "mdfeed";

    // Before Start: the replicas' ZooKeeper sessions (2 s by default: a replica killed with
    // -9 rejoins soon; a frozen one keeps its session, and counts as alive, this long).
    void SetSessionMs(int ms) { m_sessionMs = ms; }
    // False with a reason; *skip when this machine cannot run ZooKeeper at all.
    bool Start(std::string* error, bool* skip) {
        *skip = !ZooKeeperServer::Available();
        if (*skip) {
            *error = "no Java or no Debian zookeeper package (apt-get install zookeeper)";
            return false;
        }
        if (!m_zk.Start(error)) return false;
        const std::vector<int> ports = {m_ch[0].TcpPort(), m_ch[1].TcpPort()};
        for (int i = 0; i < 2; ++i) {
            if (!m_ch[i].JoinCluster(kCluster, "r" + std::to_string(i + 1), ports, m_zk.Port(), m_sessionMs)) {
                *error = "cannot write the cluster configuration";
                return false;
            }
        }
        // Both at once: each takes about two seconds.
        std::string errors[2];
        bool ok[2] = {false, false};
        std::thread second([&] { ok[1] = m_ch[1].Start(&errors[1]); });
        ok[0] = m_ch[0].Start(&errors[0]);
        second.join();
        *error = errors[0] + errors[1];
        return ok[0] && ok[1];
    }
    ClickHouseServer& Replica(int i) { return m_ch[i]; }
    ZooKeeperServer& ZooKeeper() { return m_zk; }

    uint64_t Scalar(int i, const std::string& sql) {
        bool ok = false;
        const std::string body = m_ch[i].Query(sql, &ok);
        return ok ? ToU64(body) : ~0ull;
    }
    // Both replicas hold `rows` update rows or more, the same number, and have nothing left
    // to fetch (the rows are then compared one by one).
    bool Settled(uint64_t rows, std::string* state) {
        state->clear();
        bool settled = true;
        uint64_t counts[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const uint64_t n = Scalar(i, "SELECT count() FROM mdfeed.ticks_local WHERE source = 0");
            const uint64_t queue = Scalar(i, "SELECT sum(queue_size) FROM system.replicas WHERE database = 'mdfeed'");
            *state += "replica " + std::to_string(i + 1) + ": " + std::to_string(n) + " rows, queue " +
                      std::to_string(queue) + "; ";
            counts[i] = n;
            settled = settled && n != ~0ull && n >= rows && queue == 0;
        }
        return settled && counts[0] == counts[1];
    }

private:
    ZooKeeperServer m_zk;
    ClickHouseServer m_ch[2];
    int m_sessionMs = 2000;
};

// Both replicas (settled): every published change once, in order, as published, counted
// without FINAL; no event and no table-dump row twice; the same rows on both.
inline void ExpectPublishedOnceOnBoth(TwoReplicas& cluster, const std::vector<instrument>& published) {
    std::string all[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("replica " + std::to_string(i + 1));
        ClickHouseServer& ch = cluster.Replica(i);
        const auto rows = ParseTsv(
            ch.Query("SELECT seq, inst_id" + ColumnList() + " FROM mdfeed.ticks_local WHERE source = 0 ORDER BY seq"));
        ASSERT_EQ(rows.size(), published.size());
        for (size_t n = 0; n < rows.size(); ++n) {
            SCOPED_TRACE("change " + std::to_string(n));
            ASSERT_EQ(rows[n].size(), 2 + RecordColumns().size());
            ASSERT_EQ(ToU64(rows[n][0]), n);
            ASSERT_EQ(rows[n][1], reinterpret_cast<const char*>(published[n].inst_id));
            const std::vector<double> expected = RecordValues(published[n]);
            for (size_t k = 0; k < expected.size(); ++k)
                ASSERT_EQ(std::strtod(rows[n][2 + k].c_str(), nullptr), expected[k]) << RecordColumns()[k];
        }
        EXPECT_EQ(cluster.Scalar(i,
                                 "SELECT count() - uniqExact(run_id, seq, source, inst_id) FROM "
                                 "mdfeed.ticks_local"),
                  0u)
            << "a ticks row twice";
        EXPECT_EQ(cluster.Scalar(i,
                                 "SELECT count() - uniqExact(run_id, seq, event_ns, kind) FROM "
                                 "mdfeed.events_local"),
                  0u)
            << "an event twice";
        all[i] = ch.Query("SELECT * FROM mdfeed.ticks_local ORDER BY run_id, seq, source, inst_id") +
                 ch.Query("SELECT * FROM mdfeed.events_local ORDER BY event_ns, run_id, seq, kind");
    }
    EXPECT_TRUE(all[0] == all[1]) << "the replicas differ";
}

}  // namespace archive_test
