// Shared fixture of the snapshot-channel tests: the run's objects on the heap (the
// channel is about 3.7 MB), a register window, and a peer into the private operations.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonLog.h"
#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/PriceCalcInfo.h"
#include "dev/UEnableMask.h"
#include "mdfeed/commonheader.h"
#include "tcp/ExanicTcpFunc.h"

using Bytes = std::vector<uint8_t>;

class CExanicTcpFuncTestPeer {
public:
    // The message is handed over in a buffer of exactly its own size.
    static int ParseMdqp(CExanicTcpFunc& f, const Bytes& msg, uint16_t dstPort) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[msg.size()]);
        memcpy(copy.get(), msg.data(), msg.size());
        return f._ParseMdqp(reinterpret_cast<MdqpHeader*>(copy.get()), dstPort);
    }
    // The frame is handed over in a buffer of exactly its own size, as the worker does.
    static void PacketHandler(CExanicTcpFunc& f, const Bytes& frame) {
        std::unique_ptr<char[]> copy(new char[frame.empty() ? 1 : frame.size()]);
        if (!frame.empty()) memcpy(copy.get(), frame.data(), frame.size());
        f._PacketHandler(copy.get(), static_cast<uint32_t>(frame.size()));
    }
    static TcpSession& Session(CExanicTcpFunc& f, uint16_t port) { return f.m_sessions[port]; }
    static inter_info& Limits(CExanicTcpFunc& f, uint32_t slot) { return f.inter_infos[slot]; }
    static void Cleandata(CExanicTcpFunc& f) { f._Cleandata(); }
    static bool ProtectInstNo(CExanicTcpFunc& f, EMdqpDataType type, int32_t instNo) {
        return f._ProtectInstNo(type, instNo);
    }
    static bool IsSubscribed(CExanicTcpFunc& f, int32_t slot) { return f._IsSubscribed(slot); }
    static int InitTcpSession(CExanicTcpFunc& f, TcpSession& s) { return f._InitTcpSession(s); }
    static std::array<bool, 4> Latches(const CExanicTcpFunc& f) {
        return {f.shfe_cnt_80_flag, f.ine_cnt_80_flag, f.shfe_cnt_flag, f.ine_cnt_flag};
    }
    static bool RunningFlag(const CExanicTcpFunc& f) { return f.m_runningFlag.load(); }
    static void SetWindowSec(CExanicTcpFunc& f, int32_t sec) { f.m_initWindowSec = sec; }
    static int32_t WindowSec(const CExanicTcpFunc& f) { return f.m_initWindowSec; }
    static volatile uint32_t* Registers(const CExanicTcpFunc& f) { return f.m_pRegisters; }
};

using Peer = CExanicTcpFuncTestPeer;

constexpr uint16_t PORT_2PS = 33022;
constexpr uint16_t PORT_4PS = 22000;
constexpr int16_t TOPIC_SHFE2PS = 1001;
constexpr int16_t TOPIC_SHFE4PS = 1002;
constexpr int16_t TOPIC_INE2PS = 2001;
constexpr int16_t TOPIC_INE4PS = 2002;

// The objects one run owns, with the snapshot channel built over them.
struct SnapshotEnv {
    ExanicMdConfigData config;
    std::unique_ptr<share_t> share = std::make_unique<share_t>();
    std::unique_ptr<PriceCalcInfo> calc = std::make_unique<PriceCalcInfo>();
    UEnableMask enabled{};
    UEnableMask finished{};
    std::vector<uint32_t> regs = std::vector<uint32_t>(EXANIC_FPGA_MAX_REG + 1, 0);
    std::unique_ptr<CExanicTcpFunc> tcp;

    SnapshotEnv() {
        config.md2ps_snap_port = PORT_2PS;
        config.md4ps_snap_port = PORT_4PS;
        config.shfe2ps_topic_id = TOPIC_SHFE2PS;
        config.shfe4ps_topic_id = TOPIC_SHFE4PS;
        config.ine2ps_topic_id = TOPIC_INE2PS;
        config.ine4ps_topic_id = TOPIC_INE4PS;
        config.recvall = 1;
        config.options = 1;
        config.timeout_cnt = 3;
        enabled.mask = ENABLE_MASK_SHFE2PS | ENABLE_MASK_INE2PS;
        tcp = std::make_unique<CExanicTcpFunc>(config, share.get(), enabled, finished, *calc);
        tcp->InitTcp(reinterpret_cast<volatile uint32_t*>(regs.data()), nullptr);
    }

    CExanicTcpFunc& Tcp() { return *tcp; }
    instrument& Inst(uint32_t slot) { return share->instmts[slot]; }
    std::string Id(uint32_t slot) {
        return std::string(reinterpret_cast<const char*>(share->instmts[slot].inst_id),
                           strnlen(reinterpret_cast<const char*>(share->instmts[slot].inst_id), 16));
    }
    // Binds the session of `port` to `type` as an opening message would.
    void Bind(uint16_t port, EMdqpDataType type) {
        TcpSession& s = Peer::Session(*tcp, port);
        s.init = 1;
        s.em_dqp_data_type = type;
        s.dst_port = port;
    }
    int Parse(const Bytes& msg, uint16_t port) { return Peer::ParseMdqp(*tcp, msg, port); }
};

// Tests of this binary run with the logger silent unless they capture it.
class QuietLogEnv : public ::testing::Environment {
public:
    void SetUp() override { CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0)); }
};
inline ::testing::Environment* const g_quietLog = ::testing::AddGlobalTestEnvironment(new QuietLogEnv);
