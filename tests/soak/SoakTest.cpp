// A short soak of both programs against the simulator injecting many faults at once:
// lost, crossed, short and garbage frames on the decode port; short and garbage frames,
// reordered, duplicated and retransmitted segments, a reset connection and a snapshot
// failing its price check on the snapshot port. Afterwards:
//   - the final books equal the simulator's market;
//   - within a pass no instrument's published change numbers jump or go back (every jump
//     must fall on a recovery);
//   - every recovery in the log has a cause that was injected;
//   - resident memory and open descriptors do not grow from pass to pass.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TruthMatch.h"
#include "mdfeed/mdshm.h"
#include "sim/serve/SimServer.h"
#include "sim/tool/RecordedCsv.h"
#include "sim/tool/RecordingCheck.h"
#include "sim/tool/TruthTable.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "vcard/VirtualCard.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kRecorder = std::string(MDFEED_BIN_DIR) + "/mdrecorder";
const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";
constexpr int kInstruments = 48;

sim::FaultSpec Every(uint64_t count, uint64_t every) {
    sim::FaultSpec spec;
    spec.count = count;
    spec.every = every;
    return spec;
}

sim::SimConfig FaultyMarket(const std::string& device, const std::string& truth, uint64_t seed) {
    sim::SimConfig c;
    c.device = device;
    c.seed = seed;
    c.instruments = kInstruments;
    c.rate = 4000;
    c.resnapshot = 0.5;
    c.mss = 536;
    c.burst = 32;
    c.burstPauseUs = 500;
    c.status = 0;
    c.truthPath = truth;
    using K = sim::FaultKind;
    auto set = [&c](K kind, sim::FaultSpec spec) { c.faults[static_cast<size_t>(kind)] = spec; };
    // Spread over several seconds, so most fall in live phases and each starts a recovery.
    // A loaded machine can spend the first 2-3 s in the first pass (a reset round, a refused
    // round); enough gaps remain for several recoveries after it.
    set(K::Gap, Every(6, 5000));
    set(K::Crossed, Every(2, 8500));
    set(K::Garbage0, Every(2, 11000));
    set(K::Short0, Every(10, 1500));
    set(K::Short1, Every(sim::FaultSpec::UNLIMITED, 1));
    set(K::Garbage1, Every(sim::FaultSpec::UNLIMITED, 1));
    set(K::Reorder, Every(sim::FaultSpec::UNLIMITED, 1));
    set(K::Duplicate, Every(sim::FaultSpec::UNLIMITED, 1));
    set(K::Retransmit, Every(sim::FaultSpec::UNLIMITED, 2));
    set(K::Rst, Every(1, 1));          // the first round is reset
    set(K::BadSnapshot, Every(1, 2));  // the second fails the price check
    return c;
}

// The incremental faults this plan injects a limited number of times: all of them are out.
bool IncrementalFaultsDone(const sim::SimConfig& c, const sim::SimStats& s) {
    for (sim::FaultKind k :
         {sim::FaultKind::Gap, sim::FaultKind::Crossed, sim::FaultKind::Garbage0, sim::FaultKind::Short0}) {
        if (s.faults[static_cast<size_t>(k)] < c.faults[static_cast<size_t>(k)].count) return false;
    }
    return true;
}

// Resident memory (kB) and open descriptors of a process.
struct Usage {
    long rssKb = -1;
    int fds = -1;
};

Usage UsageOf(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) u.rssKb = std::stol(line.substr(6));
    }
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        u.fds = 0;
        while (dirent* e = readdir(d)) u.fds += e->d_name[0] != '.';
        closedir(d);
    }
    return u;
}

// The fewest recoveries that explain the change numbers of a recording: for each
// instrument, a jump (more than one ahead) between two of its lines needs a new pass
// somewhere between them; going back or repeating is never explained. Greedy stabbing of
// the intervals gives the minimum.
struct ChangeNumberAudit {
    size_t backwards = 0;
    size_t jumps = 0;
    size_t passesNeeded = 0;  // boundaries needed
    std::string firstBackward;
};

ChangeNumberAudit AuditChangeNumbers(const std::string& csvPath) {
    ChangeNumberAudit audit;
    std::ifstream in(csvPath);
    std::string line;
    std::getline(in, line);                                    // header
    std::map<std::string, std::pair<long long, size_t>> last;  // type,id -> change_no, line
    std::vector<std::pair<size_t, size_t>> intervals;          // (after line, up to line)
    for (size_t lineNo = 1; std::getline(in, line); ++lineNo) {
        std::istringstream fields(line);
        std::string type, id, time, ms, change;
        std::getline(fields, type, ',');
        std::getline(fields, id, ',');
        std::getline(fields, time, ',');
        std::getline(fields, ms, ',');
        std::getline(fields, change, ',');
        const long long changeNo = std::stoll(change);
        const std::string key = type + "," + id;
        const auto it = last.find(key);
        if (it != last.end()) {
            if (changeNo <= it->second.first) {
                if (audit.backwards++ == 0) {
                    audit.firstBackward = key + ": " + std::to_string(it->second.first) + " then " + change;
                }
            } else if (changeNo > it->second.first + 1) {
                ++audit.jumps;
                intervals.emplace_back(it->second.second, lineNo);
            }
        }
        last[key] = {changeNo, lineNo};
    }
    std::sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    size_t boundary = 0;  // a boundary just before line `boundary`
    for (const auto& [after, upTo] : intervals) {
        if (audit.passesNeeded > 0 && boundary > after) continue;  // already stabbed
        boundary = upTo;
        ++audit.passesNeeded;
    }
    return audit;
}

class Soak : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mdfeed-soak-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config = m_dir + "/feed.ini";
        m_truth = m_dir + "/truth.csv";
        m_tableKey = m_dir + "/key_e";
        m_ringKey = m_dir + "/key_f";
        m_companionKey = m_dir + "/key_g";
        std::ofstream(m_tableKey).put('\n');
        std::ofstream(m_ringKey).put('\n');
        std::ofstream(m_companionKey).put('\n');
        static int n = 0;
        m_device = "soak-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    }
    void TearDown() override {
        if (m_server) m_server->Stop();
        for (const std::string& key : {m_tableKey, m_ringKey, m_companionKey}) {
            const key_t k = ftok(key.c_str(), 82);
            const int id = k == -1 ? -1 : shmget(k, 0, 0);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
        for (int project : {MDSHM_COMPANION_PROJECT_ID, MDSHM_TAPE_PROJECT_ID}) {
            const key_t k = ftok(m_tableKey.c_str(), project);
            const int id = k == -1 ? -1 : shmget(k, 0, 0);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
        // A failed run keeps its folder (CSV, truth, logs) for a look.
        if (!HasFailure()) {
            ASSERT_EQ(system(("rm -rf " + m_dir).c_str()), 0);
        }
    }
    void WriteConfig() {
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << m_device
            << "\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 7\n"
            << "shm_table_key_file = " << m_tableKey << "\nshm_ring_key_file = " << m_ringKey << "\n"
            << "shm_companion_key_file = " << m_companionKey << "\n";
    }

    // Starts the faulty market and `program`; follows its passes until every limited fault
    // is out and the program has then stayed live, making progress, while the market made
    // more changes than the card's ring holds: any fault sent before has been seen (or the
    // ring lapped, which starts a pass). Then stops the market. `progress` grows while the
    // program publishes (its CSV, its table).
    void RunSoak(const std::string& program, uint64_t seed, std::unique_ptr<ChildProcess>& child,
                 const std::function<uint64_t()>& progress) {
        constexpr uint64_t kChangesBeyondTheRing = 20000;  // the ring holds at most 16384 frames
        m_market = FaultyMarket(m_device, m_truth, seed);
        m_server = std::make_unique<sim::SimServer>(m_market);
        std::string error;
        ASSERT_TRUE(m_server->Start(&error)) << error;
        WriteConfig();
        child = std::make_unique<ChildProcess>(std::vector<std::string>{program, m_config}, m_dir);
        // Passes are followed in the log, which keeps every one: a pass's snapshot phase can
        // begin and end between two looks at the card's switch. A pass is live once the
        // replay of its cached frames is logged.
        OutputCounter passes(child->StdoutPath(), "start initialization, enabled mask ");
        OutputCounter replays(child->StdoutPath(), "process decode buffer ");
        const auto deadline = Clock::now() + 180s;
        size_t passesSeen = 0;
        bool faultsDone = false;
        bool windowOpen = false;  // live since the faults were done
        uint64_t windowChanges = 0;
        uint64_t windowProgress = 0;
        bool done = false;
        while (!done && Clock::now() < deadline) {
            const size_t passesNow = passes.Count();
            if (passesNow != passesSeen) {
                m_passStarts.push_back(UsageOf(child->Pid()));  // the previous pass has released everything
                passesSeen = passesNow;
                windowOpen = false;
            }
            const bool live = passesSeen > 0 && replays.Count() == passesSeen;
            const sim::SimStats stats = m_server->Stats();
            faultsDone = faultsDone || IncrementalFaultsDone(m_market, stats);
            if (faultsDone && live && !windowOpen) {
                windowOpen = true;
                windowChanges = stats.changes;
                windowProgress = progress();
            }
            done = windowOpen && stats.changes - windowChanges >= kChangesBeyondTheRing && progress() != windowProgress;
            if (!done) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(done) << "within 180 s: every limited fault injected, then the program live and publishing for "
                          << kChangesBeyondTheRing << " changes; passes " << m_passStarts.size() << "\n"
                          << child->Stdout();
        m_stats = m_server->Stats();
        m_server->Stop();  // writes the truth file
    }

    // The recoveries the log shows, against what was injected and what the passes were.
    void CheckRecoveries(const std::string& log) {
        const size_t passes = CountOf(log, "process decode buffer ");
        const size_t gaps = CountOf(log, "discontinuous changeNo: ");
        const size_t unknownTopics = CountOf(log, "unsupported topicID: ");
        const size_t laps = CountOf(log, "the card's decode ring overran this reader ");
        using K = sim::FaultKind;
        const uint64_t lost =
            m_stats.faults[static_cast<size_t>(K::Gap)] + m_stats.faults[static_cast<size_t>(K::Crossed)];
        const uint64_t garbage = m_stats.faults[static_cast<size_t>(K::Garbage0)];
        if (getenv("SOAK_SHOW_LOG") != nullptr) std::printf("%s\n", log.c_str());
        ASSERT_GE(passes, 2u) << "at least one recovery";
        EXPECT_EQ(passes - 1, gaps + unknownTopics) << "each recovery has exactly one cause\n" << log;
        EXPECT_LE(gaps, lost + laps) << "a change-number gap that nothing injected";
        EXPECT_LE(unknownTopics, garbage) << "an unknown topic that nothing injected";
        EXPECT_EQ(CountOf(log, "failed to "), 0u) << log;
        EXPECT_EQ(CountOf(log, "price check is error"),
                  m_stats.faults[static_cast<size_t>(K::BadSnapshot)] > 0 ? 1u : 0u)
            << "the snapshot with a crossed book is refused once";
        std::printf(
            "soak: %zu passes; recoveries: %zu gaps (%llu lost frames injected), %zu unknown topics (%llu "
            "injected); %zu overrun warnings\n",
            passes, gaps, static_cast<unsigned long long>(lost), unknownTopics,
            static_cast<unsigned long long>(garbage), laps);
    }

    // Memory and descriptors at the start of every pass after the second stay put. Under
    // AddressSanitizer freed blocks wait in its quarantine and stay resident, so the memory
    // may grow by more there (LeakSanitizer checks the program's leaks when it exits).
    void CheckUsage() {
#if defined(__SANITIZE_ADDRESS__)
        constexpr long kGrowthKb = 64 * 1024;
#else
        constexpr long kGrowthKb = 4096;
#endif
        ASSERT_GE(m_passStarts.size(), 3u) << "passes to compare";
        const Usage& base = m_passStarts[1];
        for (size_t i = 2; i < m_passStarts.size(); ++i) {
            EXPECT_LE(m_passStarts[i].rssKb, base.rssKb + kGrowthKb) << "pass " << i + 1 << " resident kB grew";
            EXPECT_EQ(m_passStarts[i].fds, base.fds) << "pass " << i + 1 << " open descriptors";
        }
        std::printf("soak: resident %ld kB and %d descriptors at pass 2, %ld kB and %d at pass %zu\n", base.rssKb,
                    base.fds, m_passStarts.back().rssKb, m_passStarts.back().fds, m_passStarts.size());
    }

    std::string m_dir, m_config, m_truth, m_tableKey, m_ringKey, m_companionKey, m_device;
    sim::SimConfig m_market;
    sim::SimStats m_stats;
    std::unique_ptr<sim::SimServer> m_server;
    std::vector<Usage> m_passStarts;
};

}  // namespace

TEST_F(Soak, MdrecorderUnderEveryFaultAtOnce) {
    std::unique_ptr<ChildProcess> recorder;
    std::string csv;
    auto csvSize = [this, &csv]() -> uint64_t {
        if (csv.empty()) {
            if (DIR* d = opendir(m_dir.c_str())) {
                while (dirent* e = readdir(d)) {
                    const std::string name = e->d_name;
                    if (name.compare(0, 10, "exanic_md_") == 0) csv = m_dir + "/" + name;
                }
                closedir(d);
            }
        }
        struct stat info;
        return !csv.empty() && stat(csv.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    };
    ASSERT_NO_FATAL_FAILURE(RunSoak(kRecorder, 101, recorder, csvSize));
    ASSERT_FALSE(csv.empty()) << "mdrecorder's CSV file";
    // The last line settles once the market has stopped: the file stops growing.
    size_t size = 0;
    auto changed = Clock::now();
    for (const auto deadline = Clock::now() + 60s; Clock::now() - changed < 500ms && Clock::now() < deadline;) {
        const size_t now = ChildProcess::Slurp(csv).size();
        if (now != size) {
            size = now;
            changed = Clock::now();
        }
        std::this_thread::sleep_for(20ms);
    }
    recorder->Signal(SIGTERM);
    ASSERT_EQ(recorder->Wait(60s), 0) << "a stop by SIGTERM";
    const std::string log = recorder->Stdout();

    sim::RecordedCsv recorded;
    sim::TruthTable truth;
    std::string error;
    ASSERT_TRUE(recorded.ReadFile(csv, &error)) << error;
    ASSERT_TRUE(truth.ReadFile(m_truth, &error)) << error;
    const sim::RecordingCheck::Result result = sim::RecordingCheck::Compare(recorded, truth);
    EXPECT_TRUE(recorded.Problems().empty()) << "malformed line " << recorded.Problems()[0].lineNo;
    EXPECT_EQ(result.instruments, 2u * kInstruments);
    EXPECT_TRUE(result.Passed()) << sim::RecordingCheck::Report(recorded, truth, result, 0);

    const ChangeNumberAudit audit = AuditChangeNumbers(csv);
    EXPECT_EQ(audit.backwards, 0u) << "a change number went back or repeated: " << audit.firstBackward;
    const size_t passes = CountOf(log, "process decode buffer ");
    EXPECT_LE(audit.passesNeeded, passes - 1) << audit.jumps << " jumps need more recoveries than the " << passes
                                              << " passes had: updates were lost without one";
    CheckRecoveries(log);
    CheckUsage();
    std::printf("soak: mdrecorder recorded %llu updates, %zu jumps over %zu recoveries\n",
                static_cast<unsigned long long>(recorded.Updates()), audit.jumps, audit.passesNeeded);
}

TEST_F(Soak, MdpublisherUnderEveryFaultAtOnce) {
    std::unique_ptr<ChildProcess> publisher;
    const share_t* table = nullptr;
    // The packet numbers of the last applied frames move while the publisher publishes.
    auto packetNumbers = [this, &table]() -> uint64_t {
        if (table == nullptr) {
            const key_t key = ftok(m_tableKey.c_str(), 82);
            const int id = key == -1 ? -1 : shmget(key, 0, 0);
            void* p = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
            if (p == reinterpret_cast<void*>(-1)) return 0;
            table = static_cast<const share_t*>(p);
        }
        return (static_cast<uint64_t>(static_cast<uint32_t>(__atomic_load_n(&table->shfe_pktno, __ATOMIC_RELAXED)))
                << 32) |
               static_cast<uint32_t>(__atomic_load_n(&table->ine_pktno, __ATOMIC_RELAXED));
    };
    ASSERT_NO_FATAL_FAILURE(RunSoak(kPublisher, 202, publisher, packetNumbers));
    ASSERT_NE(table, nullptr);
    const sim::Market& truth = m_server->GetMarket();
    std::string differences = "not compared";
    for (const auto deadline = Clock::now() + 60s; !differences.empty() && Clock::now() < deadline;) {
        differences = e2e::TableDifferences(*table, truth);
        if (!differences.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(differences, "") << "the table against the market";
    shmdt(table);
    publisher->Signal(SIGTERM);
    ASSERT_EQ(publisher->Wait(60s), 0) << "a stop by SIGTERM";
    CheckRecoveries(publisher->Stdout());
    CheckUsage();
}
