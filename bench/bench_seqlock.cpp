// What readers' trust costs the live path of the shared-memory build: a frame decoded and
// announced on the ring, without and with the seqlock bump, the ring count and the
// heartbeat turn counter. The library build runs the "without" path (no seqlock words).
// Then what the tape adds to that turn: the published record written whole beside the ring
// entry, into a tape of the default size (far larger than the caches), with the writer's
// prefetch of the entries ahead and without it, and with non-temporal stores instead. Then
// what the frame's stamps add: its receive time (expanded by the virtual card's libexanic,
// converted here or by exanic_cycles_to_ns) and the sampled publication delay in the entry.
#include <benchmark/benchmark.h>

#include <emmintrin.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonLog.h"
#include "config/ExanicMdConfigData.h"
#include "dev/PriceCalcInfo.h"
#include "mdfeed/mdshm.h"
#include "runtime/ShmAnnounce.h"
#include "runtime/ShmCompanion.h"
#include "runtime/ShmPublish.h"
#include "sim/wire/MirpFrameBuilder.h"
#include "support/UdpFuncPeer.h"
#include "udp/ExanicUdpFunc.h"
#include "vcard/VirtualCard.h"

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
    std::unique_ptr<char, decltype(&free)> tapeSegment{nullptr, &free};
    ShmTape tape;
    uint64_t tapeEntries = 0;
    uint16_t index = 0;
    CacheBufInfo cache;
    uint32_t instNo = 0;
    uint32_t registers[2048] = {};
    std::unique_ptr<CExanicUdpFunc> udp;
    std::vector<char> frame;
    uint32_t changeNo = 100;
    std::unique_ptr<vcard::VirtualCard> card;
    exanic_t* handle = nullptr;
    exanic_cycles32_t stamp = 0;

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
        // MDFEED_BENCH_TAPE_ENTRIES: another tape size (a small one stays in the caches).
        const char* entriesEnv = getenv("MDFEED_BENCH_TAPE_ENTRIES");
        tapeEntries = entriesEnv != nullptr ? strtoull(entriesEnv, nullptr, 10) : MDSHM_TAPE_DEFAULT_ENTRIES;
        const size_t tapeBytes = MDSHM_TAPE_BYTES(tapeEntries);
        tapeSegment.reset(static_cast<char*>(aligned_alloc(4096, (tapeBytes + 4095) / 4096 * 4096)));
        tape.Attach(tapeSegment.get(), tapeEntries);
        companion.Start(companionSegment.get(), reinterpret_cast<char*>(ring.data()), &tape);
        companion.GoLive();
        if (seqlock) udp->SetSlotSeqlock(companion.SlotSeqlock());
        // A card whose clock stamps the frames, as the live path's receive leaves them.
        static int cards = 0;
        const std::string device = "bench-stamps-" + std::to_string(getpid()) + "-" + std::to_string(cards++);
        card = vcard::VirtualCard::Create(device);
        handle = card != nullptr ? exanic_acquire_handle(device.c_str()) : nullptr;
        udp->BindCard(handle);
        stamp = static_cast<exanic_cycles32_t>(card != nullptr ? card->Now() : 0);
        sim::MirpFrameBuilder b(1000, kSlot, changeNo + 1, 93000, 500, 1);
        b.PriceChange(0, 1, 0, 7, 2).DealSummary(0, 2, 4, 1).BuyStatics(3, 6).SellStatics(-1, 2);
        frame = b.Chars();
    }
    ~ShmLiveFixture() {
        if (handle != nullptr) exanic_release_handle(handle);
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
    // The publisher's turn with the tape: the same, announced as Publisher::Publish does.
    void TurnWithTape() {
        companion.Tick(udp->GetCounters());
        Advance();
        if (Parse() == RET_TO_CALLBACK) {
            AnnounceChange(tape, companion, reinterpret_cast<char*>(ring.data()), index, table->instmts[instNo],
                           instNo);
        }
    }
    // The same with the frame's stamps, as the receive keeps them and Publisher::Publish
    // announces them.
    void TurnWithTapeStamped() {
        companion.Tick(udp->GetCounters());
        Advance();
        CExanicUdpFuncTestPeer::KeepLiveStamp(*udp, stamp += 97);
        if (Parse() == RET_TO_CALLBACK) {
            AnnounceStampedChange(tape, companion, reinterpret_cast<char*>(ring.data()), index, table->instmts[instNo],
                                  instNo, *udp);
        }
    }
    // The alternative weighed: the 32-bit stamp kept, expanded and converted by the library's
    // exanic_cycles_to_ns (two 64-bit divisions) only at the publication.
    void TurnWithTapeStampedByLibrary() {
        companion.Tick(udp->GetCounters());
        Advance();
        stamp += 97;
        if (Parse() == RET_TO_CALLBACK) {
            const exanic_cycles_t ticks = exanic_expand_timestamp(handle, stamp);
            const uint64_t recvNs = ticks > 0 ? static_cast<uint64_t>(exanic_cycles_to_ns(handle, ticks)) : 0;
            uint32_t delayNs = 0;
            if (MD_UNLIKELY(companion.TakeDelaySample())) delayNs = PublicationDelayNs(recvNs);
            AnnounceChange(tape, companion, reinterpret_cast<char*>(ring.data()), index, table->instmts[instNo], instNo,
                           recvNs, delayNs);
        }
    }
    // The alternative weighed: the entry's six lines in non-temporal stores (no read for
    // ownership, no prefetch), drained by the ring's full fence.
    void TurnWithStreamedTape() {
        companion.Tick(udp->GetCounters());
        Advance();
        if (Parse() == RET_TO_CALLBACK) {
            mdshm_tape_entry staged;
            staged.position = companion.Published();
            staged.epoch = companion.Epoch();
            staged.slot = instNo;
            staged.pub_delay_ns = 0;
            staged.recv_ns = 0;
            memcpy(&staged.record, &table->instmts[instNo], sizeof(instrument));
            staged.reserved2[0] = staged.reserved2[1] = 0;
            auto* entries = reinterpret_cast<mdshm_tape_entry*>(tapeSegment.get() + MDSHM_TAPE_HEADER_BYTES);
            auto* to = reinterpret_cast<__m128i*>(&entries[staged.position & (tapeEntries - 1)]);
            const auto* from = reinterpret_cast<const __m128i*>(&staged);
            for (size_t i = 0; i < sizeof staged / 16; ++i) _mm_stream_si128(to + i, _mm_loadu_si128(from + i));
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
template <void (ShmLiveFixture::*Turn)(), void (ShmLiveFixture::*Base)() = &ShmLiveFixture::TurnWithout,
          bool kBaseSeqlock = false, bool kTapePrefetch = true, bool kWideCopy = true>
void ShmAddedCost(benchmark::State& state) {
    ShmLiveFixture without(kBaseSeqlock);
    ShmLiveFixture with(true);
    with.tape.PrefetchAhead(kTapePrefetch);
    with.tape.WideCopy(kWideCopy);
    constexpr int kBlocks = 20;
    constexpr int kFrames = 100000;
    double added = 0, withoutNs = 0, withNs = 0;
    for (auto _ : state) {
        double tWithout = 0, tWith = 0;
        for (int b = 0; b < kBlocks; ++b) {
            const double t0 = ThreadCpuNs();
            for (int i = 0; i < kFrames; ++i) (without.*Base)();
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
    if (Turn != &ShmLiveFixture::TurnWithout &&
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

// The tape's cost over today's turn (seqlock, ring count, heartbeat counter): both fixtures
// run the whole publisher turn, one of them with the tape.
void BM_ShmSeqlockTapeAddedCost(benchmark::State& state) {
    ShmAddedCost<&ShmLiveFixture::TurnWithTape, &ShmLiveFixture::TurnWith, true>(state);
}
BENCHMARK(BM_ShmSeqlockTapeAddedCost)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ShmSeqlockTapeNoPrefetchAddedCost(benchmark::State& state) {
    ShmAddedCost<&ShmLiveFixture::TurnWithTape, &ShmLiveFixture::TurnWith, true, false>(state);
}
BENCHMARK(BM_ShmSeqlockTapeNoPrefetchAddedCost)->Iterations(3)->Unit(benchmark::kMillisecond);

// The tape with the 16-byte copy every core has (no AVX).
void BM_ShmSeqlockTapeNarrowCopyAddedCost(benchmark::State& state) {
    ShmAddedCost<&ShmLiveFixture::TurnWithTape, &ShmLiveFixture::TurnWith, true, true, false>(state);
}
BENCHMARK(BM_ShmSeqlockTapeNarrowCopyAddedCost)->Iterations(3)->Unit(benchmark::kMillisecond);

// What the stamps add to the publisher's turn with the tape: both fixtures run it, one with
// the frame's receive time and the sampled publication delay.
void BM_ShmSeqlockStampAddedCost(benchmark::State& state) {
    ShmAddedCost<&ShmLiveFixture::TurnWithTapeStamped, &ShmLiveFixture::TurnWithTape, true>(state);
}
BENCHMARK(BM_ShmSeqlockStampAddedCost)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ShmSeqlockStampByLibraryAddedCost(benchmark::State& state) {
    ShmAddedCost<&ShmLiveFixture::TurnWithTapeStampedByLibrary, &ShmLiveFixture::TurnWithTape, true>(state);
}
BENCHMARK(BM_ShmSeqlockStampByLibraryAddedCost)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ShmSeqlockStreamedTapeAddedCost(benchmark::State& state) {
    ShmAddedCost<&ShmLiveFixture::TurnWithStreamedTape, &ShmLiveFixture::TurnWith, true>(state);
}
BENCHMARK(BM_ShmSeqlockStreamedTapeAddedCost)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same at a rate the feed really has: one frame every `range(0)` ns, each turn timed
// alone with the TSC (its cost cancels between the two sides), the gap between frames spent
// spinning. Back to back the benchmark above writes 8 GB/s of tape, which no feed does; paced,
// the writer's prefetch has the entries ahead owned before it writes them.
template <void (ShmLiveFixture::*Turn)(), void (ShmLiveFixture::*Base)()>
void ShmPacedAddedCost(benchmark::State& state) {
    ShmLiveFixture base(true);
    ShmLiveFixture with(true);
    with.tape.PrefetchAhead(state.range(1) != 0);
    constexpr int kBlocks = 10;
    constexpr int kFrames = 20000;
    // TSC ticks per ns, from the clock over the whole run.
    const double c0 = ThreadCpuNs();
    const uint64_t tsc0 = __builtin_ia32_rdtsc();
    const auto wall0 = std::chrono::steady_clock::now();
    const uint64_t gapNs = static_cast<uint64_t>(state.range(0));
    uint64_t ticksBase = 0, ticksWith = 0;
    std::vector<double> blockAdded;  // ticks per frame, block by block
    double ticksPerNs = 0;
    auto paced = [&](ShmLiveFixture& f, void (ShmLiveFixture::*turn)(), uint64_t gapTicks) {
        uint64_t spent = 0;
        uint64_t due = __builtin_ia32_rdtsc();
        for (int i = 0; i < kFrames; ++i) {
            while (__builtin_ia32_rdtsc() < due) __builtin_ia32_pause();
            const uint64_t t0 = __builtin_ia32_rdtsc();
            (f.*turn)();
            spent += __builtin_ia32_rdtsc() - t0;
            due = t0 + gapTicks;
        }
        return spent;
    };
    // A first estimate of the TSC rate for the gap.
    {
        const auto w = std::chrono::steady_clock::now();
        const uint64_t t = __builtin_ia32_rdtsc();
        while (std::chrono::steady_clock::now() - w < std::chrono::milliseconds(20)) {
        }
        ticksPerNs = static_cast<double>(__builtin_ia32_rdtsc() - t) /
                     std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - w).count();
    }
    const uint64_t gapTicks = static_cast<uint64_t>(static_cast<double>(gapNs) * ticksPerNs);
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b) {
            const uint64_t b0 = paced(base, Base, gapTicks);
            const uint64_t w0 = paced(with, Turn, gapTicks);
            ticksBase += b0;
            ticksWith += w0;
            blockAdded.push_back((static_cast<double>(w0) - static_cast<double>(b0)) / kFrames);
        }
    }
    ticksPerNs = static_cast<double>(__builtin_ia32_rdtsc() - tsc0) /
                 std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0).count();
    (void)c0;
    const double frames = static_cast<double>(state.iterations()) * kBlocks * kFrames;
    const double baseNs = static_cast<double>(ticksBase) / ticksPerNs / frames;
    const double withNs = static_cast<double>(ticksWith) / ticksPerNs / frames;
    if (with.companion.Published() != static_cast<uint64_t>(frames)) state.SkipWithError("a frame was not published");
    state.counters["without_ns"] = baseNs;
    state.counters["with_ns"] = withNs;
    state.counters["added_ns"] = withNs - baseNs;
    // A block the machine disturbed moves the mean; the median of the blocks' differences
    // is what the turn itself adds.
    std::sort(blockAdded.begin(), blockAdded.end());
    state.counters["added_median_ns"] = blockAdded[blockAdded.size() / 2] / ticksPerNs;
}

// At 1 M frames/s, with the prefetch of the entries ahead (/1) and without it (/0).
void BM_ShmSeqlockTapeAddedCostPaced(benchmark::State& state) {
    ShmPacedAddedCost<&ShmLiveFixture::TurnWithTape, &ShmLiveFixture::TurnWith>(state);
}
BENCHMARK(BM_ShmSeqlockTapeAddedCostPaced)
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({200, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The stamps' cost at 1 M frames/s (the tape's prefetch on in both).
void BM_ShmSeqlockStampAddedCostPaced(benchmark::State& state) {
    ShmPacedAddedCost<&ShmLiveFixture::TurnWithTapeStamped, &ShmLiveFixture::TurnWithTape>(state);
}
BENCHMARK(BM_ShmSeqlockStampAddedCostPaced)->Args({1000, 1})->Iterations(3)->Unit(benchmark::kMillisecond);

// The same turn on both fixtures: what the paced method reports for nothing added (the two
// fixtures' own difference in layout), to read the figures above against.
void BM_ShmSeqlockPacedControl(benchmark::State& state) {
    ShmPacedAddedCost<&ShmLiveFixture::TurnWithTape, &ShmLiveFixture::TurnWithTape>(state);
}
BENCHMARK(BM_ShmSeqlockPacedControl)->Args({1000, 1})->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ShmSeqlockStreamedTapeAddedCostPaced(benchmark::State& state) {
    ShmPacedAddedCost<&ShmLiveFixture::TurnWithStreamedTape, &ShmLiveFixture::TurnWith>(state);
}
BENCHMARK(BM_ShmSeqlockStreamedTapeAddedCostPaced)->Args({1000, 0})->Iterations(3)->Unit(benchmark::kMillisecond);

// The tape's turn alone, for cachegrind's instruction count per frame.
void BM_ShmLiveTurnWithTape(benchmark::State& state) {
    ShmLiveFixture f(true);
    for (auto _ : state) f.TurnWithTape();
}
BENCHMARK(BM_ShmLiveTurnWithTape);

// The same with the stamps.
void BM_ShmLiveTurnWithTapeStamped(benchmark::State& state) {
    ShmLiveFixture f(true);
    for (auto _ : state) f.TurnWithTapeStamped();
}
BENCHMARK(BM_ShmLiveTurnWithTapeStamped);
// A fixed number of turns of each, so that cachegrind's totals differ by the turns alone.
BENCHMARK(BM_ShmLiveTurnWithTape)->Iterations(1000000);
BENCHMARK(BM_ShmLiveTurnWithTapeStamped)->Iterations(1000000);

}  // namespace
