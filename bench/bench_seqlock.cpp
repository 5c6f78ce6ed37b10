// What readers' trust costs the live path of the shared-memory build: a frame decoded and
// announced on the ring, without and with the seqlock bump, the ring count and the
// heartbeat turn counter. The library build runs the "without" path (no seqlock words).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/CommonLog.h"
#include "config/ExanicMdConfigData.h"
#include "dev/PriceCalcInfo.h"
#include "mdfeed/mdshm.h"
#include "runtime/ShmCompanion.h"
#include "runtime/ShmPublish.h"
#include "sim/wire/MirpFrameBuilder.h"
#include "support/UdpFuncPeer.h"
#include "udp/ExanicUdpFunc.h"

namespace {

constexpr uint32_t kSlot = 1234;
constexpr size_t kChangeNoOffset = 18;

// A subscribed instrument, a typical live frame for it, the ring and the companion segment.
struct ShmLiveFixture {
    ExanicMdConfigData config;
    std::unique_ptr<share_t> table = std::make_unique<share_t>();
    std::unique_ptr<PriceCalcInfo> calc = std::make_unique<PriceCalcInfo>();
    std::unique_ptr<mdshm_companion> companionSegment = std::make_unique<mdshm_companion>();
    std::vector<uint16_t> ring = std::vector<uint16_t>(MDSHM_RING_ENTRIES);
    ShmCompanion companion;
    uint16_t index = 0;
    CacheBufInfo cache;
    uint32_t instNo = 0;
    uint32_t registers[2048] = {};
    std::unique_ptr<CExanicUdpFunc> udp;
    std::vector<char> frame;
    uint32_t changeNo = 100;

    explicit ShmLiveFixture(bool seqlock) {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(7));
        config.shfe2ps_topic_id = 1000;
        config.ine2ps_topic_id = 5000;
        config.options = 1;
        memset(table.get(), 0, sizeof(share_t));
        instrument& inst = table->instmts[kSlot];
        memcpy(inst.inst_id, "cu2409", 6);
        inst.change_no = changeNo;
        for (int i = 0; i < 5; ++i) {
            inst.bid_px[i] = 70000.0 - 10.0 * i;
            inst.ask_px[i] = 70010.0 + 10.0 * i;
            inst.bid_vol[i] = inst.ask_vol[i] = 5 + i;
        }
        calc->priceTick[kSlot] = 10.0;
        calc->codecPrice[kSlot] = 70000.0;
        calc->volumeMulti[kSlot] = 5;
        udp = std::make_unique<CExanicUdpFunc>(config, table.get(), cache, *calc, instNo);
        udp->InitUdp(registers, nullptr);
        companion.Start(companionSegment.get(), reinterpret_cast<char*>(ring.data()));
        companion.GoLive();
        if (seqlock) udp->SetSlotSeqlock(companion.SlotSeqlock());
        sim::MirpFrameBuilder b(1000, kSlot, changeNo + 1, 93000, 500, 1);
        b.PriceChange(0, 1, 0, 7, 2).DealSummary(0, 2, 4, 1).BuyStatics(3, 6).SellStatics(-1, 2);
        frame = b.Chars();
    }
    void Advance() {
        ++changeNo;
        memcpy(frame.data() + kChangeNoOffset, &changeNo, sizeof changeNo);
    }
    int Parse() { return CExanicUdpFuncTestPeer::ParseMirp(*udp, frame.data(), static_cast<uint32_t>(frame.size())); }

    // One live turn as the driver of each build runs it.
    void TurnWithout() {
        Advance();
        if (Parse() == RET_TO_CALLBACK) ring_md(reinterpret_cast<char*>(ring.data()), index, instNo);
    }
    void TurnWith() {
        companion.Tick(udp->GetCounters());
        Advance();
        if (Parse() == RET_TO_CALLBACK) {
            ring_md(reinterpret_cast<char*>(ring.data()), index, instNo);
            companion.RingPublished();
        }
    }
};

void BM_ShmLiveTurnWithoutSeqlock(benchmark::State& state) {
    ShmLiveFixture f(false);
    for (auto _ : state) f.TurnWithout();
}
BENCHMARK(BM_ShmLiveTurnWithoutSeqlock);

void BM_ShmLiveTurnWithSeqlock(benchmark::State& state) {
    ShmLiveFixture f(true);
    for (auto _ : state) f.TurnWith();
}
BENCHMARK(BM_ShmLiveTurnWithSeqlock);

double ThreadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Both paths timed back to back in thread CPU time, alternating blocks so that load on
// the machine falls on both alike; `added_ns` is the cost per published frame.
// `Turn` runs on the fixture with the seqlock: TurnWith is the publisher's whole turn,
// TurnWithout on that fixture the seqlock bump alone (no ring count, no turn counter).
template <void (ShmLiveFixture::*Turn)()>
void ShmAddedCost(benchmark::State& state) {
    ShmLiveFixture without(false);
    ShmLiveFixture with(true);
    constexpr int kBlocks = 20;
    constexpr int kFrames = 100000;
    double added = 0, withoutNs = 0, withNs = 0;
    for (auto _ : state) {
        double tWithout = 0, tWith = 0;
        for (int b = 0; b < kBlocks; ++b) {
            const double t0 = ThreadCpuNs();
            for (int i = 0; i < kFrames; ++i) without.TurnWithout();
            const double t1 = ThreadCpuNs();
            for (int i = 0; i < kFrames; ++i) (with.*Turn)();
            const double t2 = ThreadCpuNs();
            tWithout += t1 - t0;
            tWith += t2 - t1;
        }
        withoutNs = tWithout / (kBlocks * kFrames);
        withNs = tWith / (kBlocks * kFrames);
        added = withNs - withoutNs;
    }
    if (Turn == &ShmLiveFixture::TurnWith &&
        with.companion.Published() != static_cast<uint64_t>(state.iterations()) * kBlocks * kFrames) {
        state.SkipWithError("a frame was not published");
    }
    state.counters["without_ns"] = withoutNs;
    state.counters["with_ns"] = withNs;
    state.counters["added_ns"] = added;
}

void BM_ShmSeqlockAddedCost(benchmark::State& state) { ShmAddedCost<&ShmLiveFixture::TurnWith>(state); }
BENCHMARK(BM_ShmSeqlockAddedCost)->Iterations(3)->Unit(benchmark::kMillisecond);

// The seqlock bump alone, against the same baseline.
void BM_ShmSeqlockOnlyAddedCost(benchmark::State& state) { ShmAddedCost<&ShmLiveFixture::TurnWithout>(state); }
BENCHMARK(BM_ShmSeqlockOnlyAddedCost)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
