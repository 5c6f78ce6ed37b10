/* Virtual ExaNIC: the part of libexanic's exanic.h that the handler uses. */
#ifndef EXANIC_EXANIC_H
#define EXANIC_EXANIC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vcard_header;

/* A handle. As in libexanic its fields are visible; callers read tick_hz only. */
typedef struct exanic {
    char name[65];
    void *base; /* the whole card, mapped shared */
    size_t size;
    struct vcard_header *header;
    int ref_count;    /* the caller's handle plus one per receive buffer, as in libexanic */
    uint32_t tick_hz; /* the card's clock rate; 0: it keeps no time */
} exanic_t;

/* Opens the card named like "exanic0"; NULL on failure, reason in exanic_get_last_error(). */
exanic_t *exanic_acquire_handle(const char *device_name);
void exanic_release_handle(exanic_t *exanic);
/* Text of the last failure on the calling thread. */
const char *exanic_get_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
