/* A consumer of the public headers, compiled by check_headers.sh as C and as C++ in every
 * standard the headers support, after each prelude: it must build without a warning and
 * run (the clock and the attach path link against libc as they are). */
#include "mdfeed/commonheader.h"
#include "mdfeed/mdfanout.h"
#include "mdfeed/mdshm.h"

static int contains(const char* text, const char* part) { return strstr(text, part) != NULL; }

int main(void) {
    const uint64_t t1 = mdshm_monotonic_ns();
    const uint64_t t2 = mdshm_monotonic_ns();
    if (t1 == 0 || t2 < t1) {
        fprintf(stderr, "monotonic clock: %llu then %llu\n", (unsigned long long)t1, (unsigned long long)t2);
        return 1;
    }
    mdshm_view view;
    char err[512];
    if (mdshm_attach(&view, "/nonexistent/mdfeed/key_e", "/nonexistent/mdfeed/key_f", NULL, err, sizeof err) != -1 ||
        !contains(err, "/nonexistent/mdfeed/key_e")) {
        fprintf(stderr, "attach without key files: [%s]\n", err);
        return 1;
    }
    mdfanout_header header;
    memset(&header, 0, sizeof header);
    header.magic = MDFANOUT_MAGIC;
    if (mdfanout_message_bytes(2) != sizeof header + 2 * sizeof(mdfanout_entry) || header.magic != 0x4F46444Du) {
        fprintf(stderr, "fan-out message size %zu\n", mdfanout_message_bytes(2));
        return 1;
    }
    /* Reserved words named since keep their earlier names: code that named them still builds. */
    mdshm_header h;
    mdshm_tape_entry e;
    memset(&h, 0, sizeof h);
    memset(&e, 0, sizeof e);
    h.reserved0 = 1;
    h.reserved2[0] = 2;
    h.reserved2[4] = 3;
    e.reserved0 = 4;
    e.reserved1 = 5;
    if (h.flags != 1 || h.playback_from_ns != 2 || h.playback_end != 3 || e.pub_delay_ns != 4 || e.recv_ns != 5) {
        fprintf(stderr, "aliases of the earlier names\n");
        return 1;
    }
    instrument record;
    memset(&record, 0, sizeof record);
    return mdshm_copy_record(&view, MDSHM_SLOT_COUNT, &record, NULL) == MDSHM_COPY_BAD_SLOT ? 0 : 1;
}
