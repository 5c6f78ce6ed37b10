// A program built against an installed mdfeed, as a user builds one: counts the updates of
// one run and stops the run from the callback after the number asked for.
//   consumer CONFIG.ini UPDATES
// Prints "consumer: vela_recv returned R after N updates"; exit status 0 when the run
// ended normally (0) after at least UPDATES valid updates, each stamped by the card within a
// minute of the host's clock, 1 otherwise, 2 on usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mdfeed/commonheader.h"

namespace {

int keep_running = 1;
long wanted = 0;
long updates = 0;
long invalid = 0;
long unstamped = 0;

bool StampedNow() {
    mdfeed_update_stamps stamps;
    if (mdfeed_get_update_stamps(&stamps) != 0) return false;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const double age = static_cast<double>(now.tv_sec) - static_cast<double>(stamps.recv_ns) / 1e9;
    return stamps.tick_hz != 0 && age > -60 && age < 60;
}

void on_update(instrument* inst) {
    // A record of the table: type 0 (SHFE) or 1 (INE) and an instrument id.
    if (inst == nullptr || inst->type > 1 || inst->inst_id[0] == '\0') {
        ++invalid;
    } else {
        ++updates;
    }
    if (!StampedNow()) ++unstamped;
    if (updates >= wanted) keep_running = 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CONFIG.ini UPDATES\n", argv[0]);
        return 2;
    }
    wanted = std::strtol(argv[2], nullptr, 10);
    // vela_recv takes a char*: hand it a writable copy, never a string literal.
    std::string config = argv[1];
    set_update_md_callback(on_update);
    const int rc = vela_recv(config.data(), &keep_running);
    std::printf("consumer: vela_recv returned %d after %ld updates (%ld invalid, %ld unstamped)\n", rc, updates,
                invalid, unstamped);
    return rc == 0 && updates >= wanted && invalid == 0 && unstamped == 0 ? 0 : 1;
}
