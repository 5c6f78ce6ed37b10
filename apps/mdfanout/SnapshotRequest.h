// A request as mdfanout's ROUTER receives it: the peer's identity frame, then either the
// request (from a DEALER) or an empty delimiter and the request (from a REQ socket, which
// expects the delimiter back in the reply). The request is one mdfanout_header of kind
// MDFANOUT_KIND_SNAPSHOT_REQUEST (version 1 or 2) or MDFANOUT_KIND_RESUME_REQUEST (version
// 2), count 0, `detail` the token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mdfanout {

struct SnapshotRequest {
    std::string identity;    // the ROUTER's identity frame of the peer
    bool delimited = false;  // sent by a REQ socket: the reply starts with an empty frame too
    uint32_t token = 0;      // echoed in the snapshot's `detail`
    uint16_t version = 1;    // 2: the reply is of version 2 (positions, receive times)
    uint16_t kind = 0;       // MDFANOUT_KIND_SNAPSHOT_REQUEST or (version 2) MDFANOUT_KIND_RESUME_REQUEST
    // A resume request: the publisher run and epoch of the reader's last change, and the tape
    // position of the first change it wants.
    uint64_t runId = 0, epoch = 0, position = 0;
};

// Checks `frames` against the format; "" and `out` filled when it is a request of this
// version, else what is wrong with it, in words for the log.
std::string ParseSnapshotRequest(const std::vector<std::string>& frames, SnapshotRequest* out);

}  // namespace mdfanout
