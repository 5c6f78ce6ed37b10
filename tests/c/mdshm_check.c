/* The reader API compiles as strict C11 (with the POSIX names it documents). */
#define _XOPEN_SOURCE 700
#include "mdfeed/mdshm.h"

int mdshm_c_check(void) {
    mdshm_view view;
    char err[256];
    if (mdshm_attach(&view, NULL, NULL, NULL, err, sizeof err) != 0) return -1;
    mdshm_cursor cursor;
    mdshm_cursor_at_writer(&view, &cursor);
    uint32_t slot = 0;
    uint64_t lost = 0;
    instrument record;
    mdshm_read_info info;
    int result = mdshm_next(&view, &cursor, &slot, &lost);
    result += mdshm_copy_record(&view, slot, &record, &info);
    mdshm_detach(&view);
    return result;
}
