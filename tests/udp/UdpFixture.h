// A decoder over a heap table with subscribed instruments and a register window.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/PriceCalcInfo.h"
#include "mdfeed/commonheader.h"
#include "sim/MirpFrameBuilder.h"
#include "udp/ExanicUdpFunc.h"

class CExanicUdpFuncTestPeer {
public:
    static int ParseMirp(CExanicUdpFunc& udp, char* packet, uint32_t len) { return udp._ParseMirp(packet, len); }
    static char* RecvBuf(CExanicUdpFunc& udp) { return udp.m_recvBuf; }
};

constexpr int16_t kShfeTopic = 1000;
constexpr int16_t kShfe4Topic = 1101;
constexpr int16_t kIneTopic = 5000;
constexpr int16_t kIne4Topic = 5101;

class UdpFixture : public testing::Test {
protected:
    UdpFixture()
        : m_table(static_cast<share_t*>(calloc(1, sizeof(share_t)))),
          m_calc(std::make_unique<PriceCalcInfo>()),
          m_registers(EXANIC_FPGA_MAX_REG + 1, 0) {
        m_config.shfe2ps_topic_id = kShfeTopic;
        m_config.shfe4ps_topic_id = kShfe4Topic;
        m_config.ine2ps_topic_id = kIneTopic;
        m_config.ine4ps_topic_id = kIne4Topic;
        m_config.options = 1;
        m_udp = std::make_unique<CExanicUdpFunc>(m_config, m_table.get(), m_cache, *m_calc, m_instNo);
        m_udp->InitUdp(m_registers.data(), nullptr);
    }

    instrument& Inst(uint32_t slot) { return m_table->instmts[slot]; }

    // Subscribes `slot` with its pricing (tick, codec, multiplier) and change number.
    instrument& Subscribe(uint32_t slot, const std::string& id, uint32_t changeNo = 10, double tick = 0.5,
                          double codec = 100.0, int32_t multi = 10) {
        instrument& inst = Inst(slot);
        memset(inst.inst_id, 0, sizeof(inst.inst_id));
        memcpy(inst.inst_id, id.data(), std::min<size_t>(id.size(), 15));
        inst.change_no = changeNo;
        m_calc->priceTick[slot] = tick;
        m_calc->codecPrice[slot] = codec;
        m_calc->volumeMulti[slot] = multi;
        return inst;
    }

    static void SetSide(double* px, int32_t* vol, const std::vector<double>& prices,
                        const std::vector<int32_t>& volumes) {
        for (size_t i = 0; i < prices.size(); ++i) {
            px[i] = prices[i];
            vol[i] = volumes[i];
        }
    }

    // Decodes an exact-size heap copy of the frame, so an overread is caught by ASan.
    int Parse(const std::vector<uint8_t>& frame) { return Parse(frame, static_cast<uint32_t>(frame.size())); }
    int Parse(const std::vector<uint8_t>& frame, uint32_t len) {
        std::unique_ptr<char[]> copy(new char[len == 0 ? 1 : len]);
        memcpy(copy.get(), frame.data(), len);
        return CExanicUdpFuncTestPeer::ParseMirp(*m_udp, copy.get(), len);
    }

    struct FreeDeleter {
        void operator()(void* p) const { free(p); }
    };

    ExanicMdConfigData m_config;
    std::unique_ptr<share_t, FreeDeleter> m_table;
    std::unique_ptr<PriceCalcInfo> m_calc;
    CacheBufInfo m_cache;
    uint32_t m_instNo = 0;
    std::vector<uint32_t> m_registers;
    std::unique_ptr<CExanicUdpFunc> m_udp;
};
