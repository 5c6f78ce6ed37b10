// mdpublisher as a program against the simulator's serve loop, with the example reader
// following its ring: when the market has stopped and the ring has gone quiet, the table
// segment equals the market, and the reader has printed exactly the ring's updates with
// the records they name.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/SimHarness.h"
#include "e2e/TruthMatch.h"
#include "mdfeed/mdshm.h"
#include "sim/serve/SimServer.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

using namespace e2e;

namespace {

const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";
const std::string kReader = std::string(MDFEED_BIN_DIR) + "/shm_reader";
constexpr uint32_t kRingSlots = MDSHM_RING_ENTRIES;
constexpr uint16_t kEndMarker = MDSHM_RING_END;

// Holds the scratch key files, the simulator server and the test's own read-only view of table and
// ring. The two pointers stay null until a test attaches them, which it can do only once the
// publisher has made the segments.
class EndToEndShm : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        m_config = m_dir + "/feed.ini";
        m_tableKey = m_scratch.TableKey();
        m_ringKey = m_scratch.RingKey();
        m_companionKey = m_scratch.CompanionKey();
    }
    void TearDown() override {
        if (m_table != nullptr) shmdt(m_table);
        if (m_ring != nullptr) shmdt(m_ring);
        if (m_server) m_server->Stop();
        ASSERT_TRUE(m_scratch.Remove());
    }
    // The publisher's next index: the first end marker (the ring does not wrap in these runs).
    uint32_t RingPosition() const {
        // Counts entries up to the marker, so m_ring must be attached first. With entries at 0 to
        // 2 and the marker at 3 it returns 3, which is both the next index and the number of
        // entries so far. A ring without a marker gives kRingSlots.
        uint32_t pos = 0;
        while (pos < kRingSlots && __atomic_load_n(&m_ring[pos], __ATOMIC_ACQUIRE) != kEndMarker) ++pos;
        return pos;
    }

    ShmScratch m_scratch{"e2e-shm"};
    std::string m_dir, m_config, m_tableKey, m_ringKey, m_companionKey;
    std::unique_ptr<sim::SimServer> m_server;
    const share_t* m_table = nullptr;
    const uint16_t* m_ring = nullptr;
};

}  // namespace

TEST_F(EndToEndShm, MdpublisherTableAndShmReaderFollowTheMarket) {
    constexpr uint64_t kSeed = 77;
    const sim::SimConfig config = SmallMarket(UniqueDevice("shm"), kSeed);
    const SlotMap slots = SlotsOf(sim::Market(kSeed, config.instruments));
    m_server = std::make_unique<sim::SimServer>(config);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    CardRegisters regs(config.device);
    ASSERT_TRUE(regs.Ok());
    {
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << config.device
            << "\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 3\n"
            << m_scratch.KeyLines();
    }

    const auto started = Clock::now();
    ChildProcess publisher({kPublisher, m_config}, m_dir);
    // The reader starts once the publisher publishes (its idle time counts from its start):
    // waited for by the ring's count, which only grows.
    char err[512] = "";
    mdshm_view setup{};
    ASSERT_TRUE(WaitFor(
        [&] {
            if (setup.companion == nullptr && mdshm_attach(&setup, m_tableKey.c_str(), m_ringKey.c_str(),
                                                           m_companionKey.c_str(), err, sizeof err) != 0)
                return false;
            return __atomic_load_n(&setup.companion->header.ring_count, __ATOMIC_ACQUIRE) > 0;
        },
        std::chrono::seconds(60)))
        << "the publisher publishing: " << err << "\n"
        << publisher.Stdout() << publisher.Stderr();
    mdshm_detach(&setup);
    m_table = ShmScratch::Attach<const share_t>(m_tableKey);
    m_ring = ShmScratch::Attach<const uint16_t>(m_ringKey);
    ASSERT_NE(m_table, nullptr);
    ASSERT_NE(m_ring, nullptr);
    // A reader on the tape, whose key derives from the table key file (nothing new on disk),
    // and one on the ring; each leaves 3 s after the last update it saw. Each starts at the
    // writer's position when it attaches: the ring's reader starts once the tape's has said
    // where the publisher stands (its position is taken before), so it sees no change the
    // tape's reader could not.
    ChildProcess tapeReader({kReader, "-t", m_tableKey, "-r", m_ringKey, "-c", m_companionKey, "-T", "-w", "3"}, m_dir);
    OutputCounter tapeAttached(tapeReader.StderrPath(), "publisher state: ");
    ASSERT_TRUE(WaitFor([&] { return tapeAttached.Count() > 0; }, std::chrono::seconds(60)))
        << "the tape's reader attached\n"
        << tapeReader.Stderr();
    ChildProcess reader({kReader, "-t", m_tableKey, "-r", m_ringKey, "-c", m_companionKey, "-w", "3"}, m_dir);

    ASSERT_TRUE(WaitFor([&] { return m_server->Stats().changes >= 3000; }, std::chrono::seconds(40)));
    const uint32_t seen = RingPosition();
    ASSERT_TRUE(
        WaitFor([&] { return !regs.SnapshotPhase() && RingPosition() >= seen + 500; }, std::chrono::seconds(40)))
        << "the publisher is not live; 512 = " << regs.Get(EXANIC_FPGA_ORIG_DATA_SW);
    m_server->Stop();

    // Every frame applied: the table ends as the market did.
    const sim::Market& truth = m_server->GetMarket();
    ASSERT_EQ(SlotsOf(truth), slots);
    std::string differences;
    ASSERT_TRUE(
        WaitFor([&] { return (differences = TableDifferences(*m_table, truth)).empty(); }, std::chrono::seconds(60)))
        << "the table equal to the truth\n"
        << differences;
    EXPECT_EQ(m_table->shfe_inst_cnt, config.instruments);
    EXPECT_EQ(m_table->ine_inst_cnt, config.instruments);
    EXPECT_EQ(m_table->shfe_pktno, truth.PacketNo(sim::Exchange::SHFE));
    EXPECT_EQ(m_table->ine_pktno, truth.PacketNo(sim::Exchange::INE));

    // The companion header agrees: live, beating, every ring entry counted, every record whole.
    mdshm_view view;
    ASSERT_EQ(mdshm_attach(&view, m_tableKey.c_str(), m_ringKey.c_str(), m_companionKey.c_str(), err, sizeof err), 0)
        << err;
    EXPECT_EQ(mdshm_state_of(&view), static_cast<uint32_t>(MDSHM_STATE_LIVE));
    EXPECT_LT(mdshm_heartbeat_age_ns(&view), 5000000000LL);
    mdshm_counters counters;
    ASSERT_TRUE(WaitFor(
        [&] {
            mdshm_read_counters(&view, &counters);
            return counters.published == RingPosition();
        },
        std::chrono::seconds(20)))
        << counters.published << " published, ring at " << RingPosition();
    EXPECT_GE(counters.frames_received, counters.published);
    EXPECT_EQ(counters.snapshot_phases, 1u);
    EXPECT_EQ(counters.recoveries, 0u);
    EXPECT_GT(counters.last_snapshot_ns, 0u);
    for (const auto& [id, slot] : slots) {
        instrument rec;
        mdshm_read_info info;
        ASSERT_EQ(mdshm_copy_record(&view, slot, &rec, &info), MDSHM_COPY_OK) << id;
        EXPECT_EQ(memcmp(&rec, &m_table->instmts[slot], sizeof rec), 0) << id;
    }

    publisher.Signal(SIGINT);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    EXPECT_EQ(mdshm_state_of(&view), static_cast<uint32_t>(MDSHM_STATE_STOPPED));
    mdshm_detach(&view);
    EXPECT_NE(publisher.Stdout().find("received Ctrl + C signal in api.\n"), std::string::npos);
    EXPECT_EQ(reader.Wait(std::chrono::seconds(20)), 0) << reader.Stderr();
    EXPECT_EQ(tapeReader.Wait(std::chrono::seconds(20)), 0) << tapeReader.Stderr();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // The reader printed the last entries of the ring, in order, each with its record's id;
    // the last line of each slot shows the record as it ended.
    const uint32_t end = RingPosition();
    std::vector<std::string> lines;
    {
        std::istringstream in(reader.Stdout());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 500u);
    ASSERT_LE(lines.size(), end);
    std::map<uint32_t, std::string> lastLine;
    const uint32_t first = end - static_cast<uint32_t>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        uint32_t slot = 0;
        std::string id;
        fields >> slot >> id;
        ASSERT_EQ(slot, m_ring[first + i]) << "line " << i << ": " << lines[i];
        const auto known = slots.find(id);
        ASSERT_NE(known, slots.end()) << lines[i];
        EXPECT_EQ(known->second, slot) << lines[i];
        EXPECT_EQ(IdOf(m_table->instmts[slot]), id) << lines[i];
        lastLine[slot] = lines[i];
    }
    for (const auto& [slot, line] : lastLine) {
        const instrument& rec = m_table->instmts[slot];
        char expected[256];
        snprintf(expected, sizeof expected, "%u %.15s bid %.2f x %d ask %.2f x %d last %.2f", slot,
                 reinterpret_cast<const char*>(rec.inst_id), rec.bid_px[0], rec.bid_vol[0], rec.ask_px[0],
                 rec.ask_vol[0], rec.last_px);
        EXPECT_EQ(line, expected);
    }
    std::printf("mdpublisher: %.1f s, %u ring entries, %zu lines read, %zu slots\n", seconds, end, lines.size(),
                lastLine.size());

    // The tape's reader printed one line for every ring entry from where it started, in
    // order, each instrument's last line its final record.
    std::vector<std::string> changes;
    {
        std::istringstream in(tapeReader.Stdout());
        for (std::string line; std::getline(in, line);) changes.push_back(line);
    }
    ASSERT_GE(changes.size(), lines.size());
    ASSERT_LE(changes.size(), end);
    const uint32_t firstChange = end - static_cast<uint32_t>(changes.size());
    std::map<uint32_t, std::string> lastChange;
    for (size_t i = 0; i < changes.size(); ++i) {
        uint32_t slot = 0;
        std::istringstream(changes[i]) >> slot;
        ASSERT_EQ(slot, m_ring[firstChange + i]) << "change " << i << ": " << changes[i];
        lastChange[slot] = changes[i];
    }
    for (const auto& [slot, line] : lastLine) EXPECT_EQ(lastChange[slot], line) << slot;
}
