// The card's receive time from the frame to every reader: the virtual card's clock held at a
// known count for each frame, mdpublisher on it, mdfanout on its segments, a subscriber here,
// and two archivers into this test's own ClickHouse, one on the shared memory and one on the
// fan-out (--connect). The same ns come out of the tape, the subscriber's stream and both
// archives' card_recv_ns.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "mdfeed/mdshm.h"
#include "mdfeed/subscriber.hpp"
#include "support/CardFeeder.h"
#include "support/ClickHouseServer.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

using archive_test::ParseTsv;
using archive_test::ToU64;
using archive_test::WaitFor;
using std::chrono::seconds;

namespace {

// Set by the build: the directory holding mdpublisher, mdfanout and mdarchive, which the test runs
// as real processes.
const std::string kBin = MDFEED_BIN_DIR;

// Multiplies before dividing so only the final fraction is cut off: 7 ticks at 300000000 Hz give
// 23 ns. The product needs 128 bits, since ticks times 1000000000 no longer fits 64 bits from
// about 18.4 billion ticks on.
uint64_t NsOf(int64_t ticks, uint32_t hz) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000000u / hz);
}

// Owns the processes, the server and the subscriber, so that TearDown can stop them in order even
// when an ASSERT ends the test body early.
class StampsEndToEnd : public testing::Test {
protected:
    StampsEndToEnd() : m_scratch("e2estamps") {}
    void TearDown() override {
        // The update callback refers to local variables of the test body, which are gone by now,
        // so nothing may poll the subscriber from here on.
        m_sub.reset();
        // Readers stop before what they read from: the archivers, then the fan-out. A pointer is
        // null when the body ended before that process was started.
        for (ChildProcess* child : {m_fanArchiver.get(), m_shmArchiver.get(), m_fanout.get()})
            if (child != nullptr) {
                child->Signal(SIGTERM);
                child->Wait(seconds(30));
            }
        m_fanArchiver.reset();
        m_shmArchiver.reset();
        m_fanout.reset();
        // The publisher goes last, as the other processes read its shared memory. It is also the
        // one process whose exit code is checked.
        if (m_publisher) {
            m_publisher->Signal(SIGINT);
            EXPECT_EQ(m_publisher->Wait(), 0) << m_publisher->Stderr();
        }
        m_publisher.reset();
        EXPECT_TRUE(m_scratch.Remove());
    }

    // The rows of the updates to `inst` in `database`, as change number -> card_recv_ns.
    std::map<uint32_t, uint64_t> Stamps(const std::string& database, const std::string& inst) {
        // A failed query gives an empty map, the same as no rows yet, so a caller can simply poll
        // until enough rows are there. Being keyed by change number, the map hides repeated rows:
        // this checks stamps, not row counts.
        bool ok = false;
        const std::string body = m_server.Query(
            "SELECT change_no, card_recv_ns FROM " + database + ".ticks WHERE source = 0 AND change_no > " +
                std::to_string(kSnapChangeNo) + " AND inst_id = '" + inst + "' ORDER BY change_no FORMAT TabSeparated",
            &ok);
        std::map<uint32_t, uint64_t> out;
        if (!ok) return out;
        for (const std::vector<std::string>& f : ParseTsv(body))
            if (f.size() == 2) out[static_cast<uint32_t>(ToU64(f[0]))] = ToU64(f[1]);
        return out;
    }
    // Gives ~0 when the query fails, for instance while the table does not exist yet, so a wait
    // for a small count just goes on.
    uint64_t Scalar(const std::string& sql) {
        bool ok = false;
        const std::string body = m_server.Query(sql, &ok);
        return ok ? ToU64(body) : ~0ull;
    }
    // Called within the waits on other processes too, so the subscriber goes on being polled while
    // the test waits for something else.
    void Pump() { m_sub->Poll(std::chrono::milliseconds(1)); }

    // Declared first and so destroyed last, after the server and the processes that were given
    // paths and keys from it.
    ShmScratch m_scratch;
    ClickHouseServer m_server;
    std::unique_ptr<ChildProcess> m_publisher, m_fanout, m_shmArchiver, m_fanArchiver;
    std::unique_ptr<mdfeed::Subscriber> m_sub;
};

TEST_F(StampsEndToEnd, HeldCardStampsComeOutOfTheTapeTheStreamAndBothArchives) {
    ASSERT_TRUE(m_scratch.Ok());
    const std::string dir = m_scratch.Dir();
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;

    CardFeeder feeder;
    ASSERT_TRUE(feeder.Ready());
    const std::string config = dir + "/feed.ini";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // publisher is started on it.
    std::ofstream(config) << "[config]\ndevice = " << feeder.Device()
                          << "\ninsts = all\ncpucore = -1\nlog_level = 3\nshfe2ps = enabled\nine2ps = enabled\n"
                          << m_scratch.KeyLines();
    m_publisher = std::make_unique<ChildProcess>(std::vector<std::string>{kBin + "/mdpublisher", config}, dir);
    // The register serves as a handshake: the snapshots are pushed once it reads 1, and nothing
    // else starts until it is back at 0.
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1)) << m_publisher->Stderr();
    feeder.PushSnapshots();
    ASSERT_TRUE(feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0)) << m_publisher->Stderr();

    const std::string updates = "ipc://" + dir + "/updates", snapshots = "ipc://" + dir + "/snapshots";
    // The silence limit of 3600000 ms is an hour, far longer than any wait here. The metrics name
    // returns below as the file name stamps.prom and as the fanout label.
    m_fanout = std::make_unique<ChildProcess>(
        std::vector<std::string>{kBin + "/mdfanout", "--table-key", m_scratch.TableKey(), "--ring-key",
                                 m_scratch.RingKey(), "--companion-key", m_scratch.CompanionKey(), "--updates", updates,
                                 "--snapshots", snapshots, "--silence-ms", "3600000", "--metrics-dir", dir + "/metrics",
                                 "--metrics-name", "stamps"},
        dir);
    ASSERT_TRUE(
        WaitFor([&] { return m_fanout->Stdout().find("attached to the publisher") != std::string::npos; }, seconds(30)))
        << "mdfanout attached: " << m_fanout->Stdout() << m_fanout->Stderr();

    // The subscriber keeps each update's receive time as the callback sees it.
    std::map<uint32_t, uint64_t> streamed;  // change number -> RecvNs in the callback
    mdfeed::SubscriberOptions o;
    o.updates = updates;
    o.snapshots = snapshots;
    m_sub = std::make_unique<mdfeed::Subscriber>(o);
    m_sub->OnUpdate([&](uint32_t slot, const instrument& rec, const mdfanout_header&) {
        // Every frame below changes slot 1, which the tape check confirms. The map is later
        // compared whole, so a further change to this slot showing up here would fail the test.
        if (slot == 1) streamed[rec.change_no] = m_sub->RecvNs(slot);
    });
    ASSERT_TRUE(m_sub->Start(&error)) << error;
    ASSERT_TRUE(WaitFor(
        [&] {
            Pump();
            return m_sub->State() == mdfeed::SubscriberState::Live;
        },
        seconds(30)))
        << "the subscriber going live: " << m_fanout->Stdout();

    // Five updates cannot fill a batch of 100 rows by themselves, so the short time limit keeps
    // the waits on the archives brief.
    const std::vector<std::string> common{"--url", m_server.Url(), "--batch-rows", "100", "--batch-ms", "50"};
    // Finds the shared memory through the publisher's own config file, which holds the keys. Each
    // archiver has its own database and spool directory, so neither one's rows can stand in for
    // the other's.
    std::vector<std::string> shm{kBin + "/mdarchive", "--feed-config",   config, "--database", "shm",
                                 "--spool-dir",       dir + "/spool-shm"};
    shm.insert(shm.end(), common.begin(), common.end());
    m_shmArchiver = std::make_unique<ChildProcess>(shm, dir);
    std::vector<std::string> fan{kBin + "/mdarchive", "--connect", updates,       "--snapshots",     snapshots,
                                 "--database",        "fan",       "--spool-dir", dir + "/spool-fan"};
    fan.insert(fan.end(), common.begin(), common.end());
    m_fanArchiver = std::make_unique<ChildProcess>(fan, dir);
    // Each archiver past its start: the shared-memory one has written the table it began from,
    // the other follows the fan-out live.
    ASSERT_TRUE(WaitFor(
        [&] {
            Pump();
            return Scalar("SELECT count() FROM shm.events WHERE kind = 'dump'") == 1 &&
                   m_fanArchiver->Stderr().find("the fan-out feed is live") != std::string::npos;
        },
        seconds(60)))
        << "both archivers started:\n"
        << m_shmArchiver->Stderr() << "\n"
        << m_fanArchiver->Stderr();

    mdshm_view view;
    char err[256];
    ASSERT_EQ(mdshm_attach(&view, m_scratch.TableKey().c_str(), m_scratch.RingKey().c_str(),
                           m_scratch.CompanionKey().c_str(), err, sizeof err),
              0)
        << err;
    mdshm_tape tape;
    ASSERT_EQ(mdshm_tape_attach(&tape, m_scratch.TableKey().c_str(), nullptr, err, sizeof err), 0) << err;
    // Read before the first frame is pushed, so frame k takes position before + k. With 120 here,
    // the first frame is at position 120 and is published once the count reaches 121.
    const uint64_t before = __atomic_load_n(&view.companion->header.ring_count, __ATOMIC_ACQUIRE);

    // Stamps a little apart and odd, from the host's time on; each frame published before the
    // clock is held at the next.
    vcard::VirtualCard& card = feeder.Card();
    const uint32_t hz = card.TickHz();
    const int64_t t0 = card.Now();
    constexpr int kFrames = 5;
    std::map<uint32_t, uint64_t> want;  // change number -> the card's ns
    for (int k = 0; k < kFrames; ++k) {
        // Offsets from t0 are 1, 12345681, 24691361 and so on, 12345680 ticks apart, so a stamp
        // taken from a neighbouring frame cannot pass for the right one.
        const int64_t at = t0 + k * int64_t{12345677} + 3 * k + 1;
        // Numbering starts just above the snapshot's change number, which is the bound the query
        // in Stamps filters on.
        const uint32_t change = static_cast<uint32_t>(kSnapChangeNo + 1 + k);
        want[change] = NsOf(at, hz);
        // The clock must be held before the push, and the wait below must end before the next
        // hold, or a frame could be stamped with another frame's time.
        card.HoldClock(at);
        feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, static_cast<int32_t>(change)).HighestPrice(10 + k));
        ASSERT_TRUE(WaitFor(
            [&] {
                Pump();
                return __atomic_load_n(&view.companion->header.ring_count, __ATOMIC_ACQUIRE) >= before + k + 1;
            },
            seconds(60)))
            << "change " << change << " published: " << m_publisher->Stderr();
    }
    card.ReleaseClock();

    // The tape.
    std::string inst;
    uint64_t measured = 0;  // changes whose publication time the tape gives
    for (int k = 0; k < kFrames; ++k) {
        // The mask turns a position into an index, which relies on the count being a power of two:
        // with 1024 entries, position 1030 is at index 6. The position check then rules out an
        // entry left from another lap.
        const mdshm_tape_entry& e = tape.entries[(before + k) & (tape.count - 1)];
        SCOPED_TRACE("tape position " + std::to_string(before + k));
        ASSERT_EQ(e.position, before + k);
        ASSERT_EQ(e.slot, 1u);
        EXPECT_EQ(e.recv_ns, want[e.record.change_no]);
        inst = reinterpret_cast<const char*>(e.record.inst_id);
        // Zero and 0xFFFFFFFF are not counted as measured delays. The total is what the fan-out's
        // histogram must arrive at below.
        measured += e.pub_delay_ns != 0 && e.pub_delay_ns != 0xFFFFFFFFu;
    }
    EXPECT_GE(measured, 1u) << "the first publication after a heartbeat is measured";
    // Entries are read in place, so detaching has to wait until the instrument name and the total
    // have been copied out.
    mdshm_tape_detach(&tape);
    mdshm_detach(&view);

    // The stream, as the subscriber's callback sees it.
    ASSERT_TRUE(WaitFor(
        [&] {
            Pump();
            return streamed.size() >= static_cast<size_t>(kFrames);
        },
        seconds(30)))
        << streamed.size() << " of " << kFrames << " updates streamed: " << m_fanout->Stderr();
    EXPECT_EQ(streamed, want) << "the receive times the subscriber was given";

    // The fan-out's publication-to-sending histogram: one observation for each measured
    // change, each under a second (both ends by the host's clock, whatever the card's says).
    const std::string prom = dir + "/metrics/stamps.prom";
    // Reads the file afresh on each call and matches the full series name, labels included, at the
    // start of a line. Without the file or the series it gives ~0, which keeps the wait below
    // going.
    const auto figure = [&](const std::string& series) -> uint64_t {
        std::ifstream in(prom);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(series + " ", 0) == 0) return ToU64(line.substr(series.size() + 1));
        return ~0ull;
    };
    const std::string count = "mdfanout_publish_to_send_seconds_count{fanout=\"stamps\"}";
    ASSERT_TRUE(WaitFor([&] { return figure(count) == measured; }, seconds(30)))
        << "the histogram counting " << measured << " changes: " << ClickHouseServer::Slurp(prom) << m_fanout->Stdout()
        << m_fanout->Stderr();
    // Prometheus buckets are cumulative, so this one equalling the total count means no
    // observation took longer than a second.
    EXPECT_EQ(figure("mdfanout_publish_to_send_seconds_bucket{fanout=\"stamps\",le=\"1\"}"), measured);

    // Both archives.
    for (const char* database : {"shm", "fan"}) {
        SCOPED_TRACE(database);
        std::map<uint32_t, uint64_t> archived;
        const bool whole = WaitFor(
            [&] {
                Pump();
                // Assigning inside the condition keeps the last result, which the failure message
                // and the comparison below both use.
                return (archived = Stamps(database, inst)).size() >= static_cast<size_t>(kFrames);
            },
            seconds(60));
        ASSERT_TRUE(whole) << archived.size() << " of " << kFrames << " rows of " << inst << ":\n"
                           << (database == std::string("shm") ? m_shmArchiver : m_fanArchiver)->Stderr();
        EXPECT_EQ(archived, want) << "card_recv_ns of the update rows";
    }
}

}  // namespace
