// Two card hosts fed one market: one `exanic-sim serve` playing the exchange to card A and
// card B, and on each host its own mdpublisher (own INI and key files) and, on the network,
// its own mdfanout. With a network, each card host is a network namespace joined to a
// consumer host by a link of its own, and the consumers run there; without one, the
// programs run here. A test states a fault on host A and what must hold; the rig starts,
// stops, kills and compares.
//
// A consumer of both hosts is Subscribe({&A(), &B()}, ...) (one --updates/--snapshots pair
// per host), its replica held to ReplicaVersusTables(..., {&A(), &B()}); the faults of
// HostFaults.h ride out with RideOut, the same for every consumer.
//
// Every System V segment the publishers make (their tapes' derived keys too), the cards,
// the namespaces and the scratch folder are removed at the end, pass or fail.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TruthFile.h"
#include "e2e/SimHarness.h"
#include "mdfeed/mdshm.h"
#include "support/NetnsHosts.h"
#include "support/Process.h"
#include "support/ShmScratch.h"
#include "vcard/VirtualCard.h"

namespace redundancy {

using e2e::Clock;
using e2e::WaitFor;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline const std::string kBin = MDFEED_BIN_DIR;
inline constexpr const char* kConsumer = "consumer";

struct CardHost {
    std::string name;    // "a" or "b": the host, and the end of its card's name
    std::string device;  // its virtual card
    std::unique_ptr<ShmScratch> shm;
    mdshm_view view{nullptr, nullptr, nullptr, 0};
    const NetnsHosts::Link* link = nullptr;  // to the consumer host; addressA is this host's end
    ChildProcess* publisher = nullptr;
    ChildProcess* fanout = nullptr;

    std::string Ini() const { return shm->Dir() + "/feed.ini"; }
    // Each namespace has its ports to itself: the fan-out's usual ones, on the link's address.
    // Without a network, sockets in the host's scratch folder.
    std::string Updates() const {
        return link ? "tcp://" + link->addressA + ":7570" : "ipc://" + shm->Dir() + "/updates";
    }
    std::string Snapshots() const {
        return link ? "tcp://" + link->addressA + ":7571" : "ipc://" + shm->Dir() + "/snapshots";
    }
    uint64_t RingCount() const { return view.companion ? view.companion->header.ring_count : 0; }
};

// Every record host `h`'s publisher put on its tape from ring position `from` on (empty, with
// the reason in *error, when the tape cannot say).
inline std::vector<instrument> TapeSince(const CardHost& h, uint64_t from, std::string* error) {
    mdshm_tape tape;
    char err[512] = "";
    if (mdshm_tape_attach(&tape, h.shm->TableKey().c_str(), nullptr, err, sizeof err) != 0) {
        *error = err;
        return {};
    }
    std::vector<instrument> out;
    mdshm_cursor cursor{};
    cursor.run_id = h.view.companion->header.run_id;
    cursor.next = from;
    mdshm_tape_entry entry;
    uint64_t lost = 0;
    int r;
    while ((r = mdshm_tape_next(&h.view, &tape, &cursor, &entry, &lost)) == MDSHM_NEXT_UPDATE)
        out.push_back(entry.record);
    mdshm_tape_detach(&tape);
    if (r != MDSHM_NEXT_NONE) *error = "the tape ended in " + std::to_string(r) + ", " + std::to_string(lost) + " lost";
    return out;
}

class CardHosts : public testing::Test {
public:
    explicit CardHosts(bool network) : m_network(network) {}

    void SetUp() override {
        char tmpl[] = "/tmp/mdfeed-redundancy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_hosts = std::make_unique<NetnsHosts>("rdn", m_dir);
        if (m_network) {
            const std::string why = m_hosts->Unavailable();
            if (!why.empty()) GTEST_SKIP() << why;
        }
        const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++s_rigs);
        for (const char* name : {"a", "b"}) {
            auto h = std::make_unique<CardHost>();
            h->name = name;
            h->device = "rdn-" + tag + "-" + name;
            h->shm = std::make_unique<ShmScratch>(std::string("redundancy-") + name);
            ASSERT_TRUE(h->shm->Ok());
            std::ofstream(h->Ini()) << "[config]\ndevice = " << h->device
                                    << "\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\n"
                                    << "log_level = 7\n"
                                    << h->shm->KeyLines();
            m_cardHosts.push_back(std::move(h));
        }
        if (m_network) {
            for (const char* host : {"a", "b", kConsumer}) ASSERT_TRUE(m_hosts->AddHost(host)) << m_hosts->Error();
            for (auto& h : m_cardHosts) {
                h->link = m_hosts->Connect(h->name, kConsumer);
                ASSERT_NE(h->link, nullptr) << m_hosts->Error();
            }
        }
    }

    void TearDown() override {
        if (m_hosts) m_hosts->RemoveAll();
        m_local.clear();
        m_simulator.reset();
        for (auto& h : m_cardHosts) {
            mdshm_detach(&h->view);
            vcard::VirtualCard::Remove(h->device);  // a simulator killed leaves its cards
            EXPECT_TRUE(h->shm->Remove());
        }
        if (!m_dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + m_dir + "'").c_str()), 0);
        }
    }

    CardHost& A() { return *m_cardHosts[0]; }
    CardHost& B() { return *m_cardHosts[1]; }
    std::string Truth() const { return m_dir + "/truth.csv"; }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // One market of 48 instruments per exchange at `rate` (2000) changes a second to both
    // cards; `extra`: more options, per-card faults among them ("--fault-gap", A().device +
    // "=1/3000").
    void StartSimulator(uint64_t seed, const std::vector<std::string>& extra = {}, int rate = 2000) {
        std::vector<std::string> argv{kBin + "/exanic-sim",
                                      "serve",
                                      "--device",
                                      A().device,
                                      "--device",
                                      B().device,
                                      "--seed",
                                      std::to_string(seed),
                                      "--instruments",
                                      "48",
                                      "--rate",
                                      std::to_string(rate),
                                      "--resnapshot",
                                      "1.5",
                                      "--mss",
                                      "536",
                                      "--burst",
                                      "32",
                                      "--burst-pause-us",
                                      "500",
                                      "--status",
                                      "0.2",
                                      "--truth",
                                      Truth()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_simulator = std::make_unique<ChildProcess>(argv, m_dir);
        ASSERT_TRUE(WaitFor([&] { return m_simulator->Stderr().find("exanic-sim: serving") != std::string::npos; },
                            seconds(30)))
            << "exanic-sim serving both cards: " << m_simulator->Stderr();
    }

    // The simulator's last status line of host `h`'s card ("" before the first): "512 off,
    // 513 on | port0 ... | snapshots N served, N completed | faults ...".
    std::string CardStatus(const CardHost& h) const {
        const std::string err = m_simulator->Stderr();
        const std::string head = "exanic-sim: card " + h.device + " | ";
        const size_t at = err.rfind(head);
        if (at == std::string::npos) return "";
        const size_t end = err.find('\n', at);
        return err.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
    }

    // Starts the host's mdpublisher and waits until its table is live under a new run.
    void StartPublisher(CardHost& h) {
        const uint64_t oldRun = h.view.companion ? h.view.companion->header.run_id : 0;
        h.publisher = &Run(h.name, {kBin + "/mdpublisher", h.Ini()});
        char err[512] = "";
        ASSERT_TRUE(WaitFor(
            [&] {
                if (h.view.companion == nullptr &&
                    mdshm_attach(&h.view, h.shm->TableKey().c_str(), h.shm->RingKey().c_str(),
                                 h.shm->CompanionKey().c_str(), err, sizeof err) != 0)
                    return false;
                return mdshm_state_of(&h.view) == MDSHM_STATE_LIVE && h.view.companion->header.run_id != oldRun;
            },
            seconds(60)))
            << "host " << h.name << "'s mdpublisher live: " << err << h.publisher->Stdout() << h.publisher->Stderr();
    }

    void StartFanout(CardHost& h, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{kBin + "/mdfanout", "--table-key",     h.shm->TableKey(),     "--ring-key",
                                      h.shm->RingKey(),   "--companion-key", h.shm->CompanionKey(), "--updates",
                                      h.Updates(),        "--snapshots",     h.Snapshots()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        h.fanout = &Run(h.name, argv);
        ASSERT_TRUE(WaitFor([&] { return h.fanout->Stdout().find("fan-out run") != std::string::npos; }, seconds(30)))
            << "host " << h.name << "'s mdfanout bound: " << h.fanout->Stdout() << h.fanout->Stderr();
    }

    // An mdsub on the consumer host following `sources` (one --updates/--snapshots pair per
    // host, in order), its replica written to `csv` at its end.
    ChildProcess& Subscribe(const std::vector<CardHost*>& sources, const std::string& csv,
                            const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{kBin + "/mdsub"};
        for (const CardHost* h : sources)
            argv.insert(argv.end(), {"--updates", h->Updates(), "--snapshots", h->Snapshots()});
        argv.insert(argv.end(), {"--csv", Path(csv)});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Run(kConsumer, argv);
    }
    static bool Live(const ChildProcess& sub) { return sub.Stderr().find("mdsub: live") != std::string::npos; }

    // The simulator (with `simulator`: more options) and both hosts.
    void StartBothHosts(uint64_t seed, const std::vector<std::string>& simulator = {}) {
        ASSERT_NO_FATAL_FAILURE(StartSimulator(seed, simulator));
        ASSERT_NO_FATAL_FAILURE(StartHost(A()));
        ASSERT_NO_FATAL_FAILURE(StartHost(B()));
    }
    // The market stops; both tables equal the truth.
    void StopMarketAndCheckTables() {
        ASSERT_NO_FATAL_FAILURE(StopMarket());
        EXPECT_EQ(TableVersusTruth(A()), "");
        EXPECT_EQ(TableVersusTruth(B()), "");
    }

    // A host brought up (its publisher, then its fan-out) and killed (both, SIGKILL).
    void StartHost(CardHost& h) {
        ASSERT_NO_FATAL_FAILURE(StartPublisher(h));
        if (m_network) {
            ASSERT_NO_FATAL_FAILURE(StartFanout(h));
        }
    }
    void KillHost(CardHost& h) {
        if (h.fanout) Kill(h.fanout);
        if (h.publisher) Kill(h.publisher);
    }

    // Kills a process of the rig with SIGKILL and waits for its end.
    static void Kill(ChildProcess*& p) {
        ASSERT_NE(p, nullptr);
        p->Signal(SIGKILL);
        p->Wait(seconds(30));
        p = nullptr;
    }

    // Both tables have moved by `changes` more entries from where they stand now.
    void MarketMoves(uint64_t changes) {
        const uint64_t a = A().RingCount(), b = B().RingCount();
        ASSERT_TRUE(
            WaitFor([&] { return A().RingCount() >= a + changes && B().RingCount() >= b + changes; }, seconds(60)))
            << "the market moving on both hosts: A at " << A().RingCount() << ", B at " << B().RingCount();
    }
    // Host B's table has moved by `changes` (host A may be down).
    void MarketMovesOnB(uint64_t changes) {
        const uint64_t b = B().RingCount();
        ASSERT_TRUE(WaitFor([&] { return B().RingCount() >= b + changes; }, seconds(60)))
            << "the market moving on host B: at " << B().RingCount();
    }

    // Stops the market: the simulator writes the truth and ends; then every publisher's
    // ring goes quiet.
    void StopMarket() {
        m_simulator->Signal(SIGTERM);
        ASSERT_EQ(m_simulator->Wait(seconds(30)), 0) << m_simulator->Stderr();
        struct stat st;
        ASSERT_EQ(stat(Truth().c_str(), &st), 0) << "the truth file";
        for (auto& h : m_cardHosts) {
            if (h->publisher == nullptr) continue;
            ASSERT_TRUE(
                e2e::WaitSettled([&] { return static_cast<int64_t>(h->RingCount()); }, milliseconds(500), seconds(30)))
                << "host " << h->name << "'s ring going quiet";
        }
    }

    // "" when host `h`'s table equals the truth.
    std::string TableVersusTruth(CardHost& h) {
        if (h.view.table == nullptr) return "no table";
        return redundancy::TableVersusTruth(*h.view.table, Truth());
    }

    // Waits for a subscriber to be quiet after the market stopped, ends it, and compares its
    // replica with the tables of `hosts`: "" when it ended live and each of its lines is the
    // same slot's line of one of the tables (a single source's replica: of its host's
    // table; a merged one: of whichever host's copy came first).
    std::string ReplicaVersusTables(ChildProcess& sub, const std::string& csv, const std::vector<CardHost*>& hosts) {
        const bool quiet =
            e2e::WaitSettled([&] { return static_cast<int64_t>(OutputSize(sub)); }, milliseconds(1000), seconds(60));
        if (!quiet) return "still printing updates a minute after the market stopped";
        sub.Signal(SIGTERM);
        if (sub.Wait(seconds(30)) != 0) return "mdsub did not end cleanly: " + sub.Stderr();
        // The closing line names the state it ended in.
        if (sub.Stderr().find("mdsub: live, seq") == std::string::npos) return "not live at the end: " + sub.Stderr();
        std::vector<std::string> tables;
        for (const CardHost* h : hosts) {
            if (h->view.table == nullptr) return "no table on host " + h->name;
            tables.push_back(TableCsv(*h->view.table));
        }
        return LinesFromAny(ChildProcess::Slurp(Path(csv)), tables);
    }

    // The closing line of an ended mdsub: "... N snapshots, N resyncs, N gaps, ...".
    static bool Untouched(const ChildProcess& sub) {
        return sub.Stderr().find("updates applied, 1 snapshots, 0 resyncs, 0 gaps") != std::string::npos;
    }

    ChildProcess& Run(const std::string& host, const std::vector<std::string>& argv) {
        if (m_network) return m_hosts->Run(host, argv);
        m_local.push_back(std::make_unique<ChildProcess>(argv, m_dir));
        return *m_local.back();
    }
    NetnsHosts& Hosts() { return *m_hosts; }
    bool Networked() const { return m_network; }

private:
    static size_t OutputSize(const ChildProcess& p) {
        struct stat st;
        return stat(p.StdoutPath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }

    static inline int s_rigs = 0;
    const bool m_network;
    std::string m_dir;
    std::unique_ptr<NetnsHosts> m_hosts;
    std::unique_ptr<ChildProcess> m_simulator;
    std::vector<std::unique_ptr<CardHost>> m_cardHosts;
    std::vector<std::unique_ptr<ChildProcess>> m_local;
};

}  // namespace redundancy
