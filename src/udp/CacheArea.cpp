// Anonymous memory is zero by contract; what matters is that its pages are present before
// caching starts. The kernel populates them in one call where it can (Linux 5.14 and
// later); otherwise one volatile write per page, which the compiler cannot drop, does it.
#include "udp/CacheArea.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// The area sits on a huge-page boundary so that transparent huge pages can back all of it.
// The mapping is made one huge page larger and the unaligned head and tail given back.
char* MapAligned(size_t size) {
    const size_t mapped = size + kHugePage;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* base = static_cast<char*>(p);
    char* area = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
    const size_t head = static_cast<size_t>(area - base);
    if (head != 0) munmap(base, head);
    const size_t tail = mapped - head - size;
    if (tail != 0) munmap(area + size, tail);
    return area;
}

}  // namespace

char* AllocateCacheArea(size_t size) {
    if (size == 0) return nullptr;
    char* area = MapAligned(size);
    if (area == nullptr) return nullptr;
    (void)madvise(area, size, MADV_HUGEPAGE);  // a hint: refused where huge pages are off
    if (madvise(area, size, MADV_POPULATE_WRITE) != 0) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        volatile char* touch = area;
        for (size_t off = 0; off < size; off += page) touch[off] = 0;
    }
    return area;
}

void FreeCacheArea(char* area, size_t size) {
    if (area != nullptr) munmap(area, size);
}
