// libFuzzer target for the incremental packet cache: frames from the decode port are
// cached (CachePacket) and replayed (ProcessCached) through a small cache area, so the
// overflow, the record bounds and the replay of odd frames are all reached.
//
// Input: [cache size step, 1 byte] then operations of [op, 1 byte]:
//   op % 4 == 0: a frame [length, 2 bytes LE][status, 1 byte][bytes] pushed on the card,
//                then one CachePacket;
//   op % 4 == 1: one ProcessCached;
//   op % 4 == 2: one CachePacket with nothing waiting;
//   op % 4 == 3: ClearCache.
// Finally the cache is replayed to its end. The area is allocated at its exact size, so
// any record written or read past it is caught.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "udp/ExanicUdpFunc.h"
#include "vcard/VirtualCard.h"

namespace {

struct Fixture {
    ExanicMdConfigData config;
    std::unique_ptr<share_t> table = std::make_unique<share_t>();
    std::unique_ptr<PriceCalcInfo> calc = std::make_unique<PriceCalcInfo>();
    uint32_t instNo = 0;
    std::vector<uint32_t> registers = std::vector<uint32_t>(4096, 0);
    std::unique_ptr<vcard::VirtualCard> card;
    exanic_t* nic = nullptr;

    Fixture() {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));
        config.shfe2ps_topic_id = 1000;
        config.shfe4ps_topic_id = 1101;
        config.ine2ps_topic_id = 5000;
        config.ine4ps_topic_id = 5101;
        config.options = 1;
        const std::string device = "fuzzcache" + std::to_string(getpid());
        card = vcard::VirtualCard::Create(device);
        if (!card) abort();
        nic = exanic_acquire_handle(device.c_str());
        if (nic == nullptr) abort();
        // Two subscribed instruments with sound books, so replayed frames reach the book.
        for (uint32_t slot : {0u, 20479u}) {
            strcpy(reinterpret_cast<char*>(table->instmts[slot].inst_id), slot == 0 ? "cu2409" : "sc2409");
            calc->priceTick[slot] = 0.5;
            calc->codecPrice[slot] = 100.0;
            calc->volumeMulti[slot] = 10;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    uint8_t step = 0;
    if (!Take(p, end, step)) return 0;

    CacheBufInfo cache;
    cache.cacheBufSize = 2064u + 64u * step;  // room for one largest record, and up to 18 KiB
    std::unique_ptr<char[]> area(new char[cache.cacheBufSize]());
    cache.pCacheBuf = area.get();
    exanic_rx_t* rx = exanic_acquire_rx_buffer(f.nic, EXANIC_RECV_PORT_DECODE, 0);
    if (rx == nullptr) abort();
    CExanicUdpFunc udp(f.config, f.table.get(), cache, *f.calc, f.instNo);
    udp.InitUdp(f.registers.data(), rx);

    // The decoder names the slot it works on before it writes it: those are put back.
    std::vector<uint32_t> touched;
    auto process = [&udp, &touched] {
        f.instNo = UINT32_MAX;
        const int result = udp.ProcessCached();
        if (f.instNo < INST_SLOT_CNT) touched.push_back(f.instNo);
        return result;
    };
    uint8_t op = 0;
    for (int ops = 0; ops < 256 && Take(p, end, op); ++ops) {
        switch (op % 4) {
            case 0: {
                uint16_t length = 0;
                uint8_t status = 0;
                if (!Take(p, end, length) || !Take(p, end, status)) break;
                length = static_cast<uint16_t>(length % 3000 + 1);
                std::vector<uint8_t> frame(length, 0);
                memcpy(frame.data(), p, std::min<size_t>(length, static_cast<size_t>(end - p)));
                p += std::min<size_t>(length, static_cast<size_t>(end - p));
                f.card->Push(EXANIC_RECV_PORT_DECODE, frame.data(), frame.size(), status % 4);
                udp.CachePacket();
                break;
            }
            case 1: process(); break;
            case 2: udp.CachePacket(); break;
            default: udp.ClearCache(); break;
        }
        if (cache.piOffset < 0 || static_cast<uint32_t>(cache.piOffset) > cache.cacheBufSize) __builtin_trap();
    }
    for (int i = 0; i < 10000 && cache.cachedCount > 0; ++i) {
        if (process() == RET_FAILED) break;
    }
    exanic_release_rx_buffer(rx);
    for (uint32_t slot : touched) {
        instrument& inst = f.table->instmts[slot];
        memset(&inst, 0, sizeof(inst));
        if (slot == 0) strcpy(reinterpret_cast<char*>(inst.inst_id), "cu2409");
        if (slot == 20479) strcpy(reinterpret_cast<char*>(inst.inst_id), "sc2409");
    }
    f.table->shfe_pktno = f.table->ine_pktno = 0;
    return 0;
}
