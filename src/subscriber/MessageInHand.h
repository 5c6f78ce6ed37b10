// A message read off a socket whose changes are applied a slice at a time (the merge's
// turns): its bytes are taken over from the zmq_msg_t, not copied, and kept until the last
// slice is taken.
#pragma once

#include <zmq.h>

#include <algorithm>
#include <cstdint>

#include "mdfeed/subscriber.hpp"

namespace mdfeed {

class MessageInHand {
public:
    MessageInHand() { zmq_msg_init(&m_msg); }
    ~MessageInHand() { zmq_msg_close(&m_msg); }
    MessageInHand(const MessageInHand&) = delete;
    MessageInHand& operator=(const MessageInHand&) = delete;

    // Takes `msg` over, `m` being decoded from it; every change of it is still to be taken.
    void Take(const FanoutMessage& m, zmq_msg_t* msg) {
        Drop();
        // The decoded message points into the bytes, which move with the zmq_msg_t.
        const ptrdiff_t at =
            m.entries != nullptr ? m.entries - static_cast<const unsigned char*>(zmq_msg_data(msg)) : 0;
        zmq_msg_move(&m_msg, msg);
        m_message = m;
        if (m.entries != nullptr) m_message.entries = static_cast<const unsigned char*>(zmq_msg_data(&m_msg)) + at;
        m_next = 0;
        m_left = m.header.count;
    }
    // The next `most` changes (at least one, at most those left): [*from, *from + n), n returned.
    uint32_t Next(int most, uint32_t* from) {
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(std::max(most, 1)), m_left);
        *from = m_next;
        m_next += n;
        m_left -= n;
        return n;
    }
    uint32_t Left() const { return m_left; }
    const FanoutMessage& Message() const { return m_message; }
    void Drop() {
        m_left = 0;
        m_next = 0;
        m_message = FanoutMessage{};
        zmq_msg_close(&m_msg);
        zmq_msg_init(&m_msg);
    }

private:
    zmq_msg_t m_msg;
    FanoutMessage m_message;
    uint32_t m_next = 0, m_left = 0;
};

}  // namespace mdfeed
