/* Virtual ExaNIC: the part of libexanic's fifo_rx.h that the handler uses. */
#ifndef EXANIC_FIFO_RX_H
#define EXANIC_FIFO_RX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "exanic.h"
#include "time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct exanic_rx exanic_rx_t;

/* Frame status values, returned negated by exanic_receive_frame. */
enum {
    EXANIC_RX_FRAME_OK = 0,
    EXANIC_RX_FRAME_ABORTED = 1,
    EXANIC_RX_FRAME_CORRUPT = 2,
    EXANIC_RX_FRAME_HWOVFL = 3,
    EXANIC_RX_FRAME_SWOVFL = 256,
    EXANIC_RX_FRAME_TRUNCATED = 257
};

/* Reading starts at the newest frame; every reader keeps its own position. */
exanic_rx_t *exanic_acquire_rx_buffer(exanic_t *exanic, int port_number, int buffer_number);
void exanic_release_rx_buffer(exanic_rx_t *rx);

/* 0 when nothing waits (never blocks before a frame starts), else the frame length,
 * or a negated status: -1 aborted, -2 corrupt, -3 hardware overflow,
 * -256 software overflow (reader lapped, resynchronised to the newest frame),
 * -257 truncated (frame longer than size; consumed). timestamp may be NULL. */
ssize_t exanic_receive_frame(exanic_rx_t *rx, char *rx_buf, size_t rx_buf_size, exanic_cycles32_t *timestamp);

#ifdef __cplusplus
}
#endif

#endif
