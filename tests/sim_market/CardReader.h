// Reads a virtual card the way the host does, through libexanic: the register window and
// receive buffer 0 of ports 0 and 1. Created after the card and before any frame it
// should see (a reader starts at the newest frame).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <exanic/util.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

using Frame = std::vector<uint8_t>;

// A card name no other test process uses.
inline std::string UniqueDevice(const char* what) {
    static int n = 0;
    return std::string("simtest-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

class CardReader {
public:
    explicit CardReader(const std::string& device) {
        m_nic = exanic_acquire_handle(device.c_str());
        if (m_nic == nullptr) return;
        m_regs = exanic_get_devkit_registers(m_nic);
        m_rx[0] = exanic_acquire_rx_buffer(m_nic, 0, 0);
        m_rx[1] = exanic_acquire_rx_buffer(m_nic, 1, 0);
    }
    ~CardReader() {
        for (exanic_rx_t* rx : m_rx) {
            if (rx != nullptr) exanic_release_rx_buffer(rx);
        }
        if (m_nic != nullptr) exanic_release_handle(m_nic);
    }
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    bool Ok() const { return m_nic != nullptr && m_regs != nullptr && m_rx[0] != nullptr && m_rx[1] != nullptr; }
    void Set(uint32_t reg, uint32_t value) { m_regs[reg] = value; }
    uint32_t Get(uint32_t reg) const { return m_regs[reg]; }

    // Every frame waiting on the port; a receive error counts in Errors().
    std::vector<Frame> Drain(int port) {
        std::vector<Frame> out;
        char buf[16384];
        while (true) {
            const ssize_t n = exanic_receive_frame(m_rx[port], buf, sizeof buf, nullptr);
            if (n == 0) break;
            if (n < 0) {
                ++m_errors;
                continue;
            }
            out.emplace_back(buf, buf + n);
        }
        return out;
    }

    // Reads the port into `frames` until `done(frames)` holds or `seconds` pass.
    bool ReadUntil(int port, std::vector<Frame>& frames, const std::function<bool(const std::vector<Frame>&)>& done,
                   double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            for (Frame& f : Drain(port)) frames.push_back(std::move(f));
            if (done(frames)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Reads the port for `seconds`.
    std::vector<Frame> ReadFor(int port, double seconds) {
        std::vector<Frame> frames;
        ReadUntil(
            port, frames, [](const std::vector<Frame>&) { return false; }, seconds);
        return frames;
    }

    int Errors() const { return m_errors; }

private:
    exanic_t* m_nic = nullptr;
    volatile uint32_t* m_regs = nullptr;
    exanic_rx_t* m_rx[2] = {nullptr, nullptr};
    int m_errors = 0;
};

}  // namespace simtest
