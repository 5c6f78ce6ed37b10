// mdpublisher: runs the handler and publishes the table and the update ring in
// System V shared memory for other processes; stops on Ctrl+C, SIGTERM or SIGHUP with
// exit status 0, and exits 1 when the run failed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ProgramInfo.h"
#include "mdfeed/commonheader.h"

namespace {

int keep_running = 1;

// Async-signal-safe: clears the flag and writes the line with one write call. SIGTERM and
// SIGHUP (how service managers and closing terminals stop a process) stop it the same way.
void sig_handler(int) {
    static const char kMessage[] = "received Ctrl + C signal in api.\n";
    __atomic_store_n(&keep_running, 0, __ATOMIC_RELAXED);
    const ssize_t ignored = write(STDOUT_FILENO, kMessage, sizeof(kMessage) - 1);
    (void)ignored;
}

const char kHelp[] =
    "Usage: %s config.ini\n"
    "\n"
    "Runs the feed handler and publishes the table, the update ring, the companion and the tape\n"
    "in System V shared memory for other processes, until Ctrl+C, SIGTERM or SIGHUP.\n"
    "\n"
    "  config.ini   the configuration (section [config], with the shm_* keys; see mdfeed.ini(5))\n"
    "  -h, --help   this text\n"
    "  --version    the version and the build's identity\n"
    "\n"
    "The log goes to standard output and to Vela_Exanic_*.log in the folder named by log_dir or\n"
    "MDFEED_LOG_DIR (default: the working directory); colours only on a terminal without NO_COLOR.\n"
    "Exit status: 0 after a stop, 1 when the run failed (configuration, card, snapshot, refused\n"
    "segments), 2 on an unknown option, 255 without exactly one configuration file.\n";

}  // namespace

int main(int argc, char* argv[]) {
    // Before anything is opened or created: --help and --version leave no file behind.
    const char* config = nullptr;
    const int status = mdfeed_single_config_args(argc, argv, kHelp, &config);
    if (status >= 0) return status;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    // A failed run (configuration, card, snapshot) must not look like success to scripts.
    return vela_recv(const_cast<char*>(config), &keep_running) == 0 ? 0 : 1;
}
