// The simulator's serve loop in the test process, a view of its card's registers through
// libexanic (as the handler sees them) and waiting on conditions.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exanic/exanic.h>
#include <exanic/util.h>
#include <functional>
#include <string>
#include <thread>

#include "dev/ExanicFpgaReg.h"
#include "sim/serve/SimConfig.h"
#include "vcard/VirtualCard.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// Removes the cards that test processes no longer alive left behind (a process killed at a
// timeout never reaches its clean-up): names made by UniqueDevice, "e2e-WHAT-PID-N".
inline void RemoveCardsOfDeadTests() {
    const std::string prefix = vcard::VirtualCard::ShmName("e2e-").substr(1);  // as /dev/shm lists it
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t last = name.rfind('-');
        const size_t before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('-', last - 1);
        if (before == std::string::npos || before < prefix.size()) continue;
        const std::string pid = name.substr(before + 1, last - before - 1);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
        if (kill(static_cast<pid_t>(std::stol(pid)), 0) == -1 && errno == ESRCH) shm_unlink(("/" + name).c_str());
    }
    closedir(dir);
}

// A card name no other test process uses. The first call of a process sweeps away the cards
// of dead ones.
inline std::string UniqueDevice(const char* what) {
    static int n = 0;
    if (n == 0) RemoveCardsOfDeadTests();
    return std::string("e2e-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// A small market at a moderate rate: both 2ps feeds, 48 instruments per exchange, 2000
// changes per second, segments small enough that messages span them. A new round follows
// 1.5 s after the last while 512 stays on: far longer than a handler needs to turn it off
// after a usable snapshot, so only unusable snapshots cause a second round.
inline sim::SimConfig SmallMarket(const std::string& device, uint64_t seed) {
    sim::SimConfig c;
    c.device = device;
    c.seed = seed;
    c.instruments = 48;
    c.rate = 2000;
    c.resnapshot = 1.5;
    c.mss = 536;
    c.burst = 32;
    c.burstPauseUs = 500;
    c.status = 0;
    return c;
}

// Polls `done` every millisecond until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Polls `measure` until it has not changed for `quiet` (a ring position, a file size: the
// writer has gone quiet), or `timeout` passes.
inline bool WaitSettled(const std::function<int64_t()>& measure, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds timeout) {
    int64_t last = measure();
    auto lastMove = Clock::now();
    return WaitFor(
        [&] {
            const int64_t now = measure();
            if (now != last) {
                last = now;
                lastMove = Clock::now();
            }
            return Clock::now() - lastMove >= quiet;
        },
        timeout);
}

// The card's register window, opened the way the handler opens it.
class CardRegisters {
public:
    explicit CardRegisters(const std::string& device) {
        m_nic = exanic_acquire_handle(device.c_str());
        if (m_nic != nullptr) m_regs = exanic_get_devkit_registers(m_nic);
    }
    ~CardRegisters() {
        if (m_nic != nullptr) exanic_release_handle(m_nic);
    }
    CardRegisters(const CardRegisters&) = delete;
    CardRegisters& operator=(const CardRegisters&) = delete;

    bool Ok() const { return m_regs != nullptr; }
    uint32_t Get(uint32_t index) const { return m_regs[index]; }
    // The handler is in a snapshot phase while it keeps port 1 on.
    bool SnapshotPhase() const { return Get(EXANIC_FPGA_ORIG_DATA_SW) != 0; }

private:
    exanic_t* m_nic = nullptr;
    volatile uint32_t* m_regs = nullptr;
};

}  // namespace e2e
