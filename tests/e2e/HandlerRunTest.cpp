// Whole runs of vela_recv (the library build, in this process, on a thread of its own)
// against the simulator's serve loop on a virtual card: a clean run and one run per fault.
// When the market has stopped and the handler has gone quiet, its table must equal the
// simulator's market exactly, and the faults that spoil the data must have cost exactly
// one more snapshot round.
//
// The handler's register stores are plain volatile stores that the simulator's thread
// reads: these runs are not meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "SimHarness.h"
#include "TruthMatch.h"
#include "common/BaseDataType.h"
#include "mdfeed/commonheader.h"
#include "runtime/RunHooks.h"
#include "sim/serve/SimServer.h"
#include "support/LogCapture.h"

using namespace e2e;
using sim::FaultKind;

namespace {

constexpr uint64_t kMinChanges = 3000;       // market changes before the market is stopped (1.5 s)
constexpr uint64_t kLivePublications = 500;  // publications after the last recovery
constexpr auto kQuiet = std::chrono::milliseconds(300);

// What the callback sees, checked on the handler's thread: every pointer must be the one
// table's base plus the slot of the record's inst_id times 336.
struct Watch {
    static inline const SlotMap* slots = nullptr;
    static inline std::atomic<uint64_t> count{0};
    static inline std::atomic<int64_t> lastNs{0};
    static inline std::atomic<uintptr_t> base{0};
    static inline std::atomic<uint64_t> strays{0};

    static void Reset(const SlotMap* s) {
        slots = s;
        count = 0;
        lastNs = 0;
        base = 0;
        strays = 0;
    }
    static int64_t Now() { return Clock::now().time_since_epoch().count(); }

    static void OnUpdate(instrument* inst) {
        const auto it = slots->find(IdOf(*inst));
        if (it == slots->end()) {
            strays.fetch_add(1);
        } else {
            const uintptr_t b = reinterpret_cast<uintptr_t>(inst) - it->second * sizeof(instrument);
            uintptr_t expected = 0;
            if (!base.compare_exchange_strong(expected, b) && expected != b) strays.fetch_add(1);
        }
        lastNs.store(Now());
        count.fetch_add(1);
    }
};

struct RunCase {
    const char* name;
    std::optional<FaultKind> fault;
    sim::FaultSpec spec;  // COUNT, EVERY
    int rounds;           // snapshot rounds served in the whole run
    int phases;           // snapshot phases of the handler (passes)
    const char* line;     // a log line the fault leads to ("" none)
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Port-0 faults come after 2000 changes (1 s), well after the first snapshot completed;
// snapshot faults hit the first round.
const RunCase kCases[] = {
    {"Clean", std::nullopt, {}, 1, 1, ""},
    {"Gap", FaultKind::Gap, {1, 2000}, 2, 2, "discontinuous changeNo"},
    {"CrossedBook", FaultKind::Crossed, {1, 2000}, 2, 2, "discontinuous changeNo"},
    {"ReorderedSegments", FaultKind::Reorder, {1, 1}, 1, 1, ""},
    {"DuplicatedSegment", FaultKind::Duplicate, {1, 1}, 1, 1, ""},
    {"RetransmittedSegment", FaultKind::Retransmit, {1, 1}, 1, 1, ""},
    {"Rst", FaultKind::Rst, {1, 1}, 2, 1, ""},
    {"BadSnapshot", FaultKind::BadSnapshot, {1, 1}, 2, 1, "price check is error"},
    {"ShortFramesPort0", FaultKind::Short0, {3, 700}, 1, 1, ""},
    {"GarbagePort0", FaultKind::Garbage0, {1, 2000}, 2, 2, "unsupported topicID"},
    {"ShortFramesPort1", FaultKind::Short1, {1, 1}, 1, 1, ""},
    {"GarbagePort1", FaultKind::Garbage1, {1, 1}, 1, 1, ""},
    {"RingOverrun", FaultKind::Overrun, {1, 2000}, 2, 2, "discontinuous changeNo"},
};

class EndToEndRun : public testing::TestWithParam<RunCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mdfeed-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config = m_dir + "/feed.ini";
    }
    void TearDown() override {
        StopHandler();
        if (m_server) m_server->Stop();
        m_regs.reset();
        m_server.reset();
        unlink(m_config.c_str());
        rmdir(m_dir.c_str());
    }

    void StartHandler() {
        set_update_md_callback(&Watch::OnUpdate);
        g_pfnSnapshotChannelHook = nullptr;
        m_keepRunning = 1;
        m_handler = std::thread([this] { m_result = vela_recv(m_config.data(), &m_keepRunning); });
    }
    int StopHandler() {
        if (!m_handler.joinable()) return m_result;
        __atomic_store_n(&m_keepRunning, 0, __ATOMIC_RELAXED);
        m_handler.join();
        return m_result;
    }

    std::string m_dir;
    std::string m_config;
    std::unique_ptr<sim::SimServer> m_server;
    std::unique_ptr<CardRegisters> m_regs;
    std::thread m_handler;
    int m_keepRunning = 1;
    int m_result = 99;
};

TEST_P(EndToEndRun, TableEqualsTheTruth) {
    const RunCase& c = GetParam();
    uint64_t seed = 101;  // a market of its own for each case
    for (const RunCase& x : kCases) {
        if (std::string(x.name) == c.name) break;
        ++seed;
    }
    sim::SimConfig config = SmallMarket(UniqueDevice(c.name), seed);
    if (c.fault) config.faults[static_cast<size_t>(*c.fault)] = c.spec;
    const sim::Market reference(seed, config.instruments);
    const SlotMap slots = SlotsOf(reference);
    Watch::Reset(&slots);

    m_server = std::make_unique<sim::SimServer>(config);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    m_regs = std::make_unique<CardRegisters>(config.device);
    ASSERT_TRUE(m_regs->Ok());
    {
        std::ofstream out(m_config);  // option instruments are received by default
        out << "[config]\ndevice = " << config.device
            << "\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 7\n";
    }
    auto stats = [this] { return m_server->Stats(); };
    const size_t k = c.fault ? static_cast<size_t>(*c.fault) : 0;

    // The handler's log is captured from standard output, where the test's own failure
    // reports go too: the run only collects, the checks come after the capture.
    std::optional<LogCapture> log(std::in_place);
    const auto started = Clock::now();
    StartHandler();
    std::string differences;
    bool quietInSnapshot = true;
    share_t counters{};
    const std::string failure = [&]() -> std::string {
        // The fault is in and the rounds it needs have started; the market has moved enough.
        if (!WaitFor(
                [&] {
                    const sim::SimStats s = stats();
                    return (!c.fault || s.faults[k] >= c.spec.count) &&
                           s.roundsStarted >= static_cast<uint64_t>(c.rounds) && s.changes >= kMinChanges;
                },
                std::chrono::seconds(40))) {
            return "the fault or its rounds did not come: " + std::to_string(stats().roundsStarted) + " rounds, " +
                   std::to_string(stats().changes) + " changes";
        }
        // Live again: out of the snapshot phase and publishing.
        const uint64_t seen = Watch::count.load();
        if (!WaitFor([&] { return !m_regs->SnapshotPhase() && Watch::count.load() >= seen + kLivePublications; },
                     std::chrono::seconds(40))) {
            return "the handler did not go live again; 512 = " + std::to_string(m_regs->Get(EXANIC_FPGA_ORIG_DATA_SW));
        }

        m_server->Stop();  // the market stops; all its frames are on the card
        if (!WaitFor([] { return Watch::Now() - Watch::lastNs.load() >= kQuiet.count() * 1000000; },
                     std::chrono::seconds(20))) {
            return "publications went on after the market stopped";
        }
        const uintptr_t base = Watch::base.load();
        if (base == 0) return "nothing was published";
        const sim::Market& truth = m_server->GetMarket();
        if (SlotsOf(truth) != slots) return "the market is not the one of the seed";
        // The table is read while the run is live but quiet: it is freed when vela_recv returns.
        const share_t& table = *reinterpret_cast<const share_t*>(base);
        WaitFor([&] { return (differences = TableDifferences(table, truth)).empty(); }, std::chrono::seconds(5));
        counters.shfe_inst_cnt = table.shfe_inst_cnt;
        counters.ine_inst_cnt = table.ine_inst_cnt;
        counters.shfe_pktno = table.shfe_pktno;
        counters.ine_pktno = table.ine_pktno;
        quietInSnapshot = m_regs->SnapshotPhase();
        return "";
    }();
    const int result = StopHandler();
    const std::string text = log->Text();
    log.reset();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_EQ(failure, "") << text;

    EXPECT_EQ(differences, "");
    const sim::Market& truth = m_server->GetMarket();
    EXPECT_EQ(counters.shfe_inst_cnt, config.instruments);
    EXPECT_EQ(counters.ine_inst_cnt, config.instruments);
    EXPECT_EQ(counters.shfe_pktno, truth.PacketNo(sim::Exchange::SHFE));
    EXPECT_EQ(counters.ine_pktno, truth.PacketNo(sim::Exchange::INE));
    EXPECT_FALSE(quietInSnapshot) << "the handler ended in a snapshot phase";
    EXPECT_EQ(Watch::strays.load(), 0u) << "publications outside the table or at another slot";
    EXPECT_EQ(result, RET_OK);

    const sim::SimStats s = stats();
    if (c.fault) {
        EXPECT_EQ(s.faults[k], c.spec.count);
    }
    EXPECT_EQ(s.roundsStarted, static_cast<uint64_t>(c.rounds));
    auto count = [&text](const std::string& needle) {
        size_t n = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("start initialization, enabled mask"), static_cast<size_t>(c.phases)) << text;
    EXPECT_EQ(count("initialization completed"), static_cast<size_t>(c.phases));
    if (*c.line != '\0') {
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    std::printf("%s: %.1f s, %llu changes, %llu publications, %llu rounds\n", c.name, seconds,
                static_cast<unsigned long long>(s.changes), static_cast<unsigned long long>(Watch::count.load()),
                static_cast<unsigned long long>(s.roundsStarted));
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, EndToEndRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
