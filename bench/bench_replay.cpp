// Replay of the incremental cache: ProcessCached over one million cached typical frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/CommonLog.h"
#include "config/ExanicMdConfigData.h"
#include "dev/PriceCalcInfo.h"
#include "sim/MirpFrameBuilder.h"
#include "udp/ExanicUdpFunc.h"

namespace {

constexpr uint32_t kFrames = 1000000;
constexpr uint32_t kInstruments = 512;
constexpr size_t kChangeNoOffset = 18;

void BM_ReplayCachedFrames(benchmark::State& state) {
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(7));
    ExanicMdConfigData config;
    config.shfe2ps_topic_id = 1000;
    config.options = 1;
    std::unique_ptr<share_t> table = std::make_unique<share_t>();
    std::unique_ptr<PriceCalcInfo> calc = std::make_unique<PriceCalcInfo>();
    std::unique_ptr<char[]> area(new char[CACHE_BUF_SIZE]);
    CacheBufInfo cache;
    cache.pCacheBuf = area.get();
    uint32_t instNo = 0;
    uint32_t registers[2048] = {};
    CExanicUdpFunc udp(config, table.get(), cache, *calc, instNo);
    udp.InitUdp(registers, nullptr);

    // The cache as CachePacket leaves it: records of {size, reserved, frame} back to back,
    // typical frames spread over many instruments in sequence.
    std::vector<uint8_t> frame = sim::MirpFrameBuilder(1000, 0, 0)
                                     .PriceChange(0, 1, 0, 7, 2)
                                     .DealSummary(1, 1, 1, 0)
                                     .BuyStatics(1, 1)
                                     .SellStatics(-1, 1)
                                     .Bytes();
    const uint32_t size = static_cast<uint32_t>(frame.size());
    for (auto _ : state) {
        state.PauseTiming();
        memset(table.get(), 0, sizeof(share_t));
        for (uint32_t no = 0; no < kInstruments; ++no) {
            instrument& inst = table->instmts[no];
            memcpy(inst.inst_id, "cu2409", 6);
            for (int k = 0; k < 5; ++k) {
                inst.bid_px[k] = 100.0 - k;
                inst.ask_px[k] = 101.0 + k;
                inst.bid_vol[k] = inst.ask_vol[k] = 1;
            }
            calc->priceTick[no] = 1.0;
            calc->codecPrice[no] = 100.0;
            calc->volumeMulti[no] = 10;
        }
        char* p = cache.pCacheBuf;
        for (uint32_t i = 0; i < kFrames; ++i) {
            const uint32_t no = i % kInstruments;
            const uint32_t change = i / kInstruments + 1;
            memcpy(frame.data() + 14, &no, sizeof no);
            memcpy(frame.data() + kChangeNoOffset, &change, sizeof change);
            memcpy(p, &size, sizeof size);
            memcpy(p + 8, frame.data(), size);
            p += 8 + size;
        }
        cache.piOffset = static_cast<int32_t>(p - cache.pCacheBuf);
        cache.ciOffset = 0;
        cache.cachedCount = static_cast<int32_t>(kFrames);
        state.ResumeTiming();

        uint32_t published = 0;
        while (cache.cachedCount > 0) published += udp.ProcessCached() == 1;
        if (published != kFrames) {
            state.SkipWithError("a cached frame was not applied");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReplayCachedFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
