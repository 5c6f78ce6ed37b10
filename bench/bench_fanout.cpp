// The fan-out over ZeroMQ, as processes: a writer of the publisher's three segments in this
// process (the layout and ordering of mdfeed/mdshm.h), mdfanout as a child process, and a
// subscriber (mdfeed::Subscriber) in this process, all on ipc://.
//
// Both figures run in the same placement: the producer (the ring's writer, or the raw PUB's
// sending thread) spins alone on one CPU, as mdpublisher's live thread does, and everything else
// (mdfanout, ZeroMQ's I/O threads, the subscriber) shares another. Unpinned, the scheduler's
// choices on a 2-core machine, not the code, decide the figures (raw p50 ranged 67 us to 1 ms).
//
// BM_FanoutLatency: from the record's announcement on the ring to the subscriber's update
// callback, one update every 10 us (100 k/s), p50 and p99; in the same run the raw figure:
// a child process publishing 336-byte messages on a ZeroMQ PUB at the same rate to a SUB
// here. Counters: fanout_p50_us, fanout_p99_us, raw_p50_us, raw_p99_us, p50_ratio.
//
// BM_FanoutCatchUp: a subscriber that comes back to a fan-out killed and started again
// while the market moved on (20 k/s for 5 s, MDFEED_CATCHUP_RATE and MDFEED_CATCHUP_SECONDS
// to change) resumes from the tape: counters handed_back (changes), catchup_per_s (changes
// handed back a second, from the first to the last), live_again_ms (from the fan-out's
// start to the subscriber live again, the replay included), snapshots (1: the first only).
//
// BM_FanoutThroughput: 1 M updates/s offered for 10 s (MDFEED_FANOUT_SECONDS to change);
// counters: offered_per_s, received_per_s, resyncs, gaps, laps (mdfanout's), and mdfanout's
// CPU time per update (fanout_cpu_ns_per_update).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FanoutBench.h"
#include "Placement.h"
#include "archive/FakePublisher.h"
#include "mdfeed/mdfanout.h"
#include "mdfeed/mdshm.h"
#include "mdfeed/subscriber.hpp"
#include "support/Process.h"

namespace {

using namespace fanout_bench;

struct FanoutRun {
    explicit FanoutRun(const Placement& p) : placement(p) {}
    const Placement& placement;
    SegmentWriter writer;
    std::unique_ptr<ChildProcess> fanout;
    std::unique_ptr<mdfeed::Subscriber> sub;
    std::vector<uint64_t> latencies;
    uint64_t received = 0;

    bool Start(benchmark::State& state) {
        if (!writer.Ok()) {
            state.SkipWithError("cannot make the segments");
            return false;
        }
        const std::string u = "ipc://" + writer.Dir() + "/u", s = "ipc://" + writer.Dir() + "/s";
        std::vector<std::string> argv = writer.FanoutArgv(u, s);
        // More mdfanout options to compare settings, e.g. MDFEED_FANOUT_ARGS="--idle-sleep-us 0".
        if (const char* more = getenv("MDFEED_FANOUT_ARGS")) {
            std::istringstream words(more);
            for (std::string w; words >> w;) argv.push_back(w);
        }
        fanout = std::make_unique<ChildProcess>(argv, writer.Dir());
        mdfeed::SubscriberOptions o;
        o.updates = u;
        o.snapshots = s;
        sub = std::make_unique<mdfeed::Subscriber>(o);
        sub->OnLog([](const std::string&) {});
        sub->OnUpdate([this](uint32_t, const instrument& rec, const mdfanout_header&) {
            latencies.push_back(mdshm_monotonic_ns() - StampOf(rec));
            ++received;
        });
        std::string error;
        if (!sub->Start(&error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sub->State() != mdfeed::SubscriberState::Live) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("the subscriber did not go live");
                return false;
            }
            sub->Poll(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Feeds `n` updates at `perSecond` from a thread while this one polls the subscriber,
    // then drains until the stream has been quiet for 200 ms.
    void Run(uint64_t n, uint64_t perSecond) {
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            placement.Producer();
            Paced(n, 1000000000ull / perSecond,
                  [&](uint64_t i) { writer.Update(static_cast<uint32_t>(i % kInstruments)); });
            done = true;
        });
        // Heartbeats keep coming: quiet means no update applied for 200 ms.
        auto quiet = std::chrono::steady_clock::now();
        uint64_t seen = received;
        while (!done || std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(200)) {
            sub->Poll(std::chrono::milliseconds(1));
            if (received != seen) {
                seen = received;
                quiet = std::chrono::steady_clock::now();
            }
        }
        feeder.join();
    }
};

// The raw baseline: a child PUB sends `n` 336-byte messages carrying their send time. It
// probes with one-byte messages until this side has heard one (a PUB drops what it sends
// before the connection exists) and says so through a pipe.
void RawPubSub(const Placement& placement, const std::string& dir, uint64_t n, uint64_t perSecond,
               std::vector<uint64_t>* latencies) {
    const std::string endpoint = "ipc://" + dir + "/raw";
    void* ctx = zmq_ctx_new();
    void* sub = zmq_socket(ctx, ZMQ_SUB);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    zmq_bind(sub, endpoint.c_str());
    int go[2];
    if (pipe(go) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        void* c = zmq_ctx_new();
        void* pub = zmq_socket(c, ZMQ_PUB);
        zmq_connect(pub, endpoint.c_str());
        for (;;) {
            zmq_send(pub, "p", 1, 0);
            pollfd pfd = {go[0], POLLIN, 0};
            if (poll(&pfd, 1, 1) == 1) break;
        }
        placement.Producer();  // the I/O thread, started with the socket, stays on the rest's CPU
        instrument rec;
        memset(&rec, 0, sizeof rec);
        Paced(n, 1000000000ull / perSecond, [&](uint64_t) {
            Stamp(rec, mdshm_monotonic_ns());
            zmq_send(pub, &rec, sizeof rec, 0);
        });
        const int linger = 2000;
        zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(pub);
        zmq_ctx_term(c);
        _exit(0);
    }
    close(go[0]);
    instrument rec;
    const int timeoutMs = 5000;
    zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    bool told = false;
    for (int size; latencies->size() < n && (size = zmq_recv(sub, &rec, sizeof rec, 0)) >= 0;) {
        if (size == 1) {
            if (!told) told = write(go[1], "g", 1) == 1;
            continue;
        }
        if (size == static_cast<int>(sizeof rec)) latencies->push_back(mdshm_monotonic_ns() - StampOf(rec));
    }
    close(go[1]);
    int status = 0;
    waitpid(child, &status, 0);
    const int zero = 0;
    zmq_setsockopt(sub, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(sub);
    zmq_ctx_term(ctx);
}

void BM_FanoutLatency(benchmark::State& state) {
    constexpr uint64_t kRate = 100000, kUpdates = 200000;
    const Placement placement;
    placement.Rest();
    for (auto _ : state) {
        FanoutRun run(placement);
        if (!run.Start(state)) return;
        run.Run(kUpdates, kRate);
        std::vector<uint64_t> raw;
        RawPubSub(placement, run.writer.Dir(), kUpdates, kRate, &raw);
        const double fp50 = Percentile(run.latencies, 0.5), fp99 = Percentile(run.latencies, 0.99);
        const double rp50 = Percentile(raw, 0.5), rp99 = Percentile(raw, 0.99);
        state.counters["fanout_p50_us"] = fp50;
        state.counters["fanout_p99_us"] = fp99;
        state.counters["raw_p50_us"] = rp50;
        state.counters["raw_p99_us"] = rp99;
        state.counters["p50_ratio"] = rp50 > 0 ? fp50 / rp50 : 0;
        state.counters["received"] = static_cast<double>(run.received);
        state.counters["raw_received"] = static_cast<double>(raw.size());
        state.counters["resyncs"] = static_cast<double>(run.sub->Counters().resyncs);
        run.fanout->Signal(SIGTERM);
        run.fanout->Wait(std::chrono::seconds(30));
    }
}
BENCHMARK(BM_FanoutLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanoutThroughput(benchmark::State& state) {
    const char* env = getenv("MDFEED_FANOUT_SECONDS");
    const uint64_t seconds = env != nullptr ? strtoull(env, nullptr, 10) : 10;
    const char* rateEnv = getenv("MDFEED_FANOUT_RATE");
    const uint64_t kRate = rateEnv != nullptr ? strtoull(rateEnv, nullptr, 10) : 1000000;
    const Placement placement;
    placement.Rest();
    for (auto _ : state) {
        FanoutRun run(placement);
        if (!run.Start(state)) return;
        run.latencies.reserve(kRate * seconds);
        const uint64_t cpu0 = CpuNs(run.fanout->Pid());
        const auto t0 = std::chrono::steady_clock::now();
        run.Run(kRate * seconds, kRate);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint64_t cpu = CpuNs(run.fanout->Pid()) - cpu0;
        run.fanout->Signal(SIGTERM);
        run.fanout->Wait(std::chrono::seconds(30));
        const std::string out = run.fanout->Stdout();
        const size_t laps = out.find(" laps");
        uint64_t lapCount = 0;
        if (laps != std::string::npos) {
            const size_t comma = out.rfind(", ", laps);
            lapCount = strtoull(out.c_str() + (comma == std::string::npos ? 0 : comma + 2), nullptr, 10);
        }
        // "N update messages (M records)" in mdfanout's closing line: records per message.
        const size_t msgs = out.find(" update messages (");
        if (msgs != std::string::npos) {
            const size_t comma = out.rfind(", ", msgs);
            const double messages = strtod(out.c_str() + (comma == std::string::npos ? 0 : comma + 2), nullptr);
            const double records = strtod(out.c_str() + msgs + strlen(" update messages ("), nullptr);
            state.counters["records_per_message"] = messages > 0 ? records / messages : 0;
        }
        const mdfeed::SubscriberCounters c = run.sub->Counters();
        state.counters["offered_per_s"] = static_cast<double>(kRate);
        state.counters["received_per_s"] = static_cast<double>(run.received) / elapsed;
        state.counters["received"] = static_cast<double>(run.received);
        state.counters["resyncs"] = static_cast<double>(c.resyncs);
        state.counters["gaps"] = static_cast<double>(c.gaps);
        state.counters["laps"] = static_cast<double>(lapCount);
        state.counters["fanout_cpu_ns_per_update"] =
            run.received > 0 ? static_cast<double>(cpu) / static_cast<double>(kRate * seconds) : 0;
        state.counters["p50_us"] = Percentile(run.latencies, 0.5);
        state.counters["p99_us"] = Percentile(run.latencies, 0.99);
    }
}
BENCHMARK(BM_FanoutThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanoutCatchUp(benchmark::State& state) {
    const char* rateEnv = getenv("MDFEED_CATCHUP_RATE");
    const uint64_t rate = rateEnv != nullptr ? strtoull(rateEnv, nullptr, 10) : 20000;
    const char* secondsEnv = getenv("MDFEED_CATCHUP_SECONDS");
    const double away = secondsEnv != nullptr ? strtod(secondsEnv, nullptr) : 5.0;
    const Placement placement;
    placement.Rest();
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        FanoutRun run(placement);
        if (!run.Start(state)) return;
        Clock::time_point first{}, last{};
        run.sub->OnUpdate([&](uint32_t, const instrument&, const mdfanout_header& h) {
            if (h.kind != MDFANOUT_KIND_REPLAY) return;
            last = Clock::now();
            if (first == Clock::time_point{}) first = last;
        });
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            placement.Producer();
            const uint64_t gap = 1000000000ull / rate;
            uint64_t i = 0, due = mdshm_monotonic_ns();
            while (!stop.load(std::memory_order_relaxed)) {
                while (mdshm_monotonic_ns() < due) {
                }
                run.writer.Update(static_cast<uint32_t>(i++ % kInstruments));
                due += gap;
            }
        });
        auto pollFor = [&](double seconds) {
            const auto end =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            while (Clock::now() < end) run.sub->Poll(std::chrono::milliseconds(1));
        };
        pollFor(0.5);
        run.fanout->Signal(SIGKILL);
        run.fanout->Wait(std::chrono::seconds(30));
        pollFor(away);
        std::vector<std::string> argv{std::string(MDFEED_BIN_DIR) + "/mdfanout",
                                      "--table-key",
                                      run.writer.Keys()[0],
                                      "--ring-key",
                                      run.writer.Keys()[1],
                                      "--companion-key",
                                      run.writer.Keys()[2],
                                      "--updates",
                                      "ipc://" + run.writer.Dir() + "/u",
                                      "--snapshots",
                                      "ipc://" + run.writer.Dir() + "/s"};
        const auto started = Clock::now();
        run.fanout = std::make_unique<ChildProcess>(argv, run.writer.Dir());
        const auto deadline = started + std::chrono::seconds(60);
        while (run.sub->Resumes().served + run.sub->Resumes().refused == 0 ||
               run.sub->State() != mdfeed::SubscriberState::Live) {
            if (Clock::now() > deadline) break;
            run.sub->Poll(std::chrono::milliseconds(1));
        }
        const auto liveAgain = Clock::now();
        stop = true;
        feeder.join();
        const mdfeed::ResumeCounters r = run.sub->Resumes();
        const double replaySeconds = std::chrono::duration<double>(last - first).count();
        state.counters["handed_back"] = static_cast<double>(r.handedBack);
        state.counters["catchup_per_s"] = replaySeconds > 0 ? static_cast<double>(r.handedBack) / replaySeconds : 0;
        state.counters["live_again_ms"] = std::chrono::duration<double, std::milli>(liveAgain - started).count();
        state.counters["snapshots"] = static_cast<double>(run.sub->Counters().snapshots);
        state.counters["refused"] = static_cast<double>(r.refused);
        run.fanout->Signal(SIGTERM);
        run.fanout->Wait(std::chrono::seconds(30));
    }
}
BENCHMARK(BM_FanoutCatchUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
