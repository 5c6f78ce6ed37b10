// The incremental packet cache: records of {CachedDecodeHdr, frame} back to back
// from offset 0, in arrival order, unaligned.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t CACHE_BUF_SIZE = 209715200;  // 200 MiB

struct CacheBufInfo {
    char* pCacheBuf = nullptr;               // owned by the driver
    int32_t piOffset = 0;                    // where the next record goes
    int32_t ciOffset = 0;                    // the next record to replay
    int32_t cachedCount = 0;                 // records written and not yet replayed
    uint32_t cacheBufSize = CACHE_BUF_SIZE;  // size of the area; only tests make it smaller
    int32_t usedEnd = 0;                     // end of the furthest record written since the area was last zeroed
};

#pragma pack(push, 1)
struct CachedDecodeHdr {
    uint32_t size;      // the frame's length, 24 to 2048
    uint32_t packetNo;  // reserved
    int64_t recvTicks;  // the card's receive time, expanded as the frame was cached (0: none)
};
#pragma pack(pop)
static_assert(sizeof(CachedDecodeHdr) == 16 && offsetof(CachedDecodeHdr, packetNo) == 4 &&
              offsetof(CachedDecodeHdr, recvTicks) == 8);
