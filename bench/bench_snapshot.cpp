// A full two-feed snapshot (16384 SHFE and 4096 INE instruments, each with a definition, a
// deal summary, ten price levels and order totals) cut into 1448-byte segments, pushed
// through the snapshot channel's packet handler; the last frame runs the price check.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/CommonLog.h"
#include "support/SnapshotEnv.h"
#include "support/TcpFuncPeer.h"
#include "tcp/ExanicTcpFunc.h"
#include "tcp/SnapshotMarket.h"

namespace {

struct SnapshotBench : SnapshotEnv {
    std::vector<std::vector<uint8_t>> frames;
    size_t bytes = 0;

    SnapshotBench() {
        // Each feed's byte stream cut at the MSS regardless of message boundaries; the two
        // connections interleaved frame by frame.
        sim::TcpStreamBuilder shfe{snaptest::Endpoints(50001)};
        sim::TcpStreamBuilder ine{snaptest::Endpoints(50002)};
        const auto a = shfe.Data(sim::SnapshotStream::Bytes(TOPIC_SHFE2PS, snaptest::MakeMarket(16384, "cu")));
        const auto b = ine.Data(sim::SnapshotStream::Bytes(TOPIC_INE2PS, snaptest::MakeMarket(4096, "sc")));
        for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size()) frames.push_back(a[i]);
            if (i < b.size()) frames.push_back(b[i]);
        }
        for (const auto& f : frames) bytes += f.size();
    }
};

void BM_FullSnapshot(benchmark::State& state) {
    CCommonLog::GetInstance().SetLogLevel(LOG_ERROR);
    static SnapshotBench bench;
    for (auto _ : state) {
        state.PauseTiming();
        CExanicTcpFuncTestPeer::Cleandata(*bench.tcp);
        state.ResumeTiming();
        for (auto& frame : bench.frames) {
            CExanicTcpFuncTestPeer::PacketHandler(*bench.tcp, reinterpret_cast<char*>(frame.data()),
                                                  static_cast<uint32_t>(frame.size()));
        }
    }
    if (bench.finished.mask != bench.enabled.mask || bench.share->shfe_inst_cnt != 16384 ||
        bench.share->ine_inst_cnt != 4096) {
        state.SkipWithError("the snapshot did not complete");
    }
    state.counters["frames"] = static_cast<double>(bench.frames.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench.bytes));
}

}  // namespace

BENCHMARK(BM_FullSnapshot)->Unit(benchmark::kMillisecond)->MinTime(2.0);

namespace {

// The price check alone over the table the full snapshot leaves.
void BM_PriceCheckOfFullTable(benchmark::State& state) {
    CCommonLog::GetInstance().SetLogLevel(LOG_ERROR);
    static SnapshotBench bench;
    CExanicTcpFuncTestPeer::Cleandata(*bench.tcp);
    for (auto& frame : bench.frames) {
        CExanicTcpFuncTestPeer::PacketHandler(*bench.tcp, reinterpret_cast<char*>(frame.data()),
                                              static_cast<uint32_t>(frame.size()));
    }
    for (auto _ : state) benchmark::DoNotOptimize(bench.tcp->ShfePriceCheck());
    if (bench.tcp->ShfePriceCheck() != 0) state.SkipWithError("the table fails the price check");
}

}  // namespace

BENCHMARK(BM_PriceCheckOfFullTable)->Unit(benchmark::kMillisecond);
