// The virtual card's own cost: frames per second from a writer thread to a
// reader thread, and one-way latency from Push to exanic_receive_frame.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vcard/VirtualCard.h"

namespace {

constexpr size_t kFrameLen = 64;

// Spin, but give the core away now and then: on a machine with fewer free cores
// than spinning threads a pure spin would measure the scheduler's time slice.
inline void CpuRelax(uint32_t& spins) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (++spins % 4096 == 0) std::this_thread::yield();
}

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A card with one reader on port 0, removed at scope end.
struct BenchCard {
    explicit BenchCard(const char* tag)
        : device("bench" + std::to_string(getpid()) + "-" + tag),
          card(vcard::VirtualCard::Create(device)),
          handle(card ? exanic_acquire_handle(device.c_str()) : nullptr),
          rx(handle ? exanic_acquire_rx_buffer(handle, 0, 0) : nullptr) {}
    ~BenchCard() {
        exanic_release_rx_buffer(rx);
        exanic_release_handle(handle);
    }
    std::string device;
    std::unique_ptr<vcard::VirtualCard> card;
    exanic_t* handle;
    exanic_rx_t* rx;
};

// Push and receive on one thread: the bare cost of the ring, no cache transfer.
void BM_VcardPushReceiveSameThread(benchmark::State& state) {
    BenchCard bc("same");
    if (bc.rx == nullptr) {
        state.SkipWithError("cannot create a virtual card");
        return;
    }
    char frame[kFrameLen] = {};
    char buf[2048];
    for (auto _ : state) {
        bc.card->Push(0, frame, sizeof frame, EXANIC_RX_FRAME_OK, 0);
        benchmark::DoNotOptimize(exanic_receive_frame(bc.rx, buf, sizeof buf, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VcardPushReceiveSameThread);

// A writer thread pushing 64-byte frames as fast as it can, the benchmark
// thread receiving; sequence numbers in the frames count what was lost to laps.
void BM_VcardThroughput64(benchmark::State& state) {
    BenchCard bc("rate");
    if (bc.rx == nullptr) {
        state.SkipWithError("cannot create a virtual card");
        return;
    }
    constexpr uint64_t kBatch = 1u << 20;
    uint64_t next = 0, expected = 0, received = 0, lost = 0, overflows = 0;
    char buf[2048];
    for (auto _ : state) {
        const uint64_t first = next, end = next + kBatch;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            char frame[kFrameLen] = {};
            for (uint64_t seq = first; seq < end; ++seq) {
                std::memcpy(frame, &seq, sizeof seq);
                bc.card->Push(0, frame, sizeof frame, EXANIC_RX_FRAME_OK, 0);
            }
            done.store(true, std::memory_order_release);
        });
        for (;;) {
            const bool finished = done.load(std::memory_order_acquire);
            const ssize_t n = exanic_receive_frame(bc.rx, buf, sizeof buf, nullptr);
            if (n == static_cast<ssize_t>(kFrameLen)) {
                uint64_t seq = 0;
                std::memcpy(&seq, buf, sizeof seq);
                lost += seq - expected;
                expected = seq + 1;
                ++received;
            } else if (n == -EXANIC_RX_FRAME_SWOVFL) {
                ++overflows;
            } else if (n == 0 && finished) {
                break;
            }
        }
        writer.join();
        lost += end - expected;
        expected = next = end;
    }
    state.SetItemsProcessed(static_cast<int64_t>(received));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    state.counters["pushed"] = static_cast<double>(next);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["lost_pct"] = next ? 100.0 * static_cast<double>(lost) / static_cast<double>(next) : 0.0;
    state.counters["overflows"] = static_cast<double>(overflows);
}
BENCHMARK(BM_VcardThroughput64)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ping-pong: the writer thread stamps a frame with steady_clock and pushes it
// once the previous one was received; the reader takes now - stamp.
void BM_VcardLatency64(benchmark::State& state) {
    BenchCard bc("lat");
    if (bc.rx == nullptr) {
        state.SkipWithError("cannot create a virtual card");
        return;
    }
    std::atomic<uint64_t> acked{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        char frame[kFrameLen] = {};
        uint64_t sent = 0;
        uint32_t spins = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (acked.load(std::memory_order_acquire) != sent) {
                CpuRelax(spins);
                continue;
            }
            const uint64_t stamp = NowNs();
            std::memcpy(frame, &stamp, sizeof stamp);
            bc.card->Push(0, frame, sizeof frame, EXANIC_RX_FRAME_OK, 0);
            ++sent;
        }
    });

    constexpr size_t kMaxSamples = 1u << 20;
    std::vector<uint64_t> samples;
    samples.reserve(kMaxSamples);
    char buf[2048];
    uint64_t count = 0;
    uint32_t spins = 0;
    for (auto _ : state) {
        ssize_t n;
        while ((n = exanic_receive_frame(bc.rx, buf, sizeof buf, nullptr)) == 0) CpuRelax(spins);
        const uint64_t now = NowNs();
        uint64_t stamp = 0;
        std::memcpy(&stamp, buf, sizeof stamp);
        if (n == static_cast<ssize_t>(kFrameLen) && samples.size() < kMaxSamples) samples.push_back(now - stamp);
        acked.store(++count, std::memory_order_release);
    }
    stop.store(true);
    writer.join();

    if (!samples.empty()) {
        const auto at = [&](double q) {
            auto it = samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
            std::nth_element(samples.begin(), it, samples.end());
            return static_cast<double>(*it);
        };
        state.counters["median_ns"] = at(0.5);
        state.counters["p99_ns"] = at(0.99);
        state.counters["samples"] = static_cast<double>(samples.size());
    }
}
BENCHMARK(BM_VcardLatency64)->UseRealTime();

}  // namespace
