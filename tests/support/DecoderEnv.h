// The objects the incremental decoder works on, as one run owns them: a configuration with
// the four topics, a zeroed table, pricing, the cache record, the current-instrument number
// and a register window, with the decoder built over them. Shared by the decoder's tests,
// its benchmark and its fuzz target.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/PriceCalcInfo.h"
#include "mdfeed/commonheader.h"
#include "udp/CacheBufInfo.h"
#include "udp/ExanicUdpFunc.h"

constexpr int16_t kShfeTopic = 1000;
constexpr int16_t kShfe4Topic = 1101;
constexpr int16_t kIneTopic = 5000;
constexpr int16_t kIne4Topic = 5101;

struct DecoderEnv {
    ExanicMdConfigData config;
    std::unique_ptr<share_t> table = std::make_unique<share_t>();  // value-initialised: all zero
    std::unique_ptr<PriceCalcInfo> calc = std::make_unique<PriceCalcInfo>();
    CacheBufInfo cache;
    uint32_t instNo = 0;
    std::vector<uint32_t> registers = std::vector<uint32_t>(EXANIC_FPGA_MAX_REG + 1, 0);
    std::unique_ptr<CExanicUdpFunc> udp;

    DecoderEnv() {
        config.shfe2ps_topic_id = kShfeTopic;
        config.shfe4ps_topic_id = kShfe4Topic;
        config.ine2ps_topic_id = kIneTopic;
        config.ine4ps_topic_id = kIne4Topic;
        config.options = 1;
        udp = std::make_unique<CExanicUdpFunc>(config, table.get(), cache, *calc, instNo);
        udp->InitUdp(registers.data(), nullptr);
    }
    DecoderEnv(const DecoderEnv&) = delete;
    DecoderEnv& operator=(const DecoderEnv&) = delete;
};
