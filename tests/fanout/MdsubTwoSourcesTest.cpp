// mdsub on two real mdfanout processes (hosts A and B on this machine, each a publisher's
// segments with its tape), fed the same changes: every change is printed exactly once,
// before and after A's fan-out is killed with SIGKILL; the replica written at the end equals
// the table; the closing lines give each source's health and figures.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RecorderCsv.h"
#include "archive/FakePublisher.h"
#include "e2e/SimHarness.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace {

const std::string kBin = MDFEED_BIN_DIR;
constexpr uint32_t kSlots = 8;

// Change n of slot n % kSlots, the slot's change number n / kSlots + 1 (one more a change, as
// a publisher in sequence numbers them); its last price (1000 + n) names it in mdsub's output.
instrument Change(uint32_t n) {
    instrument r = FakePublisher::Sample(n % kSlots, n);
    r.change_no = n / kSlots + 1;
    r.last_px = 1000 + n;
    return r;
}

struct Host {
    explicit Host(const std::string& name) : scratch("merged" + name) {}
    ShmScratch scratch;
    std::unique_ptr<FakePublisher> pub;
    std::unique_ptr<ChildProcess> fanout;
    // Publishes change n with the writer's heartbeat, as a live publisher does (one whose
    // heartbeat stops is silent, and gives the merge nothing new).
    void Publish(uint32_t n) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        pub->Beat(static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec));
        pub->Publish(n % kSlots, Change(n));
    }
    std::string Updates() const { return "ipc://" + scratch.Dir() + "/u"; }
    std::string Snapshots() const { return "ipc://" + scratch.Dir() + "/s"; }
};

class MdsubTwoSources : public testing::Test {
protected:
    void SetUp() override {
        for (Host* h : {&m_a, &m_b}) {
            ASSERT_TRUE(h->scratch.Ok());
            h->pub =
                std::make_unique<FakePublisher>(h->scratch.TableKey(), h->scratch.RingKey(), h->scratch.CompanionKey());
            ASSERT_TRUE(h->pub->Ok());
            ASSERT_TRUE(h->pub->AddTape(MDSHM_TAPE_MIN_ENTRIES * 64, h->scratch.TableKey()));
            for (uint32_t s = 0; s < kSlots; ++s) h->Publish(s);
            h->fanout = std::make_unique<ChildProcess>(
                std::vector<std::string>{kBin + "/mdfanout", "--table-key", h->scratch.TableKey(), "--ring-key",
                                         h->scratch.RingKey(), "--companion-key", h->scratch.CompanionKey(),
                                         "--updates", h->Updates(), "--snapshots", h->Snapshots(), "--silence-ms",
                                         "3600000"},
                h->scratch.Dir());
            ASSERT_TRUE(e2e::WaitFor([&] { return h->fanout->Stdout().find("fan-out run") != std::string::npos; },
                                     std::chrono::seconds(30)))
                << "mdfanout bound: " << h->fanout->Stdout() << h->fanout->Stderr();
        }
    }
    void TearDown() override {
        m_sub.reset();
        for (Host* h : {&m_a, &m_b}) {
            h->fanout.reset();
            h->pub.reset();
            EXPECT_TRUE(h->scratch.Remove());
        }
    }
    // How many stdout lines of mdsub show change n.
    std::map<uint32_t, int> Printed() const {
        std::map<uint32_t, int> seen;
        std::istringstream lines(m_sub->Stdout());
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.rfind(" last ");
            if (at != std::string::npos) ++seen[static_cast<uint32_t>(strtod(line.c_str() + at + 6, nullptr)) - 1000];
        }
        return seen;
    }

    Host m_a{"a"}, m_b{"b"};
    std::unique_ptr<ChildProcess> m_sub;
};

TEST_F(MdsubTwoSources, EveryChangeOnceThroughTheDeathOfOneFanout) {
    const std::string csv = m_a.scratch.Dir() + "/merged.csv";
    m_sub = std::make_unique<ChildProcess>(
        std::vector<std::string>{kBin + "/mdsub", "--source", "A=" + m_a.Updates() + "," + m_a.Snapshots(), "--updates",
                                 m_b.Updates(), "--snapshots", m_b.Snapshots(), "--silence-ms", "500", "--csv", csv},
        m_a.scratch.Dir());
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            const std::string err = m_sub->Stderr();
            return err.find("source A: live") != std::string::npos && err.find("source B: live") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << m_sub->Stderr();
    ASSERT_TRUE(e2e::WaitFor([&] { return Printed().size() == kSlots; }, std::chrono::seconds(60))) << m_sub->Stderr();
    // Both fan-outs serve: a change published on one host only appears.
    m_a.Publish(kSlots);
    m_b.Publish(kSlots + 1);
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            const auto p = Printed();
            return p.count(kSlots) && p.count(kSlots + 1);
        },
        std::chrono::seconds(60)))
        << "a change from each source: " << m_sub->Stderr();

    uint32_t n = kSlots + 2;
    auto both = [&](uint32_t upTo) {
        for (; n < upTo; ++n) {
            m_a.Publish(n);
            m_b.Publish(n);
            if (n % 50 == 0) usleep(1000);
        }
    };
    both(600);
    ASSERT_TRUE(e2e::WaitFor([&] { return Printed().count(599) == 1; }, std::chrono::seconds(60))) << m_sub->Stderr();
    m_a.fanout->Signal(SIGKILL);
    EXPECT_NE(m_a.fanout->Wait(std::chrono::seconds(30)), 0);
    for (; n < 1200; ++n) {
        m_b.Publish(n);
        if (n % 50 == 0) usleep(1000);
    }
    ASSERT_TRUE(e2e::WaitFor([&] { return Printed().count(1199) == 1; }, std::chrono::seconds(60))) << m_sub->Stderr();
    ASSERT_TRUE(e2e::WaitFor([&] { return m_sub->Stderr().find("source A: gone") != std::string::npos; },
                             std::chrono::seconds(60)))
        << m_sub->Stderr();
    m_sub->Signal(SIGTERM);
    ASSERT_EQ(m_sub->Wait(std::chrono::seconds(30)), 0) << m_sub->Stderr();

    const std::map<uint32_t, int> printed = Printed();
    for (uint32_t k = kSlots; k < 1200; ++k) {
        const auto it = printed.find(k);
        EXPECT_TRUE(it != printed.end() && it->second == 1)
            << "change " << k << " printed " << (it == printed.end() ? 0 : it->second) << " times";
    }
    const std::string err = m_sub->Stderr();
    EXPECT_NE(err.find("source A: silent"), std::string::npos) << err;
    EXPECT_NE(err.find("mdsub: source A (" + m_a.Updates() + "): gone;"), std::string::npos) << err;
    EXPECT_NE(err.find("mdsub: source B (" + m_b.Updates() + "): live; "), std::string::npos) << err;
    EXPECT_NE(err.find(" 0 divergences, 0 restarts"), std::string::npos) << err;
    EXPECT_EQ(err.find("source B: resynchronising"), std::string::npos) << "A's death cost B a snapshot: " << err;

    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    fputs(MDFEED_RECORDER_CSV_HEADER, f);
    for (uint32_t s = 0; s < kSlots; ++s) mdfeed_write_csv_line(f, &m_b.pub->Record(s));
    fclose(f);
    const std::string expected(text, size);
    free(text);
    EXPECT_EQ(ChildProcess::Slurp(csv), expected);
}

// The command line's sources: pairs must pair up, --source must name both endpoints.
TEST(MdsubSourceOptions, BadSourcesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--updates", "ipc:///tmp/a", "--updates", "ipc:///tmp/b", "--snapshots", "ipc:///tmp/s"},
        {"--source", "ipc:///tmp/a"},
        {"--source", "=ipc:///tmp/a,ipc:///tmp/b"},
        {"--source", "A=ipc:///tmp/a,ipc:///tmp/b,ipc:///tmp/c"},
        {"--stats-s", "0"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{kBin + "/mdsub"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess p(argv, "/tmp");
        EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 2) << args[1] << ": " << p.Stderr();
    }
}

}  // namespace
