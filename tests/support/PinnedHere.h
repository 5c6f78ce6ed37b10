// Pins the calling thread to one CPU for the object's lifetime, then gives back the CPUs it
// had. For benchmarks that place threads on chosen CPUs.
#pragma once

#include <pthread.h>
#include <sched.h>

class PinnedHere {
public:
    explicit PinnedHere(int cpu) {
        pthread_getaffinity_np(pthread_self(), sizeof m_saved, &m_saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~PinnedHere() { pthread_setaffinity_np(pthread_self(), sizeof m_saved, &m_saved); }
    PinnedHere(const PinnedHere&) = delete;
    PinnedHere& operator=(const PinnedHere&) = delete;

private:
    cpu_set_t m_saved;
};
