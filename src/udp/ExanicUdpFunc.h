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
    // ProcessCached), in the card's ticks since the epoch; 0 when the card keeps no time.
    // A live frame keeps its 32-bit stamp and is expanded here, when it is published, within
    // microseconds of its arrival; a cached one was expanded as it was cached.
    int64_t FrameRecvTicks() const {
        if (m_frameCached) return m_frameTicks;
        return m_pCard != nullptr ? exanic_expand_timestamp(m_pCard, m_frameStamp) : 0;
    }
    uint64_t FrameRecvNs() const { return m_tickClock.ToNs(FrameRecvTicks()); }
    bool FrameWasCached() const { return m_frameCached; }
    const TickClock& CardClock() const { return m_tickClock; }

private:
    friend class CExanicUdpFuncTestPeer;

    int _ParseMirp(char* packet, uint32_t len);
    template <bool kSeqlock>
    int _ParseMirpT(char* packet, uint32_t len);
    // One frame from the card into m_recvBuf, its stamp into *stamp: its length when usable, else 0.
    uint32_t _RecvFrame(exanic_cycles32_t* stamp);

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
    bool m_outOfRangeArmed[2];           // per exchange (EExchange): an instrument number beyond its range, said once
    const bool m_prefetchOwned;          // the core prefetches lines owned, for writing
    TickClock m_tickClock;               // the card's rate, taken at InitUdp
    exanic_cycles32_t m_frameStamp = 0;  // the live frame's stamp, as the card gave it
    bool m_frameCached = false;          // the last frame decoded came from the cache
    int64_t m_frameTicks = 0;            // the cached frame's receive time, expanded when cached
};
