// Whole passes at a fixed offered rate: the simulator's serve loop on CPU 0, the handler
// (vela_recv in this process) on CPU 1, through start, snapshot, caching, replay and live,
// several passes, each ended by a gap the simulator injects on purpose (passes - 1 gaps, one
// every pass's worth of frames); done once every gap is injected and the handler has been
// live for half a pass since. Reports per case
// the gaps beyond the injected ones, the recoveries, the time from each snapshot request to
// the first publication of the pass, and the offered rate the simulator reached.
//
// The default cases are short; MDFEED_WHOLE_PASS_SWEEP=1 adds the sweep over rates and
// both placements of the snapshot threads (ten passes each, or MDFEED_WHOLE_PASS_PASSES;
// several minutes), and prints the highest offered rate with no unforced gap at the end.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dev/ExanicFpgaReg.h"
#include "e2e/SimHarness.h"
#include "mdfeed/commonheader.h"
#include "sim/serve/SimServer.h"
#include "support/LogCapture.h"
#include "support/PinnedHere.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSimCpu = 0;
constexpr int kHandlerCpu = 1;
constexpr int kInstruments = 4096;  // per exchange

std::atomic<uint64_t> g_publications{0};
void CountPublication(instrument*) { g_publications.fetch_add(1, std::memory_order_relaxed); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

struct PassCase {
    double rate;         // frames per second offered; 0: as fast as the simulator goes
    int passes;          // snapshot phases wanted: passes - 1 gaps are injected
    double liveSeconds;  // frames offered per pass, in seconds of the rate
    int snapshotCpu;     // snapshot_cpucore: -1 with the handler, or a CPU
};

struct PassResult {
    int snapshots = 0;           // snapshot requests seen (passes)
    uint64_t injected = 0;       // gaps the simulator injected
    size_t discontinuities = 0;  // gaps the handler reported
    size_t overflows = 0;        // cache overflows
    size_t overruns = 0;         // passes in which the card's decode ring overran the handler
    std::vector<double> timeToLiveMs;
    double offered = 0;     // frames per second the simulator sent
    bool finished = false;  // every pass completed before the deadline
};

PassResult RunPasses(const PassCase& c, const std::string& device) {
    PassResult r;
    char dir[] = "/tmp/mdfeed-wholepass-XXXXXX";
    if (mkdtemp(dir) == nullptr) return r;
    const std::string config = std::string(dir) + "/feed.ini";
    const char* keepLog = getenv("MDFEED_WHOLE_PASS_LOG");
    const bool keepingLog = keepLog != nullptr && *keepLog != '\0';
    std::ofstream(config) << "[config]\ndevice = " << device << "\ninsts = all\ncpucore = " << kHandlerCpu
                          << "\nsnapshot_cpucore = " << c.snapshotCpu << "\nlog_level = " << (keepingLog ? 7 : 3)
                          << "\nshfe2ps = enabled\nine2ps = enabled\n";

    // The simulator's thread inherits this thread's CPU.
    PinnedHere pinned(kSimCpu);
    sim::SimConfig sc;
    sc.device = device;
    sc.instruments = kInstruments;
    sc.rate = c.rate;
    sc.status = 0;
    const double perPass = (c.rate > 0 ? c.rate : 1e6) * c.liveSeconds;
    sc.faults[static_cast<size_t>(sim::FaultKind::Gap)] = {static_cast<uint64_t>(c.passes - 1),
                                                           static_cast<uint64_t>(perPass)};
    sim::SimServer server(sc);
    std::string error;
    if (!server.Start(&error)) {
        fprintf(stderr, "whole pass: %s\n", error.c_str());
        return r;
    }
    const e2e::CardRegisters card(device);

    testing::internal::CaptureStdout();  // the handler's warnings and errors, counted below
    g_publications = 0;
    set_update_md_callback(&CountPublication);
    int keepRunning = 1;
    std::thread handler([&] { vela_recv(const_cast<char*>(config.c_str()), &keepRunning); });

    // Watch register 512: each rise is a snapshot request, the start of a pass. A pass is
    // live from its first publication. A gap injected while the handler reads a snapshot
    // may be covered by it and cost no pass; gaps_unforced then reads low by that many.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(c.passes * (c.liveSeconds * 2 + 8)));
    bool snapshot = false;
    Clock::time_point passStart{};
    Clock::time_point liveSince{};
    uint64_t publicationsAtStart = 0;
    bool live = false;
    bool allInjected = false;
    Clock::time_point lastInjection{};
    while (Clock::now() < deadline) {
        const auto now = Clock::now();
        const bool on512 = card.Ok() && card.SnapshotPhase();
        if (on512 && !snapshot) {
            ++r.snapshots;
            passStart = now;
            publicationsAtStart = g_publications.load();
            live = false;
        }
        snapshot = on512;
        if (!on512 && !live && r.snapshots > 0 && g_publications.load() > publicationsAtStart) {
            live = true;
            liveSince = now;
            r.timeToLiveMs.push_back(Seconds(now - passStart) * 1e3);
        }
        if (!allInjected &&
            server.Stats().faults[static_cast<size_t>(sim::FaultKind::Gap)] >= static_cast<uint64_t>(c.passes - 1)) {
            allInjected = true;
            lastInjection = now;
        }
        // All passes seen, or (a gap covered by a snapshot) every gap injected 3 s ago.
        const bool passesDone = r.snapshots >= c.passes || (allInjected && Seconds(now - lastInjection) >= 3);
        if (passesDone && live && Seconds(now - std::max(liveSince, lastInjection)) >= c.liveSeconds / 2) {
            r.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double elapsed = Seconds(Clock::now() - start);
    __atomic_store_n(&keepRunning, 0, __ATOMIC_RELAXED);
    handler.join();
    set_update_md_callback(nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    server.Stop();

    const sim::SimStats stats = server.Stats();
    r.injected = stats.faults[static_cast<size_t>(sim::FaultKind::Gap)];
    r.offered = static_cast<double>(stats.port0Frames) / elapsed;
    r.discontinuities = CountOf(log, "discontinuous changeNo");
    r.overflows = CountOf(log, "too many packet to cache");
    r.overruns = CountOf(log, "decode ring overran");
    // MDFEED_WHOLE_PASS_LOG=FILE appends the handler's log (information level) of every case,
    // to see in which phase gaps fell.
    if (keepingLog) {
        std::ofstream(keepLog, std::ios::app) << "=== rate " << c.rate << " snapshot_cpucore " << c.snapshotCpu << "\n"
                                              << log;
    }
    unlink(config.c_str());
    rmdir(dir);
    return r;
}

// Per placement of the snapshot threads, the highest rate up to which no case had an
// unforced gap or a cache overflow; printed at exit.
struct ZeroGapRates {
    std::map<int, std::map<double, bool>> clean;  // snapshot_cpucore -> rate -> clean
    ~ZeroGapRates() {
        for (const auto& [cpu, rates] : clean) {
            double best = -1;
            for (const auto& [rate, ok] : rates) {
                if (!ok) break;
                best = rate;
            }
            fprintf(stderr, "whole pass, snapshot_cpucore %d: highest rate with zero unforced gaps: %.0f frames/s\n",
                    cpu, best < 0 ? 0.0 : best);
        }
    }
};
ZeroGapRates g_zeroGap;

void BM_WholePass(benchmark::State& state, PassCase c) {
    if (std::thread::hardware_concurrency() < 2) {
        state.SkipWithError("needs two CPUs");
        return;
    }
    static int serial = 0;
    const std::string device = "wholepass-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    const double load = LoadAverage();
    PassResult r;
    for (auto _ : state) r = RunPasses(c, device);
    const double unforced =
        static_cast<double>(r.discontinuities) - static_cast<double>(std::min<uint64_t>(r.injected, r.discontinuities));
    std::vector<double> ttl = r.timeToLiveMs;
    std::sort(ttl.begin(), ttl.end());
    state.counters["offered_fps"] = r.offered;
    state.counters["passes"] = r.snapshots;
    state.counters["recoveries"] = std::max(0, r.snapshots - 1);
    state.counters["gaps_injected"] = static_cast<double>(r.injected);
    state.counters["gaps_seen"] = static_cast<double>(r.discontinuities);
    state.counters["gaps_unforced"] = unforced;
    state.counters["cache_overflows"] = static_cast<double>(r.overflows);
    state.counters["ring_overruns"] = static_cast<double>(r.overruns);
    state.counters["live_ms_median"] = ttl.empty() ? 0 : ttl[ttl.size() / 2];
    state.counters["live_ms_max"] = ttl.empty() ? 0 : ttl.back();
    state.counters["loadavg"] = load;
    state.counters["finished"] = r.finished;  // 0: the passes did not all complete before the deadline
    if (c.rate > 0) {
        const auto it = g_zeroGap.clean[c.snapshotCpu].emplace(c.rate, true).first;
        it->second = it->second && r.finished && unforced == 0 && r.overflows == 0;
    }
}

// name, rate, passes, seconds live per pass, snapshot_cpucore
void Register(const char* name, double rate, int passes, double liveSeconds, int snapshotCpu) {
    benchmark::RegisterBenchmark(name, BM_WholePass, PassCase{rate, passes, liveSeconds, snapshotCpu})
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}

const bool g_registered = [] {
    Register("BM_WholePass/rate:250k/snapshot_cpu:inherit", 250e3, 3, 0.5, -1);
    Register("BM_WholePass/rate:1M/snapshot_cpu:inherit", 1e6, 3, 0.5, -1);
    Register("BM_WholePass/rate:1M/snapshot_cpu:0", 1e6, 3, 0.5, kSimCpu);
    const char* sweep = getenv("MDFEED_WHOLE_PASS_SWEEP");
    if (sweep != nullptr && *sweep != '\0' && *sweep != '0') {
        const char* passesText = getenv("MDFEED_WHOLE_PASS_PASSES");
        const int passes = passesText != nullptr && atoi(passesText) >= 2 ? atoi(passesText) : 10;
        static std::vector<std::string> names;
        names.reserve(32);
        const double rates[] = {50e3, 100e3, 250e3, 500e3, 750e3, 1e6, 1.5e6, 0};
        for (int cpu : {-1, kSimCpu}) {
            for (double rate : rates) {
                names.push_back(
                    "BM_WholePassSweep/rate:" + (rate > 0 ? std::to_string(static_cast<int>(rate)) : "max") +
                    "/snapshot_cpu:" + (cpu < 0 ? std::string("inherit") : std::to_string(cpu)));
                Register(names.back().c_str(), rate, passes, 1.0, cpu);
            }
        }
    }
    return true;
}();

}  // namespace
