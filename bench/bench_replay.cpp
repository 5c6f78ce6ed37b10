// Replay of the incremental cache: ProcessCached over one million cached typical frames;
// and the page faults the caching loop takes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonLog.h"
#include "config/ExanicMdConfigData.h"
#include "dev/PriceCalcInfo.h"
#include "sim/wire/MirpFrameBuilder.h"
#include "udp/CacheArea.h"
#include "udp/ExanicUdpFunc.h"
#include "vcard/VirtualCard.h"

namespace {

constexpr uint32_t kFrames = 1000000;
constexpr uint32_t kInstruments = 512;
// Byte offset of the frame's 4-byte change number, straight after the 4-byte instrument number at
// 14.
constexpr size_t kChangeNoOffset = 18;

// Each iteration rebuilds the table and the cache with the clock paused, then times only the loop
// that drains the cache through ProcessCached.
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
    // The cache is shared with udp, not copied: the offsets and count set below are what
    // ProcessCached reads, and the timed loop ends when it has brought cachedCount down to 0.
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
        // Change numbers restart at 1 in each iteration, so the table must go back to 0 too;
        // otherwise the second pass would replay numbers the instruments already have.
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
            // Consecutive frames go to different instruments, and each instrument sees 1, 2, 3 and
            // so on without a gap. Frame 0 is instrument 0, change 1; frame 512 is instrument 0,
            // change 2; the last, 999999, is instrument 63, change 1954.
            const uint32_t change = i / kInstruments + 1;
            memcpy(frame.data() + 14, &no, sizeof no);
            memcpy(frame.data() + kChangeNoOffset, &change, sizeof change);
            memcpy(p, &size, sizeof size);
            // The frame starts after the whole header, of which only the leading size is written
            // here.
            memcpy(p + sizeof(CachedDecodeHdr), frame.data(), size);
            p += sizeof(CachedDecodeHdr) + size;
        }
        // piOffset is the end of the written records and ciOffset the start of the unread ones;
        // both are set again because the previous iteration consumed the cache.
        cache.piOffset = static_cast<int32_t>(p - cache.pCacheBuf);
        cache.ciOffset = 0;
        cache.cachedCount = static_cast<int32_t>(kFrames);
        state.ResumeTiming();

        // Only a return of 1 counts as applied, so a frame that is dropped or refused makes the
        // total fall short of kFrames.
        uint32_t published = 0;
        while (cache.cachedCount > 0) published += udp.ProcessCached() == 1;
        if (published != kFrames) {
            state.SkipWithError("a cached frame was not applied");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
    // Rate and invert together give seconds per frame: 3,000,000 frames in 0.15 s come out as
    // 50e-9, printed with an n suffix.
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReplayCachedFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

// The count is cumulative since the thread started, so callers take the difference of two
// readings. RUSAGE_THREAD is Linux-specific and leaves other threads out.
long MinorFaultsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Minor page faults of the caching loop (CachePacket from a virtual card into the cache)
// over 600,000 typical frames, about 50 MiB of cache, counted only while CachePacket runs.
// Argument 0: the area as calloc gives it (what malloc + memset(0) compiles to);
// 1: AllocateCacheArea, as the driver allocates it.
void BM_CachingMinorFaults(benchmark::State& state) {
    const bool prefaulted = state.range(0) == 1;
    constexpr uint32_t kCached = 600000;
    constexpr uint32_t kBatch = 1024;
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(7));
    // The process id and the argument keep device names apart between concurrent runs and between
    // the two cases.
    const std::string device = "cachefaults-" + std::to_string(getpid()) + "-" + std::to_string(state.range(0));
    std::unique_ptr<vcard::VirtualCard> card = vcard::VirtualCard::Create(device);
    exanic_t* handle = card ? exanic_acquire_handle(device.c_str()) : nullptr;
    exanic_rx_t* rx = handle ? exanic_acquire_rx_buffer(handle, 0, 0) : nullptr;
    // A failure at any of the three steps above ends up as a null rx, so this one test covers them
    // all.
    if (rx == nullptr) {
        state.SkipWithError("no virtual card");
        if (handle != nullptr) exanic_release_handle(handle);
        return;
    }
    ExanicMdConfigData config;
    config.shfe2ps_topic_id = 1000;
    std::unique_ptr<share_t> table = std::make_unique<share_t>();
    std::unique_ptr<PriceCalcInfo> calc = std::make_unique<PriceCalcInfo>();
    uint32_t instNo = 0;
    uint32_t registers[2048] = {};
    const std::vector<uint8_t> frame = sim::MirpFrameBuilder(1000, 7, 1)
                                           .PriceChange(0, 1, 0, 7, 2)
                                           .DealSummary(1, 1, 1, 0)
                                           .BuyStatics(1, 1)
                                           .SellStatics(-1, 1)
                                           .Bytes();
    // Both ends of the card's ring touched once, so that only the cache can fault below.
    char scratch[2048];
    // Each frame takes at least one 128-byte chunk, so this goes round the ring at least twice.
    // Receiving every frame at once keeps the reader from being lapped and leaves it at the end,
    // ready for the first batch.
    for (size_t i = 0; i < 2 * vcard::VirtualCard::kRingSize / 128; ++i) {
        card->Push(0, frame.data(), frame.size());
        exanic_receive_frame(rx, scratch, sizeof scratch, nullptr);
    }
    long faults = 0;
    for (auto _ : state) {
        // A fresh area each iteration, since a page faults only on its first touch. With calloc,
        // 50 MiB in 4 KiB pages would be about 12,800 faults.
        CacheBufInfo cache;
        cache.pCacheBuf =
            prefaulted ? AllocateCacheArea(CACHE_BUF_SIZE) : static_cast<char*>(calloc(1, CACHE_BUF_SIZE));
        CExanicUdpFunc udp(config, table.get(), cache, *calc, instNo);
        udp.InitUdp(registers, rx);
        faults = 0;
        // Nothing is received while a batch is pushed, so kBatch frames must fit in the ring or
        // the oldest would be overwritten.
        for (uint32_t done = 0; done < kCached; done += kBatch) {
            for (uint32_t i = 0; i < kBatch; ++i) card->Push(0, frame.data(), frame.size());
            // Read after the pushes, so that faults taken by Push stay out of the sum.
            const long before = MinorFaultsOfThisThread();
            for (uint32_t i = 0; i < kBatch; ++i) udp.CachePacket();
            faults += MinorFaultsOfThisThread() - before;
        }
        // The loop runs whole batches, so the expected count is kCached rounded up: 601023 / 1024
        // = 586 batches, or 600064 frames. CachePacket's results are not looked at, which leaves
        // this as the check for lost frames.
        if (cache.cachedCount !=
            static_cast<int32_t>(kCached + kBatch - 1) / static_cast<int32_t>(kBatch) * static_cast<int32_t>(kBatch)) {
            state.SkipWithError("a frame was not cached");
        }
        // Each area goes back through the counterpart of its allocator, and FreeCacheArea needs
        // the same size as was allocated.
        if (prefaulted) {
            FreeCacheArea(cache.pCacheBuf, CACHE_BUF_SIZE);
        } else {
            free(cache.pCacheBuf);
        }
    }
    state.counters["minor_faults"] = static_cast<double>(faults);
    // The receive buffer belongs to the handle, so it is released first.
    exanic_release_rx_buffer(rx);
    exanic_release_handle(handle);
}
BENCHMARK(BM_CachingMinorFaults)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
