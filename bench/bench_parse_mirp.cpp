// The live decoder against the least work a decoder must do per frame, with the record
// warm (one instrument) and cold (records scattered over 16384 instruments).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>
#include <x86intrin.h>

#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "common/WireRead.h"
#include "config/ExanicMdConfigData.h"
#include "dev/PriceCalcInfo.h"
#include "mdfeed/mdshm.h"
#include "sim/wire/MirpFrameBuilder.h"
#include "support/DecoderEnv.h"
#include "support/PinnedHere.h"
#include "support/UdpFuncPeer.h"
#include "udp/ExanicUdpFunc.h"

namespace {

constexpr uint32_t kSlot = 1234;
constexpr size_t kInstrumentNoOffset = 14;
constexpr size_t kChangeNoOffset = 18;

// Subscribed instruments with five-level books and a typical live frame for them: one
// price change, a deal summary, buy and sell statistics. Frames go to the instruments in
// a fixed shuffled order, so with many instruments every record is cold when its frame comes.
struct LiveFixture : DecoderEnv {
    std::vector<char> frame;
    std::vector<uint32_t> order;                                           // instrument of each step
    std::vector<uint32_t> changeNo;                                        // by instrument
    std::vector<uint64_t> seqs = std::vector<uint64_t>(INST_SLOT_CNT, 0);  // seqlock words, when set
    bool seqlock = false;                                                  // UseSeqlock() was called
    size_t step = 0;

    explicit LiveFixture(uint32_t instruments) {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(7));  // the configured default
        if (instruments == 1) {
            order.push_back(kSlot);
        } else {
            order.resize(instruments);
            std::iota(order.begin(), order.end(), 0u);
            std::shuffle(order.begin(), order.end(), std::mt19937(7));
        }
        changeNo.assign(INST_SLOT_CNT, 100);
        for (uint32_t no : order) {
            instrument& inst = table->instmts[no];
            memcpy(inst.inst_id, "cu2409", 6);
            inst.change_no = changeNo[no];
            for (int i = 0; i < 5; ++i) {
                inst.bid_px[i] = 70000.0 - 10.0 * i;
                inst.ask_px[i] = 70010.0 + 10.0 * i;
                inst.bid_vol[i] = inst.ask_vol[i] = 5 + i;
            }
            calc->priceTick[no] = 10.0;
            calc->codecPrice[no] = 70000.0;
            calc->volumeMulti[no] = 5;
        }
        sim::MirpFrameBuilder b(kShfeTopic, kSlot, 0, 93000, 500, 1);
        b.PriceChange(0, 1, 0, 7, 2).DealSummary(0, 2, 4, 1).BuyStatics(3, 6).SellStatics(-1, 2);
        frame = b.Chars();
    }

    // The next frame of the sequence: the next instrument, its next change number.
    void Advance() {
        const uint32_t no = order[step];
        step = step + 1 == order.size() ? 0 : step + 1;
        const uint32_t change = ++changeNo[no];
        memcpy(frame.data() + kInstrumentNoOffset, &no, sizeof no);
        memcpy(frame.data() + kChangeNoOffset, &change, sizeof change);
    }
    int Parse() { return CExanicUdpFuncTestPeer::ParseMirp(*udp, frame.data(), static_cast<uint32_t>(frame.size())); }

    // Readers of the shared table follow the records' seqlock words from now on.
    void UseSeqlock() {
        udp->SetSlotSeqlock(seqs.data());
        seqlock = true;
    }

    // The unavoidable work: read the frame's header, find the slot, keep the 336-byte undo
    // copy (and bump the slot's seqlock word around the write, when readers follow them).
    int Floor() {
        const uint32_t no = ReadLe<uint32_t>(frame.data() + kInstrumentNoOffset);
        const uint32_t change = ReadLe<uint32_t>(frame.data() + kChangeNoOffset);
        instrument& inst = table->instmts[no];
        instrument saved;
        memcpy(&saved, &inst, sizeof saved);
        benchmark::DoNotOptimize(saved);
        if (seqlock) {
            const uint64_t odd = mdshm_slot_write_begin(&seqs[no]);
            inst.change_no = change;
            mdshm_slot_write_end_from(&seqs[no], odd);
        } else {
            inst.change_no = change;
        }
        benchmark::ClobberMemory();
        return 1;
    }
};

void BM_ParseMirpLiveFrame(benchmark::State& state) {
    LiveFixture f(1);
    for (auto _ : state) {
        f.Advance();
        if (f.Parse() != 1) state.SkipWithError("frame not applied");
    }
}
BENCHMARK(BM_ParseMirpLiveFrame);

void BM_ParseMirpFloor(benchmark::State& state) {
    LiveFixture f(1);
    for (auto _ : state) {
        f.Advance();
        benchmark::DoNotOptimize(f.Floor());
    }
}
BENCHMARK(BM_ParseMirpFloor);

// The time-stamp counter: cheap enough to time blocks of tens of microseconds. A block
// that was preempted reads long and falls out of the median.
inline uint64_t Ticks() { return __rdtsc(); }

// Nanoseconds per tick, measured once against the steady clock.
double NsPerTick() {
    static const double ns = [] {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t c0 = Ticks();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(20)) {
        }
        const uint64_t c1 = Ticks();
        const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        return elapsed / static_cast<double>(c1 - c0);
    }();
    return ns;
}

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The mean of the lowest 95 %: times read in coarse clock steps average out to finer than a
// step, and the few samples an interrupt or preemption stretched drop out.
double TrimmedMean(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t kept = std::max<size_t>(1, v.size() * 95 / 100);
    return std::accumulate(v.begin(), v.begin() + static_cast<long>(kept), 0.0) / static_cast<double>(kept);
}

// Decoder time over floor time, as many short interleaved rounds: each round times a
// block of frames through the decoder and a block through the floor, alternating which
// goes first, so that a disturbance hits one round rather than one side. `ratio` is the
// median of the rounds' ratios; `ratio_best` the best decoder time over the best floor time.
void ParseOverFloor(benchmark::State& state, uint32_t instruments) {
    constexpr int kRounds = 1001;
    constexpr int kBlock = 2048;  // tens of microseconds: most rounds run undisturbed
    LiveFixture f(instruments);
    std::vector<double> parseNs, floorNs, ratios;
    bool applied = true;
    const auto rounds = [&] {
        for (int round = 0; round < kRounds; ++round) {
            double parse = 0;
            double floor = 0;
            for (int side = 0; side < 2; ++side) {
                const bool decoder = (side == 0) == (round % 2 == 0);
                const uint64_t t0 = Ticks();
                if (decoder) {
                    for (int i = 0; i < kBlock; ++i) {
                        f.Advance();
                        applied &= f.Parse() == 1;
                    }
                } else {
                    for (int i = 0; i < kBlock; ++i) {
                        f.Advance();
                        benchmark::DoNotOptimize(f.Floor());
                    }
                }
                const double ns = static_cast<double>(Ticks() - t0) * NsPerTick() / kBlock;
                (decoder ? parse : floor) = ns;
            }
            parseNs.push_back(parse);
            floorNs.push_back(floor);
            ratios.push_back(parse / floor);
        }
    };
    for (auto _ : state) {
        parseNs.clear();
        floorNs.clear();
        ratios.clear();
        // On a new thread: its stack starts at the same offset within a page in every run,
        // so the undo copies on the stack alias the records (4 KiB apart) the same way
        // whatever address randomisation did to the main stack; runs then agree.
        std::thread(rounds).join();
    }
    if (!applied) state.SkipWithError("a frame was not applied");
    state.counters["parse_ns"] = Median(parseNs);
    state.counters["floor_ns"] = Median(floorNs);
    state.counters["ratio"] = Median(ratios);
    state.counters["ratio_best"] =
        *std::min_element(parseNs.begin(), parseNs.end()) / *std::min_element(floorNs.begin(), floorNs.end());
}

void BM_ParseMirpOverFloor(benchmark::State& state) { ParseOverFloor(state, 1); }
BENCHMARK(BM_ParseMirpOverFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every frame for another instrument of 16384, in shuffled order: the record is cold.
void BM_ParseMirpOverFloorScattered(benchmark::State& state) {
    ParseOverFloor(state, static_cast<uint32_t>(SHFE_INST_LIMIT));
}
BENCHMARK(BM_ParseMirpOverFloorScattered)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ticks at a point all earlier instructions have finished and no later one has started.
inline uint64_t FencedTicks() {
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}

// Calls touch(p) with a byte of each cache line the record at `record` spans.
template <typename Touch>
void EachRecordLine(const char* record, const Touch& touch) {
    for (size_t offset = 0; offset < sizeof(instrument); offset += 64) touch(record + offset);
    touch(record + sizeof(instrument) - 1);
}

// Evicts the current frame's record from every cache level.
void FlushRecord(const LiveFixture& f) {
    const uint32_t no = ReadLe<uint32_t>(f.frame.data() + kInstrumentNoOffset);
    EachRecordLine(reinterpret_cast<const char*>(&f.table->instmts[no]), [](const char* p) { _mm_clflush(p); });
    _mm_mfence();
}

// Each frame timed alone between fences, decoder and floor taking turns frame by frame over
// the fixture's instruments (with the seqlock words when `seqlock`), after `prepare(f)` has
// put the frame's record in the state under test. Per round trimmed means (the clock reads
// in steps of about 10 ns here) less the cost of the fences and the clock read; medians over
// the rounds. `prepare` runs on the timing thread; false from it (only the remote reader's
// can fail) ends the benchmark with an error.
template <typename Prepare>
void FramesAlone(benchmark::State& state, uint32_t instruments, const Prepare& prepare, bool seqlock = false) {
    // Seven rounds, each on a fresh table. They agree within a few per cent; separate runs of
    // the program differ by up to 10 % (the machine's state, not the table), so take several.
    constexpr int kRounds = 7;
    constexpr int kFrames = 1 << 16;
    std::vector<double> parseNs, floorNs, ratios;
    bool applied = true;
    bool prepared = true;
    const auto round = [&] {
        LiveFixture f(instruments);
        if (seqlock) f.UseSeqlock();
        std::vector<double> parseTicks, floorTicks, emptyTicks;
        for (int i = 0; i < kFrames && prepared; ++i) {
            f.Advance();
            prepared = prepare(f);
            const bool decoder = ((i >> 1) + i) % 2 == 0;  // the two sides alternate, in both orders
            const uint64_t t0 = FencedTicks();
            if (decoder) {
                applied &= f.Parse() == 1;
            } else {
                benchmark::DoNotOptimize(f.Floor());
            }
            const uint64_t t1 = FencedTicks();
            (decoder ? parseTicks : floorTicks).push_back(static_cast<double>(t1 - t0));
            const uint64_t e0 = FencedTicks();
            emptyTicks.push_back(static_cast<double>(FencedTicks() - e0));
        }
        const double empty = TrimmedMean(emptyTicks);
        parseNs.push_back((TrimmedMean(parseTicks) - empty) * NsPerTick());
        floorNs.push_back((TrimmedMean(floorTicks) - empty) * NsPerTick());
        ratios.push_back(parseNs.back() / floorNs.back());
    };
    for (auto _ : state) {
        for (int r = 0; r < kRounds && prepared; ++r) std::thread(round).join();  // same stack offset every round
    }
    if (!prepared) return state.SkipWithError("the reader on the other CPU did not answer within 10 s");
    if (!applied) return state.SkipWithError("a frame was not applied");
    state.counters["parse_ns"] = Median(parseNs);
    state.counters["floor_ns"] = Median(floorNs);
    state.counters["ratio"] = Median(ratios);
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// Records cold, one frame at a time, as the live path gets them (the next frame is not in
// the core while this one is decoded): each frame's record is evicted to memory first; 16384
// instruments in shuffled order. The pricing stays wherever the sequence left it.
void BM_ParseMirpOverFloorColdRecords(benchmark::State& state) {
    FramesAlone(state, static_cast<uint32_t>(SHFE_INST_LIMIT), [](const LiveFixture& f) {
        FlushRecord(f);
        return true;
    });
}
BENCHMARK(BM_ParseMirpOverFloorColdRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

// A subscriber of the shared table on another CPU: reads a whole record when asked, as a
// reader copies one after its update was published.
class RemoteReader {
public:
    explicit RemoteReader(int cpu) : m_thread([this, cpu] { Serve(cpu); }) {}
    ~RemoteReader() {
        m_stop.store(true, std::memory_order_release);
        m_thread.join();
    }
    RemoteReader(const RemoteReader&) = delete;
    RemoteReader& operator=(const RemoteReader&) = delete;

    // Has the reader read `inst`, between two reads of its seqlock word when `seq` is given;
    // false when it did not answer within 10 s.
    bool Read(const instrument& inst, const uint64_t* seq) {
        m_seq = seq;
        m_request.store(reinterpret_cast<const char*>(&inst), std::memory_order_release);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (uint32_t spins = 0; m_request.load(std::memory_order_acquire) != nullptr; ++spins) {
            _mm_pause();
            if (spins % 4096 == 0 && std::chrono::steady_clock::now() > deadline) return false;
        }
        return true;
    }

private:
    void Serve(int cpu) {
        const PinnedHere pinned(cpu);
        while (!m_stop.load(std::memory_order_acquire)) {
            const char* record = m_request.load(std::memory_order_acquire);
            if (record == nullptr) {
                _mm_pause();
                continue;
            }
            const uint64_t* seq = m_seq;
            uint64_t sum = seq != nullptr ? *static_cast<const volatile uint64_t*>(seq) : 0;
            EachRecordLine(record, [&sum](const char* p) { sum += *static_cast<const volatile char*>(p); });
            if (seq != nullptr) sum += *static_cast<const volatile uint64_t*>(seq);
            benchmark::DoNotOptimize(sum);
            m_request.store(nullptr, std::memory_order_release);
        }
    }

    const uint64_t* m_seq = nullptr;  // published by the release store of m_request
    std::atomic<const char*> m_request{nullptr};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The first two CPUs this process may run on, or fewer.
std::vector<int> TwoCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Records a subscriber on another CPU has just read, as live: the decoder's first writes to
// the record must take its lines back from the reader's cache. One hot instrument, or 16384
// in shuffled order (the reader's read brings each from memory first); with the seqlock
// words of the shared table or without.
void BM_ParseMirpOverFloorReadRecords(benchmark::State& state) {
    const bool seqlock = state.range(1) != 0;
    const std::vector<int> cpus = TwoCpus();
    if (cpus.size() < 2) return state.SkipWithError("needs two CPUs");
    const PinnedHere pinned(cpus[0]);  // inherited by the rounds' threads
    RemoteReader reader(cpus[1]);
    FramesAlone(
        state, static_cast<uint32_t>(state.range(0)),
        [&reader, seqlock](const LiveFixture& f) {
            const uint32_t no = ReadLe<uint32_t>(f.frame.data() + kInstrumentNoOffset);
            return reader.Read(f.table->instmts[no], seqlock ? &f.seqs[no] : nullptr);
        },
        seqlock);
}
BENCHMARK(BM_ParseMirpOverFloorReadRecords)
    ->ArgNames({"instruments", "seqlock"})
    ->ArgsProduct({{1, SHFE_INST_LIMIT}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Why the cold decoder's excess over the floor follows its instruction count: work placed
// between the record's prefetch and its first read overlaps the miss; work placed after the
// read waits in the core for it and then costs as much as with the record warm. 256
// independent register writes either side of the read of a flushed record: `before_ns` and
// `after_ns` are what they add to the bare prefetch and read (`read_ns`), `warm_ns` what they
// add with the record cached.
[[gnu::always_inline]] inline void IndependentWork() {
    asm volatile(".rept 64\n mov $1, %%r8\n mov $2, %%r9\n mov $3, %%r10\n mov $4, %%r11\n .endr" ::
                     : "r8", "r9", "r10", "r11");
}

enum class Work { None, BeforeRead, AfterRead };

template <Work kWork>
double ReadTicks(LiveFixture& f, bool cold, int frames) {
    std::vector<double> ticks;
    ticks.reserve(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        f.Advance();
        const uint32_t no = ReadLe<uint32_t>(f.frame.data() + kInstrumentNoOffset);
        const instrument& inst = f.table->instmts[no];
        if (cold) {
            FlushRecord(f);
        } else {
            benchmark::DoNotOptimize(*static_cast<const volatile unsigned char*>(inst.inst_id));
        }
        const uint64_t t0 = FencedTicks();
        __builtin_prefetch(&inst, 0, 3);
        if constexpr (kWork == Work::BeforeRead) IndependentWork();
        const unsigned char first = *static_cast<const volatile unsigned char*>(inst.inst_id);
        if constexpr (kWork == Work::AfterRead) IndependentWork();
        benchmark::DoNotOptimize(first);
        ticks.push_back(static_cast<double>(FencedTicks() - t0));
    }
    return TrimmedMean(ticks);
}

void BM_ColdRecordWorkPlacement(benchmark::State& state) {
    constexpr int kFrames = 1 << 15;
    std::vector<double> read, before, after, warmRead, warmWork;
    for (auto _ : state) {
        LiveFixture f(static_cast<uint32_t>(SHFE_INST_LIMIT));
        for (int round = 0; round < 5; ++round) {
            read.push_back(ReadTicks<Work::None>(f, true, kFrames));
            before.push_back(ReadTicks<Work::BeforeRead>(f, true, kFrames));
            after.push_back(ReadTicks<Work::AfterRead>(f, true, kFrames));
            warmRead.push_back(ReadTicks<Work::None>(f, false, kFrames));
            warmWork.push_back(ReadTicks<Work::AfterRead>(f, false, kFrames));
        }
    }
    const double cold = Median(read);
    state.counters["read_ns"] = cold * NsPerTick();
    state.counters["before_ns"] = (Median(before) - cold) * NsPerTick();
    state.counters["after_ns"] = (Median(after) - cold) * NsPerTick();
    state.counters["warm_ns"] = (Median(warmWork) - Median(warmRead)) * NsPerTick();
}
BENCHMARK(BM_ColdRecordWorkPlacement)->Iterations(1)->Unit(benchmark::kMillisecond);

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
