// The calling thread in a network namespace (as /run/netns names it) while this lives, and the
// threads it starts meanwhile (ZeroMQ's I/O threads among them) for good: a server it starts is
// on that namespace's loopback, and its connections go there. An empty name stays home.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

class InNetns {
public:
    explicit InNetns(const std::string& ns) {
        if (ns.empty()) return;
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        m_ok = m_home >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InNetns() { Back(); }
    InNetns(const InNetns&) = delete;
    InNetns& operator=(const InNetns&) = delete;
    bool Ok() const { return m_ok; }
    // Back in the namespace the thread came from; false when that failed.
    bool Back() {
        bool back = true;
        if (m_ok) back = setns(m_home, CLONE_NEWNET) == 0;
        m_ok = false;
        if (m_home >= 0) close(m_home);
        m_home = -1;
        return back;
    }

private:
    int m_home = -1;
    bool m_ok = false;
};
