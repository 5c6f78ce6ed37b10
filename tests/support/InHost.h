// The calling thread in a host's network namespace (NetnsHosts) while it lives: a server it
// starts is on that host's loopback, and its connections go there. Back in the test's own
// namespace at the end (checked).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

class InHost {
public:
    explicit InHost(const std::string& ns) {
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        m_ok = m_home >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InHost() {
        if (m_home < 0) return;
        if (m_ok) {
            EXPECT_EQ(setns(m_home, CLONE_NEWNET), 0) << "back in the test's own network namespace";
        }
        close(m_home);
    }
    InHost(const InHost&) = delete;
    InHost& operator=(const InHost&) = delete;
    bool Ok() const { return m_ok; }

private:
    int m_home = -1;
    bool m_ok = false;
};
