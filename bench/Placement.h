// Where a benchmark's threads run: the producer (the ring's writer, standing for
// mdpublisher's live thread, which spins on a CPU of its own) alone on one CPU, everything
// else on another. Unpinned, the scheduler's choices on a 2-core machine, not the code,
// decide the figures. MDFEED_BENCH_UNPINNED=1 leaves placement to the scheduler, to compare.
#pragma once

#include <sched.h>
#include <stdlib.h>

// Two CPUs of those this process may use: the producer's and the rest's; -1 when fewer.
struct Placement {
    int producer = -1, rest = -1;
    cpu_set_t before;

    Placement() {
        CPU_ZERO(&before);
        if (sched_getaffinity(0, sizeof before, &before) != 0) return;
        if (getenv("MDFEED_BENCH_UNPINNED") != nullptr) return;
        for (int c = 0; c < CPU_SETSIZE && rest < 0; ++c) {
            if (!CPU_ISSET(c, &before)) continue;
            (producer < 0 ? producer : rest) = c;
        }
        if (rest < 0) producer = -1;
    }
    // The calling thread (and the threads and processes it starts later) on the rest's CPU.
    void Rest() const { Pin(rest); }
    void Producer() const { Pin(producer); }
    ~Placement() { sched_setaffinity(0, sizeof before, &before); }

private:
    static void Pin(int cpu) {
        if (cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
};
