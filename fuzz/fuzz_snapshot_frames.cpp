// libFuzzer target for the snapshot thread's frame filter: frames of any length and status
// arrive on receive port 1 of a card, TcpRecv takes each one, drops what is no frame and
// queues the rest for the worker, which reassembles and decodes them.
//
// Input: [enabled feeds, 1 byte] then frames of [length, 2 bytes LE][status, 1 byte][bytes];
// lengths run to 3000 so over-long frames (truncated by the receive) are reached.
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
#include "common/CommonLog.h"
#include "support/TcpFuncPeer.h"
#include "tcp/ExanicTcpFunc.h"
#include "tcp/thread.h"
#include "vcard/VirtualCard.h"

namespace {

struct Harness {
    ExanicMdConfigData config;
    std::unique_ptr<share_t> share = std::make_unique<share_t>();
    std::unique_ptr<PriceCalcInfo> calc = std::make_unique<PriceCalcInfo>();
    UEnableMask enabled{};
    UEnableMask finished{};
    std::vector<uint32_t> regs = std::vector<uint32_t>(EXANIC_FPGA_MAX_REG + 1, 0);
    std::unique_ptr<vcard::VirtualCard> card;
    exanic_t* nic = nullptr;
    exanic_rx_t* rx = nullptr;
    std::unique_ptr<CExanicTcpFunc> tcp;

    Harness() {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));
        config.md2ps_snap_port = 33022;
        config.md4ps_snap_port = 22000;
        config.shfe2ps_topic_id = 1000;
        config.shfe4ps_topic_id = 1101;
        config.ine2ps_topic_id = 5000;
        config.ine4ps_topic_id = 5101;
        config.listen_insts = {"cu"};
        config.total_listen_cnt = 1;
        const std::string device = "fuzzsnap" + std::to_string(getpid());
        card = vcard::VirtualCard::Create(device);
        if (!card) abort();
        nic = exanic_acquire_handle(device.c_str());
        if (nic == nullptr) abort();
        rx = exanic_acquire_rx_buffer(nic, EXANIC_RECV_PORT_ORIG, 0);
        if (rx == nullptr) abort();
        tcp = std::make_unique<CExanicTcpFunc>(config, share.get(), enabled, finished, *calc);
        tcp->InitTcp(reinterpret_cast<volatile uint32_t*>(regs.data()), rx);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    uint8_t feeds = 0;
    if (!Take(p, end, feeds)) return 0;
    h.enabled.mask = static_cast<uint8_t>(feeds & 0x0F);
    {
        CThread worker;
        uint16_t length = 0;
        uint8_t status = 0;
        for (int frames = 0; frames < 64 && Take(p, end, length) && Take(p, end, status); ++frames) {
            length = static_cast<uint16_t>(length % 3000 + 1);
            std::vector<uint8_t> frame(length, 0);
            const size_t n = std::min<size_t>(length, static_cast<size_t>(end - p));
            memcpy(frame.data(), p, n);
            p += n;
            h.card->Push(EXANIC_RECV_PORT_ORIG, frame.data(), frame.size(), status % 4);
            h.tcp->TcpRecv(worker);
        }
        h.tcp->TcpRecv(worker);  // nothing waiting
        worker.Join();
    }
    CExanicTcpFuncTestPeer::Cleandata(*h.tcp);
    return 0;
}
