/* Handles of the virtual libexanic: what exanic_t and exanic_rx_t hold. */
#ifndef VCARD_EXANIC_INTERNAL_H
#define VCARD_EXANIC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>

#include "card_layout.h"

#ifdef __cplusplus
static_assert(sizeof(((exanic_t *)0)->name) == VCARD_DEVICE_NAME_MAX + 1, "device names fit the handle");
#else
_Static_assert(sizeof(((exanic_t *)0)->name) == VCARD_DEVICE_NAME_MAX + 1, "device names fit the handle");
#endif

struct exanic_rx {
    exanic_t *exanic;
    int port;
    struct vcard_chunk *ring;
    uint64_t *head;    /* the port's published write position */
    uint64_t position; /* absolute chunk position of the next frame this reader takes */
};

/* Sets the text exanic_get_last_error() returns on this thread. */
void vcard_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
