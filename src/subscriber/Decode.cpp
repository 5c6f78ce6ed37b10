// The checks every mdfanout message passes before a subscriber looks at it.
#include <cstring>

#include "mdfeed/subscriber.hpp"

namespace mdfeed {

const char* DecodeErrorName(DecodeError error) {
    switch (error) {
        case DecodeError::None: return "ok";
        case DecodeError::Short: return "shorter than a header";
        case DecodeError::BadMagic: return "not an mdfanout message";
        case DecodeError::ForeignVersion: return "another format version";
        case DecodeError::UnknownKind: return "unknown kind";
        case DecodeError::BadLength: return "length does not match the record count";
        case DecodeError::BadCount: return "record count not allowed for its kind";
        case DecodeError::BadSlot: return "slot outside the table";
        case DecodeError::BadEvent: return "unknown event";
    }
    // Reached only by a value that matches no case. The switch has no default label, so a compiler
    // can warn when an enumerator is added without its text.
    return "unknown error";
}

namespace {

// A version-2 reply: a block after the header, entries with their receive times.
bool IsReply(const mdfanout_header& h) {
    // The version has to be tested along with the kind: a version-1 snapshot has the same kind but
    // no block, and its entries are the plain ones.
    return h.version == MDFANOUT_VERSION_2 &&
           (h.kind == MDFANOUT_KIND_SNAPSHOT || h.kind == MDFANOUT_KIND_REPLAY || h.kind == MDFANOUT_KIND_REPLAYED);
}

}  // namespace

// The index is not checked here: i must be below header.count of a message DecodeFanoutMessage
// accepted, whose bytes are still alive. Fields are copied with memcpy because the entries may lie
// at any alignment in the received bytes.
void FanoutMessage::Entry(uint32_t i, uint32_t* slot, instrument* record) const {
    if (IsReply(header)) {
        const unsigned char* p = entries + static_cast<size_t>(i) * sizeof(mdfanout_stamped_entry);
        memcpy(slot, p + offsetof(mdfanout_stamped_entry, slot), sizeof *slot);
        memcpy(record, p + offsetof(mdfanout_stamped_entry, record), sizeof *record);
        return;
    }
    const unsigned char* p = entries + static_cast<size_t>(i) * sizeof(mdfanout_entry);
    memcpy(slot, p + offsetof(mdfanout_entry, slot), sizeof *slot);
    memcpy(record, p + offsetof(mdfanout_entry, record), sizeof *record);
}

uint64_t FanoutMessage::RecvNs(uint32_t i) const {
    if (IsReply(header)) {
        uint64_t ns;
        memcpy(&ns,
               entries + static_cast<size_t>(i) * sizeof(mdfanout_stamped_entry) +
                   offsetof(mdfanout_stamped_entry, recv_ns),
               sizeof ns);
        return ns;
    }
    // 0 stands for "no receive time", so a caller can't tell an unstamped record from one stamped
    // 0.
    if (header.kind != MDFANOUT_KIND_UPDATE || (header.flags & MDFANOUT_FLAG_RECV_NS) == 0) return 0;
    uint32_t low;
    memcpy(&low, entries + static_cast<size_t>(i) * sizeof(mdfanout_entry) + offsetof(mdfanout_entry, reserved),
           sizeof low);
    // A plain entry has room for the low 32 bits only; the high half is shared by the whole
    // message in header.detail. With detail 1 and low 5 the result is 4294967301.
    return (static_cast<uint64_t>(header.detail) << 32) | low;
}

bool FanoutMessage::Reply(mdfanout_reply* out) const {
    // Cleared before the test, so that a caller that goes on after false reads zeros:
    // _HandleSnapshot takes next_position from here for a version-1 snapshot too.
    memset(out, 0, sizeof *out);
    if (!IsReply(header)) return false;
    memcpy(out, entries - sizeof(mdfanout_reply), sizeof *out);
    return true;
}

// On success out->entries points into data, nothing is copied but the header, so the caller keeps
// the bytes alive and rebases the pointer if they move, as MessageInHand::Take does. On an error
// *out is left untouched.
DecodeError DecodeFanoutMessage(const void* data, size_t size, FanoutMessage* out) {
    if (data == nullptr || size < sizeof(mdfanout_header)) return DecodeError::Short;
    const auto* bytes = static_cast<const unsigned char*>(data);
    mdfanout_header h;
    memcpy(&h, bytes, sizeof h);
    if (h.magic != MDFANOUT_MAGIC) return DecodeError::BadMagic;
    if (h.version != MDFANOUT_VERSION && h.version != MDFANOUT_VERSION_2) return DecodeError::ForeignVersion;
    if (h.version == MDFANOUT_VERSION && (h.kind < MDFANOUT_KIND_UPDATE || h.kind > MDFANOUT_KIND_SNAPSHOT))
        return DecodeError::UnknownKind;
    // Version 2 adds requests and replies of the snapshot socket only: a message of the
    // stream under it is of no version this library knows.
    if (h.version == MDFANOUT_VERSION_2 && h.kind >= MDFANOUT_KIND_UPDATE && h.kind < MDFANOUT_KIND_SNAPSHOT_REQUEST)
        return DecodeError::ForeignVersion;
    if (h.version == MDFANOUT_VERSION_2 && (h.kind < MDFANOUT_KIND_SNAPSHOT_REQUEST || h.kind > MDFANOUT_KIND_REPLAYED))
        return DecodeError::UnknownKind;
    // count is bounded before the multiplication, so the length check cannot overflow.
    if (h.count > MDFANOUT_MAX_RECORDS) return DecodeError::BadCount;
    const bool reply = IsReply(h);
    // The size must match exactly, so trailing bytes are refused as well as a cut message. Once
    // this holds, the entry loop below stays inside the buffer.
    if (size != (reply ? mdfanout_reply_bytes(h.count) : mdfanout_message_bytes(h.count)))
        return DecodeError::BadLength;
    switch (h.kind) {
        case MDFANOUT_KIND_UPDATE:
            if (h.count == 0) return DecodeError::BadCount;
            break;
        case MDFANOUT_KIND_EVENT:
            if (h.count != 0) return DecodeError::BadCount;
            if (h.detail < MDFANOUT_EVENT_ATTACHED || h.detail > MDFANOUT_EVENT_ALIVE) return DecodeError::BadEvent;
            break;
        case MDFANOUT_KIND_REPLAY:
            if (h.count == 0) return DecodeError::BadCount;
            break;
        case MDFANOUT_KIND_HEARTBEAT:
        case MDFANOUT_KIND_SNAPSHOT_REQUEST:
        case MDFANOUT_KIND_RESUME_REQUEST:
        case MDFANOUT_KIND_REPLAYED:
            if (h.count != 0) return DecodeError::BadCount;
            break;
        // A snapshot ends up here and may hold no records at all.
        default: break;
    }
    const unsigned char* entries = bytes + sizeof(mdfanout_header) + (reply ? sizeof(mdfanout_reply) : 0);
    const size_t stride = reply ? sizeof(mdfanout_stamped_entry) : sizeof(mdfanout_entry);
    for (uint32_t i = 0; i < h.count; ++i) {
        uint32_t slot;
        // Reads the slot at the very start of the entry for both strides, so slot has to stay the
        // first member of both layouts.
        memcpy(&slot, entries + static_cast<size_t>(i) * stride, sizeof slot);
        // One bad slot refuses the whole message. SourceLink indexes its tables with the slot and
        // does not check it again.
        if (slot >= MDFANOUT_MAX_RECORDS) return DecodeError::BadSlot;
    }
    out->header = h;
    out->entries = entries;
    return DecodeError::None;
}

}  // namespace mdfeed
