// libFuzzer target for the subscriber's decoding of mdfanout messages (mdfeed/subscriber.hpp):
// every frame from the network passes DecodeFanoutMessage before anything looks at it.
//
// Input: the frame itself. A frame that decodes must be exactly as long as its header
// says (a version-2 reply with its block and stamped entries), and every entry must name a
// slot of the table; reading every entry must stay
// inside the frame (ASan checks the exact-size copy).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mdfeed/subscriber.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so that a read one byte past the frame is reported.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) memcpy(frame.get(), data, size);
    mdfeed::FanoutMessage m;
    const mdfeed::DecodeError e = mdfeed::DecodeFanoutMessage(frame.get(), size, &m);
    if (e != mdfeed::DecodeError::None) {
        if (mdfeed::DecodeErrorName(e) == nullptr) abort();
        return 0;
    }
    mdfanout_reply reply;
    const bool v2 = m.Reply(&reply);
    if ((v2 ? mdfanout_reply_bytes(m.header.count) : mdfanout_message_bytes(m.header.count)) != size) abort();
    if ((m.header.kind == MDFANOUT_KIND_UPDATE || m.header.kind == MDFANOUT_KIND_REPLAY) && m.header.count == 0)
        abort();
    for (uint32_t i = 0; i < m.header.count; ++i) {
        uint32_t slot;
        instrument rec;
        m.Entry(i, &slot, &rec);
        if (slot >= MDFANOUT_MAX_RECORDS) abort();
        (void)m.RecvNs(i);
    }
    return 0;
}
