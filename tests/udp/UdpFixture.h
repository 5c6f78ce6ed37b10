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
#include "sim/wire/MirpFrameBuilder.h"
#include "support/DecoderEnv.h"
#include "support/UdpFuncPeer.h"
#include "udp/ExanicUdpFunc.h"

// The pieces are those of DecoderEnv under short names, so a test can set a slot's prices or the
// cache offsets directly, hand over a frame and then check the same objects the decoder worked on.
class UdpFixture : public testing::Test {
protected:
    instrument& Inst(uint32_t slot) { return m_table->instmts[slot]; }

    // Subscribes `slot` with its pricing (tick, codec, multiplier) and change number.
    instrument& Subscribe(uint32_t slot, const std::string& id, uint32_t changeNo = 10, double tick = 0.5,
                          double codec = 100.0, int32_t multi = 10) {
        instrument& inst = Inst(slot);
        memset(inst.inst_id, 0, sizeof(inst.inst_id));
        // At most 15 bytes go over the zeroed field, so a longer id is cut and a shorter one
        // leaves no remains of an earlier subscription.
        memcpy(inst.inst_id, id.data(), std::min<size_t>(id.size(), 15));
        inst.change_no = changeNo;
        m_calc->priceTick[slot] = tick;
        m_calc->codecPrice[slot] = codec;
        m_calc->volumeMulti[slot] = multi;
        return inst;
    }

    static void SetSide(double* px, int32_t* vol, const std::vector<double>& prices,
                        const std::vector<int32_t>& volumes) {
        // The length of prices decides how many levels are written; volumes must be at least as
        // long, and levels beyond that keep their old values.
        for (size_t i = 0; i < prices.size(); ++i) {
            px[i] = prices[i];
            vol[i] = volumes[i];
        }
    }

    // Decodes an exact-size heap copy of the frame, so an overread is caught by ASan.
    int Parse(const std::vector<uint8_t>& frame) { return Parse(frame, static_cast<uint32_t>(frame.size())); }
    int Parse(const std::vector<uint8_t>& frame, uint32_t len) {
        // A len below frame.size() gives the decoder a cut-off frame; a larger one would read past
        // the vector. For len 0 one byte is allocated and none copied.
        std::unique_ptr<char[]> copy(new char[len == 0 ? 1 : len]);
        memcpy(copy.get(), frame.data(), len);
        return CExanicUdpFuncTestPeer::ParseMirp(*m_udp, copy.get(), len);
    }

    // Must stay ahead of the references below, which are aliases of its members and not copies.
    DecoderEnv m_env;
    ExanicMdConfigData& m_config = m_env.config;
    std::unique_ptr<share_t>& m_table = m_env.table;
    std::unique_ptr<PriceCalcInfo>& m_calc = m_env.calc;
    CacheBufInfo& m_cache = m_env.cache;
    uint32_t& m_instNo = m_env.instNo;
    std::vector<uint32_t>& m_registers = m_env.registers;
    std::unique_ptr<CExanicUdpFunc>& m_udp = m_env.udp;
};
