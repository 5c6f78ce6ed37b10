// Fixtures for the virtual card tests: a card with a unique name per test
// (removed at the end), reader handles, and deterministic frame contents.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <exanic/util.h>
#include <memory>
#include <string>
#include <vector>

#include "vcard/VirtualCard.h"

namespace vcardtest {

// Unique per process and per call, so parallel test binaries never share a card.
inline std::string UniqueDevice(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "vt" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(counter++);
}

// Bytes of frame `seed`, different for every seed and position.
inline std::vector<char> Pattern(size_t len, uint32_t seed) {
    std::vector<char> bytes(len);
    uint32_t x = seed * 2654435761u + 0x9e3779b9u;
    for (size_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

// A receive buffer released at scope end.
class Rx {
public:
    Rx(exanic_t* handle, int port) : m_rx(exanic_acquire_rx_buffer(handle, port, 0)) {}
    ~Rx() { exanic_release_rx_buffer(m_rx); }
    Rx(const Rx&) = delete;
    Rx& operator=(const Rx&) = delete;
    exanic_rx_t* get() const { return m_rx; }

    // One receive into a buffer of `size` bytes; the bytes land in `frame`.
    ssize_t Receive(std::vector<char>& frame, size_t size = 2048, exanic_cycles32_t* timestamp = nullptr) {
        frame.assign(size, '\0');
        ssize_t n = exanic_receive_frame(m_rx, frame.data(), size, timestamp);
        frame.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }

private:
    exanic_rx_t* m_rx;
};

// A card plus one reader handle on it.
class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_device = UniqueDevice(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::string error;
        m_card = vcard::VirtualCard::Create(m_device, {}, &error);
        ASSERT_TRUE(m_card) << error;
        m_handle = exanic_acquire_handle(m_device.c_str());
        ASSERT_NE(m_handle, nullptr) << exanic_get_last_error();
    }
    void TearDown() override {
        exanic_release_handle(m_handle);
        m_card.reset();
        EXPECT_FALSE(vcard::VirtualCard::Remove(m_device)) << "the card outlived its owner";
    }

    std::string m_device;
    std::unique_ptr<vcard::VirtualCard> m_card;
    exanic_t* m_handle = nullptr;
};

}  // namespace vcardtest
