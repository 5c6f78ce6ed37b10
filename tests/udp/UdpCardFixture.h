// A decoder that reads port 0 of its own virtual card, bound as the driver binds it.
#pragma once

#include <gtest/gtest.h>

#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <memory>
#include <string>
#include <vector>

#include "udp/UdpFixture.h"
#include "vcard/VirtualCard.h"

class UdpCardFixture : public UdpFixture {
protected:
    // Creates card `device` and binds the decoder to receive buffer 0 of its port 0. Call
    // it under ASSERT_NO_FATAL_FAILURE: a card that cannot be opened ends the test.
    void AttachCard(const std::string& device) {
        m_card = vcard::VirtualCard::Create(device);
        ASSERT_NE(m_card, nullptr);
        m_handle = exanic_acquire_handle(device.c_str());
        ASSERT_NE(m_handle, nullptr) << exanic_get_last_error();
        m_rx = exanic_acquire_rx_buffer(m_handle, 0, 0);
        ASSERT_NE(m_rx, nullptr);
        m_udp->InitUdp(m_registers.data(), m_rx);
        m_udp->BindCard(m_handle);
    }
    void TearDown() override {
        if (m_rx != nullptr) exanic_release_rx_buffer(m_rx);
        if (m_handle != nullptr) exanic_release_handle(m_handle);
        m_card.reset();
    }
    void Push(const std::vector<uint8_t>& frame, int status = 0) {
        ASSERT_TRUE(m_card->Push(0, frame.data(), frame.size(), status));
    }

    std::unique_ptr<vcard::VirtualCard> m_card;
    exanic_t* m_handle = nullptr;
    exanic_rx_t* m_rx = nullptr;
};
