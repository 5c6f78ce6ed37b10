// Incremental receive: the packet cache filled during the snapshot, its replay, and live receive.
#include <algorithm>
#include <cstring>
#include <exanic/fifo_rx.h>

#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "udp/ExanicUdpFunc.h"

namespace {

constexpr uint32_t kMinFrame = 24;                                            // header and instrument field
constexpr ssize_t kSoftwareOverflow = -256;                                   // the reader was lapped
constexpr uint32_t kLargestRecord = sizeof(CachedDecodeHdr) + RECV_BUF_SIZE;  // 2064

// Pulls the lines of one exchange's used price-table range towards the outer caches.
void PrefetchRange(const PriceCalcInfo& calc, uint32_t firstSlot, int32_t count) {
    const int32_t steps = (count - 1) / 8;  // one 64-byte line holds 8 doubles
    const char* tick = reinterpret_cast<const char*>(&calc.priceTick[firstSlot]);
    const char* codec = reinterpret_cast<const char*>(&calc.codecPrice[firstSlot]);
    const char* multi = reinterpret_cast<const char*>(&calc.volumeMulti[firstSlot]);
    for (int32_t i = 0; i < steps; ++i) {
        const size_t offset = static_cast<size_t>(i) * 64;
        __builtin_prefetch(tick + offset, 0, 1);
        __builtin_prefetch(codec + offset, 0, 1);
        __builtin_prefetch(multi + offset, 0, 1);
    }
}

}  // namespace

void CExanicUdpFunc::BindCard(exanic_t* pCard) {
    m_pCard = pCard;
    m_tickClock = TickClock(pCard != nullptr ? pCard->tick_hz : 0);
    _KeepStamp(0, false);
}

uint32_t CExanicUdpFunc::_RecvFrame(exanic_cycles32_t* stamp) {
    const ssize_t got = exanic_receive_frame(m_pRxBuffer, m_recvBuf, RECV_BUF_SIZE, stamp);
    const uint32_t n = static_cast<uint32_t>(got);
    if (MD_LIKELY(n == 0)) return 0;
    if (MD_UNLIKELY(n < kMinFrame || n > RECV_BUF_SIZE)) {
        // Too short for a frame, or a negated receive status read as unsigned.
        if (got == kSoftwareOverflow) {
            ++m_counters.ringLaps;
        } else {
            ++m_counters.dropped;
        }
        MD_LOG(LOG_DEBUG, "receive abnormal decode length: %u", n);
        return 0;
    }
    ++m_counters.framesReceived;
    MD_LOG(LOG_DEBUG_EX, "receive decode length: %u", n);
    return n;
}

void CExanicUdpFunc::CachePacket() {
    exanic_cycles32_t stamp = 0;
    const uint32_t n = _RecvFrame(&stamp);
    if (n == 0) return;
    // Expanded now: the frame may wait in the cache longer than the 32 bits last.
    const int64_t ticks = _ExpandStamp(stamp);
    CacheBufInfo& cache = m_cachedDecode;
    if (MD_UNLIKELY(cache.piOffset < 0 ||
                    static_cast<uint64_t>(cache.piOffset) + kLargestRecord > cache.cacheBufSize)) {
        // "too many packet" is contract (docs/contract.md).
        MD_LOG(LOG_WARNING, "too many packet to cache, clear %d", cache.cachedCount);
        cache.piOffset = 0;
        cache.ciOffset = 0;
        cache.cachedCount = 0;
    }
    MD_LOG(LOG_DEBUG_EX, "cache decode buffer offset: %d, count: %d", cache.piOffset, cache.cachedCount);
    char* record = cache.pCacheBuf + cache.piOffset;
    memcpy(record + offsetof(CachedDecodeHdr, size), &n, sizeof(n));
    memcpy(record + offsetof(CachedDecodeHdr, recvTicks), &ticks, sizeof(ticks));
    memcpy(record + sizeof(CachedDecodeHdr), m_recvBuf, n);
    cache.piOffset += static_cast<int32_t>(sizeof(CachedDecodeHdr) + n);
    cache.usedEnd = std::max(cache.usedEnd, cache.piOffset);  // an overflow restart keeps it
    ++cache.cachedCount;
}

int CExanicUdpFunc::ProcessCached() {
    CacheBufInfo& cache = m_cachedDecode;
    if (cache.cachedCount < 1) {
        MD_LOG(LOG_WARNING, "no cached packet to process");
        return RET_OK;
    }
    if (MD_UNLIKELY(cache.ciOffset < 0 ||
                    static_cast<uint64_t>(cache.ciOffset) + sizeof(CachedDecodeHdr) > cache.cacheBufSize)) {
        MD_LOG(LOG_ERROR, "ciOffset out of range: %d", cache.ciOffset);
        cache.usedEnd = static_cast<int32_t>(cache.cacheBufSize);  // damaged: trust no offset
        ClearCache();
        return RET_FAILED;
    }
    uint32_t size;
    memcpy(&size, cache.pCacheBuf + cache.ciOffset + offsetof(CachedDecodeHdr, size), sizeof(size));
    MD_LOG(LOG_DEBUG_EX, "process decode buffer offset: %d, size: %u", cache.ciOffset, size);
    if (MD_UNLIKELY(static_cast<uint64_t>(cache.ciOffset) + size + sizeof(CachedDecodeHdr) > cache.cacheBufSize)) {
        MD_LOG(LOG_ERROR, "cached packet size out of range, offset: %d, size: %u", cache.ciOffset, size);
        cache.usedEnd = static_cast<int32_t>(cache.cacheBufSize);  // damaged: trust no offset
        ClearCache();
        return RET_FAILED;
    }
    int64_t ticks;
    memcpy(&ticks, cache.pCacheBuf + cache.ciOffset + offsetof(CachedDecodeHdr, recvTicks), sizeof(ticks));
    _KeepStamp(ticks, true);
    cache.ciOffset += static_cast<int32_t>(sizeof(CachedDecodeHdr));
    const int result = _ParseMirp(cache.pCacheBuf + cache.ciOffset, size);
    --cache.cachedCount;
    cache.ciOffset += static_cast<int32_t>(size);
    return result;
}

int CExanicUdpFunc::UdpRecv() {
    exanic_cycles32_t stamp;
    const uint32_t n = _RecvFrame(&stamp);
    if (n == 0) return RET_OK;
    _KeepStamp(_ExpandStamp(stamp), false);
    return _ParseMirp(m_recvBuf, n);
}

void CExanicUdpFunc::ClearCache() {
    CacheBufInfo& cache = m_cachedDecode;
    // Bytes past the furthest record written are still zero: clearing costs what was
    // cached, not the whole area (which would also fault in every page never used).
    const int64_t used = std::max<int64_t>(cache.usedEnd, cache.piOffset);
    const size_t clear = static_cast<size_t>(std::clamp<int64_t>(used, 0, cache.cacheBufSize));
    cache.cachedCount = 0;
    cache.piOffset = 0;
    cache.ciOffset = 0;
    cache.usedEnd = 0;
    memset(cache.pCacheBuf, 0, clear);
    MD_LOG(LOG_INFO, "decode buffer cleared");
}

void CExanicUdpFunc::PrefetchCalcInfo() {
    // Counts never exceed the exchanges' ranges; clamp anyway so a bad table cannot walk off the arrays.
    const int32_t shfe = std::min(m_pShareMem->shfe_inst_cnt, SHFE_INST_LIMIT);
    PrefetchRange(m_refCalcInfo, 0, shfe);
    const int32_t ine = std::min(m_pShareMem->ine_inst_cnt, INE_INST_LIMIT);
    if (ine > 0) PrefetchRange(m_refCalcInfo, INST_SLOT_CNT - static_cast<uint32_t>(ine), ine);
}
