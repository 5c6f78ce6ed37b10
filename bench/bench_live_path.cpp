// End to end on the live path: a writer pushes decoded frames into the virtual card
// while vela_recv runs live with a callback that records arrival. Reports the lossless
// rate and the latency from push to callback, next to the card's bare push-to-receive
// latency measured in the same run with the same pacing.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dev/ExanicFpgaReg.h"
#include "mdfeed/commonheader.h"
#include "support/CardFeeder.h"

namespace {

constexpr int kInstruments = 2;  // the SHFE test market: cu2409, cu2410
constexpr size_t kSnapTimeOffset = 4;
constexpr size_t kChangeNoOffset = 18;
constexpr size_t kSamples = 200000;

inline uint32_t NowNs32() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec));
}

void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::max(1u, std::thread::hardware_concurrency()), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The same arrivals by the stamps: the card's receive time of the change's frame
// (mdfeed_get_update_stamps) to the callback, by CLOCK_REALTIME, which the virtual card's
// clock follows.
std::vector<int64_t> g_stampLatencies(kSamples);

int64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Arrivals seen by the callback: the push time travels in the frame's snapTime, which the
// decoder stores as the record's update_time.
std::atomic<uint64_t> g_delivered{0};
std::vector<uint32_t> g_latencies(kSamples);
std::atomic<bool> g_recording{false};
std::atomic<size_t> g_recorded{0};

void OnUpdate(instrument* inst) {
    const int64_t nowRealtime = RealtimeNs();  // first: the stamps' figure is this benchmark's
    const uint32_t latency = NowNs32() - inst->update_time;
    if (g_recording.load(std::memory_order_relaxed)) {
        const size_t i = g_recorded.load(std::memory_order_relaxed);
        if (i < kSamples) {
            g_latencies[i] = latency;
            mdfeed_update_stamps stamps;
            g_stampLatencies[i] = mdfeed_get_update_stamps(&stamps) == 0 && stamps.recv_ns != 0
                                      ? nowRealtime - static_cast<int64_t>(stamps.recv_ns)
                                      : -1;
            g_recorded.store(i + 1, std::memory_order_relaxed);
        }
    }
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

// One typical frame per instrument (a modify of bid 1, a deal, both sides' statistics),
// patched in place with the next change number and the push time.
struct FrameSource {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> changeNo;

    explicit FrameSource(uint32_t firstChange) : changeNo(kInstruments, firstChange) {
        for (int no = 0; no < kInstruments; ++no) {
            frames.push_back(sim::MirpFrameBuilder(kShfeTopic, no, 0)
                                 .PriceChange(0, 1, -1, 7, 2)
                                 .DealSummary(1, 1, 1, 0)
                                 .BuyStatics(1, 1)
                                 .SellStatics(-1, 1)
                                 .Bytes());
        }
    }
    const std::vector<uint8_t>& Next(uint64_t i) {
        const int no = static_cast<int>(i % kInstruments);
        std::vector<uint8_t>& frame = frames[no];
        const uint32_t change = ++changeNo[no];
        memcpy(frame.data() + kChangeNoOffset, &change, sizeof change);
        const uint32_t now = NowNs32();
        memcpy(frame.data() + kSnapTimeOffset, &now, sizeof now);
        return frame;
    }
};

void SpinUntil(uint64_t deadlineNs) {
    timespec ts;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        if (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec) >= deadlineNs) return;
    }
}
uint64_t NowNs64() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

template <typename T>
double Percentile(std::vector<T> values, double p) {
    if (values.empty()) return 0;
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

constexpr uint64_t kPacingNs = 5000;                     // one frame every 5 us for the latency phases
constexpr uint64_t kMaxAhead = 8000;                     // frames pushed and not yet delivered, at most
constexpr uint64_t kProgressTimeoutNs = 20000000000ull;  // no delivery for this long: the handler is stuck

// The card alone: a reader thread on port 0, the same frames and pacing.
std::vector<uint32_t> BareLatencies(CardFeeder& feeder, uint64_t pacingNs = kPacingNs) {
    exanic_t* handle = exanic_acquire_handle(feeder.Device().c_str());
    exanic_rx_t* rx = exanic_acquire_rx_buffer(handle, 0, 0);
    std::vector<uint32_t> latencies(kSamples);
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        PinTo(1);
        char buf[2048];
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t n = exanic_receive_frame(rx, buf, sizeof buf, nullptr);
            if (n >= 24) {
                uint32_t sent;
                memcpy(&sent, buf + kSnapTimeOffset, sizeof sent);
                const size_t i = received.load(std::memory_order_relaxed);
                if (i < kSamples) latencies[i] = NowNs32() - sent;
                received.store(i + 1, std::memory_order_release);
            }
        }
    });
    FrameSource source(1);
    uint64_t next = NowNs64();
    for (uint64_t i = 0; i < kSamples; ++i) {
        next += pacingNs;
        SpinUntil(next);
        const auto& frame = source.Next(i);
        feeder.Card().Push(EXANIC_RECV_PORT_DECODE, frame.data(), frame.size());
    }
    const uint64_t deadline = NowNs64() + kProgressTimeoutNs;
    while (received.load(std::memory_order_acquire) < kSamples && NowNs64() < deadline) {
    }
    stop = true;
    reader.join();
    exanic_release_rx_buffer(rx);
    exanic_release_handle(handle);
    latencies.resize(std::min<size_t>(received.load(), kSamples));
    return latencies;
}

// The handler on the card as the exchanges see it: serves its snapshots and notices when it
// goes back for a fresh one, which it does only after it lost incremental data.
class HandlerOnCard {
public:
    explicit HandlerOnCard(CardFeeder& feeder) : m_feeder(feeder) {}

    // Waits for the snapshot request, serves it with `changeNo` and waits until the handler
    // has turned the snapshot path off again. False after 30 s of either wait.
    bool ServeSnapshot(int32_t changeNo) {
        if (!m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1, std::chrono::seconds(30))) return false;
        m_feeder.PushSnapshots(changeNo);
        return m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0, std::chrono::seconds(30));
    }
    bool Recovering() { return m_feeder.Card().ReadRegister(EXANIC_FPGA_ORIG_DATA_SW) != 0; }

private:
    CardFeeder& m_feeder;
};

enum class PhaseEnd { Delivered, Recovery, Stalled };

// Pushes `frames` frames, paced every `pacingNs` (0: as fast as the handler takes them),
// never more than kMaxAhead ahead of what the callback has seen, then waits until all are
// delivered. Ends early when the handler goes back for a snapshot or stops delivering.
PhaseEnd PushFrames(CardFeeder& feeder, HandlerOnCard& handler, FrameSource& source, uint64_t frames,
                    uint64_t pacingNs) {
    const uint64_t deliveredBefore = g_delivered.load();
    uint64_t lastDelivered = deliveredBefore;
    uint64_t lastProgress = NowNs64();
    // True while the handler is live and delivering; updates the progress clock.
    const auto healthy = [&](uint64_t now) {
        const uint64_t delivered = g_delivered.load(std::memory_order_relaxed);
        if (delivered != lastDelivered) {
            lastDelivered = delivered;
            lastProgress = now;
        }
        return now - lastProgress < kProgressTimeoutNs;
    };
    uint64_t next = NowNs64();
    for (uint64_t i = 0; i < frames; ++i) {
        if (pacingNs != 0) {
            next += pacingNs;
            SpinUntil(next);
        }
        for (uint64_t got; got = g_delivered.load(std::memory_order_relaxed) - deliveredBefore, i > got + kMaxAhead;) {
            if (handler.Recovering()) return PhaseEnd::Recovery;
            if (!healthy(NowNs64())) return PhaseEnd::Stalled;
        }
        if ((i & 1023) == 0 && handler.Recovering()) return PhaseEnd::Recovery;
        const auto& frame = source.Next(i);
        feeder.Card().Push(EXANIC_RECV_PORT_DECODE, frame.data(), frame.size());
    }
    while (g_delivered.load(std::memory_order_relaxed) - deliveredBefore < frames) {
        if (handler.Recovering()) return PhaseEnd::Recovery;
        if (!healthy(NowNs64())) return PhaseEnd::Stalled;
    }
    return PhaseEnd::Delivered;
}

// vela_recv on its own thread, CPU 1, on the feeder's card, with OnUpdate as its callback.
class LiveRun {
public:
    ~LiveRun() {
        if (m_driver.joinable()) Stop();
    }
    // False when no folder for the configuration could be made.
    bool Start(CardFeeder& feeder) {
        if (mkdtemp(m_dir) == nullptr) return false;
        m_config = std::string(m_dir) + "/feed.ini";
        std::ofstream(m_config) << "[config]\ndevice = " << feeder.Device()
                                << "\ninsts = all\ncpucore = 1\nlog_level = 3\nshfe2ps = enabled\nine2ps = enabled\n";
        set_update_md_callback(&OnUpdate);
        m_driver = std::thread([this] { m_result = vela_recv(m_config.data(), &m_keepRunning); });
        return true;
    }
    // Stops the run and removes its configuration; vela_recv's result.
    int Stop() {
        __atomic_store_n(&m_keepRunning, 0, __ATOMIC_RELAXED);
        m_driver.join();
        set_update_md_callback(nullptr);
        unlink(m_config.c_str());
        rmdir(m_dir);
        return m_result;
    }

private:
    char m_dir[32] = "/tmp/mdfeed-bench-XXXXXX";
    std::string m_config;
    int m_keepRunning = 1;
    int m_result = 0;
    std::thread m_driver;
};

void BM_LivePathEndToEnd(benchmark::State& state) {
    PinTo(0);
    CardFeeder feeder;
    if (!feeder.Ready()) {
        state.SkipWithError("no virtual card");
        return;
    }
    const std::vector<uint32_t> bare = BareLatencies(feeder);

    LiveRun run;
    if (!run.Start(feeder)) {
        state.SkipWithError("no temp dir");
        return;
    }

    HandlerOnCard handler(feeder);
    int32_t snapChange = kSnapChangeNo;
    int recoveries = 0;
    int stalls = 0;
    for (auto _ : state) {
        if (!handler.ServeSnapshot(snapChange)) {
            state.SkipWithError("the snapshot was not requested or did not complete within 30 s");
            break;
        }
        FrameSource source(static_cast<uint32_t>(snapChange));
        // After a recovery the next snapshot starts above every change number pushed so far,
        // so frames still on the card count as already applied.
        const auto recovered = [&] {
            ++recoveries;
            snapChange += 10000000;
            return handler.ServeSnapshot(snapChange);
        };

        // Latency: paced pushes, every arrival timed by the callback.
        g_recorded = 0;
        g_recording = true;
        const PhaseEnd latencyEnd = PushFrames(feeder, handler, source, kSamples, kPacingNs);
        g_recording = false;
        if (latencyEnd == PhaseEnd::Stalled) ++stalls;
        if (latencyEnd == PhaseEnd::Recovery && !recovered()) {
            state.SkipWithError("no snapshot after a recovery");
            break;
        }
        if (latencyEnd == PhaseEnd::Recovery) source = FrameSource(static_cast<uint32_t>(snapChange));

        // Throughput: as fast as the handler takes frames, never more than kMaxAhead ahead
        // of it, so nothing is lost to a lap.
        constexpr uint64_t kFrames = 2000000;
        const uint64_t start = NowNs64();
        const uint64_t deliveredBefore = g_delivered.load();
        const PhaseEnd throughputEnd =
            latencyEnd == PhaseEnd::Stalled ? PhaseEnd::Stalled : PushFrames(feeder, handler, source, kFrames, 0);
        const double seconds = static_cast<double>(NowNs64() - start) / 1e9;
        const uint64_t delivered = g_delivered.load() - deliveredBefore;
        if (throughputEnd == PhaseEnd::Stalled && latencyEnd != PhaseEnd::Stalled) ++stalls;
        if (throughputEnd == PhaseEnd::Recovery) ++recoveries;

        std::vector<uint32_t> live(g_latencies.begin(), g_latencies.begin() + static_cast<long>(g_recorded.load()));
        state.counters["frames_per_s"] = static_cast<double>(delivered) / seconds;
        state.counters["lost"] = static_cast<double>(kFrames - std::min(kFrames, delivered));
        state.counters["live_p50_ns"] = Percentile(live, 0.5);
        state.counters["live_p99_ns"] = Percentile(live, 0.99);
        state.counters["live_p999_ns"] = Percentile(live, 0.999);
        state.counters["bare_p50_ns"] = Percentile(bare, 0.5);
        state.counters["bare_p99_ns"] = Percentile(bare, 0.99);
        state.counters["bare_p999_ns"] = Percentile(bare, 0.999);
        state.counters["p50_ratio"] = Percentile(live, 0.5) / std::max(1.0, Percentile(bare, 0.5));
    }
    state.counters["recoveries"] = recoveries;
    state.counters["stalls"] = stalls;
    if (run.Stop() != 0) state.SkipWithError("vela_recv failed");
    if (stalls != 0) state.SkipWithError("the handler stopped delivering for 20 s");
}
BENCHMARK(BM_LivePathEndToEnd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The handler's own latency from the stamps, receive (the card's stamp of the frame) to the
// callback, at range(0) frames a second, beside the bare card's push to receive at the same
// pacing in the same run. 200 k frames paced; `stamp_*_ns` from the stamps, `push_*_ns` the
// push to callback of the same frames, `bare_*_ns` the card alone.
void BM_LivePathStampLatency(benchmark::State& state) {
    PinTo(0);
    CardFeeder feeder;
    if (!feeder.Ready()) {
        state.SkipWithError("no virtual card");
        return;
    }
    const uint64_t pacingNs = 1000000000ull / static_cast<uint64_t>(state.range(0));
    const std::vector<uint32_t> bare = BareLatencies(feeder, pacingNs);

    LiveRun run;
    if (!run.Start(feeder)) {
        state.SkipWithError("no temp dir");
        return;
    }
    HandlerOnCard handler(feeder);
    for (auto _ : state) {
        if (!handler.ServeSnapshot(kSnapChangeNo)) {
            state.SkipWithError("the snapshot was not requested or did not complete within 30 s");
            break;
        }
        FrameSource source(static_cast<uint32_t>(kSnapChangeNo));
        g_recorded = 0;
        g_recording = true;
        const PhaseEnd end = PushFrames(feeder, handler, source, kSamples, pacingNs);
        g_recording = false;
        if (end != PhaseEnd::Delivered) {
            state.SkipWithError(end == PhaseEnd::Recovery ? "the handler lost frames and recovered"
                                                          : "the handler stopped delivering for 20 s");
            break;
        }
        const size_t n = g_recorded.load();
        std::vector<int64_t> stamps(g_stampLatencies.begin(), g_stampLatencies.begin() + static_cast<long>(n));
        const size_t unstamped = static_cast<size_t>(std::count(stamps.begin(), stamps.end(), -1));
        std::vector<uint32_t> push(g_latencies.begin(), g_latencies.begin() + static_cast<long>(n));
        state.counters["stamp_p50_ns"] = Percentile(stamps, 0.5);
        state.counters["stamp_p99_ns"] = Percentile(stamps, 0.99);
        state.counters["stamp_p999_ns"] = Percentile(stamps, 0.999);
        state.counters["push_p50_ns"] = Percentile(push, 0.5);
        state.counters["push_p99_ns"] = Percentile(push, 0.99);
        state.counters["bare_p50_ns"] = Percentile(bare, 0.5);
        state.counters["bare_p99_ns"] = Percentile(bare, 0.99);
        state.counters["bare_p999_ns"] = Percentile(bare, 0.999);
        state.counters["unstamped"] = static_cast<double>(unstamped);
    }
    if (run.Stop() != 0) state.SkipWithError("vela_recv failed");
}
BENCHMARK(BM_LivePathStampLatency)
    ->ArgName("rate")
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
