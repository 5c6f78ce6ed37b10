// libFuzzer target for the shared-memory reader API (mdfeed/mdshm.h) that shm_reader, mdtop
// and the Python package follow the publisher with, against corrupt segments: any process
// that can write them can put anything in the ring, the companion header and the seqlocks.
//
// Input: [ring_count 8][delta 4][run 1][state 4][seq fill 1] then ring entries (2 bytes LE
// each) written from the reader's position on; the rest of the ring holds either end
// markers or slot numbers (a ring with no end marker at all). The reader stands `delta`
// entries behind the writer (any value: wraps included) in the same run, or another one.
//
// Every input must end (no event loop longer than the ring), every update must name a
// slot of the table, and a copy must be whole, refused or reported busy, never out of range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "mdfeed/mdshm.h"

namespace {

struct Segments {
    std::unique_ptr<share_t> table = std::make_unique<share_t>();
    std::unique_ptr<uint16_t[]> ring = std::make_unique<uint16_t[]>(MDSHM_RING_ENTRIES);
    std::unique_ptr<mdshm_companion> companion = std::make_unique<mdshm_companion>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Segments s;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    mdshm_header& h = s.companion->header;
    h.magic = MDSHM_MAGIC;
    h.version = MDSHM_VERSION;
    h.ring_count = TakeOrZero<uint64_t>(p, end);
    const uint32_t delta = TakeOrZero<uint32_t>(p, end);
    const uint8_t run = TakeOrZero<uint8_t>(p, end);
    h.state = TakeOrZero<uint32_t>(p, end);
    const uint8_t seqFill = TakeOrZero<uint8_t>(p, end);
    h.run_id = 7;
    h.epoch = 3;

    mdshm_cursor cursor{h.ring_count - delta, (run & 1) ? 8u : 7u};
    const uint16_t fill = (run & 2) ? MDSHM_RING_END : static_cast<uint16_t>(run * 97u);
    for (uint32_t i = 0; i < MDSHM_RING_ENTRIES; ++i) s.ring[i] = fill;
    for (uint64_t pos = cursor.next; end - p >= 2; ++pos) {
        s.ring[pos & (MDSHM_RING_ENTRIES - 1)] = static_cast<uint16_t>(p[0] | (p[1] << 8));
        p += 2;
    }
    // Odd words: slots a killed writer left in the middle of a write.
    for (uint32_t slot = 0; slot < MDSHM_SLOT_COUNT; slot += 997) s.companion->seq[slot] = (seqFill >> (slot % 8)) & 1u;

    mdshm_view view;
    mdshm_view_init(&view, s.table.get(), s.ring.get(), s.companion.get());
    constexpr uint32_t kCopiesPerInput = 64;
    uint32_t events = 0;
    uint32_t copies = 0;
    for (;;) {
        uint32_t slot = 0xFFFFFFFFu;
        uint64_t lost = 0;
        const int event = mdshm_next(&view, &cursor, &slot, &lost);
        if (event == MDSHM_NEXT_NONE && cursor.next >= h.ring_count) break;
        if (++events > MDSHM_RING_ENTRIES + 2) abort();  // the reader would never be idle
        if (event == MDSHM_NEXT_UPDATE) {
            if (slot >= MDSHM_SLOT_COUNT) abort();
            // A busy slot costs the reader its whole retry budget: copy a few per input only.
            if (++copies > kCopiesPerInput) continue;
            instrument copy;
            mdshm_read_info info;
            const int got = mdshm_copy_record(&view, slot, &copy, &info);
            const bool odd = (s.companion->seq[slot] & 1u) != 0;
            if (got == MDSHM_COPY_BAD_SLOT || (odd && got != MDSHM_COPY_BUSY) || (!odd && got == MDSHM_COPY_BUSY)) {
                abort();
            }
        } else if (event == MDSHM_NEXT_LAPPED && cursor.next != h.ring_count) {
            abort();  // a lapped reader resumes at the writer's position
        }
    }
    for (uint32_t slot = 0; slot < MDSHM_SLOT_COUNT; slot += 997) s.companion->seq[slot] = 0;
    return 0;
}
