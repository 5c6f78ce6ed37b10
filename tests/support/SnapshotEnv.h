// The objects one run owns for the snapshot channel, on the heap (the channel is about
// 3.7 MB): configuration with two ports and four topics, the table, pricing, the enabled
// and finished masks and a register window, with the channel built over them. Shared by
// the snapshot tests, the snapshot benchmark and the packet handler's fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/PriceCalcInfo.h"
#include "dev/UEnableMask.h"
#include "mdfeed/commonheader.h"
#include "support/TcpFuncPeer.h"
#include "tcp/ExanicTcpFunc.h"

constexpr uint16_t PORT_2PS = 33022;
constexpr uint16_t PORT_4PS = 22000;
constexpr int16_t TOPIC_SHFE2PS = 1001;
constexpr int16_t TOPIC_SHFE4PS = 1002;
constexpr int16_t TOPIC_INE2PS = 2001;
constexpr int16_t TOPIC_INE4PS = 2002;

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
        TcpSession& s = CExanicTcpFuncTestPeer::Session(*tcp, port);
        s.init = 1;
        s.em_dqp_data_type = type;
        s.dst_port = port;
    }
    int Parse(const std::vector<uint8_t>& msg, uint16_t port) {
        return CExanicTcpFuncTestPeer::ParseMdqp(*tcp, msg, port);
    }
};
