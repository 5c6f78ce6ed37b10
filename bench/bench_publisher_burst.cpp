// mdpublisher itself at 1 M frames/s offered, with its tape (the default) and without
// (shm_tape_entries = 0), alternately in the same run: the simulator's serve loop in this
// process on CPU 0, mdpublisher on CPU 1, one pass (no injected gap) of `seconds` seconds.
// Reports, for the second case of the pair, the frames the simulator offered, those the
// handler received, the ring overruns of the card, the recoveries and the publications: a
// tape that slowed the live path would show as lost frames.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "e2e/SimHarness.h"
#include "mdfeed/mdshm.h"
#include "sim/serve/SimServer.h"
#include "support/PinnedHere.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace {

using Clock = std::chrono::steady_clock;

struct BurstResult {
    double offered = 0, received = 0, published = 0, ringLaps = 0, recoveries = 0, seconds = 0;
    bool ok = false;
};

BurstResult Burst(double rate, double seconds, bool tape) {
    BurstResult r;
    ShmScratch scratch("burst");
    static int n = 0;
    const std::string device = "vexanic-burst-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    const std::string config = scratch.Dir() + "/feed.ini";
    std::ofstream(config) << "[config]\ndevice = " << device
                          << "\ninsts = all\ncpucore = 1\nlog_level = 3\nshfe2ps = enabled\nine2ps = enabled\n"
                          << scratch.KeyLines() << "shm_tape_entries = " << (tape ? MDSHM_TAPE_DEFAULT_ENTRIES : 0)
                          << "\n";
    PinnedHere pinned(0);
    sim::SimConfig sc;
    sc.device = device;
    sc.instruments = 4096;
    sc.rate = rate;
    sc.status = 0;
    sim::SimServer server(sc);
    std::string error;
    if (!server.Start(&error)) {
        fprintf(stderr, "publisher burst: %s\n", error.c_str());
        return r;
    }
    ChildProcess publisher({std::string(MDFEED_BIN_DIR) + "/mdpublisher", config}, scratch.Dir());
    mdshm_view view;
    char err[512];
    const auto attachBy = Clock::now() + std::chrono::seconds(30);
    while (mdshm_attach(&view, scratch.TableKey().c_str(), scratch.RingKey().c_str(), scratch.CompanionKey().c_str(),
                        err, sizeof err) != 0) {
        if (Clock::now() > attachBy) {
            fprintf(stderr, "publisher burst: %s\n", err);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Live, then `seconds` of frames counted from there.
    const auto liveBy = Clock::now() + std::chrono::seconds(60);
    while (mdshm_state_of(&view) != MDSHM_STATE_LIVE && Clock::now() < liveBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t frames0 = server.Stats().port0Frames;
    mdshm_counters c0;
    mdshm_read_counters(&view, &c0);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    server.Stop();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The handler's last frames and counters (refreshed with its heartbeat).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mdshm_counters c1;
    mdshm_read_counters(&view, &c1);
    r.offered = static_cast<double>(server.Stats().port0Frames - frames0);
    r.received = static_cast<double>(c1.frames_received - c0.frames_received);
    r.published = static_cast<double>(c1.published - c0.published);
    r.ringLaps = static_cast<double>(c1.ring_laps - c0.ring_laps);
    r.recoveries = static_cast<double>(c1.recoveries - c0.recoveries);
    r.ok = mdshm_state_of(&view) == MDSHM_STATE_LIVE;
    if (!r.ok) {
        fprintf(stderr, "publisher burst: state %s at the end; its log:\n%s%s\n",
                mdshm_state_name(mdshm_state_of(&view)), publisher.Stdout().c_str(), publisher.Stderr().c_str());
    }
    mdshm_detach(&view);
    publisher.Signal(SIGINT);
    publisher.Wait(std::chrono::seconds(30));
    return r;
}

void BM_PublisherBurst(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const bool tape = state.range(1) != 0;
    const char* env = getenv("MDFEED_BURST_SECONDS");
    const double seconds = env != nullptr ? atof(env) : 5;
    BurstResult r;
    for (auto _ : state) r = Burst(rate, seconds, tape);
    // A pass that lost frames ends in a recovery: counted, not an error of the benchmark.
    state.counters["live_at_end"] = r.ok ? 1 : 0;
    state.counters["offered_per_s"] = r.offered / r.seconds;
    state.counters["lost"] = r.offered - r.received;
    state.counters["ring_laps"] = r.ringLaps;
    state.counters["recoveries"] = r.recoveries;
    state.counters["published"] = r.published;
}
BENCHMARK(BM_PublisherBurst)
    ->ArgNames({"rate", "tape"})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
