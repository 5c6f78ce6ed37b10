/*
 * mdfanout: the messages mdfanout sends over ZeroMQ to readers on other hosts.
 *
 * Every message is one ZeroMQ frame: an mdfanout_header, then `count` entries of
 * mdfanout_entry (a slot number and the whole 336-byte record of that slot). Little-endian,
 * packed, fixed width; a frame's length is exactly
 *     sizeof(mdfanout_header) + count * sizeof(mdfanout_entry).
 *
 * Sockets:
 *   updates (PUB)       MDFANOUT_KIND_UPDATE, MDFANOUT_KIND_EVENT, MDFANOUT_KIND_HEARTBEAT
 *   snapshots (ROUTER)  answers one MDFANOUT_KIND_SNAPSHOT_REQUEST (from a DEALER) with one
 *                       MDFANOUT_KIND_SNAPSHOT holding every live record
 *
 * Sequence numbers: every UPDATE and EVENT takes the next number of the fan-out run
 * (1, 2, 3, ... without a gap); a HEARTBEAT repeats the last number taken. A SNAPSHOT's seq
 * is the last number sent before its records were copied: applying the updates after it
 * to the snapshot gives the current table, since every record is the whole state of its
 * instrument, copied after the snapshot's copy. `fanout_run` changes at every start of
 * mdfanout; `run_id` and `epoch` are the publisher's (mdfeed/mdshm.h) when the message was
 * made. A reader trusts its replica only while all three stay the same and seq moves by one.
 *
 * Header-only C99 / C11 / C++11 and later; nothing to link.
 */
#ifndef MDFEED_MDFANOUT_H
#define MDFEED_MDFANOUT_H

#include <stddef.h>
#include <stdint.h>

#include "mdfeed/commonheader.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MDFANOUT_MAGIC 0x4F46444Du /* "MDFO" read as little-endian bytes */
#define MDFANOUT_VERSION 1u
#define MDFANOUT_MAX_RECORDS 20480u /* MDFEED_INSTRUMENT_SLOTS: a snapshot of a full table */

/* Default endpoints: loopback only, unless configured otherwise. */
#define MDFANOUT_DEFAULT_UPDATES "tcp://127.0.0.1:7570"
#define MDFANOUT_DEFAULT_SNAPSHOTS "tcp://127.0.0.1:7571"

typedef enum mdfanout_kind {
    MDFANOUT_KIND_UPDATE = 1,           /* count >= 1 changed records; takes a seq */
    MDFANOUT_KIND_EVENT = 2,            /* count 0; `detail` is an mdfanout_event; takes a seq */
    MDFANOUT_KIND_HEARTBEAT = 3,        /* count 0; seq = the last seq taken; `detail` = flags */
    MDFANOUT_KIND_SNAPSHOT_REQUEST = 4, /* count 0; `detail` = the reader's token */
    MDFANOUT_KIND_SNAPSHOT = 5          /* every live record; `detail` = the request's token */
} mdfanout_kind;

/* What happened between the publisher and mdfanout. All but SILENT and ALIVE mean that
 * updates were lost or the table was rebuilt: a replica must resynchronise. */
typedef enum mdfanout_event {
    MDFANOUT_EVENT_ATTACHED = 1,  /* mdfanout (re)attached to the publisher's segments */
    MDFANOUT_EVENT_LAPPED = 2,    /* the publisher's ring overtook mdfanout: updates lost */
    MDFANOUT_EVENT_RESTARTED = 3, /* a new publisher run began (new run_id) */
    MDFANOUT_EVENT_PHASE = 4,     /* the publisher's state or epoch changed (snapshot phase) */
    MDFANOUT_EVENT_SILENT = 5,    /* the publisher's heartbeat stopped (state not stopped) */
    MDFANOUT_EVENT_ALIVE = 6      /* the publisher's heartbeat came back */
} mdfanout_event;

/* Flags of a HEARTBEAT and a SNAPSHOT. */
#define MDFANOUT_FLAG_DETACHED 1u /* no publisher segments attached: nothing to serve */
#define MDFANOUT_FLAG_SILENT 2u   /* the publisher's heartbeat is older than the silence limit */
#define MDFANOUT_FLAG_EVERY_CHANGE                                      \
    4u /* updates come from the publisher's tape: every change, each    \
          once, as published; without it a record is the state mdfanout \
          found when it read the ring (changes in between conflated) */

#if defined(_MSC_VER)
#pragma pack(push, 1)
#define MDFANOUT_PACKED
#else
#define MDFANOUT_PACKED __attribute__((packed))
#endif

typedef struct MDFANOUT_PACKED mdfanout_header {
    uint32_t magic;      /* MDFANOUT_MAGIC */
    uint16_t version;    /* MDFANOUT_VERSION */
    uint16_t kind;       /* mdfanout_kind */
    uint32_t count;      /* entries that follow */
    uint32_t state;      /* the publisher's mdshm_state when the message was made */
    uint32_t detail;     /* EVENT: mdfanout_event; SNAPSHOT(_REQUEST): token */
    uint32_t flags;      /* MDFANOUT_FLAG_* */
    uint64_t fanout_run; /* changes at every start of mdfanout */
    uint64_t run_id;     /* the publisher's run id */
    uint64_t epoch;      /* the publisher's epoch */
    uint64_t seq;        /* see above */
    uint64_t send_ns;    /* CLOCK_REALTIME when sent (for latency figures only) */
} mdfanout_header;

typedef struct MDFANOUT_PACKED mdfanout_entry {
    uint32_t slot; /* < MDFANOUT_MAX_RECORDS */
    uint32_t reserved;
    instrument record; /* the whole record, as the table holds it */
} mdfanout_entry;

#if defined(_MSC_VER)
#pragma pack(pop)
#endif

MDFEED_STATIC_ASSERT(sizeof(mdfanout_header) == 64, "header is 64 bytes");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, version) == 4, "version");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, kind) == 6, "kind");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, count) == 8, "count");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, state) == 12, "state");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, detail) == 16, "detail");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, flags) == 20, "flags");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, fanout_run) == 24, "fanout_run");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, run_id) == 32, "run_id");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, epoch) == 40, "epoch");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, seq) == 48, "seq");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_header, send_ns) == 56, "send_ns");
MDFEED_STATIC_ASSERT(sizeof(mdfanout_entry) == 344, "entry is 344 bytes");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_entry, record) == 8, "record follows the slot");
MDFEED_STATIC_ASSERT(MDFANOUT_MAX_RECORDS == MDFEED_INSTRUMENT_SLOTS, "a snapshot holds at most the table");

/* The length of a message of `count` entries. */
static inline size_t mdfanout_message_bytes(uint32_t count) {
    return sizeof(mdfanout_header) + (size_t)count * sizeof(mdfanout_entry);
}

#ifdef __cplusplus
}
#endif

#endif /* MDFEED_MDFANOUT_H */
