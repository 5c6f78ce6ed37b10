// The checks of a snapshot request, each with the words the log gives it.
#include "SnapshotRequest.h"

#include <cstdio>
#include <cstring>

#include "mdfeed/mdfanout.h"

namespace mdfanout {

// The checks run from the outside in: frame count, size, magic, version, then kind and count,
// since a field can be relied on only once those before it hold. `out` is written after the last
// check, so a rejected request leaves it as it was.
std::string ParseSnapshotRequest(const std::vector<std::string>& frames, SnapshotRequest* out) {
    char why[160];
    // [identity][request], or [identity][empty][request] from a REQ socket.
    const bool delimited = frames.size() == 3 && frames[1].empty();
    if (frames.size() != 2 && !delimited) {
        // The test for no frames keeps size() - 1 from wrapping around to a huge number.
        snprintf(why, sizeof why,
                 "%zu frames after the identity, not 1 (from a DEALER) or an empty delimiter and 1 (from a REQ)",
                 frames.empty() ? 0 : frames.size() - 1);
        return why;
    }
    const std::string& body = frames.back();
    mdfanout_header req;
    // An exact match, so the copy below neither reads past the frame nor ignores trailing bytes.
    if (body.size() != sizeof req) {
        snprintf(why, sizeof why, "%zu bytes, not the %zu of a header", body.size(), sizeof req);
        return why;
    }
    // Copied rather than cast, since the string's bytes need not be aligned for the header.
    memcpy(&req, body.data(), sizeof req);
    if (req.magic != MDFANOUT_MAGIC) {
        snprintf(why, sizeof why, "magic 0x%08X, not 0x%08X", req.magic, MDFANOUT_MAGIC);
        return why;
    }
    if (req.version != MDFANOUT_VERSION && req.version != MDFANOUT_VERSION_2) {
        snprintf(why, sizeof why, "version %u", req.version);
        return why;
    }
    if (req.version == MDFANOUT_VERSION && req.kind != MDFANOUT_KIND_SNAPSHOT_REQUEST) {
        snprintf(why, sizeof why, "kind %u, not %u (a snapshot request)", req.kind, MDFANOUT_KIND_SNAPSHOT_REQUEST);
        return why;
    }
    if (req.version == MDFANOUT_VERSION_2 && req.kind != MDFANOUT_KIND_SNAPSHOT_REQUEST &&
        req.kind != MDFANOUT_KIND_RESUME_REQUEST) {
        snprintf(why, sizeof why, "kind %u of version 2, not %u (a snapshot request) or %u (a resume request)",
                 req.kind, MDFANOUT_KIND_SNAPSHOT_REQUEST, MDFANOUT_KIND_RESUME_REQUEST);
        return why;
    }
    if (req.count != 0) {
        snprintf(why, sizeof why, "count %u, not 0", req.count);
        return why;
    }
    out->identity = frames[0];
    out->delimited = delimited;
    out->token = req.detail;
    out->version = req.version;
    out->kind = req.kind;
    // Only a resume request uses these three; for a plain snapshot they become 0 whatever the
    // header carried.
    out->runId = req.kind == MDFANOUT_KIND_RESUME_REQUEST ? req.run_id : 0;
    out->epoch = req.kind == MDFANOUT_KIND_RESUME_REQUEST ? req.epoch : 0;
    out->position = req.kind == MDFANOUT_KIND_RESUME_REQUEST ? req.seq : 0;
    return "";
}

}  // namespace mdfanout
