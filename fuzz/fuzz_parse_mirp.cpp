// libFuzzer target for the incremental decoder: one decode-port frame against a table
// with a few subscribed instruments (SHFE 0..7, INE 0..7) holding sound books. The
// result and the instrument's record must match the reference frame reader's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "support/DecoderEnv.h"
#include "support/RefInstrument.h"
#include "support/UdpFuncPeer.h"
#include "udp/ExanicUdpFunc.h"

namespace {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// The table is prepared once; an input can change only the one record whose slot the
// decoder reports through the current-instrument number, and the packet numbers, so
// only those are put back after each input (clearing the whole 6.9 MB table per input
// cost most of the time).
struct Fixture : DecoderEnv {
    std::unique_ptr<share_t> pristine = std::make_unique<share_t>();

    Fixture() {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));
        instNo = kNoSlot;
        const char* ids[] = {"cu2409", "cu2409C72000", "cuTAS", "al2410"};
        for (uint32_t i = 0; i < 8; ++i) {
            for (uint32_t slot : {i, 20479 - i}) {
                instrument& inst = pristine->instmts[slot];
                strcpy(reinterpret_cast<char*>(inst.inst_id), ids[i % 4]);
                inst.change_no = 0;
                for (int k = 0; k < 5; ++k) {
                    inst.bid_px[k] = 100.0 - k;
                    inst.ask_px[k] = 101.0 + k;
                    inst.bid_vol[k] = inst.ask_vol[k] = 1 + k;
                }
                calc->priceTick[slot] = 0.5;
                calc->codecPrice[slot] = 100.0;
                calc->volumeMulti[slot] = 10;
            }
        }
        memcpy(table.get(), pristine.get(), sizeof(share_t));
    }
    // Puts back what the last input may have changed.
    void Restore() {
        if (instNo != kNoSlot && instNo < INST_SLOT_CNT) table->instmts[instNo] = pristine->instmts[instNo];
        instNo = kNoSlot;
        table->shfe_pktno = pristine->shfe_pktno;
        table->ine_pktno = pristine->ine_pktno;
    }
};

// The slot a frame addresses when it is one the reference can judge: a subscribed
// instrument of a known topic, and not an option the configuration leaves out.
bool JudgedSlot(const Fixture& f, const uint8_t* data, size_t size, uint32_t& slot) {
    simtest::RefHeader h;
    if (!simtest::RefReadHeader(data, size, &h)) return false;
    const int32_t topic = h.topic;
    EExchange exchange;
    if (topic == f.config.shfe2ps_topic_id || topic == f.config.shfe4ps_topic_id) {
        exchange = EExchange::SHFE;
    } else if (topic == f.config.ine2ps_topic_id || topic == f.config.ine4ps_topic_id) {
        exchange = EExchange::INE;
    } else {
        return false;
    }
    if (!InstSlot(exchange, h.instNo, slot)) return false;
    const instrument& inst = f.table->instmts[slot];
    return inst.inst_id[0] != 0 && (f.config.options != 0 || inst.inst_id[6] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    fixture.config.options = size > 0 && (data[0] & 1) ? 0 : 1;
    // An exact-size copy, so any read past the frame is caught.
    std::vector<char> frame(data, data + size);
    uint32_t slot = 0;
    const bool judged = JudgedSlot(fixture, data, size, slot);
    const instrument before = fixture.table->instmts[slot];
    simtest::RefRecord ref = simtest::ToRef(before, fixture.calc->priceTick[slot], fixture.calc->codecPrice[slot],
                                            fixture.calc->volumeMulti[slot]);
    const int got = CExanicUdpFuncTestPeer::ParseMirp(*fixture.udp, frame.data(), static_cast<uint32_t>(size));
    if (judged) {
        const simtest::RefResult want = simtest::RefApply(ref, data, size);
        instrument expected = simtest::FromRef(ref, before);
        const bool shfe = slot < static_cast<uint32_t>(SHFE_INST_LIMIT);
        expected.type = static_cast<uint16_t>(shfe ? EExchange::SHFE : EExchange::INE);
        const instrument& inst = fixture.table->instmts[slot];
        if (got != simtest::ExpectedReturn(want) || memcmp(&inst, &expected, sizeof inst) != 0) {
            fprintf(stderr, "decoder and reference differ: result %d, reference %s, fields:%s\n", got,
                    simtest::RefResultName(want), simtest::Differences(inst, expected).c_str());
            abort();
        }
    }
    fixture.Restore();
    // FUZZ_VERIFY_RESTORE=1 proves the assumption above on a corpus (slow: whole-table compare).
    static const bool verify = getenv("FUZZ_VERIFY_RESTORE") != nullptr;
    if (verify && memcmp(fixture.table.get(), fixture.pristine.get(), sizeof(share_t)) != 0) abort();
    return 0;
}
