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
    // Reached by a value outside the enumeration, for instance one cast from an integer.
    return "unknown error";
}

// Copies with memcpy because entries points into a raw message buffer that need not be aligned for
// these types. The index is not checked here: i must be below header.count.
void FanoutMessage::Entry(uint32_t i, uint32_t* slot, instrument* record) const {
    const unsigned char* p = entries + static_cast<size_t>(i) * sizeof(mdfanout_entry);
    memcpy(slot, p + offsetof(mdfanout_entry, slot), sizeof *slot);
    memcpy(record, p + offsetof(mdfanout_entry, record), sizeof *record);
}

// Fills *out only on success. Its entries pointer refers into data, not to a copy, so the result
// is usable only as long as the caller keeps that buffer.
DecodeError DecodeFanoutMessage(const void* data, size_t size, FanoutMessage* out) {
    if (data == nullptr || size < sizeof(mdfanout_header)) return DecodeError::Short;
    const auto* bytes = static_cast<const unsigned char*>(data);
    mdfanout_header h;
    memcpy(&h, bytes, sizeof h);
    // Magic and version come first, since the other fields can be interpreted only once the format
    // is known.
    if (h.magic != MDFANOUT_MAGIC) return DecodeError::BadMagic;
    if (h.version != MDFANOUT_VERSION) return DecodeError::ForeignVersion;
    if (h.kind < MDFANOUT_KIND_UPDATE || h.kind > MDFANOUT_KIND_SNAPSHOT) return DecodeError::UnknownKind;
    // count is bounded before the multiplication, so the length check cannot overflow.
    if (h.count > MDFANOUT_MAX_RECORDS) return DecodeError::BadCount;
    // The size must match exactly: trailing bytes are refused just like missing ones.
    if (size != mdfanout_message_bytes(h.count)) return DecodeError::BadLength;
    switch (h.kind) {
        case MDFANOUT_KIND_UPDATE:
            if (h.count == 0) return DecodeError::BadCount;
            break;
        case MDFANOUT_KIND_EVENT:
            if (h.count != 0) return DecodeError::BadCount;
            if (h.detail < MDFANOUT_EVENT_ATTACHED || h.detail > MDFANOUT_EVENT_ALIVE) return DecodeError::BadEvent;
            break;
        case MDFANOUT_KIND_HEARTBEAT:
        case MDFANOUT_KIND_SNAPSHOT_REQUEST:
            if (h.count != 0) return DecodeError::BadCount;
            break;
        // A snapshot lands here: any count up to the maximum is fine, including 0 for an empty
        // table.
        default: break;
    }
    const unsigned char* entries = bytes + sizeof(mdfanout_header);
    // Every slot is checked before the message is accepted, so the subscriber can index its tables
    // with them without testing again, and a bad last entry cannot leave a message half applied.
    for (uint32_t i = 0; i < h.count; ++i) {
        uint32_t slot;
        memcpy(&slot, entries + static_cast<size_t>(i) * sizeof(mdfanout_entry) + offsetof(mdfanout_entry, slot),
               sizeof slot);
        if (slot >= MDFANOUT_MAX_RECORDS) return DecodeError::BadSlot;
    }
    out->header = h;
    out->entries = entries;
    return DecodeError::None;
}

}  // namespace mdfeed
