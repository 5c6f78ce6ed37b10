// The merged subscriber over two card hosts, as processes: two publishers' segments written
// in this process (hosts A and B, given each change at the same moment, the first written
// alternating between them), two mdfanout child processes, subscribers in this process, all
// on ipc://, in the fan-out benchmarks' placement (the writer alone on one CPU, the rest on
// another).
//
// BM_MergedLatency: from the change's announcement to the update callback, one change every
// 10 us (100 k/s), 200 k changes: first a single-source subscriber of A, then a merged one of
// A and B, in the same run against the same two fan-outs. Counters: single_p50_us,
// single_p99_us, merged_p50_us, merged_p99_us, and the CPU per change of each subscriber (its
// polling thread and ZeroMQ's I/O thread): single_cpu_ns_per_update, merged_cpu_ns_per_update.
//
// BM_MergedFailover: a merged subscriber of A and B and, in a thread of its own, a
// single-source subscriber of B; A's mdfanout is killed with SIGKILL halfway through 400 k
// changes at 100 k/s. Per change, the merged delivery's delay beyond B's own delivery, the
// longest and the 99th percentile: before the kill (extra_max_before_us, extra_p99_before_us:
// the two subscribers' own jitter), around the death (10 ms before to 100 ms after the kill:
// extra_max_death_us, extra_p99_death_us) and after it (extra_max_after_us, ...);
// merged_missed: changes after the kill the merged subscriber never delivered (0).
//
// BM_MergedReturn: the same two subscribers while A's fan-out goes away for 5 s and comes
// back with its backlog, at 20 k changes/s for 10 s: /0 stopped (SIGSTOP) and continued
// (SIGCONT), /1 killed and started again, /2 its link cut and put back (each fan-out then in a
// network namespace of its own, the subscribers in a third, over TCP; needs root). Per
// change, the merged delivery's delay beyond B's own, the longest and the 99th percentile, in
// windows: before, around the fault (10 ms before to 100 ms after), away, around the return
// (from the mend to 500 ms after the merged subscriber takes A for live again, when A's
// backlog and its resume from the tape arrive) and after: extra_{max,p99}_{before,fault,away,return,after}_us,
// and when in its window the longest came, extra_max_*_at_ms. While A is away the merged
// stream is B's alone: the away window is the two subscribers' own jitter, the measure the
// return is held to (before, the merged one races A's copies against B's and is often ahead).
// a_back_after_ms: from the fan-out's return (SIGCONT, start, link up) to A's being live in
// the merge; a_resumed: A's resumes served from its tape; a_snapshots: A's snapshots (1).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FanoutBench.h"
#include "Placement.h"
#include "mdfeed/subscriber.hpp"
#include "support/InNetns.h"
#include "support/NetnsHosts.h"
#include "support/Process.h"

namespace {

using namespace fanout_bench;

// A card host: its segments, written here, and its mdfanout, on ipc://, or, given a host of
// network namespaces, run in that host and reached over its link by TCP.
struct Host {
    SegmentWriter writer;
    ChildProcess* fanout = nullptr;
    NetnsHosts* net = nullptr;
    std::string netHost;
    const NetnsHosts::Link* link = nullptr;  // from netHost to the consumers' host

    std::string Updates() const { return link ? "tcp://" + link->addressA + ":7570" : "ipc://" + writer.Dir() + "/u"; }
    std::string Snapshots() const {
        return link ? "tcp://" + link->addressA + ":7571" : "ipc://" + writer.Dir() + "/s";
    }
    bool Start() {
        if (!writer.Ok()) return false;
        const std::vector<std::string> argv = writer.FanoutArgv(Updates(), Snapshots());
        if (net != nullptr) {
            fanout = &net->Run(netHost, argv);
        } else {
            m_own = std::make_unique<ChildProcess>(argv, writer.Dir());
            fanout = m_own.get();
        }
        return true;
    }
    void Stop() {
        if (fanout == nullptr) return;
        fanout->Signal(SIGTERM);
        fanout->Wait(std::chrono::seconds(30));
    }

private:
    std::unique_ptr<ChildProcess> m_own;
};

// Where the processes run. Spread (the default where seven CPUs may be used): the writer, A's
// fan-out and B's fan-out on a CPU each, each subscriber (its thread and ZeroMQ's I/O threads)
// on two of its own, as two card hosts and a consumer host would be; MDFEED_BENCH_WIDE=1: on
// three (a CPU for each of the merged subscriber's threads). Shared (MDFEED_BENCH_SHARED=1, or
// fewer CPUs): the fan-out benchmarks' placement, the writer alone and everything else on one.
struct HostPlacement {
    Placement two;
    int a = -1, b = -1;
    std::vector<int> consumer, other;  // two (or three) CPUs each: the polling thread and ZeroMQ's I/O threads
    bool spread = false;

    HostPlacement() {
        if (getenv("MDFEED_BENCH_SHARED") != nullptr || getenv("MDFEED_BENCH_UNPINNED") != nullptr) return;
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &two.before) && c != two.producer) cpus.push_back(c);
        if (two.producer < 0 || cpus.size() < 6) return;
        a = cpus[0], b = cpus[1], consumer = {cpus[2], cpus[3]}, other = {cpus[4], cpus[5]};
        if (getenv("MDFEED_BENCH_WIDE") != nullptr && cpus.size() >= 8)
            consumer.push_back(cpus[6]), other.push_back(cpus[7]);
        spread = true;
    }
    void Producer() const { two.Producer(); }
    void HostA() const { spread ? Pin({a}) : two.Rest(); }
    void HostB() const { spread ? Pin({b}) : two.Rest(); }
    void Consumer() const { spread ? Pin(consumer) : two.Rest(); }
    void OtherConsumer() const { spread ? Pin(other) : two.Rest(); }

private:
    static void Pin(const std::vector<int>& cpus) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
};

// Change i: slot i % kInstruments, its (i / kInstruments + 1)th change.
uint64_t ChangeIndex(uint32_t slot, const instrument& rec) {
    return static_cast<uint64_t>(rec.change_no - 1) * kInstruments + slot;
}

// A subscriber that notes, per change, its delay from the announcement (0: not delivered).
struct Probe {
    std::unique_ptr<mdfeed::Subscriber> sub;
    std::vector<uint64_t> delay;
    uint64_t base = 0;  // index of the first change of this probe's run
    uint64_t received = 0;
    std::function<void(size_t, mdfeed::SourceHealth)> onHealth;  // optional

    bool Start(const std::vector<const Host*>& hosts, uint64_t n, uint64_t first) {
        mdfeed::SubscriberOptions o;
        mdfeed::SubscriberSources several;
        if (hosts.size() == 1) {
            o.updates = hosts[0]->Updates();
            o.snapshots = hosts[0]->Snapshots();
        } else {
            for (const Host* h : hosts) several.sources.push_back({"", h->Updates(), h->Snapshots(), "", "", ""});
        }
        delay.assign(n, 0);
        base = first;
        sub = std::make_unique<mdfeed::Subscriber>(o, several);
        sub->OnLog([](const std::string&) {});
        if (onHealth) sub->OnHealth([this](size_t i, mdfeed::SourceHealth h, const std::string&) { onHealth(i, h); });
        sub->OnUpdate([this](uint32_t slot, const instrument& rec, const mdfanout_header& h) {
            if (h.kind != MDFANOUT_KIND_UPDATE) return;  // a snapshot's records
            const uint64_t i = ChangeIndex(slot, rec);
            if (i < base || i - base >= delay.size()) return;
            delay[i - base] = mdshm_monotonic_ns() - StampOf(rec);
            ++received;
        });
        std::string error;
        if (!sub->Start(&error)) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sub->State() != mdfeed::SubscriberState::Live || (hosts.size() > 1 && !AllLive())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            sub->Poll(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool AllLive() const {
        for (size_t i = 0; i < sub->SourceCount(); ++i)
            if (sub->Source(i).health != mdfeed::SourceHealth::Live) return false;
        return true;
    }
    std::vector<uint64_t> Delivered() const {
        std::vector<uint64_t> out;
        for (uint64_t d : delay)
            if (d != 0) out.push_back(d);
        return out;
    }
};

// Each host's fan-out on its CPU, then this thread on the consumer's; false (the benchmark
// skipped) when one cannot start.
bool StartHosts(const HostPlacement& placement, Host& a, Host& b, benchmark::State& state) {
    placement.HostA();
    const bool startedA = a.Start();
    placement.HostB();
    const bool startedB = b.Start();
    placement.Consumer();
    state.counters["spread"] = placement.spread;
    if (startedA && startedB) return true;
    state.SkipWithError("cannot start the two hosts");
    return false;
}

// Both hosts given change i at one moment; which is written first alternates.
void Feed(Host& a, Host& b, uint64_t i) {
    const uint32_t slot = static_cast<uint32_t>(i % kInstruments);
    const uint64_t now = mdshm_monotonic_ns();
    Host& first = i % 2 == 0 ? a : b;
    Host& second = i % 2 == 0 ? b : a;
    first.writer.Update(slot, now);
    second.writer.Update(slot, now);
}

// CPU time of this thread and of the process's ZeroMQ I/O threads ("ZMQbg/..."), in ns.
uint64_t SubscriberCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    uint64_t total = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return total;
    for (dirent* e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> comm;
        if (comm.rfind("ZMQbg", 0) != 0) continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        uint64_t ticks = 0;
        for (int k = 3; k <= 15 && rest >> field; ++k)
            if (k == 14 || k == 15) ticks += std::stoull(field);
        total += ticks * (1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
    }
    closedir(dir);
    return total;
}

// Feeds changes [first, first + n) at `perSecond` from the producer's CPU while `poll` runs
// here, until the feed is done and nothing was delivered for 200 ms. `during(i)` runs in the
// feeder after change i.
template <typename Poll, typename During>
void Drive(const HostPlacement& placement, Host& a, Host& b, uint64_t first, uint64_t n, uint64_t perSecond,
           const std::function<uint64_t()>& received, Poll poll, During during) {
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        placement.Producer();
        Paced(n, 1000000000ull / perSecond, [&](uint64_t i) {
            Feed(a, b, first + i);
            during(i);
        });
        done = true;
    });
    auto quiet = std::chrono::steady_clock::now();
    uint64_t seen = received();
    while (!done || std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(200)) {
        poll();
        if (received() != seen) {
            seen = received();
            quiet = std::chrono::steady_clock::now();
        }
    }
    feeder.join();
}

void BM_MergedLatency(benchmark::State& state) {
    constexpr uint64_t kRate = 100000, kChanges = 200000;
    const HostPlacement placement;
    for (auto _ : state) {
        Host a, b;
        if (!StartHosts(placement, a, b, state)) return;
        uint64_t next = 0;
        auto phase = [&](const std::vector<const Host*>& hosts, const char* name) {
            Probe p;
            if (!p.Start(hosts, kChanges, next)) {
                state.SkipWithError("a subscriber did not go live");
                return;
            }
            const uint64_t cpu0 = SubscriberCpuNs();
            Drive(
                placement, a, b, next, kChanges, kRate, [&] { return p.received; },
                [&] { p.sub->Poll(std::chrono::milliseconds(1)); }, [](uint64_t) {});
            const uint64_t cpu = SubscriberCpuNs() - cpu0;
            next += kChanges;
            std::vector<uint64_t> d = p.Delivered();
            const std::string n = name;
            state.counters[n + "_p50_us"] = Percentile(d, 0.5);
            state.counters[n + "_p99_us"] = Percentile(d, 0.99);
            state.counters[n + "_received"] = static_cast<double>(p.received);
            state.counters[n + "_cpu_ns_per_update"] = static_cast<double>(cpu) / static_cast<double>(kChanges);
            if (hosts.size() > 1) {
                state.counters["merged_duplicates"] = static_cast<double>(p.sub->Merge().duplicates);
                state.counters["merged_divergences"] = static_cast<double>(p.sub->Merge().divergences);
                state.counters["wins_a"] = static_cast<double>(p.sub->Source(0).wins);
                state.counters["wins_b"] = static_cast<double>(p.sub->Source(1).wins);
            }
        };
        phase({&a}, "single");
        phase({&a, &b}, "merged");
        a.Stop();
        b.Stop();
    }
}
BENCHMARK(BM_MergedLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A merged subscriber of A and B here, and a single-source subscriber of B polled by a
// thread of its own on the other consumer's CPUs, both live.
struct MergedAndB {
    Probe merged, onlyB;
    std::atomic<int> bReady{0};  // 1 live, -1 failed
    std::atomic<bool> stop{false};
    std::thread bThread;

    bool Start(const HostPlacement& placement, const Host& a, const Host& b, uint64_t changes) {
        bThread = std::thread([&, changes] {
            placement.OtherConsumer();
            bReady = onlyB.Start({&b}, changes, 0) ? 1 : -1;
            while (!stop) onlyB.sub->Poll(std::chrono::milliseconds(1));
        });
        const bool live = merged.Start({&a, &b}, changes, 0);
        while (bReady == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (live && bReady > 0) return true;
        StopB();
        return false;
    }
    void StopB() {
        stop = true;
        if (bThread.joinable()) bThread.join();
    }
    ~MergedAndB() { StopB(); }
};

void BM_MergedFailover(benchmark::State& state) {
    constexpr uint64_t kRate = 100000, kChanges = 400000, kKillAt = kChanges / 2;
    const HostPlacement placement;
    for (auto _ : state) {
        Host a, b;
        if (!StartHosts(placement, a, b, state)) return;
        MergedAndB probes;
        if (!probes.Start(placement, a, b, kChanges)) return state.SkipWithError("a subscriber did not go live");
        Probe& merged = probes.merged;
        Probe& onlyB = probes.onlyB;
        const pid_t aPid = a.fanout->Pid();
        Drive(
            placement, a, b, 0, kChanges, kRate, [&] { return merged.received; },
            [&] { merged.sub->Poll(std::chrono::milliseconds(1)); },
            [&](uint64_t i) {
                if (i == kKillAt) kill(aPid, SIGKILL);
            });
        // B's own subscriber has had the same 200 ms of quiet to take the last changes.
        probes.StopB();
        // Per change, the merged delivery's delay beyond B's own. Before the kill (from 0.5 s
        // in, once both are settled) it is the two subscribers' own jitter; around the death
        // (10 ms before to 100 ms after the kill) a fail-over time would show; after, the rest.
        const uint64_t deathFrom = kKillAt - kRate / 100, deathTo = kKillAt + kRate / 10;
        std::vector<uint64_t> extra[3];
        uint64_t longest[3] = {0, 0, 0}, missed = 0;
        for (uint64_t i = kRate / 2; i < kChanges; ++i) {
            if (merged.delay[i] == 0) {
                missed += i > kKillAt;
                continue;
            }
            if (onlyB.delay[i] == 0) continue;
            const uint64_t e = merged.delay[i] > onlyB.delay[i] ? merged.delay[i] - onlyB.delay[i] : 0;
            const int k = i < deathFrom ? 0 : i < deathTo ? 1 : 2;
            extra[k].push_back(e);
            longest[k] = std::max(longest[k], e);
        }
        const char* names[3] = {"before", "death", "after"};
        for (int k = 0; k < 3; ++k) {
            state.counters[std::string("extra_max_") + names[k] + "_us"] = static_cast<double>(longest[k]) / 1000.0;
            state.counters[std::string("extra_p99_") + names[k] + "_us"] = Percentile(extra[k], 0.99);
        }
        state.counters["merged_missed"] = static_cast<double>(missed);
        state.counters["merged_received"] = static_cast<double>(merged.received);
        state.counters["b_received"] = static_cast<double>(onlyB.received);
        std::vector<uint64_t> after(merged.delay.begin() + kKillAt + 1, merged.delay.end());
        after.erase(std::remove(after.begin(), after.end(), 0), after.end());
        state.counters["merged_after_p99_us"] = Percentile(after, 0.99);
        std::vector<uint64_t> bAfter(onlyB.delay.begin() + kKillAt + 1, onlyB.delay.end());
        bAfter.erase(std::remove(bAfter.begin(), bAfter.end(), 0), bAfter.end());
        state.counters["b_after_p99_us"] = Percentile(bAfter, 0.99);
        state.counters["resyncs_b"] = static_cast<double>(merged.sub->Source(1).counters.resyncs);
        a.fanout->Wait(std::chrono::seconds(30));
        b.Stop();
    }
}
BENCHMARK(BM_MergedFailover)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergedReturn(benchmark::State& state) {
    constexpr uint64_t kRate = 20000, kChanges = 10 * kRate, kAwayAt = 2 * kRate, kBackAt = 7 * kRate;
    enum Fault { kStopped = 0, kRestarted = 1, kLinkCut = 2 };
    const Fault fault = static_cast<Fault>(state.range(0));
    const HostPlacement placement;
    for (auto _ : state) {
        // A link cut needs the hosts apart: each fan-out in a network namespace of its own,
        // the subscribers in a third, joined by veth links.
        std::unique_ptr<NetnsHosts> net;
        Host a, b;
        if (fault == kLinkCut) {
            net = std::make_unique<NetnsHosts>("bmr", a.writer.Dir());
            const std::string why = net->Unavailable();
            if (!why.empty()) return state.SkipWithError(why.c_str());
            for (const char* h : {"a", "b", "c"})
                if (!net->AddHost(h)) return state.SkipWithError(net->Error().c_str());
            for (auto [host, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
                host->net = net.get();
                host->netHost = name;
                host->link = net->Connect(name, "c");
                if (host->link == nullptr) return state.SkipWithError(net->Error().c_str());
            }
        }
        if (!StartHosts(placement, a, b, state)) return;
        InNetns consumers(net ? net->Namespace("c") : "");
        if (net && !consumers.Ok()) return state.SkipWithError("cannot enter the consumers' network namespace");
        MergedAndB probes;
        // Where the feed stood when the merged subscriber took A for live again: the return.
        std::atomic<uint64_t> fed{0}, aBackAt{0};
        probes.merged.onHealth = [&](size_t source, mdfeed::SourceHealth h) {
            if (source == 0 && h == mdfeed::SourceHealth::Live && fed.load() >= kBackAt && aBackAt.load() == 0)
                aBackAt = fed.load();
        };
        if (!probes.Start(placement, a, b, kChanges)) return state.SkipWithError("a subscriber did not go live");
        Probe& merged = probes.merged;
        Probe& onlyB = probes.onlyB;
        const pid_t aPid = a.fanout->Pid();
        // A's fan-out started again, and the link taken down and up (ip(8)), from a thread of
        // its own on A's CPU, which lives until the end (the fan-out dies with it): no fork on
        // the feeder's or a subscriber's thread.
        enum Action { kNone, kStartA, kCut, kMend };
        std::atomic<int> action{kNone};
        std::atomic<bool> done{false};
        std::thread helper([&] {
            placement.HostA();
            while (!done) {
                switch (action.exchange(kNone)) {
                    case kStartA: a.Start(); break;
                    case kCut: net->SetLink(*a.link, false); break;
                    case kMend: net->SetLink(*a.link, true); break;
                    default: std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            a.Stop();
        });
        Drive(
            placement, a, b, 0, kChanges, kRate, [&] { return merged.received; },
            [&] { merged.sub->Poll(std::chrono::milliseconds(1)); },
            [&](uint64_t i) {
                fed = i;
                if (i == kAwayAt) {
                    if (fault == kLinkCut)
                        action = kCut;
                    else
                        kill(aPid, fault == kRestarted ? SIGKILL : SIGSTOP);
                }
                if (i == kBackAt) {
                    if (fault == kStopped)
                        kill(aPid, SIGCONT);
                    else
                        action = fault == kRestarted ? kStartA : kMend;
                }
            });
        probes.StopB();
        const uint64_t ms = kRate / 1000;
        const double aResumed = static_cast<double>(merged.sub->SourceResumes(0).served);
        const double aSnapshots = static_cast<double>(merged.sub->Source(0).counters.snapshots);
        done = true;
        helper.join();
        // The return: from the mend (SIGCONT, the start, the link up) to 500 ms after the
        // merged subscriber took A for live again (from the mend where it never did), when A's
        // backlog and its resume from the tape arrive.
        const uint64_t back = std::max(aBackAt.load(), kBackAt);
        const uint64_t bounds[] = {
            kRate / 2, kAwayAt - 10 * ms, kAwayAt + 100 * ms, kBackAt, std::min(back + 500 * ms, kChanges), kChanges};
        const char* names[] = {"before", "fault", "away", "return", "after"};
        std::vector<uint64_t> extra[5];
        uint64_t longest[5] = {0, 0, 0, 0, 0}, longestAt[5] = {0, 0, 0, 0, 0}, missed = 0;
        for (uint64_t i = bounds[0]; i < kChanges; ++i) {
            if (merged.delay[i] == 0) {
                ++missed;
                continue;
            }
            if (onlyB.delay[i] == 0) continue;
            const uint64_t e = merged.delay[i] > onlyB.delay[i] ? merged.delay[i] - onlyB.delay[i] : 0;
            int k = 0;
            while (k < 4 && i >= bounds[k + 1]) ++k;
            extra[k].push_back(e);
            if (e > longest[k]) {
                longest[k] = e;
                longestAt[k] = i - bounds[k];
            }
        }
        for (int k = 0; k < 5; ++k) {
            state.counters[std::string("extra_max_") + names[k] + "_us"] = static_cast<double>(longest[k]) / 1000.0;
            // When in its window the longest came, ms from the window's start.
            state.counters[std::string("extra_max_") + names[k] + "_at_ms"] = static_cast<double>(longestAt[k]) / ms;
            state.counters[std::string("extra_p99_") + names[k] + "_us"] = Percentile(extra[k], 0.99);
        }
        state.counters["a_back_after_ms"] = static_cast<double>(back - kBackAt) / ms;
        state.counters["merged_missed"] = static_cast<double>(missed);
        state.counters["a_resumed"] = aResumed;
        state.counters["a_snapshots"] = aSnapshots;
        state.counters["resyncs_b"] = static_cast<double>(merged.sub->Source(1).counters.resyncs);
        b.Stop();
    }
}
BENCHMARK(BM_MergedReturn)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
