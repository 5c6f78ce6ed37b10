/*
 * shm_reader: follows the updates that mdpublisher publishes in shared memory.
 *
 * Attaches the table and the update ring read-only, starts at the writer's current
 * position (the one end marker 0xFFFF) and prints one line per update:
 *   <slot> <inst_id> bid <px> x <vol> ask <px> x <vol> last <px>
 *
 * usage: shm_reader [-t table_key_file] [-r ring_key_file] [-n max_updates] [-w idle_seconds]
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include "mdfeed/commonheader.h"

#define RING_SLOTS 65536u
#define END_MARKER 0xFFFFu

static const void *attach(const char *key_file, size_t size) {
    key_t key = ftok(key_file, 82);
    if (key == -1) {
        perror(key_file);
        return NULL;
    }
    int id = shmget(key, size, 0);
    if (id == -1) {
        perror("shmget (is mdpublisher running or has it run?)");
        return NULL;
    }
    void *p = shmat(id, NULL, SHM_RDONLY);
    if (p == (void *)-1) {
        perror("shmat");
        return NULL;
    }
    return p;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char *argv[]) {
    const char *table_key = "/etc/key_e";
    const char *ring_key = "/etc/key_f";
    long max_updates = -1;
    double idle_seconds = -1;
    int opt;
    while ((opt = getopt(argc, argv, "t:r:n:w:h")) != -1) {
        switch (opt) {
            case 't': table_key = optarg; break;
            case 'r': ring_key = optarg; break;
            case 'n': max_updates = strtol(optarg, NULL, 10); break;
            case 'w': idle_seconds = strtod(optarg, NULL); break;
            default:
                fprintf(stderr, "usage: %s [-t table_key_file] [-r ring_key_file] [-n max_updates] [-w idle_seconds]\n",
                        argv[0]);
                return opt == 'h' ? 0 : 2;
        }
    }
    const share_t *table = attach(table_key, sizeof(share_t));
    const uint16_t *ring = attach(ring_key, RING_SLOTS * sizeof(uint16_t));
    if (table == NULL || ring == NULL) return 1;

    /* The writer's position is the one slot holding the end marker. */
    uint32_t pos = 0;
    while (pos < RING_SLOTS && __atomic_load_n(&ring[pos], __ATOMIC_ACQUIRE) != END_MARKER) ++pos;
    if (pos == RING_SLOTS) pos = 0;

    long seen = 0;
    double last_update = now_seconds();
    while (max_updates < 0 || seen < max_updates) {
        uint16_t slot = __atomic_load_n(&ring[pos], __ATOMIC_ACQUIRE);
        if (slot == END_MARKER) {
            if (idle_seconds >= 0 && now_seconds() - last_update > idle_seconds) break;
            usleep(100);
            continue;
        }
        pos = (pos + 1) % RING_SLOTS;
        if (slot >= MDFEED_INSTRUMENT_SLOTS) {
            /* Not a slot number: skip it. It is no update either, so a corrupt ring without
             * an end marker still ends an idle wait instead of spinning forever. */
            if (idle_seconds >= 0 && now_seconds() - last_update > idle_seconds) break;
            continue;
        }
        const instrument *inst = &table->instmts[slot];
        printf("%u %.15s bid %.2f x %d ask %.2f x %d last %.2f\n", slot, (const char *)inst->inst_id, inst->bid_px[0],
               inst->bid_vol[0], inst->ask_px[0], inst->ask_vol[0], inst->last_px);
        fflush(stdout);
        ++seen;
        last_update = now_seconds();
    }
    shmdt(table);
    shmdt(ring);
    return 0;
}
