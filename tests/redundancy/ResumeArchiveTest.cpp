// mdarchive --connect on a consumer host, one card host's fan-out lost to it for five seconds
// at 20000 changes a second each way it can be (the archiver stopped past its queues, the
// fan-out killed and started again, the link cut): every change the host published after the
// archiver went live is one update row, and no snapshot is taken after the first; past the
// tape's span, a snapshot and a hole on record (a `lap` event counting the changes it stands
// for).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CardHosts.h"
#include "support/ClickHouseServer.h"
#include "support/InHost.h"

using namespace redundancy;

namespace {

constexpr int kRate = 20000;

class ResumeArchive : public CardHosts {
protected:
    ResumeArchive() : CardHosts(true) {}

    // ClickHouse on the consumer host, host A at 20000 changes a second with a tape of
    // `tapeEntries`, its fan-out with `fanout`'s options, and the archiver following it, live.
    ChildProcess& Start(uint64_t tapeEntries, const std::vector<std::string>& fanout) {
        std::string error;
        EXPECT_TRUE(m_server.Start(&error)) << error;
        std::ofstream(A().Ini(), std::ios::app) << "shm_tape_entries = " << tapeEntries << "\n";
        StartSimulator(91, {}, kRate);
        StartPublisher(A());
        StartFanout(A(), fanout);
        ChildProcess& archiver =
            Run(kConsumer, {kBin + "/mdarchive", "--url", m_server.Url(), "--spool-dir", Path("spool"), "--batch-rows",
                            "5000", "--batch-ms", "50", "--connect", A().Updates(), "--snapshots", A().Snapshots()});
        EXPECT_TRUE(WaitFor([&] { return archiver.Stderr().find("the fan-out feed is live") != std::string::npos; },
                            seconds(60)))
            << "mdarchive following host A's fan-out live: " << archiver.Stderr();
        return archiver;
    }
    void Seconds(int n) {
        const uint64_t at = A().RingCount();
        ASSERT_TRUE(WaitFor([&] { return A().RingCount() >= at + static_cast<uint64_t>(n) * kRate; }, seconds(120)))
            << "the market moving on host A: at " << A().RingCount();
    }
    uint64_t Scalar(const std::string& sql) {
        bool ok = false;
        const std::string body = m_server.Query(sql, &ok);
        return ok ? strtoull(body.c_str(), nullptr, 10) : ~0ull;
    }
    // The update rows of each (instrument, change number).
    std::map<std::pair<std::string, uint32_t>, uint64_t> UpdateRows() {
        bool ok = false;
        const std::string body = m_server.Query(
            "SELECT inst_id, change_no, count() FROM mdfeed.ticks WHERE source = 0 GROUP BY inst_id, change_no "
            "FORMAT TabSeparated",
            &ok);
        std::map<std::pair<std::string, uint32_t>, uint64_t> out;
        std::istringstream in(ok ? body : "");
        std::string id;
        uint32_t change;
        uint64_t n;
        while (in >> id >> change >> n) out[{id, change}] = n;
        return out;
    }

    ClickHouseServer m_server;
};

}  // namespace

TEST_F(ResumeArchive, EveryChangeOnceAcrossAStopAFanoutRestartAndALinkCut) {
    InHost consumer(Hosts().Namespace(kConsumer));
    ASSERT_TRUE(consumer.Ok()) << "the test in the consumer host's network namespace";
    ChildProcess& archiver = Start(1048576, {"--sndhwm", "1000", "--max-message-bytes", "408"});
    OutputCounter resumed(archiver.StderrPath(), "resumed from the fan-out host's tape");
    ASSERT_NO_FATAL_FAILURE(Seconds(1));
    const uint64_t from = A().RingCount();
    struct Loss {
        const char* name;
        std::function<void()> inject, mend;
    };
    const Loss losses[] = {
        {"the archiver stopped", [&] { archiver.Signal(SIGSTOP); }, [&] { archiver.Signal(SIGCONT); }},
        {"the fan-out killed", [&] { Kill(A().fanout); },
         [&] {
             StartFanout(A(), {"--sndhwm", "1000", "--max-message-bytes", "408"});
         }},
        {"the link cut", [&] { ASSERT_TRUE(Hosts().SetLink(*A().link, false)) << Hosts().Error(); },
         [&] { ASSERT_TRUE(Hosts().SetLink(*A().link, true)) << Hosts().Error(); }},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        const size_t before = resumed.Count();
        ASSERT_NO_FATAL_FAILURE(loss.inject());
        ASSERT_NO_FATAL_FAILURE(Seconds(5));
        ASSERT_NO_FATAL_FAILURE(loss.mend());
        ASSERT_TRUE(WaitFor([&] { return resumed.Count() > before; }, seconds(60)))
            << "the archiver resuming: " << archiver.Stderr();
        ASSERT_NO_FATAL_FAILURE(Seconds(2));
    }
    ASSERT_NO_FATAL_FAILURE(StopMarket());
    std::string error;
    const std::vector<instrument> published = TapeSince(A(), from, &error);
    ASSERT_EQ(error, "");
    ASSERT_GT(published.size(), 20u * kRate) << "the changes since the archiver went live";
    std::map<std::pair<std::string, uint32_t>, uint64_t> rows;
    size_t held = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 0") < published.size()) return false;
            rows = UpdateRows();
            held = 0;
            for (const instrument& rec : published)
                held += rows.count({reinterpret_cast<const char*>(rec.inst_id), rec.change_no});
            return held == published.size();
        },
        seconds(120)))
        << held << " of " << published.size() << " changes archived: " << archiver.Stderr();
    size_t twice = 0;
    for (const instrument& rec : published)
        twice += rows[{reinterpret_cast<const char*>(rec.inst_id), rec.change_no}] > 1;
    EXPECT_EQ(twice, 0u) << "changes archived more than once";
    archiver.Signal(SIGTERM);
    ASSERT_EQ(archiver.Wait(seconds(30)), 0) << archiver.Stderr();
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'dump'"), 1u) << "no snapshot after the first";
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'lap'"), 0u) << "no hole";
    EXPECT_GE(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'source' AND detail LIKE 'resumed from %'"), 3u);
}

// A tape of 16384 changes holds 0.8 s: five seconds without the fan-out is a hole.
TEST_F(ResumeArchive, BeyondTheTapeASnapshotAndAHoleOnRecord) {
    InHost consumer(Hosts().Namespace(kConsumer));
    ASSERT_TRUE(consumer.Ok()) << "the test in the consumer host's network namespace";
    ChildProcess& archiver = Start(16384, {});
    ASSERT_NO_FATAL_FAILURE(Seconds(1));
    Kill(A().fanout);
    ASSERT_NO_FATAL_FAILURE(Seconds(5));
    ASSERT_NO_FATAL_FAILURE(StartFanout(A()));
    ASSERT_TRUE(
        WaitFor([&] { return Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'dump'") >= 2; }, seconds(60)))
        << "the replica written out after the snapshot: " << archiver.Stderr();
    EXPECT_GE(Scalar("SELECT max(lost) FROM mdfeed.events WHERE kind = 'lap'"), 5u * kRate)
        << "the hole counts five seconds of changes at least: " << archiver.Stderr();
    ASSERT_NO_FATAL_FAILURE(StopMarket());
    archiver.Signal(SIGTERM);
    ASSERT_EQ(archiver.Wait(seconds(30)), 0) << archiver.Stderr();
}
