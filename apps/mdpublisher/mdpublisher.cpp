// mdpublisher: runs the handler and publishes the table and the update ring in
// System V shared memory for other processes; stops on Ctrl+C, SIGTERM or SIGHUP with
// exit status 0, and exits 1 when the run failed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s config.ini\n", argv[0]);
        return -1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    // A failed run (configuration, card, snapshot) must not look like success to scripts.
    return vela_recv(argv[1], &keep_running) == 0 ? 0 : 1;
}
