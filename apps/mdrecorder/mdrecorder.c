/* mdrecorder: records every update of one feed run into a CSV file; stops on Ctrl+C,
 * SIGTERM or SIGHUP with exit status 0, and exits 1 when the run failed. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ProgramInfo.h"
#include "RecorderCsv.h"
#include "mdfeed/commonheader.h"

static int keep_running = 1;
static FILE* dumpHandler = NULL;

static const char kHeader[] = MDFEED_RECORDER_CSV_HEADER;

/* One line per update; flushed so it is on disk when the callback returns. */
static void notify(instrument* inst) {
    mdfeed_write_csv_line(dumpHandler, inst);
    fflush(dumpHandler);
}

/* Async-signal-safe: clears the flag and writes the line with one write call. SIGTERM and
 * SIGHUP (how service managers and closing terminals stop a process) stop it the same way. */
static void sig_handler(int sig) {
    static const char kMessage[] = "received Ctrl + C signal.\n";
    (void)sig;
    __atomic_store_n(&keep_running, 0, __ATOMIC_RELAXED);
    ssize_t ignored = write(STDOUT_FILENO, kMessage, sizeof(kMessage) - 1);
    (void)ignored;
}

/* Creates the CSV file exclusively, so two recorders started in the same second never share
 * one: the name of the start time, or with "_1", "_2", ... before ".csv" while that name is
 * taken. On failure `fileName` holds the name last tried. */
static FILE* create_csv(char* fileName, size_t size) {
    char stamp[64];
    time_t now = time(NULL);
    struct tm local;
    if (localtime_r(&now, &local) == NULL) memset(&local, 0, sizeof(local));
    snprintf(stamp, sizeof(stamp), "exanic_md_%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    for (int suffix = 0; suffix < 1000; ++suffix) {
        if (suffix == 0) {
            snprintf(fileName, size, "%s.csv", stamp);
        } else {
            snprintf(fileName, size, "%s_%d.csv", stamp, suffix);
        }
        int fd = open(fileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE* file = fdopen(fd, "w");
            if (file == NULL) close(fd);
            return file;
        }
        if (errno != EEXIST) return NULL;
    }
    return NULL;
}

static const char kHelp[] =
    "Usage: %s config.ini\n"
    "\n"
    "Runs the feed handler and records every update into exanic_md_YYYYMMDD_HHMMSS.csv in the\n"
    "working directory, until Ctrl+C, SIGTERM or SIGHUP.\n"
    "\n"
    "  config.ini   the configuration (section [config]; see mdfeed.ini(5))\n"
    "  -h, --help   this text\n"
    "  --version    the version and the build's identity\n"
    "\n"
    "The log goes to standard output and to Vela_Exanic_*.log in the folder named by log_dir or\n"
    "MDFEED_LOG_DIR (default: the working directory); colours only on a terminal without NO_COLOR.\n"
    "Exit status: 0 after a stop, 1 when the run failed, 2 on an unknown option, 255 without\n"
    "exactly one configuration file.\n";

int main(int argc, char* argv[]) {
    /* Before anything is opened or created: --help and --version leave no file behind. */
    const char* config = NULL;
    const int status = mdfeed_single_config_args(argc, argv, kHelp, &config);
    if (status >= 0) return status;
    char fileName[256];
    dumpHandler = create_csv(fileName, sizeof(fileName));
    if (dumpHandler == NULL) {
        printf("fopen: %s failed\n", fileName);
        return -1;
    }
    fputs(kHeader, dumpHandler);
    fflush(dumpHandler);

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGHUP, &action, NULL);

    set_update_md_callback(notify);
    /* A failed run (configuration, card, snapshot) must not look like success to scripts. */
    int result = vela_recv((char*)config, &keep_running);

    fclose(dumpHandler);
    dumpHandler = NULL;
    return result == 0 ? 0 : 1;
}
