// The one test peer of the snapshot channel: tests, benchmarks and fuzz targets reach its
// private operations and state only through here.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/InstSlot.h"
#include "tcp/ExanicTcpFunc.h"

class CExanicTcpFuncTestPeer {
public:
    // The message is handed over in a buffer of exactly its own size (ASan sees an overread).
    static int ParseMdqp(CExanicTcpFunc& f, const std::vector<uint8_t>& msg, uint16_t dstPort) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[msg.empty() ? 1 : msg.size()]);
        if (!msg.empty()) memcpy(copy.get(), msg.data(), msg.size());
        return f._ParseMdqp(reinterpret_cast<MdqpHeader*>(copy.get()), dstPort);
    }
    // The frame is handed over in a buffer of exactly its own size, as the worker does.
    static void PacketHandler(CExanicTcpFunc& f, const std::vector<uint8_t>& frame) {
        std::unique_ptr<char[]> copy(new char[frame.empty() ? 1 : frame.size()]);
        if (!frame.empty()) memcpy(copy.get(), frame.data(), frame.size());
        f._PacketHandler(copy.get(), static_cast<uint32_t>(frame.size()));
    }
    // The frame in place, for callers that own an exact-size buffer already.
    static void PacketHandler(CExanicTcpFunc& f, char* frame, uint32_t len) { f._PacketHandler(frame, len); }

    static TcpSession& Session(CExanicTcpFunc& f, uint16_t port) { return f.m_sessions[port]; }
    static inter_info& Limits(CExanicTcpFunc& f, uint32_t slot) { return f.inter_infos[slot]; }
    static void Cleandata(CExanicTcpFunc& f) { f._Cleandata(); }
    static bool ProtectInstNo(CExanicTcpFunc& f, EMdqpDataType type, int32_t instNo) {
        return f._ProtectInstNo(type, instNo);
    }
    static bool IsSubscribed(CExanicTcpFunc& f, int32_t slot) { return f._IsSubscribed(slot); }
    static int InitTcpSession(CExanicTcpFunc& f, TcpSession& s) { return f._InitTcpSession(s); }
    static std::array<bool, 4> Latches(const CExanicTcpFunc& f) {
        return {f.m_instCnt80Armed[0], f.m_instCnt80Armed[1], f.m_instNoLimitArmed[0], f.m_instNoLimitArmed[1]};
    }
    static bool RunningFlag(const CExanicTcpFunc& f) { return f.m_runningFlag.load(); }
    static void SetWindowSec(CExanicTcpFunc& f, int32_t sec) { f.m_initWindowSec = sec; }
    static int32_t WindowSec(const CExanicTcpFunc& f) { return f.m_initWindowSec; }
    static void ShortenWindow(CExanicTcpFunc& f) { f.m_initWindowSec = 1; }
    static volatile uint32_t* Registers(const CExanicTcpFunc& f) { return f.m_pRegisters; }

    // The clear limited to what one input can have touched: the sessions of the ports its
    // frames named, and the slots below the counts (every slot written is registered first,
    // which raises its exchange's count). Equivalent to _Cleandata for the next input, and
    // cheap enough to run per fuzz input.
    static void ClearTouched(CExanicTcpFunc& f, const std::vector<uint16_t>& ports) {
        for (uint16_t port : ports) f.ResetSession(f.m_sessions[port]);
        share_t& share = *f.m_pShareMem;
        const uint32_t shfe = static_cast<uint32_t>(std::clamp(share.shfe_inst_cnt, 0, SHFE_INST_LIMIT));
        const uint32_t ine = static_cast<uint32_t>(std::clamp(share.ine_inst_cnt, 0, INE_INST_LIMIT));
        auto clearSlots = [&f, &share](uint32_t first, uint32_t count) {
            memset(static_cast<void*>(&share.instmts[first]), 0, count * sizeof(instrument));
            for (uint32_t i = first; i < first + count; ++i) {
                f.inter_infos[i] = inter_info{};
                f.m_refCalcInfo.priceTick[i] = 0.0;
                f.m_refCalcInfo.codecPrice[i] = 0.0;
                f.m_refCalcInfo.volumeMulti[i] = 0;
            }
        };
        clearSlots(0, shfe);
        clearSlots(INST_SLOT_CNT - ine, ine);
        share.shfe_inst_cnt = share.ine_inst_cnt = share.shfe_pktno = share.ine_pktno = 0;
        StoreMask(f.m_refFinishedMask, 0);
        f.m_instCnt80Armed[0] = f.m_instCnt80Armed[1] = f.m_instNoLimitArmed[0] = f.m_instNoLimitArmed[1] = true;
    }
};
