// libFuzzer target for the incremental decoder: one decode-port frame against a table
// with a few subscribed instruments (SHFE 0..7, INE 0..7) holding sound books.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "udp/ExanicUdpFunc.h"

class CExanicUdpFuncTestPeer {
public:
    static int ParseMirp(CExanicUdpFunc& udp, char* packet, uint32_t len) { return udp._ParseMirp(packet, len); }
};

namespace {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// The table is prepared once; an input can change only the one record whose slot the
// decoder reports through the current-instrument number, and the packet numbers, so
// only those are put back after each input (clearing the whole 6.9 MB table per input
// cost most of the time).
struct Fixture {
    ExanicMdConfigData config;
    std::unique_ptr<share_t> table = std::make_unique<share_t>();
    std::unique_ptr<share_t> pristine = std::make_unique<share_t>();
    std::unique_ptr<PriceCalcInfo> calc = std::make_unique<PriceCalcInfo>();
    CacheBufInfo cache;
    uint32_t instNo = kNoSlot;
    uint32_t registers[2048] = {};
    std::unique_ptr<CExanicUdpFunc> udp;

    Fixture() {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));
        config.shfe2ps_topic_id = 1000;
        config.shfe4ps_topic_id = 1101;
        config.ine2ps_topic_id = 5000;
        config.ine4ps_topic_id = 5101;
        config.options = 1;
        udp = std::make_unique<CExanicUdpFunc>(config, table.get(), cache, *calc, instNo);
        udp->InitUdp(registers, nullptr);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    fixture.config.options = size > 0 && (data[0] & 1) ? 0 : 1;
    // An exact-size copy, so any read past the frame is caught.
    std::vector<char> frame(data, data + size);
    CExanicUdpFuncTestPeer::ParseMirp(*fixture.udp, frame.data(), static_cast<uint32_t>(size));
    fixture.Restore();
    // FUZZ_VERIFY_RESTORE=1 proves the assumption above on a corpus (slow: whole-table compare).
    static const bool verify = getenv("FUZZ_VERIFY_RESTORE") != nullptr;
    if (verify && memcmp(fixture.table.get(), fixture.pristine.get(), sizeof(share_t)) != 0) abort();
    return 0;
}
