// The live decoder against the least work a decoder must do per frame.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <memory>

#include "common/CommonLog.h"
#include "common/WireRead.h"
#include "config/ExanicMdConfigData.h"
#include "dev/PriceCalcInfo.h"
#include "sim/MirpFrameBuilder.h"
#include "support/DecoderEnv.h"
#include "support/UdpFuncPeer.h"
#include "udp/ExanicUdpFunc.h"

namespace {

constexpr uint32_t kSlot = 1234;
constexpr size_t kChangeNoOffset = 18;

// A subscribed instrument with a five-level book and a typical live frame for it:
// one price change, a deal summary, buy and sell statistics.
struct LiveFixture : DecoderEnv {
    std::vector<char> frame;
    uint32_t changeNo = 100;

    LiveFixture() {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(7));  // the configured default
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
        sim::MirpFrameBuilder b(kShfeTopic, kSlot, changeNo + 1, 93000, 500, 1);
        b.PriceChange(0, 1, 0, 7, 2).DealSummary(0, 2, 4, 1).BuyStatics(3, 6).SellStatics(-1, 2);
        frame = b.Chars();
    }

    // The next frame of the sequence.
    void Advance() {
        ++changeNo;
        memcpy(frame.data() + kChangeNoOffset, &changeNo, sizeof changeNo);
    }
    int Parse() { return CExanicUdpFuncTestPeer::ParseMirp(*udp, frame.data(), static_cast<uint32_t>(frame.size())); }

    // The unavoidable work: read the frame's header, find the slot, keep the 336-byte undo copy.
    int Floor() {
        const uint32_t no = ReadLe<uint32_t>(frame.data() + 14);
        const uint32_t change = ReadLe<uint32_t>(frame.data() + kChangeNoOffset);
        instrument& inst = table->instmts[no];
        instrument saved;
        memcpy(&saved, &inst, sizeof saved);
        benchmark::DoNotOptimize(saved);
        inst.change_no = change;
        benchmark::ClobberMemory();
        return 1;
    }
};

void BM_ParseMirpLiveFrame(benchmark::State& state) {
    LiveFixture f;
    for (auto _ : state) {
        f.Advance();
        if (f.Parse() != 1) state.SkipWithError("frame not applied");
    }
}
BENCHMARK(BM_ParseMirpLiveFrame);

void BM_ParseMirpFloor(benchmark::State& state) {
    LiveFixture f;
    for (auto _ : state) {
        f.Advance();
        benchmark::DoNotOptimize(f.Floor());
    }
}
BENCHMARK(BM_ParseMirpFloor);

// CPU time of this thread, so preemption by other work does not count.
double ThreadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Both loops timed back to back in one run; `ratio` is decoder time over floor time.
void BM_ParseMirpOverFloor(benchmark::State& state) {
    LiveFixture f;
    constexpr int kFrames = 2000000;
    double ratio = 0;
    for (auto _ : state) {
        const double t0 = ThreadCpuNs();
        for (int i = 0; i < kFrames; ++i) {
            f.Advance();
            benchmark::DoNotOptimize(f.Parse());
        }
        const double t1 = ThreadCpuNs();
        for (int i = 0; i < kFrames; ++i) {
            f.Advance();
            benchmark::DoNotOptimize(f.Floor());
        }
        const double t2 = ThreadCpuNs();
        const double parseNs = (t1 - t0) / kFrames;
        const double floorNs = (t2 - t1) / kFrames;
        ratio = parseNs / floorNs;
        state.counters["parse_ns"] = parseNs;
        state.counters["floor_ns"] = floorNs;
    }
    state.counters["ratio"] = ratio;
}
BENCHMARK(BM_ParseMirpOverFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FilteredLogCall(benchmark::State& state) {
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(7));
    int i = 0;
    for (auto _ : state) {
        MD_LOG(LOG_DEBUG_EX, "receive decode length: %u", static_cast<unsigned>(++i));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FilteredLogCall);

}  // namespace
