// mdfanout as a program between mdpublisher (on the simulator's market) and subscribers:
// when the market has stopped, every replica equals the shared-memory table and the
// simulator's truth, whatever happened on the way: a subscriber joining mid-run, one pushed
// past the high-water mark, mdpublisher or mdfanout killed and started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/SimHarness.h"
#include "e2e/TruthMatch.h"
#include "mdfeed/mdshm.h"
#include "mdfeed/subscriber.hpp"
#include "sim/serve/SimServer.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

using namespace e2e;
using mdfeed::Subscriber;
using mdfeed::SubscriberState;

namespace {

// The folder from which the tests start mdpublisher, mdfanout and mdsub, set by the build through
// a macro.
const std::string kBin = MDFEED_BIN_DIR;

// Owns the whole chain for one test. The order is StartMarket, StartPublisher, StartFanout, then
// AddSubscriber, because each step uses what the one before has set up: the configuration file,
// the shared-memory keys, the endpoints. Subscribers run on the test's own thread and make
// progress only inside Pump.
class FanoutRun : public testing::Test {
protected:
    // The endpoints are fixed once per test, so an mdfanout that is started again binds the same
    // addresses and the subscribers can find it without being told.
    void SetUp() override {
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        m_updates = "ipc://" + m_dir + "/updates";
        m_snapshots = "ipc://" + m_dir + "/snapshots";
    }
    // Takes the chain down from its reading end: subscribers, mdfanout, mdpublisher, then this
    // process's own view of the shared memory. The scratch area goes last, when its users are
    // gone.
    void TearDown() override {
        m_subs.clear();
        m_fanout.reset();
        m_publisher.reset();
        mdshm_detach(&m_view);
        if (m_server) m_server->Stop();
        ASSERT_TRUE(m_scratch.Remove());
    }

    // Starts the simulated market and writes the feed.ini that StartPublisher hands to
    // mdpublisher. The key lines come from m_scratch, the same source from which StartPublisher
    // and StartFanout take their keys, so the processes meet on the same segments.
    void StartMarket(uint64_t seed) {
        m_config = SmallMarket(UniqueDevice("fanout"), seed);
        m_server = std::make_unique<sim::SimServer>(m_config);
        std::string error;
        ASSERT_TRUE(m_server->Start(&error)) << error;
        std::ofstream out(m_dir + "/feed.ini");
        out << "[config]\ndevice = " << m_config.device
            << "\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 3\n"
            << m_scratch.KeyLines();
    }
    // Starts mdpublisher and waits until its table is live under a new run.
    void StartPublisher() {
        // The run to be replaced, or 0 on the first start when nothing is attached. A killed
        // publisher can leave its table marked live, so the state alone would not show that the
        // new process has taken over.
        const uint64_t oldRun = m_view.companion ? m_view.companion->header.run_id : 0;
        m_publisher =
            std::make_unique<ChildProcess>(std::vector<std::string>{kBin + "/mdpublisher", m_dir + "/feed.ini"}, m_dir);
        char err[512];
        ASSERT_TRUE(WaitFor(
            [&] {
                // Attaching is retried until it succeeds once; after that the view is kept. A
                // restarted publisher is therefore watched through the same mapping, by its
                // changed run_id.
                if (m_view.companion == nullptr &&
                    mdshm_attach(&m_view, m_scratch.TableKey().c_str(), m_scratch.RingKey().c_str(),
                                 m_scratch.CompanionKey().c_str(), err, sizeof err) != 0)
                    return false;
                return mdshm_state_of(&m_view) == MDSHM_STATE_LIVE && m_view.companion->header.run_id != oldRun;
            },
            std::chrono::seconds(60)))
            << "mdpublisher live: " << err << m_publisher->Stdout() << m_publisher->Stderr();
    }
    // Starts mdfanout on the scratch keys and endpoints, with `extra` appended to its arguments,
    // and returns once its standard output shows the "fan-out run" line, taken as the sign that it
    // is bound. On a restart the caller has already killed the old process and waited for it.
    void StartFanout(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kBin + "/mdfanout",
                                         "--table-key",
                                         m_scratch.TableKey(),
                                         "--ring-key",
                                         m_scratch.RingKey(),
                                         "--companion-key",
                                         m_scratch.CompanionKey(),
                                         "--updates",
                                         m_updates,
                                         "--snapshots",
                                         m_snapshots};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_fanout = std::make_unique<ChildProcess>(argv, m_dir);
        ASSERT_TRUE(WaitFor([&] { return m_fanout->Stdout().find("fan-out run") != std::string::npos; },
                            std::chrono::seconds(30)))
            << "mdfanout bound: " << m_fanout->Stdout() << m_fanout->Stderr();
    }
    // The returned reference stays valid while more subscribers are added, because the vector
    // holds pointers and growing it moves only those. It ends when TearDown clears the vector. The
    // large default limit suits a subscriber that keeps reading; the test of a slow one passes
    // small values.
    Subscriber& AddSubscriber(int highWaterMark = 100000, int buffer = -1) {
        mdfeed::SubscriberOptions o;
        o.updates = m_updates;
        o.snapshots = m_snapshots;
        o.receiveHighWaterMark = highWaterMark;
        o.receiveBuffer = buffer;
        m_subs.push_back(std::make_unique<Subscriber>(o));
        // An empty handler, so the subscriber's log lines are discarded.
        m_subs.back()->OnLog([](const std::string&) {});
        std::string error;
        EXPECT_TRUE(m_subs.back()->Start(&error)) << error;
        return *m_subs.back();
    }
    // Polls every subscriber not in `paused` until `done`; false after `timeout`.
    bool Pump(const std::function<bool()>& done, std::chrono::seconds timeout,
              const std::vector<const Subscriber*>& paused = {}) {
        // One deadline covers the whole wait. The condition is tested before the clock, so one
        // that already holds returns true without polling anybody.
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            // Subscribers are polled in turn on this thread, so conditions may read them without
            // locks. A paused one is skipped, and its messages pile up in the queues until those
            // are full.
            for (auto& s : m_subs)
                if (std::find(paused.begin(), paused.end(), s.get()) == paused.end())
                    s->Poll(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Waits for the simulator's total number of changes, polling the subscribers meanwhile so that
    // they do not fall behind. The total counts from the start of the market, so callers add to
    // the present figure: at 4000 changes, "+ 1500" waits for 5500.
    bool MarketReached(uint64_t changes) {
        return Pump([&] { return m_server->Stats().changes >= changes; }, std::chrono::seconds(60));
    }

    // "" when the replica holds exactly the table's live records, else the first difference.
    std::string ReplicaVersusTable(const Subscriber& sub) {
        // Walks the whole table and not just the slots the replica holds; otherwise a record
        // missing from the replica would go unnoticed.
        for (uint32_t slot = 0; slot < MDSHM_SLOT_COUNT; ++slot) {
            instrument shm, rep;
            // A record that cannot be copied counts as a difference. The caller compares again
            // within Pump, so a passing collision with the writer does no harm.
            if (mdshm_copy_record(&m_view, slot, &shm, nullptr) != MDSHM_COPY_OK) return "slot busy";
            const bool held = sub.Copy(slot, &rep);
            // A table slot is in use when its inst_id is not empty. If slot 7 is empty in the
            // table but held by the replica, the result is "slot 7 extra"; the other way round it
            // is "slot 7 missing".
            if (held != (shm.inst_id[0] != 0)) return "slot " + std::to_string(slot) + (held ? " extra" : " missing");
            if (held && memcmp(&shm, &rep, sizeof rep) != 0) return "slot " + std::to_string(slot) + " differs";
        }
        return "";
    }

    // Stops the market, waits for the publisher's ring to go quiet, then for every replica
    // to equal the table; and the table equals the truth.
    void StopMarketAndCompare() {
        // The market has to stop first: while it runs, table and replicas keep moving and a
        // comparison could differ at any moment.
        m_server->Stop();
        // No real count is expected to have this value, so the first look counts as a movement and
        // starts the quiet period from there.
        uint64_t last = ~0ull;
        auto lastMove = Clock::now();
        ASSERT_TRUE(Pump(
            [&] {
                const uint64_t now = m_view.companion->header.ring_count;
                if (now != last) {
                    last = now;
                    lastMove = Clock::now();
                }
                // Quiet means no new ring entry for 500 ms. If the count last moved at 2.0 s, the
                // wait ends at the first look from 2.5 s on; an entry at 2.4 s would start the
                // half second again.
                return Clock::now() - lastMove >= std::chrono::milliseconds(500);
            },
            std::chrono::seconds(30)))
            << "the publisher's ring going quiet";
        const sim::Market& truth = m_server->GetMarket();
        // The table is checked against the truth before any replica, so a mistake by the publisher
        // shows up here and is not mistaken for one in the fan-out.
        EXPECT_EQ(TableDifferences(*m_view.table, truth), "");
        for (size_t i = 0; i < m_subs.size(); ++i) {
            std::string diff;
            // The condition stores its latest difference in `diff`, so that a timeout can report
            // it. The state is tested first; while the subscriber is not live, the text of the
            // previous comparison stays.
            EXPECT_TRUE(Pump(
                [&] {
                    return m_subs[i]->State() == SubscriberState::Live &&
                           (diff = ReplicaVersusTable(*m_subs[i])).empty();
                },
                std::chrono::seconds(30)))
                << "subscriber " << i << " converging on the table: " << diff << " ("
                << mdfeed::SubscriberStateName(m_subs[i]->State()) << ")";
            size_t checked = 0;
            // Looks each instrument up by its slot and compares it with the simulator directly, so
            // the result does not rest on the table comparison alone.
            for (sim::Exchange e : {sim::Exchange::SHFE, sim::Exchange::INE}) {
                for (const sim::Instrument& inst : truth.Instruments(e)) {
                    instrument rec;
                    ASSERT_TRUE(m_subs[i]->Copy(inst.Slot(), &rec)) << "subscriber " << i << " " << inst.spec.id;
                    EXPECT_TRUE(RecordEqualsTruth(rec, inst)) << "subscriber " << i;
                    ++checked;
                }
            }
            // Two exchanges with m_config.instruments each. The count keeps the loops above from
            // passing merely because the truth listed too few instruments.
            EXPECT_EQ(checked, 2u * m_config.instruments);
            // Every frame came from the real mdfanout, so a single refused one means that the two
            // sides disagree about the wire format.
            EXPECT_EQ(m_subs[i]->Counters().malformed + m_subs[i]->Counters().foreignVersion, 0u);
        }
    }

    // Declared first and so destroyed last, after the members that use its folder and keys.
    ShmScratch m_scratch{"fanout"};
    std::string m_dir, m_updates, m_snapshots;
    sim::SimConfig m_config;
    std::unique_ptr<sim::SimServer> m_server;
    std::unique_ptr<ChildProcess> m_publisher, m_fanout;
    std::vector<std::unique_ptr<Subscriber>> m_subs;
    // Null pointers mean not yet attached; StartPublisher tests `companion` for this.
    mdshm_view m_view{nullptr, nullptr, nullptr, 0};
};

// Reads the CSV into rows keyed by the second column. A row needs at least five cells to be kept,
// so callers may read index 4 without checking; a repeated id keeps its last row. Cells are split
// at plain commas, with no handling of quotes.
std::map<std::string, std::vector<std::string>> CsvById(const std::string& text) {
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
        if (cells.size() > 4) rows[cells[1]] = cells;
    }
    return rows;
}

}  // namespace

// Subscribers from the start, one joining mid-run, one held back past the high-water mark,
// and mdsub writing its replica as CSV: all end equal to the table and the truth.
TEST_F(FanoutRun, EveryReplicaEndsAsTheMarketDid) {
    StartMarket(101);
    StartPublisher();
    // Queues towards a subscriber hold a few hundred messages: ample for one that reads, far
    // fewer than the thousand that pass while the slow one does not.
    StartFanout({"--sndhwm", "200", "--sndbuf", "8192"});
    // The two subscribers differ only in their limits: `early` has the generous defaults, `slow` a
    // queue of 16 messages and a buffer of 8192.
    Subscriber& early = AddSubscriber();
    Subscriber& slow = AddSubscriber(16, 8192);
    // A separate process that reads by itself. It is not in m_subs, so Pump and
    // StopMarketAndCompare leave it alone, and its replica is judged by the CSV at the end.
    ChildProcess mdsub(
        {kBin + "/mdsub", "--updates", m_updates, "--snapshots", m_snapshots, "--csv", m_dir + "/replica.csv"}, m_dir);
    ASSERT_TRUE(Pump([&] { return early.State() == SubscriberState::Live && slow.State() == SubscriberState::Live; },
                     std::chrono::seconds(30)))
        << "the first subscribers going live";
    // Lets the stream run well ahead before the next subscriber joins, so that one has to get the
    // earlier changes from a snapshot.
    ASSERT_TRUE(MarketReached(m_server->Stats().changes + 1500));

    Subscriber& late = AddSubscriber();
    ASSERT_TRUE(Pump([&] { return late.State() == SubscriberState::Live; }, std::chrono::seconds(30)))
        << "the subscriber joining mid-run going live";

    // The slow one reads nothing while the stream moves on by a thousand messages.
    const uint64_t held = slow.LastSeq();
    // If `held` is 2000, this waits until `early` has passed 3000. The queues for `slow` are
    // limited to 200 messages at the sender and 16 at the receiver, plus small socket buffers, so
    // a PUB socket has to drop part of the thousand.
    ASSERT_TRUE(Pump([&] { return early.LastSeq() >= held + 1000; }, std::chrono::seconds(60), {&slow}))
        << "the stream moving on";
    // `slow` is polled again here. It first works off what was queued, then meets a sequence
    // number that does not follow on.
    ASSERT_TRUE(Pump([&] { return slow.Counters().gaps >= 1; }, std::chrono::seconds(30)))
        << "the slow subscriber seeing its gap";
    EXPECT_GE(slow.Counters().resyncs, 1u);
    // More changes after the resynchronisation, so that `slow` has to go on applying updates and
    // does not end on its snapshot alone.
    ASSERT_TRUE(MarketReached(m_server->Stats().changes + 1000));

    StopMarketAndCompare();
    // One slow reader must not cost the others anything: the subscriber that kept reading has
    // missed nothing and needed no second snapshot.
    EXPECT_EQ(early.Counters().gaps, 0u);
    EXPECT_EQ(early.Counters().resyncs, 0u);
    EXPECT_GT(early.Counters().updatesApplied, 100u);

    // mdsub's replica, written at SIGTERM, holds every instrument at its last change.
    const sim::Market& truth = m_server->GetMarket();
    mdsub.Signal(SIGTERM);
    // The file is read only after the process has ended, so the CSV is complete by then.
    ASSERT_EQ(mdsub.Wait(std::chrono::seconds(30)), 0) << mdsub.Stderr();
    const auto rows = CsvById(ChildProcess::Slurp(m_dir + "/replica.csv"));
    EXPECT_EQ(rows.size(), 2u * m_config.instruments) << mdsub.Stderr();
    for (sim::Exchange e : {sim::Exchange::SHFE, sim::Exchange::INE}) {
        for (const sim::Instrument& inst : truth.Instruments(e)) {
            const auto it = rows.find(inst.spec.id);
            ASSERT_NE(it, rows.end()) << inst.spec.id;
            // The fifth column is compared with the number of the instrument's last change, so a
            // replica that missed the final update would show an older number.
            EXPECT_EQ(it->second[4], std::to_string(inst.state.changeNo)) << inst.spec.id;
        }
    }
    EXPECT_NE(mdsub.Stdout().find(" bid "), std::string::npos) << "mdsub prints the updates it applies";
}

// mdpublisher killed and started again, then mdfanout killed and started again: the
// subscribers notice each, resynchronise and end equal to the table and the truth.
TEST_F(FanoutRun, SubscribersConvergeAfterEitherSideRestarts) {
    StartMarket(202);
    StartPublisher();
    // A short silence limit, so that the subscribers hear of the killed publisher soon.
    StartFanout({"--silence-ms", "500"});
    Subscriber& a = AddSubscriber();
    Subscriber& b = AddSubscriber();
    // Used again after each restart, together with a check of the run: on its own it could still
    // be true from before the restart.
    auto bothLive = [&] { return a.State() == SubscriberState::Live && b.State() == SubscriberState::Live; };
    ASSERT_TRUE(Pump(bothLive, std::chrono::seconds(30))) << "the subscribers going live";
    ASSERT_TRUE(MarketReached(m_server->Stats().changes + 1000));

    // Kept from before the kill, to tell the new run from the old one.
    const uint64_t publisherRun = a.PublisherRun();
    // SIGKILL cannot be caught, so the publisher gets no chance to mark its table as stopped or to
    // say goodbye. The subscribers have to learn of it from its silence.
    m_publisher->Signal(SIGKILL);
    m_publisher->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(Pump([&] { return a.PublisherSilent() && b.PublisherSilent(); }, std::chrono::seconds(30)))
        << "the subscribers told of a silent publisher";
    StartPublisher();
    // Waits for both conditions at once: live again, and on a run other than the one remembered.
    ASSERT_TRUE(Pump([&] { return bothLive() && a.PublisherRun() != publisherRun && b.PublisherRun() != publisherRun; },
                     std::chrono::seconds(60)))
        << "the subscribers live on the new publisher run";
    EXPECT_GE(a.Counters().resyncs, 1u);
    // Changes made after the restart have to reach the replicas as well, beyond the snapshot that
    // brought them back.
    ASSERT_TRUE(MarketReached(m_server->Stats().changes + 1000));

    const uint64_t fanoutRun = a.FanoutRun();
    // The killed process cannot remove its ipc socket files, and the new one has to bind the same
    // paths. The subscribers are not recreated; they have to reconnect by themselves.
    m_fanout->Signal(SIGKILL);
    m_fanout->Wait(std::chrono::seconds(30));
    StartFanout({"--silence-ms", "500"});
    ASSERT_TRUE(Pump([&] { return bothLive() && a.FanoutRun() != fanoutRun && b.FanoutRun() != fanoutRun; },
                     std::chrono::seconds(60)))
        << "the subscribers live on the new fan-out run";
    ASSERT_TRUE(MarketReached(m_server->Stats().changes + 1000));

    StopMarketAndCompare();
    // The orderly way out, in contrast to the kills above: on SIGTERM mdfanout has to exit with 0
    // and have printed its summary.
    m_fanout->Signal(SIGTERM);
    EXPECT_EQ(m_fanout->Wait(std::chrono::seconds(30)), 0) << m_fanout->Stderr();
    EXPECT_NE(m_fanout->Stdout().find("updates read"), std::string::npos) << m_fanout->Stdout();
}
