/* Layout of a virtual ExaNIC in POSIX shared memory, shared by libexanic (the
 * readers) and the writer API (vcard::VirtualCard).
 *
 *   [header, 4 KiB][devkit registers, 4096 x 32 bit][port 0 ring, 2 MiB][port 1 ring, 2 MiB]
 *
 * A receive ring is VCARD_RING_CHUNKS chunks of 128 bytes: 120 payload bytes and
 * an 8-byte info word. The info word (little endian) holds
 *   bits  0..31  timestamp
 *   bits 32..39  frame status (EXANIC_RX_FRAME_*); meaningful in every chunk of a frame
 *   bits 40..47  bytes used in the last chunk of a frame (1..120); 0 in the other chunks
 *   bits 48..55  flags: VCARD_INFO_BUSY while the writer rewrites the chunk
 *   bits 56..63  generation: the lap of the ring the chunk was written in, mod 256
 *
 * Absolute chunk position q (a 64-bit count of chunks ever written on the port)
 * lives in slot q % VCARD_RING_CHUNKS and carries generation (q / VCARD_RING_CHUNKS) & 0xff.
 * A fresh ring holds generation 0xff everywhere ("lap -1"), so nothing reads as written.
 * As on the real card, a reader a multiple of 256 laps behind cannot tell; one that
 * polls at all is lapped long before that.
 *
 * Writer protocol for a frame of k chunks at position h (one writer per port):
 *   1. store every chunk's info as BUSY with its new generation (relaxed);
 *   2. store the payload words (release: each is ordered after the BUSY marks);
 *   3. store the final info of chunks h+1 .. h+k-1, then of chunk h (release);
 *   4. store head = h + k (release).
 * A reader that sees the first chunk final therefore sees the whole frame. Before
 * any payload of a later lap lands in the slots of a frame, the frame's first slot
 * is marked BUSY; the reader loads payload words with acquire, so one that saw a
 * later lap's word also sees that mark when it loads the first chunk's info again
 * (a sequence lock without fences, which ThreadSanitizer does not model). On x86
 * these acquire loads and release stores are plain moves.
 *
 * The card's clock counts ticks of tick_hz since the Unix epoch. A frame's info word carries
 * the low 32 bits of the count at its push; hw_time is the full count as the writer last
 * published it (at least every 1/8 s of pushes, and before the frame it stamps), as a
 * driver's info page keeps the time for libexanic. A card of tick_hz 0 keeps no time.
 *
 * Every shared word is accessed through __atomic builtins, which work on plain
 * memory across processes and keep ThreadSanitizer informed. */
#ifndef VCARD_CARD_LAYOUT_H
#define VCARD_CARD_LAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define VCARD_MAGIC 0x4452414356584E45ull /* "ENXVCARD" */
#define VCARD_VERSION 1u
#define VCARD_SHM_PREFIX "/mdfeed-vcard-"
#define VCARD_DEVICE_NAME_MAX 64

#define VCARD_PORTS 2
#define VCARD_REGISTERS 4096u
#define VCARD_CHUNK_SIZE 128u
#define VCARD_CHUNK_PAYLOAD 120u
#define VCARD_CHUNK_WORDS (VCARD_CHUNK_PAYLOAD / 8u)
#define VCARD_RING_SIZE (2u * 1024u * 1024u)
#define VCARD_RING_CHUNKS (VCARD_RING_SIZE / VCARD_CHUNK_SIZE)
#define VCARD_MAX_FRAME 16384u
#define VCARD_MAX_FRAME_CHUNKS ((VCARD_MAX_FRAME + VCARD_CHUNK_PAYLOAD - 1u) / VCARD_CHUNK_PAYLOAD)

#define VCARD_HEADER_SIZE 4096u
#define VCARD_REGISTERS_OFFSET VCARD_HEADER_SIZE
#define VCARD_RINGS_OFFSET (VCARD_REGISTERS_OFFSET + VCARD_REGISTERS * 4u)
#define VCARD_TOTAL_SIZE ((size_t)VCARD_RINGS_OFFSET + (size_t)VCARD_PORTS * VCARD_RING_SIZE)

#define VCARD_FLAG_USER_IMAGE 1u
#define VCARD_INFO_BUSY 1u

#ifdef __cplusplus
extern "C" {
#endif

struct vcard_port_state {
    uint64_t head; /* chunks published on the port; written by the port's writer only */
    uint64_t frames;
    char pad[48];
};

struct vcard_clock {
    uint64_t hw_time; /* the card's tick count, written by the writer only */
    uint32_t tick_hz; /* set before the magic; 0: no time kept */
    uint32_t reserved;
    char pad[48];
};

struct vcard_header {
    uint64_t magic; /* stored last (release) once the card is ready */
    uint32_t version;
    uint32_t header_size;
    uint32_t flags;
    uint32_t register_count;
    uint32_t port_count;
    uint32_t chunk_size;
    uint32_t chunk_payload;
    uint32_t ring_size;
    uint64_t registers_offset;
    uint64_t rings_offset;
    uint64_t total_size;
    struct vcard_port_state port[VCARD_PORTS];
    struct vcard_clock clock; /* zero on a card of an earlier release: no time */
};

struct vcard_chunk {
    uint64_t data[VCARD_CHUNK_WORDS];
    uint64_t info;
};

struct vcard_info {
    uint32_t timestamp;
    uint8_t status;
    uint8_t length;
    uint8_t flags;
    uint8_t generation;
};

static inline uint64_t vcard_info_pack(struct vcard_info i)
{
    return (uint64_t)i.timestamp | ((uint64_t)i.status << 32) | ((uint64_t)i.length << 40) |
           ((uint64_t)i.flags << 48) | ((uint64_t)i.generation << 56);
}

static inline struct vcard_info vcard_info_unpack(uint64_t w)
{
    struct vcard_info i;
    i.timestamp = (uint32_t)w;
    i.status = (uint8_t)(w >> 32);
    i.length = (uint8_t)(w >> 40);
    i.flags = (uint8_t)(w >> 48);
    i.generation = (uint8_t)(w >> 56);
    return i;
}

static inline uint8_t vcard_generation(uint64_t position)
{
    return (uint8_t)(position / VCARD_RING_CHUNKS);
}

static inline struct vcard_chunk *vcard_slot(struct vcard_chunk *ring, uint64_t position)
{
    return &ring[position % VCARD_RING_CHUNKS];
}

static inline volatile uint32_t *vcard_registers(void *base)
{
    return (volatile uint32_t *)((char *)base + VCARD_REGISTERS_OFFSET);
}

static inline struct vcard_chunk *vcard_ring(void *base, int port)
{
    return (struct vcard_chunk *)((char *)base + VCARD_RINGS_OFFSET + (size_t)port * VCARD_RING_SIZE);
}

#ifdef __cplusplus
}

static_assert(sizeof(vcard_header) <= VCARD_HEADER_SIZE, "header fits its page");
static_assert(offsetof(vcard_header, port) % 64 == 0, "port state on its own cache line");
static_assert(offsetof(vcard_header, clock) % 64 == 0 && sizeof(vcard_clock) == 64, "clock on its own line");
static_assert(sizeof(vcard_chunk) == VCARD_CHUNK_SIZE, "128-byte chunks");
#else
_Static_assert(sizeof(struct vcard_header) <= VCARD_HEADER_SIZE, "header fits its page");
_Static_assert(offsetof(struct vcard_header, port) % 64 == 0, "port state on its own cache line");
_Static_assert(offsetof(struct vcard_header, clock) % 64 == 0 && sizeof(struct vcard_clock) == 64,
               "clock on its own line");
_Static_assert(sizeof(struct vcard_chunk) == VCARD_CHUNK_SIZE, "128-byte chunks");
#endif

#endif
