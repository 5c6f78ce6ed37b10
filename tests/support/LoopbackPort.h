// A loopback TCP port for a server a test starts (ClickHouse, ZooKeeper, Prometheus, ...).
// A port bind(0) hands out lies in the kernel's ephemeral range, where any process's next
// outgoing connection may take it before the server binds it ("Address already in use"
// under load). So the port is drawn at random outside that range, is free when drawn, and is
// never given twice in one process (two servers' ports drawn before either binds).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

inline int LoopbackPort() {
    static std::mutex lock;
    static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    static std::set<int> given;
    const std::lock_guard<std::mutex> held(lock);
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Below the range when there is room there (Linux's default), else above it.
    int first = 10000, last = low - 1;
    if (last - first < 2000) first = high + 1, last = 65535;
    if (last - first < 2000) return -1;
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(draw);
        if (given.count(port) != 0) continue;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (!free) continue;
        given.insert(port);
        return port;
    }
    return -1;
}
