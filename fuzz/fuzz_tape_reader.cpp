// libFuzzer target for the tape's reader API (mdfeed/mdshm.h) against corrupt segments: any
// process that can write the tape can put anything in its header and entries.
//
// Input: [segment bytes 4][entries 8][magic ok 1][version 4][entry bytes 4][tape run 1]
// [ring_count 8][delta 4][cursor run 1] then entry images (position 8, slot 4) written from
// the reader's position on; the rest of the tape holds zeros.
//
// The header is taken only when it is one and the segment holds its entries; then every
// input must end (no more events than entries), every update must be the entry for its
// position with a slot of the table, and a lapped reader resumes at the writer's position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "mdfeed/mdshm.h"

namespace {

constexpr uint64_t kMaxEntries = 4 * MDSHM_TAPE_MIN_ENTRIES;

struct Segments {
    std::vector<uint64_t> tape = std::vector<uint64_t>(MDSHM_TAPE_BYTES(kMaxEntries) / 8);
    mdshm_companion companion{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Segments* s = new Segments;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    memset(s->tape.data(), 0, s->tape.size() * 8);
    const size_t bytes = TakeOrZero<uint32_t>(p, end) % (s->tape.size() * 8 + 1);
    auto* h = reinterpret_cast<mdshm_tape_header*>(s->tape.data());
    h->entries = TakeOrZero<uint64_t>(p, end);
    h->magic = TakeOrZero<uint8_t>(p, end) & 1 ? MDSHM_TAPE_MAGIC : 0x1234;
    h->version = TakeOrZero<uint32_t>(p, end) & 3;
    h->header_bytes = MDSHM_TAPE_HEADER_BYTES;
    h->entry_bytes = TakeOrZero<uint32_t>(p, end) & 1 ? MDSHM_TAPE_ENTRY_BYTES : 256;
    h->run_id = 6 + (TakeOrZero<uint8_t>(p, end) % 3);  // behind, at or ahead of the companion's 7

    mdshm_tape tape;
    if (mdshm_tape_view_init(&tape, s->tape.data(), bytes, nullptr, 0) != 0) {
        if (tape.header != nullptr) abort();  // refused but taken
        return 0;
    }
    if (tape.count < MDSHM_TAPE_MIN_ENTRIES || (tape.count & (tape.count - 1)) != 0 ||
        MDSHM_TAPE_BYTES(tape.count) > bytes) {
        abort();  // taken though it cannot be a tape of this segment
    }

    mdshm_header& ch = s->companion.header;
    ch.magic = MDSHM_MAGIC;
    ch.version = MDSHM_VERSION;
    ch.run_id = 7;
    ch.ring_count = TakeOrZero<uint64_t>(p, end);
    const uint32_t delta = TakeOrZero<uint32_t>(p, end);
    mdshm_cursor cursor{ch.ring_count - delta, (TakeOrZero<uint8_t>(p, end) & 1) ? 8u : 7u};
    auto* entries =
        reinterpret_cast<mdshm_tape_entry*>(reinterpret_cast<char*>(s->tape.data()) + MDSHM_TAPE_HEADER_BYTES);
    for (uint64_t pos = cursor.next; end - p >= 12; ++pos) {
        mdshm_tape_entry& e = entries[pos & (tape.count - 1)];
        memcpy(&e.position, p, 8);
        memcpy(&e.slot, p + 8, 4);
        p += 12;
    }

    mdshm_view view;
    mdshm_view_init(&view, nullptr, nullptr, &s->companion);
    uint64_t events = 0;
    for (;;) {
        mdshm_tape_entry out;
        uint64_t lost = 0;
        const uint64_t expected = cursor.next;
        const int event = mdshm_tape_next(&view, &tape, &cursor, &out, &lost);
        if (event == MDSHM_NEXT_NONE || event == MDSHM_NEXT_NO_TAPE) break;
        if (++events > tape.count + 2) abort();  // the reader would never be idle
        if (event == MDSHM_NEXT_UPDATE && (out.position != expected || out.slot >= MDSHM_SLOT_COUNT)) abort();
        if (event == MDSHM_NEXT_LAPPED && lost == 0) abort();
    }
    return 0;
}
