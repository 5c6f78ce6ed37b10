// A real clickhouse-server for one test: its own folder under /tmp, loopback ports of its
// own, started through tests/support/clickhouse-test-server (the configuration the Python
// tests use too) and stopped by its process id, also when the test fails.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClickHouseHttp.h"
#include "LoopbackPort.h"

class ClickHouseServer {
public:
    ClickHouseServer() {
        std::string tmpl = "/tmp/mdfeed-clickhouse-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) m_dir = tmpl;
        m_httpPort = FreePort();
        m_tcpPort = FreePort();
    }
    ~ClickHouseServer() {
        Stop();
        if (!m_dir.empty()) {
            const int ignored = system(("rm -rf '" + m_dir + "'").c_str());
            (void)ignored;
        }
    }
    ClickHouseServer(const ClickHouseServer&) = delete;
    ClickHouseServer& operator=(const ClickHouseServer&) = delete;

    const std::string& Dir() const { return m_dir; }
    int HttpPort() const { return m_httpPort; }
    int TcpPort() const { return m_tcpPort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_httpPort); }
    std::string PasswordFile() const { return m_dir + "/password"; }
    pid_t Pid() const { return m_pid; }
    // The niceness the server starts with (all its threads): a benchmark's stand-in for a
    // server that would have CPUs of its own.
    void SetNice(int nice) { m_nice = nice; }

    // Makes the server (before its start) replica `replica` of shard 01 of cluster `cluster`,
    // whose replicas are the native ports `tcpPorts` on loopback, with ZooKeeper on `zkPort`:
    // sessions of `sessionMs` (a replica killed with -9 rejoins once its old one expired),
    // the macros {shard} and {replica}, and an interserver port of its own for the parts.
    bool JoinCluster(const std::string& cluster, const std::string& replica, const std::vector<int>& tcpPorts,
                     int zkPort, int sessionMs = 2000) {
        if (m_interserverPort < 0) m_interserverPort = FreePort();
        std::string replicas;
        for (int port : tcpPorts)
            replicas += "<replica><host>127.0.0.1</host><port>" + std::to_string(port) + "</port></replica>";
        if (mkdir((m_dir + "/config.d").c_str(), 0700) != 0 && errno != EEXIST) return false;
        std::ofstream out(m_dir + "/config.d/cluster.xml", std::ios::trunc);
        out << "<?xml version=\"1.0\"?>\n<yandex>\n"
            << "  <zookeeper><node><host>127.0.0.1</host><port>" << zkPort << "</port></node><session_timeout_ms>"
            << sessionMs << "</session_timeout_ms><operation_timeout_ms>" << sessionMs / 2
            << "</operation_timeout_ms></zookeeper>\n"
            << "  <macros><shard>01</shard><replica>" << replica << "</replica></macros>\n"
            << "  <interserver_http_host>127.0.0.1</interserver_http_host><interserver_http_port>" << m_interserverPort
            << "</interserver_http_port>\n"
            << "  <remote_servers><" << cluster << "><shard><internal_replication>true</internal_replication>"
            << replicas << "</shard></" << cluster << "></remote_servers>\n</yandex>\n";
        return static_cast<bool>(out);
    }
    // Freezes and thaws the server (SIGSTOP, SIGCONT): it holds every connection unanswered.
    void Freeze(bool on) {
        if (m_pid > 0) kill(m_pid, on ? SIGSTOP : SIGCONT);
    }

    // Starts the server (again, on the same data and ports) and waits until it answers.
    bool Start(std::string* error, std::chrono::seconds timeout = std::chrono::seconds(90)) {
        if (m_dir.empty() || m_httpPort <= 0 || m_tcpPort <= 0) {
            *error = "no scratch folder or free port";
            return false;
        }
        const std::string script = std::string(MDFEED_SOURCE_DIR) + "/tests/support/clickhouse-test-server";
        const std::string out = m_dir + "/stdout";
        m_pid = fork();
        if (m_pid == 0) {
            if (m_nice != 0 && setpriority(PRIO_PROCESS, 0, m_nice) != 0) _exit(126);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execl("/bin/sh", "sh", script.c_str(), m_dir.c_str(), std::to_string(m_httpPort).c_str(),
                  std::to_string(m_tcpPort).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        mdarchive::ClickHouseHttp http(Url(), "", "", 2000);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (http.Query("SELECT 1").Ok()) return true;
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                *error = "clickhouse-server exited at start: " + Slurp(out) + Slurp(m_dir + "/server.err.log");
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                *error = "clickhouse-server did not answer on " + Url() +
                         " within the deadline: " + Slurp(m_dir + "/server.err.log");
                Kill();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // SIGKILL: the database vanishes in the middle of whatever it was doing.
    void Kill() { End(SIGKILL, std::chrono::seconds(30)); }
    // SIGTERM, then SIGKILL when it does not end in time.
    void Stop() {
        if (!End(SIGTERM, std::chrono::seconds(30))) Kill();
    }

    // One query through the HTTP interface as the default user; the body of the answer.
    std::string Query(const std::string& sql, bool* ok = nullptr) {
        mdarchive::ClickHouseHttp http(Url(), "", "", 60000);
        const mdarchive::HttpResult r = http.Query(sql);
        if (ok != nullptr) *ok = r.Ok();
        return r.Ok() ? r.body : r.Describe();
    }

    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    bool End(int sig, std::chrono::seconds timeout) {
        if (m_pid <= 0) return true;
        kill(m_pid, sig);
        kill(m_pid, SIGCONT);  // a frozen server takes its signal too
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

public:
    // A loopback port for a server of a test (LoopbackPort.h).
    static int FreePort() { return LoopbackPort(); }

    std::string m_dir;
    int m_httpPort = -1;
    int m_tcpPort = -1;
    pid_t m_pid = -1;
    int m_nice = 0;
    int m_interserverPort = -1;
};
