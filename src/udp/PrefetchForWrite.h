// Prefetch with intent to write. A record a subscriber on another core has just read is
// shared with that core's cache: a plain prefetch or read brings it in shared, and the
// decoder's first write then waits for a second round trip to take the line back. PREFETCHW
// fetches the line owned and invalidates the other copies in one trip. Cores without the
// instruction (CPUID 0x80000001 ECX bit 8) get the plain prefetch.
#pragma once

#include <cpuid.h>

// Whether this core has PREFETCHW; asked once, when the decoder is built.
inline bool CpuPrefetchesForWrite() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PRFCHW) != 0;
}

// Brings a line owned, ready to be written; only where CpuPrefetchesForWrite() holds.
[[gnu::always_inline]] inline void PrefetchOwned(const void* line) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(line)));
}
