// Two hosts on one machine: mdfanout runs in one network namespace (the card's host; a
// network namespace does not separate System V IPC, so it still reads the segments), the
// subscribers in another, the two joined by a veth pair. On the address it is given, the
// other host gets the feed by TCP and by PGM multicast, and both replicas end equal to the
// table; a fan-out left on its default loopback address is out of the other host's reach.
// Needs root and iproute2; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "RecorderCsv.h"
#include "archive/FakePublisher.h"
#include "e2e/SimHarness.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace {

const std::string kBin = MDFEED_BIN_DIR;
constexpr uint32_t kSlots = 20;

std::string IpCommand() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// The recorder-format CSV mdsub writes for a replica equal to `pub`'s first kSlots slots.
std::string ExpectedCsv(const FakePublisher& pub) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    fputs(MDFEED_RECORDER_CSV_HEADER, f);
    for (uint32_t s = 0; s < kSlots; ++s) mdfeed_write_csv_line(f, &pub.Record(s));
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
}

class FanoutTwoHosts : public testing::Test {
protected:
    void SetUp() override {
        m_ip = IpCommand();
        if (geteuid() != 0 || m_ip.empty()) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
        if (!Ip({"netns", "add", m_card}, true)) GTEST_SKIP() << "network namespaces are not available here";
        m_made = true;
        ASSERT_TRUE(Ip({"netns", "add", m_other}));
        ASSERT_TRUE(Ip({"link", "add", m_cardLink, "type", "veth", "peer", "name", m_otherLink}));
        ASSERT_TRUE(Ip({"link", "set", m_cardLink, "netns", m_card}));
        ASSERT_TRUE(Ip({"link", "set", m_otherLink, "netns", m_other}));
        for (const auto& [ns, link, address] :
             {std::tuple{m_card, m_cardLink, m_cardAddress}, std::tuple{m_other, m_otherLink, m_otherAddress}}) {
            ASSERT_TRUE(Ip({"-n", ns, "link", "set", "lo", "up"}));
            ASSERT_TRUE(Ip({"-n", ns, "addr", "add", address + "/24", "dev", link}));
            ASSERT_TRUE(Ip({"-n", ns, "link", "set", link, "up", "multicast", "on"}));
            ASSERT_TRUE(Ip({"-n", ns, "route", "add", "239.0.0.0/8", "dev", link}));
        }
        ASSERT_TRUE(m_scratch.Ok());
        m_pub = std::make_unique<FakePublisher>(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
        ASSERT_TRUE(m_pub->Ok());
        for (uint32_t s = 0; s < kSlots; ++s) m_pub->Publish(s, FakePublisher::Sample(s, 1));
    }
    void TearDown() override {
        m_children.clear();
        m_pub.reset();
        if (m_made) {
            Ip({"netns", "del", m_other});
            Ip({"netns", "del", m_card});
        }
        EXPECT_TRUE(m_scratch.Remove());
    }

    // False when ip fails, a test failure too unless `mayFail`.
    bool Ip(const std::vector<std::string>& args, bool mayFail = false) {
        std::vector<std::string> argv{m_ip};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess ip(argv, m_scratch.Dir());
        const int status = ip.Wait(std::chrono::seconds(30));
        if (status != 0 && !mayFail) ADD_FAILURE() << "ip exited " << status << ": " << ip.Stderr();
        return status == 0;
    }
    // `argv` run in network namespace `ns`.
    ChildProcess& In(const std::string& ns, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {m_ip, "netns", "exec", ns});
        m_children.push_back(std::make_unique<ChildProcess>(argv, m_scratch.Dir()));
        return *m_children.back();
    }
    ChildProcess& Fanout(const std::vector<std::string>& endpoints) {
        std::vector<std::string> argv{kBin + "/mdfanout",
                                      "--table-key",
                                      m_scratch.TableKey(),
                                      "--ring-key",
                                      m_scratch.RingKey(),
                                      "--companion-key",
                                      m_scratch.CompanionKey(),
                                      "--silence-ms",
                                      "3600000"};
        argv.insert(argv.end(), endpoints.begin(), endpoints.end());
        ChildProcess& f = In(m_card, argv);
        EXPECT_TRUE(
            e2e::WaitFor([&] { return f.Stdout().find("fan-out run") != std::string::npos; }, std::chrono::seconds(30)))
            << "mdfanout bound: " << f.Stdout() << f.Stderr();
        return f;
    }
    ChildProcess& Subscriber(const std::string& ns, const std::string& updates, const std::string& snapshots,
                             const std::string& csv) {
        return In(ns, {kBin + "/mdsub", "--updates", updates, "--snapshots", snapshots, "--csv",
                       m_scratch.Dir() + "/" + csv});
    }
    static bool Live(const ChildProcess& sub) { return sub.Stderr().find("mdsub: live") != std::string::npos; }

    const std::string m_tag = std::to_string(getpid() % 10000000);
    const std::string m_card = "mdfo" + m_tag + "a", m_other = "mdfo" + m_tag + "b";
    const std::string m_cardLink = m_card + "0", m_otherLink = m_other + "0";
    const std::string m_net = "10.213." + std::to_string(getpid() % 250) + ".";
    const std::string m_cardAddress = m_net + "1", m_otherAddress = m_net + "2";
    std::string m_ip;
    bool m_made = false;
    ShmScratch m_scratch{"twohosts"};
    std::unique_ptr<FakePublisher> m_pub;
    std::vector<std::unique_ptr<ChildProcess>> m_children;
};

TEST_F(FanoutTwoHosts, TheOtherHostGetsTheFeedByTcpAndMulticastOnlyOnTheGivenAddress) {
    const std::string group = "239.192." + std::to_string(getpid() % 250) + ".1:17572";
    const std::string updates = "tcp://" + m_cardAddress + ":17570", snapshots = "tcp://" + m_cardAddress + ":17571";
    Fanout({"--updates", updates, "--updates", "epgm://" + m_cardAddress + ";" + group, "--snapshots", snapshots});
    Fanout({});  // its defaults: 127.0.0.1:7570 and 7571
    ChildProcess& byTcp = Subscriber(m_other, updates, snapshots, "tcp.csv");
    ChildProcess& byPgm = Subscriber(m_other, "epgm://" + m_otherAddress + ";" + group, snapshots, "pgm.csv");
    ChildProcess& outOfReach =
        Subscriber(m_other, "tcp://" + m_cardAddress + ":7570", "tcp://" + m_cardAddress + ":7571", "none.csv");
    ChildProcess& sameHost = Subscriber(m_card, "tcp://127.0.0.1:7570", "tcp://127.0.0.1:7571", "local.csv");
    for (ChildProcess* s : {&byTcp, &byPgm, &sameHost})
        ASSERT_TRUE(e2e::WaitFor([&] { return Live(*s); }, std::chrono::seconds(60)))
            << "a subscriber going live: " << s->Stderr();

    // Rounds of updates, then one last state whose price marks the end of the stream.
    for (uint32_t n = 2; n < 400; ++n) {
        m_pub->Publish(n % kSlots, FakePublisher::Sample(n % kSlots, n));
        if (n % 20 == 0) usleep(1000);  // a market's pace, within the multicast rate
    }
    instrument last = FakePublisher::Sample(7, 999);
    last.last_px = 98765.25;
    m_pub->Publish(7, last);
    for (ChildProcess* s : {&byTcp, &byPgm, &sameHost}) {
        EXPECT_TRUE(e2e::WaitFor([&] { return s->Stdout().find("last 98765.25") != std::string::npos; },
                                 std::chrono::seconds(60)))
            << "the last update reaching a subscriber: " << s->Stderr();
        s->Signal(SIGTERM);
        EXPECT_EQ(s->Wait(std::chrono::seconds(30)), 0) << s->Stderr();
    }
    const std::string expected = ExpectedCsv(*m_pub);
    EXPECT_EQ(ChildProcess::Slurp(m_scratch.Dir() + "/tcp.csv"), expected) << "by TCP";
    EXPECT_EQ(ChildProcess::Slurp(m_scratch.Dir() + "/pgm.csv"), expected) << "by PGM multicast";
    EXPECT_EQ(ChildProcess::Slurp(m_scratch.Dir() + "/local.csv"), expected) << "on the fan-out's own host";
    for (ChildProcess* s : {&byTcp, &byPgm}) EXPECT_NE(s->Stderr().find(" 0 resyncs, 0 gaps"), std::string::npos);
    // All along, the loopback-only fan-out was out of the other host's reach.
    EXPECT_FALSE(Live(outOfReach)) << outOfReach.Stderr();
}

}  // namespace
