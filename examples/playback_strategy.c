/* A small strategy linked with libmdfeed: the same binary runs on a card's feed or on a
 * playback of history, only the INI file differs (docs/playback.md). It follows the best
 * bid and ask of every instrument and counts the changes whose mid price moved by at least
 * one tick-sized step (`min_move`), printing a summary per instrument at the end.
 *   playback_strategy feed.ini [min_move]
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mdfeed/commonheader.h"

static int keep_running = 1;
static double min_move = 1.0;

typedef struct {
    char id[16];
    double last_mid;
    unsigned long changes;
    unsigned long moves;
} tracked;

#define BUCKETS 32768 /* a power of two above the table's 20480 slots */
static tracked book[BUCKETS];
static unsigned long total, instruments;

/* The instrument's entry, by its id (FNV-1a, open addressing). */
static tracked* find(const unsigned char* id) {
    unsigned h = 2166136261u;
    for (size_t i = 0; i < 15 && id[i] != '\0'; ++i) h = (h ^ id[i]) * 16777619u;
    for (unsigned n = 0; n < BUCKETS; ++n) {
        tracked* t = &book[(h + n) & (BUCKETS - 1)];
        if (t->id[0] == '\0') {
            memcpy(t->id, id, sizeof t->id - 1);
            ++instruments;
            return t;
        }
        if (strncmp(t->id, (const char*)id, sizeof t->id - 1) == 0) return t;
    }
    return NULL;
}

static void on_update(instrument* inst) {
    tracked* t = find(inst->inst_id);
    if (t == NULL) return;
    ++t->changes;
    ++total;
    if (inst->bid_px[0] > 0 && inst->ask_px[0] > 0) {
        const double mid = (inst->bid_px[0] + inst->ask_px[0]) / 2;
        if (t->last_mid != 0 && (mid - t->last_mid >= min_move || t->last_mid - mid >= min_move)) ++t->moves;
        t->last_mid = mid;
    }
}

static void on_signal(int sig) {
    (void)sig;
    __atomic_store_n(&keep_running, 0, __ATOMIC_RELAXED);
}

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s feed.ini [min_move]\n", argv[0]);
        return 2;
    }
    if (argc == 3) min_move = atof(argv[2]);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    set_update_md_callback(on_update);
    const int rc = vela_recv(argv[1], &keep_running);
    for (size_t i = 0; i < BUCKETS; ++i) {
        if (book[i].id[0] == '\0') continue;
        printf("%-15s changes %8lu  mid moves >= %g: %6lu  last mid %.2f\n", book[i].id, book[i].changes, min_move,
               book[i].moves, book[i].last_mid);
    }
    printf("%lu changes of %lu instruments, run %s\n", total, instruments, rc == 0 ? "ended" : "failed");
    return rc == 0 ? 0 : 1;
}
