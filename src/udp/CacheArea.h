// The memory of the incremental cache: one zero-filled area whose every page is mapped
// before the first frame, so caching never takes a page fault.
#pragma once

#include <cstddef>

// A zero-filled area of `size` bytes, every page present (on huge pages where the system
// offers them); nullptr when the memory cannot be had. Release it with FreeCacheArea.
char* AllocateCacheArea(size_t size);
void FreeCacheArea(char* area, size_t size);
