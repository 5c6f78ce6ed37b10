// A real ZooKeeper for one test (Debian's zookeeper package): its own folder under /tmp, a
// loopback port of its own, started through tests/support/zookeeper-test-server and stopped
// by its process id, also when the test fails. Ready once it answers `srvr`.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ClickHouseServer.h"

class ZooKeeperServer {
public:
    ZooKeeperServer() {
        std::string tmpl = "/tmp/mdfeed-zookeeper-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) m_dir = tmpl;
        m_port = ClickHouseServer::FreePort();
    }
    ~ZooKeeperServer() {
        Kill();
        if (!m_dir.empty()) {
            const int ignored = system(("rm -rf '" + m_dir + "'").c_str());
            (void)ignored;
        }
    }
    ZooKeeperServer(const ZooKeeperServer&) = delete;
    ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

    // Whether this machine can run one: Java and Debian's zookeeper package.
    static bool Available() {
        return access("/usr/share/zookeeper/bin/zkServer.sh", X_OK) == 0 &&
               access("/usr/share/java/zookeeper.jar", R_OK) == 0 && system("command -v java >/dev/null 2>&1") == 0;
    }
    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }

    // Starts it (again, on the same data and port) and waits until it serves.
    bool Start(std::string* error, std::chrono::seconds timeout = std::chrono::seconds(90)) {
        if (m_dir.empty() || m_port <= 0) {
            *error = "no scratch folder or free port";
            return false;
        }
        const std::string script = std::string(MDFEED_SOURCE_DIR) + "/tests/support/zookeeper-test-server";
        const std::string out = m_dir + "/stdout";
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execl("/bin/sh", "sh", script.c_str(), m_dir.c_str(), std::to_string(m_port).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (Serving()) return true;
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                *error = "zookeeper exited at start: " + ClickHouseServer::Slurp(out);
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                *error = "zookeeper did not answer srvr on port " + std::to_string(m_port) + " within the deadline";
                Kill();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // SIGKILL, waited for.
    void Kill() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // `srvr` answered "Zookeeper version" within a second (a socket with deadlines: `ruok`
    // can hang during the start).
    bool Serving() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(m_port));
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write(fd, "srvr", 4) == 4) {
            char buf[256];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return answer.find("Zookeeper version") != std::string::npos;
    }

private:
    std::string m_dir;
    int m_port = -1;
    pid_t m_pid = -1;
};
