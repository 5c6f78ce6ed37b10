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
 *   snapshots (ROUTER)  answers one MDFANOUT_KIND_SNAPSHOT_REQUEST with one
 *                       MDFANOUT_KIND_SNAPSHOT holding every live record. The request is one
 *                       frame from a DEALER; a REQ socket puts an empty delimiter frame before
 *                       it and gets the reply in the same envelope. A malformed request gets
 *                       no reply (mdfanout logs what was wrong with it).
 *
 * Sequence numbers: every UPDATE and EVENT takes the next number of the fan-out run
 * (1, 2, 3, ... without a gap); a HEARTBEAT repeats the last number taken. A SNAPSHOT's seq
 * is the last number sent before its records were copied: applying the updates after it
 * to the snapshot gives the current table, since every record is the whole state of its
 * instrument, copied after the snapshot's copy. `fanout_run` changes at every start of
 * mdfanout; `run_id` and `epoch` are the publisher's (mdfeed/mdshm.h) when the message was
 * made. A reader trusts its replica only while all three stay the same and seq moves by one.
 *
 * Version 2 (docs/fanout.md, "Resuming from the tape"): while it reads the publisher's tape
 * the fan-out sets MDFANOUT_FLAG_RECV_NS and MDFANOUT_FLAG_RESUME. The records of update
 * messages flagged MDFANOUT_FLAG_EVERY_CHANGE are consecutive tape positions, so a reader
 * that knows the position of the stream at one seq (a version-2 SNAPSHOT or REPLAYED says
 * it, mdfanout_reply.next_position) knows the position of every record it applies after,
 * counting count by count. Coming back after a gap, a silence or a fan-out restart it
 * sends a RESUME_REQUEST for the position after its last change; the fan-out answers with
 * REPLAY messages (every change from there, in order) and a REPLAYED, while the tape holds
 * them, or with a version-2 SNAPSHOT (reason in mdfanout_reply) when it does not. A reply
 * of version 2 is an mdfanout_header, an mdfanout_reply and `count` mdfanout_stamped_entry:
 *     sizeof(mdfanout_header) + sizeof(mdfanout_reply) + count * sizeof(mdfanout_stamped_entry).
 * A version-2 SNAPSHOT_REQUEST (count 0, `detail` the token) gets a version-2 SNAPSHOT.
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
/* Every message on the stream (PUB) is of version 1, so that readers of the last release
 * read it whole; what version 2 adds there lies in fields version 1 leaves unread (the
 * receive times, MDFANOUT_FLAG_RECV_NS). The requests version 2 adds, and the replies to
 * them, travel on the snapshot socket only, between a reader that asks for them and the
 * fan-out, and say MDFANOUT_VERSION_2. */
#define MDFANOUT_VERSION 1u
#define MDFANOUT_VERSION_2 2u
#define MDFANOUT_MAX_RECORDS 20480u /* MDFEED_INSTRUMENT_SLOTS: a snapshot of a full table */

/* Default endpoints: loopback only, unless configured otherwise. */
#define MDFANOUT_DEFAULT_UPDATES "tcp://127.0.0.1:7570"
#define MDFANOUT_DEFAULT_SNAPSHOTS "tcp://127.0.0.1:7571"

typedef enum mdfanout_kind {
    MDFANOUT_KIND_UPDATE = 1,           /* count >= 1 changed records; takes a seq */
    MDFANOUT_KIND_EVENT = 2,            /* count 0; `detail` is an mdfanout_event; takes a seq */
    MDFANOUT_KIND_HEARTBEAT = 3,        /* count 0; seq = the last seq taken; `detail` 0 */
    MDFANOUT_KIND_SNAPSHOT_REQUEST = 4, /* count 0; `detail` = the reader's token; the rest unread */
    MDFANOUT_KIND_SNAPSHOT = 5,         /* every live record; `detail` = the request's token */
    /* Version 2, on the snapshot socket only: */
    MDFANOUT_KIND_RESUME_REQUEST = 6, /* count 0; `detail` = token; run_id, epoch: of the last change the
                                         reader holds; seq = the tape position of the first change it
                                         wants (the last one's + 1); the rest 0 */
    MDFANOUT_KIND_REPLAY = 7,         /* count >= 1 changes handed back from the tape, in order;
                                         `detail` = token */
    MDFANOUT_KIND_REPLAYED = 8        /* count 0; the replay is whole: the stream follows at seq + 1;
                                         `detail` = token */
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

/* `flags` of every message mdfanout sends (read them from heartbeats and snapshots). */
#define MDFANOUT_FLAG_DETACHED 1u /* no publisher segments attached: nothing to serve */
#define MDFANOUT_FLAG_SILENT 2u   /* the publisher's heartbeat is older than the silence limit */
#define MDFANOUT_FLAG_EVERY_CHANGE                                                                 \
    4u                            /* updates come from the publisher's tape: every change, each    \
                                     once, as published; without it a record is the state mdfanout \
                                     found when it read the ring (changes in between conflated) */
#define MDFANOUT_FLAG_PLAYBACK 8u /* the publisher plays history back (MDSHM_FLAG_PLAYBACK), not a card's feed */
#define MDFANOUT_FLAG_RECV_NS                                                    \
    16u /* update entries carry the card's receive time of their change:         \
           ((uint64_t)detail << 32) | entry.reserved, ns since the epoch, 0 when \
           no frame made it (mdfanout_entry_recv_ns); without it, unknown */
#define MDFANOUT_FLAG_RESUME                                                  \
    32u /* the fan-out answers version-2 requests: a resume request is served \
           from the host's tape while it holds the position */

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
    uint32_t state;      /* the publisher's mdshm_state when the message was made: 0 none,
                            1 starting, 2 snapshot, 3 replay, 4 live, 5 stopped */
    uint32_t detail;     /* EVENT: mdfanout_event; SNAPSHOT(_REQUEST), RESUME_REQUEST, REPLAY(ED): token;
                            UPDATE with MDFANOUT_FLAG_RECV_NS: the receive times' upper 32 bits;
                            else 0 */
    uint32_t flags;      /* MDFANOUT_FLAG_* */
    uint64_t fanout_run; /* changes at every start of mdfanout */
    uint64_t run_id;     /* the publisher's run id */
    uint64_t epoch;      /* the publisher's epoch */
    uint64_t seq;        /* see above */
    uint64_t send_ns;    /* CLOCK_REALTIME when sent (for latency figures only) */
} mdfanout_header;

typedef struct MDFANOUT_PACKED mdfanout_entry {
    uint32_t slot;     /* < MDFANOUT_MAX_RECORDS */
    uint32_t reserved; /* UPDATE with MDFANOUT_FLAG_RECV_NS: the receive time's lower 32 bits; else 0 */
    instrument record; /* the whole record, as the table holds it */
} mdfanout_entry;

/* Why a resume request got a snapshot instead of its changes (mdfanout_reply.reason). */
typedef enum mdfanout_resume_reason {
    MDFANOUT_RESUME_ASKED_SNAPSHOT = 0, /* a snapshot request: no resume was asked */
    MDFANOUT_RESUME_SERVED = 1,         /* REPLAY, REPLAYED: the changes handed back */
    MDFANOUT_RESUME_NOT_HELD = 2,       /* the tape no longer holds the position (or lapped the replay) */
    MDFANOUT_RESUME_OTHER_RUN = 3,      /* another publisher run than the request's */
    MDFANOUT_RESUME_OTHER_EPOCH = 4,    /* the publisher's epoch moved on (its table was rebuilt) */
    MDFANOUT_RESUME_NO_TAPE = 5,        /* no publisher, no tape, or a publisher not live */
    MDFANOUT_RESUME_AHEAD = 6           /* a position this fan-out has not reached */
} mdfanout_resume_reason;

/* Version 2: what a reply (SNAPSHOT, REPLAY, REPLAYED of version 2) carries after its header. */
typedef struct MDFANOUT_PACKED mdfanout_reply {
    uint64_t next_position;  /* with MDFANOUT_FLAG_RESUME: the tape position of the first record of
                                the stream's next update after the header's seq; else 0 */
    uint64_t first_position; /* REPLAY: the tape position of entry 0 (entries are consecutive); else 0 */
    uint64_t requested;      /* the position the resume request asked for; 0 after a snapshot request */
    uint32_t reason;         /* mdfanout_resume_reason */
    uint32_t reserved;
} mdfanout_reply;

/* Version 2: a reply's entry, the receive time beside the record. */
typedef struct MDFANOUT_PACKED mdfanout_stamped_entry {
    uint32_t slot; /* < MDFANOUT_MAX_RECORDS */
    uint32_t reserved;
    uint64_t recv_ns;  /* the card's receive time of the change, ns since the epoch; 0: no frame made it,
                          or (a snapshot's record) not known */
    instrument record; /* the whole record */
} mdfanout_stamped_entry;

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

MDFEED_STATIC_ASSERT(sizeof(mdfanout_reply) == 32, "reply is 32 bytes");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_reply, reason) == 24, "reason");
MDFEED_STATIC_ASSERT(sizeof(mdfanout_stamped_entry) == 352, "stamped entry is 352 bytes");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_stamped_entry, recv_ns) == 8, "recv_ns");
MDFEED_STATIC_ASSERT(offsetof(mdfanout_stamped_entry, record) == 16, "record follows the stamp");

/* The length of a message of `count` entries. */
static inline size_t mdfanout_message_bytes(uint32_t count) {
    return sizeof(mdfanout_header) + (size_t)count * sizeof(mdfanout_entry);
}

/* The length of a version-2 reply of `count` entries. */
static inline size_t mdfanout_reply_bytes(uint32_t count) {
    return sizeof(mdfanout_header) + sizeof(mdfanout_reply) + (size_t)count * sizeof(mdfanout_stamped_entry);
}

/* The receive time of an update's entry (0: none, or the fan-out sends none). */
static inline uint64_t mdfanout_entry_recv_ns(const mdfanout_header* h, const mdfanout_entry* e) {
    if ((h->flags & MDFANOUT_FLAG_RECV_NS) == 0 || h->kind != MDFANOUT_KIND_UPDATE) return 0;
    return ((uint64_t)h->detail << 32) | e->reserved;
}

#ifdef __cplusplus
}
#endif

#endif /* MDFEED_MDFANOUT_H */
