/* Compiled as strict C11: the public header's layout assertions hold for C callers too. */
#include "mdfeed/commonheader.h"

static void on_update(instrument* inst) { (void)inst; }

void commonheader_c_check(void) {
    void (*cb)(instrument*) = on_update;
    int (*entry)(char*, int*) = vela_recv;
    (void)cb;
    (void)entry;
}
