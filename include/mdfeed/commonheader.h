/*
 * mdfeed public interface: the market-data record, the table that holds every
 * instrument, and the exported functions of libmdfeed.
 *
 * The layout of `instrument` and `share_t` is a contract with callback users and
 * with readers of the shared-memory table: natural alignment, no packing, no gaps,
 * little-endian x86-64. The assertions below pin every offset in C and in C++.
 */
#ifndef MDFEED_COMMONHEADER_H
#define MDFEED_COMMONHEADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MDFEED_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define MDFEED_ALIGNOF(t) alignof(t)
#else
/* C11 keywords; __extension__ keeps strict C99 (-pedantic) quiet about them. */
#define MDFEED_STATIC_ASSERT(cond, msg) __extension__ _Static_assert(cond, msg)
#define MDFEED_ALIGNOF(t) (__extension__ _Alignof(t))
#endif

#if defined(__GNUC__)
#define MDFEED_API __attribute__((visibility("default")))
#else
#define MDFEED_API
#endif

/* Slots 0..16383 hold SHFE instrument n at n; slots 20479..16384 hold INE n at 20479 - n. */
#define MDFEED_INSTRUMENT_SLOTS 20480

/* One instrument's market data (336 bytes). Levels: index 0 is the best. */
typedef struct instrument {
    unsigned char inst_id[16]; /* NUL-terminated; empty (or blank) = not subscribed */
    double last_px;
    uint32_t volume;
    uint32_t update_time; /* exchange time of the last applied incremental message */
    uint16_t update_milli_sec;
    uint16_t type; /* 0 = SHFE, 1 = INE */
    uint32_t change_no;
    double turnover;
    double open_interest;
    int32_t bid_totvol;
    int32_t ask_totvol;
    double bid_totamount;
    double ask_totamount;
    double highest_price;
    double lowest_price;
    double bid_px[10];
    int32_t bid_vol[10];
    int32_t ask_vol[10];
    double ask_px[10];
} instrument;

/* The instrument table with its counters (6881296 bytes). */
typedef struct share {
    instrument instmts[MDFEED_INSTRUMENT_SLOTS];
    int32_t shfe_inst_cnt; /* one more than the highest SHFE number registered */
    int32_t ine_inst_cnt;  /* one more than the highest INE number registered */
    int32_t shfe_pktno;
    int32_t ine_pktno;
} share_t;

MDFEED_STATIC_ASSERT(sizeof(instrument) == 336, "instrument is 336 bytes");
MDFEED_STATIC_ASSERT(MDFEED_ALIGNOF(instrument) == 8, "instrument is 8-byte aligned");
MDFEED_STATIC_ASSERT(offsetof(instrument, inst_id) == 0, "inst_id");
MDFEED_STATIC_ASSERT(offsetof(instrument, last_px) == 16, "last_px");
MDFEED_STATIC_ASSERT(offsetof(instrument, volume) == 24, "volume");
MDFEED_STATIC_ASSERT(offsetof(instrument, update_time) == 28, "update_time");
MDFEED_STATIC_ASSERT(offsetof(instrument, update_milli_sec) == 32, "update_milli_sec");
MDFEED_STATIC_ASSERT(offsetof(instrument, type) == 34, "type");
MDFEED_STATIC_ASSERT(offsetof(instrument, change_no) == 36, "change_no");
MDFEED_STATIC_ASSERT(offsetof(instrument, turnover) == 40, "turnover");
MDFEED_STATIC_ASSERT(offsetof(instrument, open_interest) == 48, "open_interest");
MDFEED_STATIC_ASSERT(offsetof(instrument, bid_totvol) == 56, "bid_totvol");
MDFEED_STATIC_ASSERT(offsetof(instrument, ask_totvol) == 60, "ask_totvol");
MDFEED_STATIC_ASSERT(offsetof(instrument, bid_totamount) == 64, "bid_totamount");
MDFEED_STATIC_ASSERT(offsetof(instrument, ask_totamount) == 72, "ask_totamount");
MDFEED_STATIC_ASSERT(offsetof(instrument, highest_price) == 80, "highest_price");
MDFEED_STATIC_ASSERT(offsetof(instrument, lowest_price) == 88, "lowest_price");
MDFEED_STATIC_ASSERT(offsetof(instrument, bid_px) == 96, "bid_px");
MDFEED_STATIC_ASSERT(offsetof(instrument, bid_vol) == 176, "bid_vol");
MDFEED_STATIC_ASSERT(offsetof(instrument, ask_vol) == 216, "ask_vol");
MDFEED_STATIC_ASSERT(offsetof(instrument, ask_px) == 256, "ask_px");
MDFEED_STATIC_ASSERT(sizeof(share_t) == 6881296, "share_t is 6881296 bytes");
MDFEED_STATIC_ASSERT(MDFEED_ALIGNOF(share_t) == 8, "share_t is 8-byte aligned");
MDFEED_STATIC_ASSERT(offsetof(share_t, instmts) == 0, "instmts");
MDFEED_STATIC_ASSERT(offsetof(share_t, shfe_inst_cnt) == 6881280, "shfe_inst_cnt");
MDFEED_STATIC_ASSERT(offsetof(share_t, ine_inst_cnt) == 6881284, "ine_inst_cnt");
MDFEED_STATIC_ASSERT(offsetof(share_t, shfe_pktno) == 6881288, "shfe_pktno");
MDFEED_STATIC_ASSERT(offsetof(share_t, ine_pktno) == 6881292, "ine_pktno");

/*
 * Runs the feed handler on the calling thread until *keep_running becomes 0
 * (returns 0) or a start-up or snapshot failure ends the run (returns -1).
 * *keep_running is read on every loop iteration and never written.
 */
MDFEED_API int vela_recv(char* configfile, int* keep_running);

/*
 * Registers the function called, on the thread inside vela_recv, with a pointer
 * to every changed record. The pointer is valid until vela_recv returns; the
 * record is rewritten by later updates. Register before calling vela_recv.
 * Inside the callback, mdfeed_get_update_stamps tells when the card received the
 * frame that made the change.
 */
MDFEED_API void set_update_md_callback(void (*p)(instrument*));

/* flags of mdfeed_update_stamps */
#define MDFEED_STAMP_CACHED 1u /* the frame came during a snapshot and waited in the cache */

/* The card's stamps of one change. */
typedef struct mdfeed_update_stamps {
    uint64_t recv_ns;   /* when the card received the frame that made the change, ns since the
                           epoch (UTC) by the card's clock (a cached frame keeps its arrival);
                           0: unknown (the card keeps no time) */
    int64_t recv_ticks; /* the same in the card's clock ticks since the epoch */
    uint32_t tick_hz;   /* the card's ticks a second; 0: the card keeps no time */
    uint32_t flags;     /* MDFEED_STAMP_* */
} mdfeed_update_stamps;

MDFEED_STATIC_ASSERT(sizeof(mdfeed_update_stamps) == 24, "mdfeed_update_stamps is 24 bytes");

/*
 * Fills *out with the stamps of the change the update callback is being given; call it
 * from the callback. 0 on success; -1 (and *out zeroed) outside the callback or on
 * another thread.
 */
MDFEED_API int mdfeed_get_update_stamps(mdfeed_update_stamps* out);

#ifdef __cplusplus
}
#endif

#endif /* MDFEED_COMMONHEADER_H */
