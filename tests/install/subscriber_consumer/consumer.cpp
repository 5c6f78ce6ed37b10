// Uses the installed subscriber library: decodes a heartbeat, refuses a foreign version,
// and starts a subscriber (connecting needs no server).
#include <cstdio>
#include <cstring>

#include "mdfeed/subscriber.hpp"

int main() {
    mdfanout_header h;
    memset(&h, 0, sizeof h);
    h.magic = MDFANOUT_MAGIC;
    h.version = MDFANOUT_VERSION;
    h.kind = MDFANOUT_KIND_HEARTBEAT;
    // The count stays 0, so the header alone is the whole message; reading 42 back shows that
    // decoding filled m from it.
    h.seq = 42;
    mdfeed::FanoutMessage m;
    if (mdfeed::DecodeFanoutMessage(&h, sizeof h, &m) != mdfeed::DecodeError::None || m.header.seq != 42) {
        fprintf(stderr, "subscriber consumer: a heartbeat did not decode\n");
        return 1;
    }
    // Only the version differs from the message accepted above, so the refusal can have no other
    // cause.
    h.version = MDFANOUT_VERSION + 1;
    if (mdfeed::DecodeFanoutMessage(&h, sizeof h, &m) != mdfeed::DecodeError::ForeignVersion) {
        fprintf(stderr, "subscriber consumer: a foreign version was not refused\n");
        return 1;
    }
    mdfeed::SubscriberOptions options;
    // Nothing has to listen here: Start must succeed and leave the state at Synchronising.
    options.updates = "tcp://127.0.0.1:1";
    options.snapshots = "tcp://127.0.0.1:1";
    mdfeed::Subscriber sub(options);
    std::string error;
    if (!sub.Start(&error) || sub.State() != mdfeed::SubscriberState::Synchronising) {
        fprintf(stderr, "subscriber consumer: %s\n", error.c_str());
        return 1;
    }
    // The result is not checked; the call only has to link and return.
    sub.Poll(std::chrono::milliseconds(0));
    printf("subscriber consumer: ok\n");
    return 0;
}
