/* Receive buffers of a virtual card: one reader position per buffer over the
 * port's shared ring (layout and writer protocol in card_layout.h). */
#include <exanic/fifo_rx.h>

#include <stdlib.h>
#include <string.h>

#include "exanic_internal.h"

exanic_rx_t *exanic_acquire_rx_buffer(exanic_t *exanic, int port_number, int buffer_number)
{
    if (exanic == NULL) {
        vcard_set_error("no card handle");
        return NULL;
    }
    if (port_number < 0 || port_number >= VCARD_PORTS) {
        vcard_set_error("invalid port number %d on %s: the virtual card has ports 0 and 1", port_number,
                        exanic->name);
        return NULL;
    }
    if (buffer_number != 0) {
        vcard_set_error("invalid rx buffer %d on %s: the virtual card has buffer 0 only", buffer_number,
                        exanic->name);
        return NULL;
    }
    exanic_rx_t *rx = calloc(1, sizeof *rx);
    if (rx == NULL) {
        vcard_set_error("out of memory acquiring an rx buffer on %s", exanic->name);
        return NULL;
    }
    __atomic_add_fetch(&exanic->ref_count, 1, __ATOMIC_RELAXED);
    rx->exanic = exanic;
    rx->port = port_number;
    rx->ring = vcard_ring(exanic->base, port_number);
    rx->head = &exanic->header->port[port_number].head;
    /* No backlog: the first frame received is the one the writer publishes next. */
    rx->position = __atomic_load_n(rx->head, __ATOMIC_ACQUIRE);
    return rx;
}

void exanic_release_rx_buffer(exanic_rx_t *rx)
{
    if (rx == NULL)
        return;
    exanic_release_handle(rx->exanic);
    free(rx);
}

/* Lapped (or a ring that makes no sense): continue from the writer's position. */
static ssize_t resync(exanic_rx_t *rx)
{
    rx->position = __atomic_load_n(rx->head, __ATOMIC_ACQUIRE);
    return -EXANIC_RX_FRAME_SWOVFL;
}

static void copy_payload(char *dst, const struct vcard_chunk *chunk, size_t bytes)
{
    uint64_t words[VCARD_CHUNK_WORDS];
    size_t n = (bytes + 7) / 8;
    for (size_t w = 0; w < n; ++w)
        words[w] = __atomic_load_n(&chunk->data[w], __ATOMIC_ACQUIRE);
    memcpy(dst, words, bytes);
}

ssize_t exanic_receive_frame(exanic_rx_t *rx, char *rx_buf, size_t rx_buf_size, exanic_cycles32_t *timestamp)
{
    const uint64_t start = rx->position;
    struct vcard_chunk *first = vcard_slot(rx->ring, start);
    const uint64_t first_word = __atomic_load_n(&first->info, __ATOMIC_ACQUIRE);
    const struct vcard_info head_info = vcard_info_unpack(first_word);
    const uint8_t generation = vcard_generation(start);

    if (head_info.generation != generation || (head_info.flags & VCARD_INFO_BUSY)) {
        /* Still last lap's chunk, or this lap's being written: nothing waits. */
        if (head_info.generation == (uint8_t)(generation - 1) || head_info.generation == generation)
            return 0;
        return resync(rx);
    }

    struct vcard_info info = head_info;
    uint64_t position = start;
    size_t length = 0;
    int truncated = 0;
    for (unsigned n = 0;; ++n) {
        if (n == VCARD_MAX_FRAME_CHUNKS)
            return resync(rx);
        const struct vcard_chunk *chunk = vcard_slot(rx->ring, position);
        if (position != start) {
            info = vcard_info_unpack(__atomic_load_n(&chunk->info, __ATOMIC_ACQUIRE));
            if (info.generation != vcard_generation(position) || (info.flags & VCARD_INFO_BUSY))
                return resync(rx);
        }
        if (info.length > VCARD_CHUNK_PAYLOAD)
            return resync(rx);
        const size_t bytes = info.length != 0 ? info.length : VCARD_CHUNK_PAYLOAD;
        if (!truncated && length + bytes > rx_buf_size)
            truncated = 1;
        if (!truncated)
            copy_payload(rx_buf + length, chunk, bytes);
        length += bytes;
        ++position;
        if (info.length != 0)
            break;
    }

    /* Sequence-lock check: a later lap marks the first chunk busy before it
     * rewrites any chunk of this frame. */
    if (__atomic_load_n(&first->info, __ATOMIC_RELAXED) != first_word)
        return resync(rx);

    rx->position = position;
    if (timestamp != NULL)
        *timestamp = head_info.timestamp;
    /* libexanic checks the size before the status: a frame too long is truncated,
     * whatever its status. */
    if (truncated)
        return -EXANIC_RX_FRAME_TRUNCATED;
    if (info.status != EXANIC_RX_FRAME_OK)
        return -(ssize_t)info.status;
    return (ssize_t)length;
}
