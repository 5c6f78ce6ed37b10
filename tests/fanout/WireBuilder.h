// Builds mdfanout messages byte by byte, for tests that play the fan-out's side.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mdfeed/mdfanout.h"
#include "mdfeed/mdshm.h"

namespace fanout_test {

// A record that names itself: inst_id "I<slot>", last price `px`.
inline instrument Record(uint32_t slot, double px) {
    instrument r;
    // The zero fill gives the fields not set below a known value and leaves the NUL after inst_id,
    // since the memcpy copies only the characters.
    memset(&r, 0, sizeof r);
    const std::string id = "I" + std::to_string(slot);
    memcpy(r.inst_id, id.data(), id.size());
    r.last_px = px;
    // The fraction is dropped: px 12.75 gives change_no 12, so prices that differ only after the
    // point share a change number. px must not be negative and must stay below 2^32, as a
    // conversion out of range is undefined.
    r.change_no = static_cast<uint32_t>(px);
    return r;
}

// These values go into the header of each message built; a test changes one between calls to play
// another run, epoch or state.
struct Wire {
    uint64_t fanoutRun = 11;
    uint64_t runId = 22;
    uint64_t epoch = 33;
    uint32_t state = MDSHM_STATE_LIVE;
    uint32_t flags = 0;  // MDFANOUT_FLAG_*

    std::vector<unsigned char> Message(uint16_t kind, uint64_t seq, uint32_t detail = 0,
                                       const std::vector<std::pair<uint32_t, instrument>>& records = {}) const {
        mdfanout_header h;
        memset(&h, 0, sizeof h);
        h.magic = MDFANOUT_MAGIC;
        h.version = MDFANOUT_VERSION;
        h.kind = kind;
        h.count = static_cast<uint32_t>(records.size());
        h.state = state;
        h.detail = detail;
        h.flags = flags;
        h.fanout_run = fanoutRun;
        h.run_id = runId;
        h.epoch = epoch;
        h.seq = seq;
        std::vector<unsigned char> out(mdfanout_message_bytes(h.count));
        memcpy(out.data(), &h, sizeof h);
        for (size_t i = 0; i < records.size(); ++i) {
            // Entry i starts at mdfanout_message_bytes(i), the size of a message with i entries.
            // It is filled in a local and copied in as bytes, because that offset need not be
            // aligned for the struct.
            mdfanout_entry e;
            memset(&e, 0, sizeof e);
            e.slot = records[i].first;
            e.record = records[i].second;
            memcpy(out.data() + mdfanout_message_bytes(static_cast<uint32_t>(i)), &e, sizeof e);
        }
        return out;
    }
    struct Stamped {
        uint32_t slot;
        instrument record;
        uint64_t recvNs;
    };
    // A version-2 reply (SNAPSHOT, REPLAY, REPLAYED): the header, its block, stamped entries.
    std::vector<unsigned char> Reply(uint16_t kind, uint64_t seq, uint32_t token, const mdfanout_reply& block,
                                     const std::vector<Stamped>& records) const {
        // Message without records supplies the common header fields and puts the token in detail;
        // version and count are then replaced, and count must be set before it sizes the buffer.
        std::vector<unsigned char> head = Message(kind, seq, token);
        mdfanout_header h;
        memcpy(&h, head.data(), sizeof h);
        h.version = MDFANOUT_VERSION_2;
        h.count = static_cast<uint32_t>(records.size());
        std::vector<unsigned char> out(mdfanout_reply_bytes(h.count));
        memcpy(out.data(), &h, sizeof h);
        memcpy(out.data() + sizeof h, &block, sizeof block);
        for (size_t i = 0; i < records.size(); ++i) {
            mdfanout_stamped_entry e;
            memset(&e, 0, sizeof e);
            e.slot = records[i].slot;
            e.recv_ns = records[i].recvNs;
            e.record = records[i].record;
            memcpy(out.data() + mdfanout_reply_bytes(static_cast<uint32_t>(i)), &e, sizeof e);
        }
        return out;
    }
    std::vector<unsigned char> Update(uint64_t seq, uint32_t slot, double px) const {
        return Message(MDFANOUT_KIND_UPDATE, seq, 0, {{slot, Record(slot, px)}});
    }
};

}  // namespace fanout_test
