// The incremental channel: decodes FPGA-decoded MIRP frames into the instrument
// table, caches frames while the snapshot is read, replays them, and receives live.
#pragma once

#include <cstdint>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <exanic/time.h>

#include "common/BaseDataType.h"
#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/FeedTable.h"
#include "dev/PriceCalcInfo.h"
#include "mdfeed/commonheader.h"
#include "udp/CacheBufInfo.h"
#include "udp/SlotWrite.h"
#include "udp/TickClock.h"
#include "udp/UdpCounters.h"

class CExanicUdpFunc {
public:
    CExanicUdpFunc(ExanicMdConfigData& configData, share_t* pShareMem, CacheBufInfo& cachedDecode,
                   PriceCalcInfo& calcInfo, uint32_t& instNo);
    ~CExanicUdpFunc() = default;
    CExanicUdpFunc(const CExanicUdpFunc&) = delete;
    CExanicUdpFunc& operator=(const CExanicUdpFunc&) = delete;

    int InitUdp(volatile uint32_t* pRegisters, exanic_rx_t* pRxBuffer);
    // The handle the receive buffer came from, whose clock stamps the frames (null: no stamps).
    void BindCard(exanic_t* pCard);
    void PrefetchCalcInfo();
    void CachePacket();
    int ProcessCached();
    int UdpRecv();
    void ClearCache();
    const UdpCounters& GetCounters() const { return m_counters; }
    // One seqlock word per slot, bumped around every write of a record; null: none.
    void SetSlotSeqlock(uint64_t* pSlotSeqs) { m_pSlotSeqs = pSlotSeqs; }

    // The card's receive time of the frame last given to the decoder (by UdpRecv or
    // ProcessCached), in the card's ticks since the epoch and in ns; 0 when the card keeps no
    // time. Worked out as the frame is received, before the decoder runs, so that the
    // expansion and the conversion overlap the decoding instead of delaying the publication.
    int64_t FrameRecvTicks() const { return m_frameTicks; }
    uint64_t FrameRecvNs() const { return m_frameNs; }
    bool FrameWasCached() const { return m_frameCached; }
    const TickClock& CardClock() const { return m_tickClock; }

private:
    friend class CExanicUdpFuncTestPeer;

    int _ParseMirp(char* packet, uint32_t len);
    template <bool kSeqlock>
    int _ParseMirpT(char* packet, uint32_t len);
    // One frame from the card into m_recvBuf, its stamp into *stamp: its length when usable, else 0.
    uint32_t _RecvFrame(exanic_cycles32_t* stamp);
    // The card's tick count of a stamp just received (0: no card, or one that keeps no time).
    int64_t _ExpandStamp(exanic_cycles32_t stamp) const {
        return m_pCard != nullptr ? exanic_expand_timestamp(m_pCard, stamp) : 0;
    }
    // The stamps of the frame about to be decoded.
    void _KeepStamp(int64_t ticks, bool cached) {
        m_frameTicks = ticks;
        m_frameNs = m_tickClock.ToNs(ticks);
        m_frameCached = cached;
    }

    ExanicMdConfigData& m_refConfigData;
    volatile uint32_t* m_pRegisters;
    exanic_rx_t* m_pRxBuffer;
    exanic_t* m_pCard = nullptr;
    share_t* m_pShareMem;
    CacheBufInfo& m_cachedDecode;
    PriceCalcInfo& m_refCalcInfo;
    alignas(64) char m_recvBuf[RECV_BUF_SIZE];
    uint32_t& m_refInstNo;
    UdpCounters m_counters;
    uint64_t* m_pSlotSeqs = nullptr;
    SlotWrite m_slotWrite;
    bool m_outOfRangeArmed[2];   // per exchange (EExchange): an instrument number beyond its range, said once
    const bool m_prefetchOwned;  // the core prefetches lines owned, for writing
    TickClock m_tickClock;       // the card's rate, taken at BindCard
    bool m_frameCached = false;  // the last frame decoded came from the cache
    int64_t m_frameTicks = 0;    // its receive time in the card's ticks
    uint64_t m_frameNs = 0;      // and in ns
};
