// The incremental channel: decodes FPGA-decoded MIRP frames into the instrument
// table, caches frames while the snapshot is read, replays them, and receives live.
#pragma once

#include <cstdint>
#include <exanic/fifo_rx.h>

#include "common/BaseDataType.h"
#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/FeedTable.h"
#include "dev/PriceCalcInfo.h"
#include "mdfeed/commonheader.h"
#include "udp/CacheBufInfo.h"
#include "udp/SlotWrite.h"
#include "udp/UdpCounters.h"

class CExanicUdpFunc {
public:
    CExanicUdpFunc(ExanicMdConfigData& configData, share_t* pShareMem, CacheBufInfo& cachedDecode,
                   PriceCalcInfo& calcInfo, uint32_t& instNo);
    ~CExanicUdpFunc() = default;
    CExanicUdpFunc(const CExanicUdpFunc&) = delete;
    CExanicUdpFunc& operator=(const CExanicUdpFunc&) = delete;

    int InitUdp(volatile uint32_t* pRegisters, exanic_rx_t* pRxBuffer);
    void PrefetchCalcInfo();
    void CachePacket();
    int ProcessCached();
    int UdpRecv();
    void ClearCache();
    const UdpCounters& GetCounters() const { return m_counters; }
    // One seqlock word per slot, bumped around every write of a record; null: none.
    void SetSlotSeqlock(uint64_t* pSlotSeqs) { m_pSlotSeqs = pSlotSeqs; }

private:
    friend class CExanicUdpFuncTestPeer;

    int _ParseMirp(char* packet, uint32_t len);
    template <bool kSeqlock>
    int _ParseMirpT(char* packet, uint32_t len);
    // One frame from the card into m_recvBuf: its length when usable, else 0.
    uint32_t _RecvFrame();

    ExanicMdConfigData& m_refConfigData;
    volatile uint32_t* m_pRegisters;
    exanic_rx_t* m_pRxBuffer;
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
};
