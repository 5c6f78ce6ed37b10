/*
 * shm_reader: follows the updates that mdpublisher publishes in shared memory.
 *
 * Attaches the table, the update ring and the companion segment read-only (mdfeed/mdshm.h),
 * starts at the writer's current position and prints one line per update, from a whole
 * copy of the record:
 *   <slot> <inst_id> bid <px> x <vol> ask <px> x <vol> last <px>
 * Laps, publisher restarts, state changes and a silent publisher are reported on stderr.
 * With -T it reads the tape instead: every change, each once, as published (the ring gives
 * the state a record has when the reader gets to it); -k names the tape's key file where
 * mdpublisher names one.
 *
 * usage: shm_reader [-t table_key_file] [-r ring_key_file] [-c companion_key_file]
 *                   [-T [-k tape_key_file]] [-n max_updates] [-w idle_seconds]
 * (long forms: --table-key-file, --ring-key-file, --companion-key-file, --tape,
 * --tape-key-file, --count, --wait; --help, --version)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "mdfeed/mdshm.h"

/* Built in the project's tree, --version names the build; copied elsewhere, just the program. */
#if defined(__has_include)
#if __has_include("mdfeed_version.h")
#include "mdfeed_version.h"
#endif
#endif
#ifndef MDFEED_VERSION
#define MDFEED_VERSION "(outside the mdfeed tree)"
#define MDFEED_BUILD_ID "unknown"
#endif

static void usage(FILE* out, const char* prog) {
    fprintf(out,
            "usage: %s [-t table_key_file] [-r ring_key_file] [-c companion_key_file] [-T [-k tape_key_file]] "
            "[-n max_updates] [-w idle_seconds]\n",
            prog);
}

static void help(const char* prog) {
    usage(stdout, prog);
    fputs(
        "\nFollows mdpublisher's updates in shared memory and prints one line per update:\n"
        "  <slot> <inst_id> bid <px> x <vol> ask <px> x <vol> last <px>\n"
        "\n"
        "  -t, --table-key-file FILE      the table's key file (default " MDSHM_DEFAULT_TABLE_KEY_FILE
        ")\n"
        "  -r, --ring-key-file FILE       the ring's key file (default " MDSHM_DEFAULT_RING_KEY_FILE
        ")\n"
        "  -c, --companion-key-file FILE  the companion's key file (default: derived from the table's)\n"
        "  -T, --tape                     read the tape: every change, each once\n"
        "  -k, --tape-key-file FILE       the tape's key file (default: derived from the table's)\n"
        "  -n, --count N                  stop after N updates\n"
        "  -w, --wait SECONDS             stop after this long without an update\n"
        "  -h, --help                     this text\n"
        "  --version                      the version and the build's identity\n"
        "\n"
        "Exit status: 0 at the end, 1 when the segments cannot be attached, 2 on a usage error.\n",
        stdout);
}

/* A whole non-negative number, or -1. */
static long parse_count(const char* text) {
    char* end = NULL;
    /* strtol leaves errno alone on success, so a stale value from an earlier call would look like
       a range error here. */
    errno = 0;
    long value = strtol(text, &end, 10);
    /* `end == text` catches text without digits, and `*end` catches trailing characters: "10x"
       stops at the x and is refused, while "10" gives 10. */
    if (errno != 0 || end == text || *end != '\0' || value < 0) return -1;
    return value;
}

/* A non-negative number of seconds, fractions allowed, or -1. */
static double parse_seconds(const char* text) {
    char* end = NULL;
    errno = 0;
    double value = strtod(text, &end);
    /* Written as !(value >= 0) rather than value < 0 so that NaN, which strtod accepts and which
       compares false with everything, is refused too. */
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0)) return -1;
    return value;
}

int main(int argc, char* argv[]) {
    static const struct option long_options[] = {
        {"table-key-file", required_argument, NULL, 't'},
        {"ring-key-file", required_argument, NULL, 'r'},
        {"companion-key-file", required_argument, NULL, 'c'},
        {"tape-key-file", required_argument, NULL, 'k'},
        {"tape", no_argument, NULL, 'T'},
        {"count", required_argument, NULL, 'n'},
        {"wait", required_argument, NULL, 'w'},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    const char* slash = strrchr(argv[0], '/');
    if (slash != NULL) argv[0] = (char*)slash + 1; /* messages name the program, not its path */
    const char* table_key = MDSHM_DEFAULT_TABLE_KEY_FILE;
    const char* ring_key = MDSHM_DEFAULT_RING_KEY_FILE;
    const char* companion_key = NULL; /* derived from the table key file, as mdpublisher does */
    const char* tape_key = NULL;      /* the same */
    int every_change = 0;
    long max_updates = -1;
    double idle_seconds = -1;
    int opt;
    while ((opt = getopt_long(argc, argv, "t:r:c:k:Tn:w:h", long_options, NULL)) != -1) {
        switch (opt) {
            case 't': table_key = optarg; break;
            case 'r': ring_key = optarg; break;
            case 'c': companion_key = optarg; break;
            case 'k': tape_key = optarg; break;
            case 'T': every_change = 1; break;
            case 'n':
                if ((max_updates = parse_count(optarg)) < 0) {
                    fprintf(stderr, "%s: -n wants a whole number of updates, not '%s'\n", argv[0], optarg);
                    usage(stderr, argv[0]);
                    return 2;
                }
                break;
            case 'w':
                if ((idle_seconds = parse_seconds(optarg)) < 0) {
                    fprintf(stderr, "%s: -w wants a number of seconds, not '%s'\n", argv[0], optarg);
                    usage(stderr, argv[0]);
                    return 2;
                }
                break;
            case 'h': help(argv[0]); return 0;
            case 'V': printf("%s (mdfeed) %s\nbuild %s\n", argv[0], MDFEED_VERSION, MDFEED_BUILD_ID); return 0;
            default: usage(stderr, argv[0]); return 2;
        }
    }
    if (optind != argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
        usage(stderr, argv[0]);
        return 2;
    }

    mdshm_view view;
    char err[512];
    if (mdshm_attach(&view, table_key, ring_key, companion_key, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], err);
        return 1;
    }

    mdshm_tape tape;
    memset(&tape, 0, sizeof tape);
    if (every_change && mdshm_tape_attach(&tape, table_key, tape_key, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], err);
        mdshm_detach(&view);
        return 1;
    }

    mdshm_cursor cursor;
    mdshm_cursor_at_writer(&view, &cursor);
    uint32_t last_state = mdshm_state_of(&view);
    fprintf(stderr, "publisher state: %s\n", mdshm_state_name(last_state));
    long seen = 0;
    uint64_t last_update = mdshm_monotonic_ns();
    int silent_reported = 0;
    while (max_updates < 0 || seen < max_updates) {
        uint32_t slot = 0;
        uint64_t lost = 0;
        instrument rec;
        int event;
        if (every_change) {
            mdshm_tape_entry entry;
            event = mdshm_tape_next(&view, &tape, &cursor, &entry, &lost);
            if (event == MDSHM_NEXT_NO_TAPE) {
                fprintf(stderr, "publisher run %llu keeps no tape: reading the ring\n",
                        (unsigned long long)cursor.run_id);
                every_change = 0;
                continue;
            }
            slot = entry.slot;
            memcpy(&rec, &entry.record, sizeof rec);
        } else {
            event = mdshm_next(&view, &cursor, &slot, &lost);
        }
        uint32_t state = mdshm_state_of(&view);
        if (state != last_state) {
            fprintf(stderr, "publisher state: %s\n", mdshm_state_name(state));
            last_state = state;
        }
        if (event == MDSHM_NEXT_LAPPED) {
            fprintf(stderr, "lapped: %llu updates lost\n", (unsigned long long)lost);
            continue;
        }
        if (event == MDSHM_NEXT_RESTARTED) {
            fprintf(stderr, "publisher restarted (run %llu)\n", (unsigned long long)cursor.run_id);
            if (tape.header != NULL) every_change = 1; /* the new run may keep one */
            continue;
        }
        if (event == MDSHM_NEXT_NONE) {
            uint64_t now = mdshm_monotonic_ns();
            if (idle_seconds >= 0 && (double)(now - last_update) / 1e9 > idle_seconds) break;
            if (!silent_reported && state != MDSHM_STATE_STOPPED && mdshm_heartbeat_age_ns(&view) > 2000000000LL) {
                fprintf(stderr, "no heartbeat for %.1f s: the publisher may have died\n",
                        (double)mdshm_heartbeat_age_ns(&view) / 1e9);
                silent_reported = 1;
            }
            usleep(100);
            continue;
        }
        silent_reported = 0;
        mdshm_read_info info;
        int copy = every_change ? MDSHM_COPY_OK : mdshm_copy_record(&view, slot, &rec, &info);
        if (copy == MDSHM_COPY_BUSY || copy == MDSHM_COPY_BAD_SLOT) {
            fprintf(stderr, "slot %u: no whole copy (writer busy or gone)\n", slot);
            continue;
        }
        printf("%u %.15s bid %.2f x %d ask %.2f x %d last %.2f\n", slot, (const char*)rec.inst_id, rec.bid_px[0],
               rec.bid_vol[0], rec.ask_px[0], rec.ask_vol[0], rec.last_px);
        fflush(stdout);
        ++seen;
        last_update = mdshm_monotonic_ns();
    }
    if (tape.header != NULL) mdshm_tape_detach(&tape);
    mdshm_detach(&view);
    return 0;
}
