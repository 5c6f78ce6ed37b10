/*
 * mdshm: the shared memory of mdpublisher, for readers in other processes.
 *
 * Three System V segments:
 *   table      share_t (mdfeed/commonheader.h): 20480 instrument records + 4 counters;
 *              key ftok(table_key_file, MDSHM_PROJECT_ID)
 *   ring       65536 uint16 entries: slot numbers of updated records, 0xFFFF = end;
 *              key ftok(ring_key_file, MDSHM_PROJECT_ID)
 *   companion  mdshm_header + one 64-bit sequence word per slot (below); key
 *              ftok(table_key_file, MDSHM_COMPANION_PROJECT_ID) unless a companion key
 *              file is named, then ftok(companion_key_file, MDSHM_PROJECT_ID). Deriving it
 *              from the table's file means the two key files of older set-ups are enough.
 *
 *   tape       mdshm_tape_header + a power of two of mdshm_tape_entry: every published
 *              record whole, with its slot and ring position; key ftok(table_key_file,
 *              MDSHM_TAPE_PROJECT_ID) unless a tape key file is named. Optional: a writer
 *              run that keeps none leaves the tape's run_id behind the companion's.
 *
 * The table and the ring say where things stand: a reader copies a slot when it gets there
 * and sees the state it finds then, not every change. The tape carries every change: a
 * reader that keeps up gets each published record exactly once, in publication order.
 *
 * The table and the ring keep the layouts they always had; the companion segment is
 * what lets a reader trust them:
 *   - seqlock per slot: the writer makes seq[slot] odd before it writes record `slot`
 *     and even again after; a copy taken between two equal even reads is whole.
 *   - state and epoch: while a snapshot phase clears and rebuilds the table the state
 *     is not live and the epoch has changed; those writes are not under the seqlock.
 *   - ring_count: entries published on the ring since the writer started (the writer's
 *     position is ring_count mod 65536); run_id changes at every start of a writer.
 *   - heartbeat: CLOCK_MONOTONIC of the writer, refreshed at least every 100 ms.
 *
 * Header-only C99 / C11 / C++11 and later (gcc, clang: __atomic builtins); nothing to
 * link, and no feature macro needed from the includer (strict -std=c99 or c11 works).
 *
 * Memory ordering, writer (one process, one thread per phase):
 *   record write:  (1) seq[slot] = s+1 relaxed; (2) release fence; (3) write the record;
 *                  (4) seq[slot] = s+2 release.
 *   ring entry:    (5) full fence; (6) ring[i+1] = 0xFFFF; (7) ring[i] = slot release;
 *                  (8) ring_count = n+1 release.
 *   phase change:  (9) state = S relaxed; (10) epoch = e+1 release; (11) full fence;
 *                  then the table is rewritten.
 *   tape entry:    between (7) and (8): (T1) release fence (the last ring_count store,
 *                  hence every earlier entry's announcement, comes before this entry's
 *                  writes); (T2) write entry n mod entries whole; then (8) ring_count = n+1
 *                  release announces it. The full fence of (5) does not wait for the tape.
 *   tape start:    (T3) tape run_id = r release, before the companion's run_id = r (a
 *                  reader of run r-1 sees a tape ahead and waits); entries of run r are
 *                  written only after the companion's run_id = r.
 * Reader:
 *   copy:          (a) epoch, state acquire; (b) s1 = seq[slot] acquire, odd: retry;
 *                  (c) copy the record; (d) acquire fence; (e) s2 = seq, state, epoch;
 *                  equal to (a)/(b): the copy is whole.
 *   ring:          (f) run_id acquire; (g) n = ring_count acquire; (h) entry acquire;
 *                  (i) acquire fence; (j) ring_count and run_id again: a lap or a
 *                  restart during (h) is seen here.
 *   tape:          (k) run_id, tape run_id, n = ring_count acquire; (l) copy the entry at
 *                  the cursor; (m) acquire fence; (n) ring_count and both run ids again:
 *                  the copy is whole while ring_count - cursor <= entries - 2 (the writer
 *                  begins the entry one lap on once ring_count has reached cursor + entries;
 *                  one entry more of margin leaves a writer free to use stores that may
 *                  pass the count's, such as non-temporal ones).
 */
#ifndef MDFEED_MDSHM_H
#define MDFEED_MDSHM_H

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h> /* kept for includers that rely on it */

#include "mdfeed/commonheader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- layout constants ---------------------------------------------------------- */

#define MDSHM_PROJECT_ID 82           /* 'R', the ftok project id of every named key file */
#define MDSHM_COMPANION_PROJECT_ID 83 /* 'S', the companion's key from the table key file */
#define MDSHM_SLOT_COUNT MDFEED_INSTRUMENT_SLOTS
#define MDSHM_TABLE_BYTES 6881296u /* sizeof(share_t), 0x690010 */
#define MDSHM_RING_ENTRIES 65536u
#define MDSHM_RING_BYTES 131072u /* 0x20000 */
#define MDSHM_RING_END 0xFFFFu
#define MDSHM_HEADER_BYTES 256u
#define MDSHM_COMPANION_BYTES (MDSHM_HEADER_BYTES + 8u * MDSHM_SLOT_COUNT) /* 164096 */
#define MDSHM_MAGIC 0x4D4F43534D48444DULL                                  /* "MDHMSCOM" read as little-endian bytes */
#define MDSHM_VERSION 1u

#define MDSHM_DEFAULT_TABLE_KEY_FILE "/etc/key_e"
#define MDSHM_DEFAULT_RING_KEY_FILE "/etc/key_f"
/* The companion key file earlier releases took by default. No longer a default: without
 * shm_companion_key_file the companion's key derives from the table key file. */
#define MDSHM_DEFAULT_COMPANION_KEY_FILE "/etc/key_s"

/* The tape: every published record whole. */
#define MDSHM_TAPE_PROJECT_ID 84               /* 'T', the tape's key from the table key file */
#define MDSHM_TAPE_MAGIC 0x45504154534D444DULL /* "MDSMTAPE" read as little-endian bytes */
#define MDSHM_TAPE_VERSION 1u
#define MDSHM_TAPE_HEADER_BYTES 128u
#define MDSHM_TAPE_ENTRY_BYTES 384u        /* six cache lines */
#define MDSHM_TAPE_DEFAULT_ENTRIES 262144u /* 262 ms at 1 M changes/s; 96 MiB */
#define MDSHM_TAPE_MIN_ENTRIES 1024u
#define MDSHM_TAPE_MAX_ENTRIES 8388608u /* the segment stays under 4 GiB */
#define MDSHM_TAPE_BYTES(entries) ((uint64_t)MDSHM_TAPE_HEADER_BYTES + (uint64_t)MDSHM_TAPE_ENTRY_BYTES * (entries))

/* Bound of mdshm_copy_record's retries while the slot is being written. */
#define MDSHM_COPY_RETRIES 4096

/* ---- handler states -------------------------------------------------------------- */

typedef enum mdshm_state {
    MDSHM_STATE_NONE = 0,     /* the companion segment has never been written */
    MDSHM_STATE_STARTING = 1, /* bring-up: configuration, card, segments */
    MDSHM_STATE_SNAPSHOT = 2, /* the table is cleared and rebuilt from a snapshot */
    MDSHM_STATE_REPLAY = 3,   /* cached frames are applied (seqlocked) */
    MDSHM_STATE_LIVE = 4,     /* live frames are applied (seqlocked) */
    MDSHM_STATE_STOPPED = 5   /* the writer ended its run; the table keeps its last contents */
} mdshm_state;

/* ---- the companion segment --------------------------------------------------------- */

/* `flags` of the companion header. */
#define MDSHM_FLAG_PLAYBACK                                                          \
    1u /* the writer plays history back (an archive or recorder files), not a card's \
          feed: never take its records for the live market */

/* `playback_end` of the companion header. */
#define MDSHM_PLAYBACK_RUNNING 0u  /* the window is being played (or no playback) */
#define MDSHM_PLAYBACK_COMPLETE 1u /* every change of the window was published */
#define MDSHM_PLAYBACK_CUT 2u      /* the playback ended early (a stop, a failed source): playback_at_ns says how far */

/* The handler's counters since the writer started; refreshed with the heartbeat. */
typedef struct mdshm_counters {
    uint64_t frames_received;  /* usable incremental frames taken from the card */
    uint64_t published;        /* updates announced on the ring */
    uint64_t stale;            /* change number already applied */
    uint64_t not_subscribed;   /* no instrument in the slot, or an option while options are off */
    uint64_t undone;           /* frames undone by the book check */
    uint64_t dropped;          /* frames dropped as short, truncated, aborted or corrupt */
    uint64_t ring_laps;        /* the card's receive ring overran the handler */
    uint64_t recoveries;       /* passes started again after lost incremental data */
    uint64_t snapshot_phases;  /* snapshot phases begun */
    uint64_t last_snapshot_ns; /* duration of the last completed snapshot phase */
} mdshm_counters;

typedef struct mdshm_header {
    /* line 0: identity and phase; written at start and at phase changes */
    uint64_t magic;        /* MDSHM_MAGIC once the writer has set the segment up */
    uint32_t version;      /* MDSHM_VERSION */
    uint32_t header_bytes; /* MDSHM_HEADER_BYTES */
    uint32_t slot_count;   /* MDSHM_SLOT_COUNT */
    uint32_t ring_entries; /* MDSHM_RING_ENTRIES */
    int32_t writer_pid;
    uint32_t state;           /* mdshm_state */
    uint64_t writer_start_ns; /* CLOCK_REALTIME at the writer's start */
    uint64_t run_id;          /* changes at every start of a writer */
    uint64_t epoch;           /* changes at every start and every snapshot phase */
    __extension__ union {
        uint64_t flags;     /* MDSHM_FLAG_*; 0 from writers of earlier releases */
        uint64_t reserved0; /* the same word by its name in earlier releases */
    };
    /* line 1: the ring position; written at every publication */
    uint64_t ring_count;
    uint64_t reserved1[7];
    /* line 2-3: heartbeat and counters; written every few hundred microseconds */
    uint64_t heartbeat_ns; /* CLOCK_MONOTONIC of the writer's last sign of life */
    mdshm_counters counters;
    /* A playback's window and progress (MDSHM_FLAG_PLAYBACK set; 0 from a card's run and
       from writers of earlier releases). Times are exchange times, ns since the epoch (UTC). */
    __extension__ union {
        __extension__ struct {
            uint64_t playback_from_ns;     /* the window's start: the state at this time came first */
            uint64_t playback_to_ns;       /* the window's end (exclusive) */
            uint64_t playback_speed_milli; /* the speed x 1000: 1000 keeps the recorded spacing; 0 as fast as taken */
            uint64_t playback_at_ns;       /* exchange time of the last change published */
            uint64_t playback_end;         /* MDSHM_PLAYBACK_* */
        };
        uint64_t reserved2[5]; /* the same words by their name in earlier releases */
    };
} mdshm_header;

/* The companion segment: the header, then seq[slot] for every slot. */
typedef struct mdshm_companion {
    mdshm_header header;
    uint64_t seq[MDSHM_SLOT_COUNT];
} mdshm_companion;

MDFEED_STATIC_ASSERT(sizeof(share_t) == MDSHM_TABLE_BYTES, "table size");
MDFEED_STATIC_ASSERT(sizeof(mdshm_counters) == 80, "counters are 80 bytes");
MDFEED_STATIC_ASSERT(sizeof(mdshm_header) == MDSHM_HEADER_BYTES, "header is 256 bytes");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, version) == 8, "version");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, writer_pid) == 24, "writer_pid");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, state) == 28, "state");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, writer_start_ns) == 32, "writer_start_ns");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, run_id) == 40, "run_id");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, epoch) == 48, "epoch");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, flags) == 56, "flags");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, ring_count) == 64, "ring_count");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, heartbeat_ns) == 128, "heartbeat_ns");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, counters) == 136, "counters");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, playback_from_ns) == 216, "playback_from_ns");
MDFEED_STATIC_ASSERT(offsetof(mdshm_header, playback_end) == 248, "playback_end");
MDFEED_STATIC_ASSERT(offsetof(mdshm_companion, seq) == MDSHM_HEADER_BYTES, "seq follows the header");
MDFEED_STATIC_ASSERT(sizeof(mdshm_companion) == MDSHM_COMPANION_BYTES, "companion size");

/* ---- the tape segment ------------------------------------------------------------------- */

typedef struct mdshm_tape_header {
    uint64_t magic;        /* MDSHM_TAPE_MAGIC once a writer has set the segment up */
    uint32_t version;      /* MDSHM_TAPE_VERSION */
    uint32_t header_bytes; /* MDSHM_TAPE_HEADER_BYTES */
    uint32_t entry_bytes;  /* MDSHM_TAPE_ENTRY_BYTES */
    uint32_t reserved0;
    uint64_t entries; /* a power of two */
    uint64_t run_id;  /* the companion's run_id of the writer run that writes it; 0 while set up */
    uint64_t reserved1[11];
} mdshm_tape_header;

/* One published change. The entry for ring position p lies at index p mod entries. */
typedef struct mdshm_tape_entry {
    uint64_t position; /* ring position: ring_count before this publication */
    uint64_t epoch;    /* the companion's epoch when it was published */
    uint32_t slot;     /* the record's slot in the table */
    __extension__ union {
        uint32_t pub_delay_ns; /* sampled: publication (CLOCK_REALTIME as the entry is written)
                                  less recv_ns, in ns, at most 0xFFFFFFFF (4.3 s or more); 0: not
                                  measured for this entry (the writer measures about one
                                  publication per heartbeat turn), a receive time not before it
                                  by the host's clock, or a writer of an earlier release */
        uint32_t reserved0;    /* the same word by its name in earlier releases */
    };
    __extension__ union {
        uint64_t recv_ns;   /* when the card received the frame that made this change, ns since
                               the epoch (UTC) by the card's clock; a frame cached during a
                               snapshot keeps its arrival; 0: no frame made it (a snapshot's
                               record, a card that keeps no time, or a writer of an earlier
                               release) */
        uint64_t reserved1; /* the same word by its name in earlier releases */
    };
    instrument record; /* the record as published */
    uint64_t reserved2[2];
} mdshm_tape_entry;

/* What a reader copies of an entry: all but the trailing padding. */
#define MDSHM_TAPE_COPY_BYTES (offsetof(mdshm_tape_entry, record) + sizeof(instrument))

MDFEED_STATIC_ASSERT(sizeof(mdshm_tape_header) == MDSHM_TAPE_HEADER_BYTES, "tape header is 128 bytes");
MDFEED_STATIC_ASSERT(offsetof(mdshm_tape_header, entries) == 24, "tape entries");
MDFEED_STATIC_ASSERT(offsetof(mdshm_tape_header, run_id) == 32, "tape run_id");
MDFEED_STATIC_ASSERT(sizeof(mdshm_tape_entry) == MDSHM_TAPE_ENTRY_BYTES, "tape entry is 384 bytes");
MDFEED_STATIC_ASSERT(offsetof(mdshm_tape_entry, slot) == 16, "tape slot");
MDFEED_STATIC_ASSERT(offsetof(mdshm_tape_entry, pub_delay_ns) == 20, "tape pub_delay_ns");
MDFEED_STATIC_ASSERT(offsetof(mdshm_tape_entry, recv_ns) == 24, "tape recv_ns");
MDFEED_STATIC_ASSERT(offsetof(mdshm_tape_entry, record) == 32, "tape record");
MDFEED_STATIC_ASSERT(MDSHM_TAPE_COPY_BYTES % 8 == 0, "tape entries copy in 8-byte words");

/* ---- reader API ------------------------------------------------------------------------ */

/* The three segments attached read-only (or any three buffers, see mdshm_view_init). */
typedef struct mdshm_view {
    const share_t* table;
    const uint16_t* ring;
    const mdshm_companion* companion;
    int attached; /* 1: the pointers are shmat addresses mdshm_detach releases */
} mdshm_view;

/* Where a ring reader stands: the ring_count of the next entry to read, in one writer run. */
typedef struct mdshm_cursor {
    uint64_t next;
    uint64_t run_id;
} mdshm_cursor;

/* What a record copy was read under. */
typedef struct mdshm_read_info {
    uint32_t state;   /* mdshm_state at the copy */
    uint64_t epoch;   /* epoch at the copy */
    uint32_t retries; /* how often the copy was retried */
} mdshm_read_info;

enum {
    MDSHM_NEXT_NONE = 0,      /* nothing new */
    MDSHM_NEXT_UPDATE = 1,    /* *slot holds the slot number of an updated record */
    MDSHM_NEXT_LAPPED = 2,    /* the writer overtook the reader: *lost entries were lost; the
                                 cursor now stands at the writer's position */
    MDSHM_NEXT_RESTARTED = 3, /* a new writer run began (ring refilled): the cursor now stands
                                at the start of the new run; *lost = entries missed in the old run
                                when known, else 0 */
    MDSHM_NEXT_NO_TAPE = 4    /* mdshm_tape_next only: the writer run the cursor follows keeps no
                                 tape; read the ring with mdshm_next instead */
};

enum {
    MDSHM_COPY_OK = 0,       /* whole: one state of the record, read while not rebuilding */
    MDSHM_COPY_NOT_LIVE = 1, /* the table is being rebuilt (state starting or snapshot): the
                                copy may mix writes; see info->state */
    MDSHM_COPY_BUSY = 2,     /* no stable copy within MDSHM_COPY_RETRIES (a writer killed in
                                the middle of a write leaves its slot busy) */
    MDSHM_COPY_BAD_SLOT = -1 /* slot >= MDSHM_SLOT_COUNT */
};

static inline uint64_t mdshm_load64_(const uint64_t* p, int order) { return __atomic_load_n(p, order); }

/* Records are copied as 8-byte words: 336 = 42 x 8. */
typedef uint64_t mdshm_word_ __attribute__((may_alias));
MDFEED_STATIC_ASSERT(sizeof(instrument) % 8 == 0, "instrument copies in 8-byte words");

/* ---- writer side (mdpublisher's driver thread) ------------------------------------- */

/* (1) (2): seq odd, then the record's writes. Returns the odd value. */
static inline uint64_t mdshm_slot_write_begin(uint64_t* seq) {
    const uint64_t odd = *seq + 1;
    __atomic_store_n(seq, odd, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return odd;
}
/* (4): the record's writes, then seq even. */
static inline void mdshm_slot_write_end(uint64_t* seq) { __atomic_store_n(seq, *seq + 1, __ATOMIC_RELEASE); }
/* (4) with the value begin returned: no reload of seq. */
static inline void mdshm_slot_write_end_from(uint64_t* seq, uint64_t odd) {
    __atomic_store_n(seq, odd + 1, __ATOMIC_RELEASE);
}

/* Uses three buffers laid out as the segments are (for tests and tools). */
static inline void mdshm_view_init(mdshm_view* view, const share_t* table, const uint16_t* ring,
                                   const mdshm_companion* companion) {
    view->table = table;
    view->ring = ring;
    view->companion = companion;
    view->attached = 0;
}

/* Owner, group and mode of segment `id` as /proc/sysvipc/shm lists them: readable by every
 * user, where IPC_STAT needs read permission on the segment. 0 when listed. */
static inline int mdshm_segment_perm(int id, unsigned* uid, unsigned* gid, unsigned* mode) {
    FILE* f = fopen("/proc/sysvipc/shm", "r");
    if (f == NULL) return -1;
    char line[512];
    int found = -1;
    while (found != 0 && fgets(line, sizeof line, f) != NULL) {
        int key = 0, shmid = 0;
        unsigned perms = 0, u = 0, g = 0;
        if (sscanf(line, "%d %d %o %*s %*s %*s %*s %u %u", &key, &shmid, &perms, &u, &g) == 5 && shmid == id) {
            *uid = u;
            *gid = g;
            *mode = perms & 0777;
            found = 0;
        }
    }
    fclose(f);
    return found;
}

/* The reason a segment refused this user (EACCES), naming who may read it: the group
 * when the mode lets the group read, else the owner. */
static inline void mdshm_describe_refusal(int id, const char* what, const char* key_file, char* err, size_t errlen) {
    unsigned uid = 0, gid = 0, mode = 0;
    if (mdshm_segment_perm(id, &uid, &gid, &mode) != 0) {
        snprintf(err, errlen, "%s segment %d (key file %s): %s", what, id, key_file, strerror(EACCES));
        return;
    }
    char group[64], user[64];
    const struct group* gr = getgrgid((gid_t)gid);
    const struct passwd* pw = getpwuid((uid_t)uid);
    if (gr != NULL)
        snprintf(group, sizeof group, "%s", gr->gr_name);
    else
        snprintf(group, sizeof group, "%u", gid);
    if (pw != NULL)
        snprintf(user, sizeof user, "%s", pw->pw_name);
    else
        snprintf(user, sizeof user, "%u", uid);
    /* Formed whole, then cut to errlen. */
    char text[1024];
    if (mode & 040)
        snprintf(text, sizeof text,
                 "%s segment of key file %s belongs to group %s (mode %04o): permission denied; add this user to "
                 "that group (usermod -aG %s USER, then log in again) or run the reader in it",
                 what, key_file, group, mode, group);
    else
        snprintf(text, sizeof text,
                 "%s segment of key file %s belongs to user %s (mode %04o), which alone may read it: permission "
                 "denied; run the reader as that user, or have the publisher set a group-readable shm_mode",
                 what, key_file, user, mode);
    if (errlen == 0) return;
    size_t n = strlen(text);
    if (n >= errlen) n = errlen - 1;
    memcpy(err, text, n);
    err[n] = '\0';
}

/* Attaches one segment read-only by ftok(key_file, project_id); NULL with a message in
 * err when it cannot. size 0: any size, told in *actual (may be NULL otherwise). */
static inline const void* mdshm_attach_segment_sized_(const char* key_file, int project_id, size_t size,
                                                      const char* what, char* err, size_t errlen, size_t* actual) {
    struct stat st;
    if (stat(key_file, &st) != 0) {
        snprintf(err, errlen, "%s key file %s: %s (mdpublisher may not be running, or the path is wrong)", what,
                 key_file, strerror(errno));
        return NULL;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(err, errlen, "%s key file %s is not a regular file", what, key_file);
        return NULL;
    }
    key_t key = ftok(key_file, project_id);
    if (key == (key_t)-1) {
        snprintf(err, errlen, "%s key file %s: ftok: %s", what, key_file, strerror(errno));
        return NULL;
    }
    int id = shmget(key, 0, 0);
    if (id == -1) {
        snprintf(err, errlen,
                 "no %s segment for key file %s%s (%s): mdpublisher may not be running, or runs with other key files",
                 what, key_file, project_id == MDSHM_PROJECT_ID ? "" : " (derived key)", strerror(errno));
        return NULL;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        if (errno == EACCES) {
            mdshm_describe_refusal(id, what, key_file, err, errlen);
            return NULL;
        }
        snprintf(err, errlen, "%s segment %d (key file %s): %s", what, id, key_file, strerror(errno));
        return NULL;
    }
    if (size != 0 && (size_t)ds.shm_segsz != size) {
        snprintf(err, errlen,
                 "%s segment %d (key file %s) has %zu bytes, expected %zu: the key files may be swapped, or "
                 "mdpublisher may not be running with them",
                 what, id, key_file, (size_t)ds.shm_segsz, size);
        return NULL;
    }
    void* p = shmat(id, NULL, SHM_RDONLY);
    if (p == (void*)-1) {
        if (errno == EACCES) {
            mdshm_describe_refusal(id, what, key_file, err, errlen);
            return NULL;
        }
        snprintf(err, errlen, "%s segment %d (key file %s): shmat: %s", what, id, key_file, strerror(errno));
        return NULL;
    }
    if (actual != NULL) *actual = (size_t)ds.shm_segsz;
    return p;
}

static inline const void* mdshm_attach_segment_id(const char* key_file, int project_id, size_t size, const char* what,
                                                  char* err, size_t errlen) {
    return mdshm_attach_segment_sized_(key_file, project_id, size, what, err, errlen, NULL);
}

/* Attaches one segment read-only by ftok(key_file, MDSHM_PROJECT_ID). */
static inline const void* mdshm_attach_segment(const char* key_file, size_t size, const char* what, char* err,
                                               size_t errlen) {
    return mdshm_attach_segment_id(key_file, MDSHM_PROJECT_ID, size, what, err, errlen);
}

/* The companion segment: by its own key file when one is named, else derived from the
 * table key file. */
static inline const void* mdshm_attach_companion(const char* table_key_file, const char* companion_key_file, char* err,
                                                 size_t errlen) {
    if (companion_key_file != NULL && companion_key_file[0] != '\0')
        return mdshm_attach_segment(companion_key_file, MDSHM_COMPANION_BYTES, "companion", err, errlen);
    return mdshm_attach_segment_id(table_key_file ? table_key_file : MDSHM_DEFAULT_TABLE_KEY_FILE,
                                   MDSHM_COMPANION_PROJECT_ID, MDSHM_COMPANION_BYTES, "companion", err, errlen);
}

/* Detaches what mdshm_attach attached; safe on a view that holds nothing. */
static inline void mdshm_detach(mdshm_view* view) {
    if (view->attached) {
        if (view->table != NULL) shmdt((const void*)view->table);
        if (view->ring != NULL) shmdt((const void*)view->ring);
        if (view->companion != NULL) shmdt((const void*)view->companion);
    }
    view->table = NULL;
    view->ring = NULL;
    view->companion = NULL;
    view->attached = 0;
}

/* Attaches the three segments read-only by their key files (NULL: the default file; a
 * NULL or empty companion file: the key derived from the table key file, as mdpublisher
 * does without shm_companion_key_file). 0 on success; -1 with a one-line reason in err
 * (errlen bytes, may be 0). */
static inline int mdshm_attach(mdshm_view* view, const char* table_key_file, const char* ring_key_file,
                               const char* companion_key_file, char* err, size_t errlen) {
    char scratch[1];
    if (err == NULL || errlen == 0) {
        err = scratch;
        errlen = sizeof scratch;
    }
    err[0] = '\0';
    mdshm_view_init(view, NULL, NULL, NULL);
    view->attached = 1;
    view->table = (const share_t*)mdshm_attach_segment(table_key_file ? table_key_file : MDSHM_DEFAULT_TABLE_KEY_FILE,
                                                       MDSHM_TABLE_BYTES, "table", err, errlen);
    if (view->table != NULL)
        view->ring = (const uint16_t*)mdshm_attach_segment(ring_key_file ? ring_key_file : MDSHM_DEFAULT_RING_KEY_FILE,
                                                           MDSHM_RING_BYTES, "ring", err, errlen);
    if (view->ring != NULL)
        view->companion =
            (const mdshm_companion*)mdshm_attach_companion(table_key_file, companion_key_file, err, errlen);
    if (view->companion == NULL) {
        mdshm_detach(view);
        return -1;
    }
    const mdshm_header* h = &view->companion->header;
    if (mdshm_load64_(&h->magic, __ATOMIC_ACQUIRE) != MDSHM_MAGIC || h->version != MDSHM_VERSION) {
        snprintf(err, errlen,
                 "the companion segment has no mdpublisher header of version %u (magic %llx, version %u): "
                 "mdpublisher may not have started yet",
                 MDSHM_VERSION, (unsigned long long)h->magic, h->version);
        mdshm_detach(view);
        return -1;
    }
    return 0;
}

/* The handler's state and epoch. */
static inline uint32_t mdshm_state_of(const mdshm_view* view) {
    return __atomic_load_n(&view->companion->header.state, __ATOMIC_ACQUIRE);
}
static inline uint64_t mdshm_epoch(const mdshm_view* view) {
    return mdshm_load64_(&view->companion->header.epoch, __ATOMIC_ACQUIRE);
}
/* The writer's MDSHM_FLAG_* (MDSHM_FLAG_PLAYBACK: history played back, not the live market). */
static inline uint64_t mdshm_flags(const mdshm_view* view) {
    return mdshm_load64_(&view->companion->header.flags, __ATOMIC_ACQUIRE);
}

static inline const char* mdshm_state_name(uint32_t state) {
    switch (state) {
        case MDSHM_STATE_STARTING: return "starting";
        case MDSHM_STATE_SNAPSHOT: return "snapshot";
        case MDSHM_STATE_REPLAY: return "replay";
        case MDSHM_STATE_LIVE: return "live";
        case MDSHM_STATE_STOPPED: return "stopped";
        default: return "none";
    }
}

/* A copy of the counters (each value whole; together they may be a refresh apart). */
static inline void mdshm_read_counters(const mdshm_view* view, mdshm_counters* out) {
    const mdshm_word_* src = (const mdshm_word_*)&view->companion->header.counters;
    mdshm_word_* dst = (mdshm_word_*)out;
    for (size_t i = 0; i < sizeof(mdshm_counters) / 8; ++i) dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
}

/* clock_gettime under a name of its own: <time.h> declares it only under POSIX feature
 * macros, which the includer may not have set (or set after its first system header). */
struct mdshm_timespec_ {
    long tv_sec;
    long tv_nsec;
};
extern int mdshm_clock_gettime_(int clock_id, struct mdshm_timespec_* ts) __asm__("clock_gettime");
#define MDSHM_CLOCK_MONOTONIC_ 1 /* CLOCK_MONOTONIC on Linux */
MDFEED_STATIC_ASSERT(sizeof(struct mdshm_timespec_) == 16, "struct timespec of x86-64 Linux");

static inline uint64_t mdshm_monotonic_ns(void) {
    struct mdshm_timespec_ ts;
    mdshm_clock_gettime_(MDSHM_CLOCK_MONOTONIC_, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Nanoseconds since the writer's last heartbeat (same host). Above ~1 s while the state
 * is not stopped: the writer is gone or hung; a quiet market keeps it small. */
static inline int64_t mdshm_heartbeat_age_ns(const mdshm_view* view) {
    const uint64_t now = mdshm_monotonic_ns();
    const uint64_t beat = mdshm_load64_(&view->companion->header.heartbeat_ns, __ATOMIC_ACQUIRE);
    /* A beat written after `now` was read is no age at all, never a negative one. */
    return beat >= now ? 0 : (int64_t)(now - beat);
}

/* Places the cursor at the writer's position: the next update it publishes is the first
 * mdshm_next returns. */
static inline void mdshm_cursor_at_writer(const mdshm_view* view, mdshm_cursor* cursor) {
    const mdshm_header* h = &view->companion->header;
    uint64_t run, count;
    do {
        run = mdshm_load64_(&h->run_id, __ATOMIC_ACQUIRE);
        count = mdshm_load64_(&h->ring_count, __ATOMIC_ACQUIRE);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
    } while (mdshm_load64_(&h->run_id, __ATOMIC_RELAXED) != run);
    cursor->next = count;
    cursor->run_id = run;
}

/* The next ring event for this cursor (MDSHM_NEXT_*). *slot is set on an update, *lost on
 * a lap or a restart; either pointer may be NULL. Never blocks. */
static inline int mdshm_next(const mdshm_view* view, mdshm_cursor* cursor, uint32_t* slot, uint64_t* lost) {
    const mdshm_header* h = &view->companion->header;
    uint32_t dummy_slot;
    uint64_t dummy_lost;
    if (slot == NULL) slot = &dummy_slot;
    if (lost == NULL) lost = &dummy_lost;
    /* (f) (g) */
    const uint64_t run = mdshm_load64_(&h->run_id, __ATOMIC_ACQUIRE);
    const uint64_t count = mdshm_load64_(&h->ring_count, __ATOMIC_ACQUIRE);
    if (run != cursor->run_id) {
        *lost = 0;
        cursor->run_id = run;
        cursor->next = 0;
        return MDSHM_NEXT_RESTARTED;
    }
    /* Below the cursor: a new writer is setting up and will publish its run id next. */
    if (count <= cursor->next) return MDSHM_NEXT_NONE;
    /* The writer keeps the entry at count as the end marker, so count - 65535 .. count - 1
     * are readable. */
    if (count - cursor->next > MDSHM_RING_ENTRIES - 1) {
        *lost = count - cursor->next;
        cursor->next = count;
        return MDSHM_NEXT_LAPPED;
    }
    /* (h) */
    const uint16_t entry = __atomic_load_n(&view->ring[cursor->next & (MDSHM_RING_ENTRIES - 1)], __ATOMIC_ACQUIRE);
    /* (i) (j) */
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const uint64_t count2 = mdshm_load64_(&h->ring_count, __ATOMIC_RELAXED);
    if (mdshm_load64_(&h->run_id, __ATOMIC_RELAXED) != run) {
        *lost = 0;
        cursor->run_id = mdshm_load64_(&h->run_id, __ATOMIC_RELAXED);
        cursor->next = 0;
        return MDSHM_NEXT_RESTARTED;
    }
    if (count2 - cursor->next > MDSHM_RING_ENTRIES - 1) {
        *lost = count2 - cursor->next;
        cursor->next = count2;
        return MDSHM_NEXT_LAPPED;
    }
    ++cursor->next;
    if (entry >= MDSHM_SLOT_COUNT) return MDSHM_NEXT_NONE; /* not a slot number: skip it */
    *slot = entry;
    return MDSHM_NEXT_UPDATE;
}

/* Copies record `slot` whole (MDSHM_COPY_*); info (may be NULL) gets the state and epoch
 * it was read under. The record is read in 8-byte atomic loads: no torn words. */
static inline int mdshm_copy_record(const mdshm_view* view, uint32_t slot, instrument* out, mdshm_read_info* info) {
    if (slot >= MDSHM_SLOT_COUNT) return MDSHM_COPY_BAD_SLOT;
    const mdshm_header* h = &view->companion->header;
    const uint64_t* seq = &view->companion->seq[slot];
    const mdshm_word_* src = (const mdshm_word_*)&view->table->instmts[slot];
    mdshm_word_* dst = (mdshm_word_*)out;
    mdshm_read_info local;
    if (info == NULL) info = &local;
    for (uint32_t tries = 0; tries < MDSHM_COPY_RETRIES; ++tries) {
        /* (a) (b) */
        const uint64_t epoch = mdshm_load64_(&h->epoch, __ATOMIC_ACQUIRE);
        const uint32_t state = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
        const uint64_t s1 = mdshm_load64_(seq, __ATOMIC_ACQUIRE);
        if (s1 & 1u) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            continue;
        }
        /* (c) */
        for (size_t i = 0; i < sizeof(instrument) / 8; ++i) dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
        /* (d) (e) */
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (mdshm_load64_(seq, __ATOMIC_RELAXED) != s1 || __atomic_load_n(&h->state, __ATOMIC_RELAXED) != state ||
            mdshm_load64_(&h->epoch, __ATOMIC_RELAXED) != epoch)
            continue;
        info->state = state;
        info->epoch = epoch;
        info->retries = tries;
        return (state == MDSHM_STATE_STARTING || state == MDSHM_STATE_SNAPSHOT || state == MDSHM_STATE_NONE)
                   ? MDSHM_COPY_NOT_LIVE
                   : MDSHM_COPY_OK;
    }
    info->state = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
    info->epoch = mdshm_load64_(&h->epoch, __ATOMIC_ACQUIRE);
    info->retries = MDSHM_COPY_RETRIES;
    return MDSHM_COPY_BUSY;
}

/* ---- tape reader ------------------------------------------------------------------------ */

/* The tape attached read-only (or a buffer laid out as the segment is, see
 * mdshm_tape_view_init). */
typedef struct mdshm_tape {
    const mdshm_tape_header* header;
    const mdshm_tape_entry* entries;
    uint64_t count; /* entries, a power of two */
    int attached;   /* 1: header is a shmat address mdshm_tape_detach releases */
} mdshm_tape;

/* Checks a tape segment of `bytes` bytes at `segment` and takes it. 0 when it is one; -1
 * with a one-line reason in err (errlen bytes, may be 0). */
static inline int mdshm_tape_view_init(mdshm_tape* tape, const void* segment, size_t bytes, char* err, size_t errlen) {
    char scratch[256];
    if (err == NULL || errlen == 0) {
        err = scratch;
        errlen = sizeof scratch;
    }
    err[0] = '\0';
    tape->header = NULL;
    tape->entries = NULL;
    tape->count = 0;
    tape->attached = 0;
    const mdshm_tape_header* h = (const mdshm_tape_header*)segment;
    if (segment == NULL || bytes < MDSHM_TAPE_HEADER_BYTES) {
        snprintf(err, errlen, "the tape segment has %zu bytes, less than its header", bytes);
        return -1;
    }
    if (mdshm_load64_(&h->magic, __ATOMIC_ACQUIRE) != MDSHM_TAPE_MAGIC || h->version != MDSHM_TAPE_VERSION ||
        h->header_bytes != MDSHM_TAPE_HEADER_BYTES || h->entry_bytes != MDSHM_TAPE_ENTRY_BYTES) {
        snprintf(err, errlen,
                 "the tape segment has no mdpublisher tape header of version %u (magic %llx, version %u, entry "
                 "bytes %u): mdpublisher may not have started yet",
                 MDSHM_TAPE_VERSION, (unsigned long long)h->magic, h->version, h->entry_bytes);
        return -1;
    }
    const uint64_t n = h->entries;
    if (n < MDSHM_TAPE_MIN_ENTRIES || n > MDSHM_TAPE_MAX_ENTRIES || (n & (n - 1)) != 0 ||
        MDSHM_TAPE_BYTES(n) > (uint64_t)bytes) {
        snprintf(err, errlen, "the tape segment's header names %llu entries, which a segment of %zu bytes cannot hold",
                 (unsigned long long)n, bytes);
        return -1;
    }
    tape->header = h;
    tape->entries = (const mdshm_tape_entry*)((const char*)segment + MDSHM_TAPE_HEADER_BYTES);
    tape->count = n;
    return 0;
}

/* Detaches what mdshm_tape_attach attached; safe on a tape that holds nothing. */
static inline void mdshm_tape_detach(mdshm_tape* tape) {
    if (tape->attached && tape->header != NULL) shmdt((const void*)tape->header);
    tape->header = NULL;
    tape->entries = NULL;
    tape->count = 0;
    tape->attached = 0;
}

/* Attaches the tape read-only: by its own key file when one is named (NULL or empty: the
 * key derived from the table key file, NULL: the default one, as mdpublisher does without
 * shm_tape_key_file). 0 on success; -1 with a one-line reason in err. A publisher of an
 * earlier release, or one run with shm_tape_entries = 0, has none: read the ring then. */
static inline int mdshm_tape_attach(mdshm_tape* tape, const char* table_key_file, const char* tape_key_file, char* err,
                                    size_t errlen) {
    char scratch[256];
    if (err == NULL || errlen == 0) {
        err = scratch;
        errlen = sizeof scratch;
    }
    err[0] = '\0';
    size_t bytes = 0;
    const void* p = (tape_key_file != NULL && tape_key_file[0] != '\0')
                        ? mdshm_attach_segment_sized_(tape_key_file, MDSHM_PROJECT_ID, 0, "tape", err, errlen, &bytes)
                        : mdshm_attach_segment_sized_(table_key_file ? table_key_file : MDSHM_DEFAULT_TABLE_KEY_FILE,
                                                      MDSHM_TAPE_PROJECT_ID, 0, "tape", err, errlen, &bytes);
    if (p == NULL) {
        mdshm_tape_view_init(tape, NULL, 0, scratch, sizeof scratch);
        return -1;
    }
    if (mdshm_tape_view_init(tape, p, bytes, err, errlen) != 0) {
        shmdt(p);
        return -1;
    }
    tape->attached = 1;
    return 0;
}

/* 1 when the writer run the view shows writes this tape. */
static inline int mdshm_tape_live(const mdshm_view* view, const mdshm_tape* tape) {
    return mdshm_load64_(&tape->header->run_id, __ATOMIC_ACQUIRE) ==
           mdshm_load64_(&view->companion->header.run_id, __ATOMIC_ACQUIRE);
}

/* The next change for this cursor (MDSHM_NEXT_*), as mdshm_next tells ring events: on an
 * update *out holds the published entry whole (position, epoch, slot, record; its padding is
 * not written); *lost is set on a lap or a restart. MDSHM_NEXT_NO_TAPE: the writer run keeps
 * no tape. The cursor is the ring's: mdshm_cursor_at_writer places it. Never blocks. */
static inline int mdshm_tape_next(const mdshm_view* view, const mdshm_tape* tape, mdshm_cursor* cursor,
                                  mdshm_tape_entry* out, uint64_t* lost) {
    const mdshm_header* h = &view->companion->header;
    uint64_t dummy_lost;
    if (lost == NULL) lost = &dummy_lost;
    /* (k) */
    const uint64_t run = mdshm_load64_(&h->run_id, __ATOMIC_ACQUIRE);
    if (run != cursor->run_id) {
        *lost = 0;
        cursor->run_id = run;
        cursor->next = 0;
        return MDSHM_NEXT_RESTARTED;
    }
    const uint64_t tape_run = mdshm_load64_(&tape->header->run_id, __ATOMIC_ACQUIRE);
    /* Ahead: a new writer run is being set up and publishes its run id next. */
    if (tape_run != run) return tape_run > run ? MDSHM_NEXT_NONE : MDSHM_NEXT_NO_TAPE;
    const uint64_t count = mdshm_load64_(&h->ring_count, __ATOMIC_ACQUIRE);
    if (count <= cursor->next) return MDSHM_NEXT_NONE;
    if (count - cursor->next > tape->count - 2) {
        *lost = count - cursor->next;
        cursor->next = count;
        return MDSHM_NEXT_LAPPED;
    }
    /* (l) */
    const mdshm_word_* src = (const mdshm_word_*)&tape->entries[cursor->next & (tape->count - 1)];
    mdshm_word_* dst = (mdshm_word_*)out;
    for (size_t i = 0; i < MDSHM_TAPE_COPY_BYTES / 8; ++i) dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
    /* (m) (n) */
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const uint64_t count2 = mdshm_load64_(&h->ring_count, __ATOMIC_RELAXED);
    const uint64_t run2 = mdshm_load64_(&h->run_id, __ATOMIC_RELAXED);
    if (run2 != run) {
        *lost = 0;
        cursor->run_id = run2;
        cursor->next = 0;
        return MDSHM_NEXT_RESTARTED;
    }
    /* Below the last look: a new writer is setting up (the run id change follows). */
    if (count2 < count || mdshm_load64_(&tape->header->run_id, __ATOMIC_RELAXED) != run) return MDSHM_NEXT_NONE;
    if (count2 - cursor->next > tape->count - 2) {
        *lost = count2 - cursor->next;
        cursor->next = count2;
        return MDSHM_NEXT_LAPPED;
    }
    /* Not the entry for this position (a writer that broke the protocol): counted lost. */
    if (out->position != cursor->next || out->slot >= MDSHM_SLOT_COUNT) {
        *lost = 1;
        ++cursor->next;
        return MDSHM_NEXT_LAPPED;
    }
    ++cursor->next;
    return MDSHM_NEXT_UPDATE;
}

#ifdef __cplusplus
}
#endif

#endif /* MDFEED_MDSHM_H */
