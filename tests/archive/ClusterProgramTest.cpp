// mdarchive writing a replicated cluster, killed with -9 in the middle of an insert: its
// joined insert of a backlog landed on a replica but the answer never came back (held by a
// proxy), so the spool still holds its files. The restarted archiver sends the same files
// in the same insert, byte for byte, which ClickHouse's block deduplication drops: every
// change once on both replicas, counted without FINAL.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "Archiver.h"
#include "ClusterSupport.h"
#include "FakePublisher.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

using namespace archive_test;

namespace {

const std::string kArchive = std::string(MDFEED_BIN_DIR) + "/mdarchive";

// The ring position the spool's cursor file says the archiver has kept up to.
uint64_t CursorNext(const std::string& spool) {
    std::ifstream in(spool + "/cursor");
    unsigned long long run = 0, next = 0;
    return in >> run >> next ? next : 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ClusterProgram, KilledMidInsertItsBatchesLandOnceOnBothReplicas) {
    TwoReplicas cluster;
    START_TWO_REPLICAS_OR_SKIP(cluster);
    std::string error;
    ShmScratch scratch("cluster-archive");
    ASSERT_TRUE(scratch.Ok());
    FakePublisher publisher(scratch.TableKey(), scratch.RingKey(), scratch.CompanionKey());
    ASSERT_TRUE(publisher.Ok());
    ASSERT_TRUE(publisher.AddTape(MDSHM_TAPE_MIN_ENTRIES * 64, scratch.TableKey()));
    // Replica 2 gets its tables as an operator would make them; the archiver knows replica
    // 1 only, through the proxy.
    {
        mdarchive::ClickHouseHttp second(cluster.Replica(1).Url(), "", "", 60000);
        mdarchive::Names names;
        names.cluster = TwoReplicas::kCluster;
        ASSERT_EQ(mdarchive::PrepareDatabase(second, names, &error), mdarchive::PrepareResult::Ready) << error;
    }
    AnswerProxy proxy(cluster.Replica(0).HttpPort(), "ticks_local");
    const std::string spool = scratch.Dir() + "/spool";
    const std::vector<std::string> args = {kArchive,
                                           "--table-key-file",
                                           scratch.TableKey(),
                                           "--ring-key-file",
                                           scratch.RingKey(),
                                           "--companion-key-file",
                                           scratch.CompanionKey(),
                                           "--url",
                                           proxy.Url(),
                                           "--cluster",
                                           TwoReplicas::kCluster,
                                           "--spool-dir",
                                           spool,
                                           "--batch-rows",
                                           "500",
                                           "--batch-ms",
                                           "50",
                                           "--timeout-ms",
                                           "60000"};
    std::vector<instrument> published;
    auto publish = [&](uint32_t count) {
        for (uint32_t end = static_cast<uint32_t>(published.size()) + count; published.size() < end;) {
            const uint32_t n = static_cast<uint32_t>(published.size());
            published.push_back(TimedSample(n % 7, n, FakePublisher::Sample));
            publisher.Publish(n % 7, published.back());
        }
    };
    const std::string rows1 = "SELECT count() FROM mdfeed.ticks_local WHERE source = 0";
    {
        // Replica 1 unreachable while a backlog of several spool files builds up: nothing is
        // sent, so the first insert that goes joins them all.
        proxy.SetMode(AnswerProxy::Mode::Down);
        ChildProcess first(args, scratch.Dir());
        ASSERT_TRUE(WaitFor([&] { return first.Stderr().find("archiving into") != std::string::npos; },
                            std::chrono::seconds(60)))
            << first.Stderr();
        publish(3000);
        ASSERT_TRUE(WaitFor([&] { return CursorNext(spool) >= published.size(); }, std::chrono::seconds(60)))
            << "the backlog in the spool\n"
            << first.Stderr();
        // The backlog goes in one joined insert, noted first; its answer is held.
        proxy.SetMode(AnswerProxy::Mode::Hold);
        ASSERT_TRUE(WaitFor([&] { return cluster.Scalar(0, rows1) >= published.size() && proxy.Withheld() > 0; },
                            std::chrono::seconds(60)))
            << "the backlog on replica 1 (" << cluster.Scalar(0, rows1) << " rows), its answer held ("
            << proxy.Withheld() << " held)\n"
            << first.Stderr();
        EXPECT_TRUE(Exists(spool + "/insert.group")) << "the joined insert's note";
        // More batches of the same table behind it: a restart that joined afresh would send
        // other bytes, which no deduplication drops.
        publish(1000);
        ASSERT_TRUE(WaitFor([&] { return CursorNext(spool) >= published.size(); }, std::chrono::seconds(60)))
            << first.Stderr();
        first.Signal(SIGKILL);
        EXPECT_EQ(first.Wait(), -1) << "killed, not exited";
    }
    proxy.SetMode(AnswerProxy::Mode::Pass);
    ChildProcess second(args, scratch.Dir());
    ASSERT_TRUE(
        WaitFor([&] { return second.Stderr().find("archiving into") != std::string::npos; }, std::chrono::seconds(60)))
        << second.Stderr();
    publish(2000);
    ASSERT_TRUE(WaitFor([&] { return cluster.Scalar(0, rows1) >= published.size(); }, std::chrono::seconds(60)))
        << second.Stderr();
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(), 0) << second.Stderr();
    std::string state;
    ASSERT_TRUE(WaitFor([&] { return cluster.Settled(published.size(), &state); }, std::chrono::seconds(90)))
        << state << "\n"
        << second.Stderr();
    ExpectPublishedOnceOnBoth(cluster, published);
    EXPECT_FALSE(Exists(spool + "/insert.group")) << "the note outlived its insert";
}
