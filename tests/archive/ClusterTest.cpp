// The archive on a replicated cluster: ZooKeeper and two ClickHouse replicas (real servers
// on loopback), the archiver's threads in this process inserting through both URLs, a
// publisher in this process with a tape. Each fault comes in the middle of the stream; after
// it both replicas hold the same rows, the published changes row for row, none lost and none
// repeated (counted without FINAL), and the documented queries answer through the
// Distributed tables as on a table of one server.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "Archiver.h"
#include "ClusterSupport.h"
#include "FakePublisher.h"

using namespace mdarchive;
using namespace archive_test;

namespace {

// QuorumKilled: insert_quorum=2 and replica 2 killed; batches wait until it is back.
enum class Fault { None, KillReplica, FreezeReplica, StopZooKeeper, CutAnswer, QuorumKilled };

struct FaultCase {
    const char* name;
    Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Two replicas, a publisher with a tape in this process, and the archiver's threads
// inserting through the servers given, spooling beside replica 1.
template <typename Param>
class ClusterArchiving : public testing::TestWithParam<Param> {
protected:
    void AddTape() {
        ASSERT_TRUE(m_publisher.AddTape(MDSHM_TAPE_MIN_ENTRIES * 64));
        m_tape = m_publisher.Tape();
    }
    void TearDown() override { StopArchiver(); }
    void RunArchiver(std::vector<std::unique_ptr<ClickHouseHttp>> servers, uint32_t batchRows) {
        m_replicas =
            std::make_unique<ReplicaSet>(std::move(servers), [this](const std::string& l) { m_testLog.Add(l); });
        m_spool = std::make_unique<Spool>(m_cluster.Replica(0).Dir() + "/spool", 256 << 20,
                                          [this](const std::string& l) { m_testLog.Add(l); });
        std::string error;
        ASSERT_TRUE(m_spool->Open(&error)) << error;
        ArchiverSettings s;
        s.names.cluster = TwoReplicas::kCluster;
        s.batchRows = batchRows;
        s.batchMs = 50;
        s.retryMaxMs = 300;
        s.drainMs = 60000;
        m_archiver = std::make_unique<Archiver>(m_publisher.View(), &m_tape, *m_replicas, *m_spool, s,
                                                [this](const std::string& l) { m_testLog.Add(l); });
        m_stop = false;
        m_thread = std::thread([this] { m_archiver->Run(m_stop); });
    }
    void StopArchiver() {
        if (!m_thread.joinable()) return;
        m_stop = true;
        m_thread.join();
    }
    void Publish(uint32_t count) {
        for (uint32_t end = m_next + count; m_next < end; ++m_next) {
            m_published.push_back(TimedSample(m_next % 7, m_next, FakePublisher::Sample));
            m_publisher.Publish(m_next % 7, m_published.back());
        }
    }
    // 0 while the replica has no table yet.
    uint64_t Rows(int replica) {
        const uint64_t n = m_cluster.Scalar(replica, "SELECT count() FROM mdfeed.ticks_local WHERE source = 0");
        return n == ~0ull ? 0 : n;
    }

    TwoReplicas m_cluster;
    FakePublisher m_publisher;
    mdshm_tape m_tape{};
    std::unique_ptr<ReplicaSet> m_replicas;
    std::unique_ptr<Spool> m_spool;
    std::unique_ptr<Archiver> m_archiver;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    archive_test::TestLog m_testLog;
    uint32_t m_next = 0;
    std::vector<instrument> m_published;
};

class ClusterArchiveTest : public ClusterArchiving<FaultCase> {
protected:
    void SetUp() override {
        START_TWO_REPLICAS_OR_SKIP(m_cluster);
        ASSERT_NO_FATAL_FAILURE(AddTape());
        m_proxy = std::make_unique<AnswerProxy>(m_cluster.Replica(0).HttpPort());
    }

    // The first URL through the proxy in front of replica 1, the second replica 2's own.
    void StartArchiver() {
        std::vector<std::unique_ptr<ClickHouseHttp>> servers;
        for (const std::string& url : {m_proxy->Url(), m_cluster.Replica(1).Url()}) {
            // Short: a frozen replica costs the stream this long before the batch goes on.
            servers.push_back(std::make_unique<ClickHouseHttp>(url, "", "", 3000));
            servers.back()->SetConnectTimeout(1000);
            // As mdarchive sends them: the quorum awaited three quarters of the request.
            servers.back()->SetInsertSettings(GetParam().fault == Fault::QuorumKilled
                                                  ? "insert_deduplicate=1&insert_quorum=2&insert_quorum_timeout=2250"
                                                  : "insert_deduplicate=1");
        }
        // Replica 2 gets its tables from the archiver, which inserts into replica 1.
        ASSERT_NO_FATAL_FAILURE(RunArchiver(std::move(servers), 500));
        ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().inserts.load() > 0; }, std::chrono::seconds(60)))
            << "the archiver's first insert (its start)\n"
            << m_testLog.Text();
    }

    // Both replicas: every published change once, in order, as published; no event and no
    // table-dump row twice; the same rows on both.
    void ExpectExactlyOnceOnBoth() {
        std::string state;
        ASSERT_TRUE(WaitFor([&] { return m_cluster.Settled(m_published.size(), &state); }, std::chrono::seconds(90)))
            << state << " read " << m_archiver->Stats().rows.load() << ", spooled "
            << m_archiver->Stats().spooled.load() << ", inserted " << m_archiver->Stats().inserted.load() << ", lapped "
            << m_archiver->Stats().lapped.load() << "; seq ranges on replica 1: "
            << m_cluster.Replica(0).Query(
                   "SELECT intDiv(seq, 500) AS b, count() FROM mdfeed.ticks_local WHERE source = 0 GROUP BY b ORDER BY "
                   "b")
            << "\n"
            << m_testLog.Text();
        ExpectPublishedOnceOnBoth(m_cluster, m_published);
        ExpectDocumentedQueriesThroughDistributed();
    }

    // The queries of docs/history.md through the Distributed tables (from replica 1) answer
    // as the same queries on replica 2's own table.
    void ExpectDocumentedQueriesThroughDistributed() {
        const auto range =
            ParseTsv(m_cluster.Replica(1).Query("SELECT min(exchange_ns), max(exchange_ns) + 1, any(trading_day) FROM "
                                                "mdfeed.ticks_local WHERE source = 0"));
        ASSERT_EQ(range.size(), 1u);
        ASSERT_EQ(range[0].size(), 3u);
        std::map<std::string, std::string> values = {
            {"inst_id", std::string("'") + reinterpret_cast<const char*>(m_published[3].inst_id) + "'"},
            {"from_ns", range[0][0]},
            {"to_ns", range[0][1]},
            {"at_ns", range[0][1]},
            {"day", range[0][2]}};
        for (const char* name : {"ticks", "book", "bars", "daily", "holes"}) {
            SCOPED_TRACE(name);
            // Events are stamped with the host's clock, not the exchange's: all of them.
            if (std::string(name) == "holes") values["from_ns"] = "0", values["to_ns"] = "18446744073709551615";
            const std::string sql = DocQuery(name, values);
            ASSERT_FALSE(sql.empty());
            std::string local = sql;
            for (const char* table : {"mdfeed.ticks ", "mdfeed.events "}) {
                const std::string t = table;
                for (size_t at; (at = local.find(t)) != std::string::npos;)
                    local.replace(at, t.size(), t.substr(0, t.size() - 1) + "_local ");
            }
            bool ok1 = false, ok2 = false;
            const std::string distributed = m_cluster.Replica(0).Query(sql, &ok1);
            const std::string single = m_cluster.Replica(1).Query(local, &ok2);
            ASSERT_TRUE(ok1 && ok2) << distributed << single;
            EXPECT_FALSE(single.empty());
            EXPECT_EQ(distributed, single);
        }
    }

    std::unique_ptr<AnswerProxy> m_proxy;
};

}  // namespace

// A third of the stream, the fault, a third while it lasts, the end of the fault, the rest.
TEST_P(ClusterArchiveTest, EveryChangeOnceOnBothReplicasAcrossTheFault) {
    const Fault fault = GetParam().fault;
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    constexpr uint32_t kPart = 3000;
    Publish(kPart);
    ASSERT_TRUE(WaitFor([&] { return Rows(0) >= kPart && Rows(1) >= kPart; }, std::chrono::seconds(60)))
        << "the first rows on both replicas\n"
        << m_testLog.Text();
    ClickHouseServer& first = m_cluster.Replica(0);
    switch (fault) {
        case Fault::None: break;
        case Fault::KillReplica: first.Kill(); break;
        case Fault::FreezeReplica: first.Freeze(true); break;
        case Fault::StopZooKeeper: m_cluster.ZooKeeper().Kill(); break;
        case Fault::CutAnswer: m_proxy->SetMode(AnswerProxy::Mode::Cut); break;
        case Fault::QuorumKilled: m_cluster.Replica(1).Kill(); break;
    }
    const uint64_t failuresBefore = m_archiver->Stats().insertFailures.load();
    Publish(kPart);
    // The fault has been met: the batches went on to replica 2, or (ZooKeeper away) neither
    // replica took one.
    const std::string moved = "inserting into ClickHouse at " + m_cluster.Replica(1).Url();
    if (fault == Fault::StopZooKeeper || fault == Fault::QuorumKilled) {
        ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().insertFailures.load() > failuresBefore; },
                            std::chrono::seconds(60)))
            << "an insert meeting the fault\n"
            << m_testLog.Text();
    } else if (fault != Fault::None) {
        ASSERT_TRUE(
            WaitFor([&] { return m_testLog.Text().find(moved) != std::string::npos; }, std::chrono::seconds(60)))
            << "the batches moving to replica 2\n"
            << m_testLog.Text();
    }
    if (fault == Fault::CutAnswer) {
        ASSERT_TRUE(WaitFor([&] { return m_proxy->Withheld() > 0; }, std::chrono::seconds(60))) << m_testLog.Text();
    }
    if (fault == Fault::StopZooKeeper) {
        // ZooKeeper away for ten seconds (the fault's length): both replicas refuse inserts
        // meanwhile, their tables read-only or, once the session ran out, saying so.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const std::string log = m_testLog.Text();
        EXPECT_TRUE(log.find("readonly") != std::string::npos ||
                    log.find("ZooKeeper session has been expired") != std::string::npos)
            << log;
    }
    if (fault == Fault::QuorumKilled) {
        // Refused for want of a second replica (285), or its wait timed out (319).
        const std::string log = m_testLog.Text();
        EXPECT_TRUE(log.find("Code: 285") != std::string::npos || log.find("Code: 319") != std::string::npos) << log;
    }
    std::string error;
    switch (fault) {
        case Fault::None: break;
        case Fault::KillReplica: ASSERT_TRUE(first.Start(&error)) << error; break;
        case Fault::FreezeReplica: first.Freeze(false); break;
        case Fault::StopZooKeeper: ASSERT_TRUE(m_cluster.ZooKeeper().Start(&error)) << error; break;
        case Fault::CutAnswer: m_proxy->SetMode(AnswerProxy::Mode::Pass); break;
        case Fault::QuorumKilled: ASSERT_TRUE(m_cluster.Replica(1).Start(&error)) << error; break;
    }
    Publish(kPart);
    ASSERT_TRUE(WaitFor([&] { return m_archiver->ReadPosition() >= m_next; }, std::chrono::seconds(60)))
        << "the reader at the last change\n"
        << m_testLog.Text();
    StopArchiver();
    ExpectExactlyOnceOnBoth();
    EXPECT_EQ(m_archiver->Stats().spoolLost.load(), 0u);
    EXPECT_EQ(m_archiver->Stats().lapped.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cluster, ClusterArchiveTest,
                         testing::Values(FaultCase{"none", Fault::None},
                                         FaultCase{"replica_killed", Fault::KillReplica},
                                         FaultCase{"replica_frozen", Fault::FreezeReplica},
                                         FaultCase{"zookeeper_away", Fault::StopZooKeeper},
                                         FaultCase{"answer_cut", Fault::CutAnswer},
                                         FaultCase{"quorum_replica_killed", Fault::QuorumKilled}),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

namespace {

// An insert whose outcome is unknown on replica 1 while replica 2 refuses every connection
// (killed, its host down): the answer cut on its way back, or, with insert_quorum = 2 and
// replica 2 frozen while its ZooKeeper session lives on, the quorum's wait timed out ("Code:
// 319"). The retries that reach no replica at all (replica 2 tried alone, between the
// back-offs) write nothing, but the insert before them may have landed: until a replica
// takes it, it must go again as the same bytes, not joined afresh with the batches spooled
// behind it, or block deduplication cannot drop the copy.
enum class Unknown { AnswerCut, QuorumTimedOut };

struct UnknownCase {
    const char* name;
    Unknown kind;
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownOutcomeTest : public ClusterArchiving<UnknownCase> {
protected:
    bool Quorum() const { return GetParam().kind == Unknown::QuorumTimedOut; }
    void SetUp() override {
        // Longer than the freeze: replica 1 then counts two replicas alive, writes the block
        // and waits for the quorum.
        if (Quorum()) m_cluster.SetSessionMs(10000);
        START_TWO_REPLICAS_OR_SKIP(m_cluster);
        ASSERT_NO_FATAL_FAILURE(AddTape());
        for (int i = 0; i < 2; ++i) m_proxies[i] = std::make_unique<AnswerProxy>(m_cluster.Replica(i).HttpPort());
        // Replica 2's tables first, as an operator would make them: with a quorum, replica 1
        // takes inserts from the start, and stays the one inserts go to.
        Names names;
        names.cluster = TwoReplicas::kCluster;
        ClickHouseHttp second(m_cluster.Replica(1).Url(), "", "", 60000);
        std::string error;
        ASSERT_EQ(PrepareDatabase(second, names, &error), PrepareResult::Ready) << error;
        std::vector<std::unique_ptr<ClickHouseHttp>> servers;
        for (auto& proxy : m_proxies) {
            // Long enough for the server's own "unknown status" after the quorum's wait.
            servers.push_back(std::make_unique<ClickHouseHttp>(proxy->Url(), "", "", 10000));
            servers.back()->SetConnectTimeout(1000);
            servers.back()->SetInsertSettings(
                Quorum() ? "insert_deduplicate=1&insert_quorum=2&insert_quorum_timeout=2250" : "insert_deduplicate=1");
        }
        ASSERT_NO_FATAL_FAILURE(RunArchiver(std::move(servers), 250));
    }

    std::unique_ptr<AnswerProxy> m_proxies[2];
};

}  // namespace

TEST_P(UnknownOutcomeTest, TheSameBytesGoAgainUntilAReplicaTakesThem) {
    Publish(1000);
    ASSERT_TRUE(WaitFor([&] { return Rows(0) >= 1000 && Rows(1) >= 1000; }, std::chrono::seconds(60)))
        << "the first rows on both replicas\n"
        << m_testLog.Text();
    const ArchiverStats& stats = m_archiver->Stats();
    const uint64_t failuresBefore = stats.insertFailures.load();
    const uint64_t spooledBefore = stats.spooled.load();
    m_proxies[1]->SetMode(AnswerProxy::Mode::Down);
    if (Quorum()) {
        m_cluster.Replica(1).Freeze(true);
    } else {
        m_proxies[0]->SetMode(AnswerProxy::Mode::Cut);
    }
    Publish(1000);
    ASSERT_TRUE(WaitFor([&] { return stats.insertFailures.load() > failuresBefore; }, std::chrono::seconds(60)))
        << "the first insert meeting the fault\n"
        << m_testLog.Text();
    // The fault is the one meant: replica 1 may have written the insert.
    if (Quorum()) {
        ASSERT_NE(m_testLog.Text().find("Code: 319"), std::string::npos) << m_testLog.Text();
    } else {
        ASSERT_GT(m_proxies[0]->Withheld(), 0u) << m_testLog.Text();
    }
    // Batches spooled behind it (joined afresh, the retry would be other bytes), and tries
    // enough that each replica was tried alone meanwhile.
    Publish(1000);
    ASSERT_TRUE(WaitFor([&] { return stats.spooled.load() >= spooledBefore + 2000; }, std::chrono::seconds(60)))
        << "the rows behind the unknown insert in the spool\n"
        << m_testLog.Text();
    const uint64_t tried = stats.insertFailures.load();
    ASSERT_TRUE(WaitFor([&] { return stats.insertFailures.load() >= tried + 6; }, std::chrono::seconds(60)))
        << "more tries during the fault\n"
        << m_testLog.Text();
    if (Quorum()) m_cluster.Replica(1).Freeze(false);
    for (auto& proxy : m_proxies) proxy->SetMode(AnswerProxy::Mode::Pass);
    Publish(1000);
    ASSERT_TRUE(WaitFor([&] { return m_archiver->ReadPosition() >= m_next; }, std::chrono::seconds(60)))
        << "the reader at the last change\n"
        << m_testLog.Text();
    m_stop = true;
    m_thread.join();
    std::string state;
    ASSERT_TRUE(WaitFor([&] { return m_cluster.Settled(m_published.size(), &state); }, std::chrono::seconds(90)))
        << state << "; seq ranges on replica 1: "
        << m_cluster.Replica(0).Query(
               "SELECT intDiv(seq, 250) AS b, count() FROM mdfeed.ticks_local WHERE source = 0 GROUP BY b ORDER BY b")
        << "\n"
        << m_testLog.Text();
    ExpectPublishedOnceOnBoth(m_cluster, m_published);
    EXPECT_EQ(m_archiver->Stats().spoolLost.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cluster, UnknownOutcomeTest,
                         testing::Values(UnknownCase{"answer_cut", Unknown::AnswerCut},
                                         UnknownCase{"quorum_timed_out", Unknown::QuorumTimedOut}),
                         [](const testing::TestParamInfo<UnknownCase>& info) { return std::string(info.param.name); });

// A spool left by an earlier run that stopped while it sent its oldest file alone (no note:
// an insert of one file needs none), the insert landed on replica 1: the start sends that
// file alone again, the same bytes, which replica 1 drops; joined with the file behind it
// it would be other bytes, and its rows would go in twice.
TEST(ClusterSpoolStart, TheOldestFileGoesAloneAsTheEarlierRunMayHaveSentIt) {
    TwoReplicas cluster;
    START_TWO_REPLICAS_OR_SKIP(cluster);
    Names names;
    names.cluster = TwoReplicas::kCluster;
    std::string error;
    for (int i = 0; i < 2; ++i) {
        ClickHouseHttp http(cluster.Replica(i).Url(), "", "", 60000);
        ASSERT_EQ(PrepareDatabase(http, names, &error), PrepareResult::Ready) << error;
    }
    constexpr uint64_t kRun = 7, kRows = 250;
    const std::string dir = cluster.Replica(0).Dir() + "/spool";
    std::string first;
    {
        Spool left(dir, 64 << 20, [](const std::string&) {});
        ASSERT_TRUE(left.Open(&error)) << error;
        for (uint64_t b = 0; b < 2; ++b) {
            Batch batch;
            batch.runId = kRun;
            batch.firstSeq = b * kRows;
            batch.endSeq = batch.firstSeq + kRows;
            batch.rows = kRows;
            for (uint64_t seq = batch.firstSeq; seq < batch.endSeq; ++seq) {
                TickMeta meta;
                meta.runId = kRun;
                meta.seq = seq;
                meta.recvNs = RealtimeNs();
                AppendTick(batch.payload, FakePublisher::Sample(seq % 7, static_cast<uint32_t>(seq)), meta);
            }
            ASSERT_EQ(left.Append(batch, &error), Spool::PutResult::Ok) << error;
            if (b == 0) first = batch.payload;
        }
    }
    ClickHouseHttp earlier(cluster.Replica(0).Url(), "", "", 60000);
    earlier.SetInsertSettings("insert_deduplicate=1");
    const HttpResult landed = earlier.Insert(names.InsertTarget(Table::Ticks), first);
    ASSERT_TRUE(landed.Ok()) << landed.Describe();

    TestLog log;
    std::vector<std::unique_ptr<ClickHouseHttp>> servers;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<ClickHouseHttp>(cluster.Replica(i).Url(), "", "", 10000));
        servers.back()->SetInsertSettings("insert_deduplicate=1");
    }
    ReplicaSet replicas(std::move(servers), [&](const std::string& l) { log.Add(l); });
    Spool spool(dir, 64 << 20, [&](const std::string& l) { log.Add(l); });
    ASSERT_TRUE(spool.Open(&error)) << error;
    ASSERT_EQ(spool.Files(), 2u);
    FakePublisher publisher;
    ArchiverSettings s;
    s.names = names;
    s.drainMs = 60000;
    Archiver archiver(publisher.View(), nullptr, replicas, spool, s, [&](const std::string& l) { log.Add(l); });
    std::atomic<bool> stop{false};
    std::thread run([&] { archiver.Run(stop); });
    const bool sent =
        WaitFor([&] { return archiver.Stats().batchesSent.load() >= 2 && archiver.Stats().spoolFiles.load() == 0; },
                std::chrono::seconds(60));
    stop = true;
    run.join();
    ASSERT_TRUE(sent) << "the two spooled files sent\n" << log.Text();
    std::string state;
    ASSERT_TRUE(WaitFor([&] { return cluster.Settled(2 * kRows, &state); }, std::chrono::seconds(90))) << state << "\n"
                                                                                                       << log.Text();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cluster.Replica(i).Query("SELECT count(), uniqExact(seq) FROM mdfeed.ticks_local WHERE run_id = 7"),
                  "500\t500\n")
            << "replica " << i + 1 << "\n"
            << log.Text();
    }
}

// Tables of the release before the slot and the card's receive time on both replicas: the
// archiver's start adds both columns to the replicated local tables and to each replica's
// Distributed table; rows of that release read their defaults through either.
TEST(ClusterSchemaUpgrade, TheColumnsAddedSinceReachBothReplicasAndTheirDistributedTables) {
    TwoReplicas cluster;
    START_TWO_REPLICAS_OR_SKIP(cluster);
    Names names;
    names.cluster = TwoReplicas::kCluster;
    for (int i = 0; i < 2; ++i) {
        for (const std::string& sql :
             {CreateDatabaseSql(names), EarlierReleaseTicksSql(CreateTableSql(names, Table::Ticks)),
              CreateTableSql(names, Table::Events), EarlierReleaseTicksSql(CreateDistributedSql(names, Table::Ticks)),
              CreateDistributedSql(names, Table::Events)}) {
            bool ok = false;
            const std::string answer = cluster.Replica(i).Query(sql, &ok);
            ASSERT_TRUE(ok) << sql << "\n" << answer;
        }
    }
    ASSERT_EQ(cluster.Replica(0).Query("INSERT INTO mdfeed.ticks_local (run_id, seq, source, inst_id, exchange_ns) "
                                       "VALUES (99, 5, 0, 'old', 1797292800000000000)"),
              "");
    for (int i = 0; i < 2; ++i) {
        ClickHouseHttp http(cluster.Replica(i).Url(), "", "", 30000);
        std::string message;
        EXPECT_EQ(PrepareDatabase(http, names, &message), PrepareResult::Ready)
            << "replica " << i + 1 << ": " << message;
    }
    const std::string columns =
        "SELECT table, name, type FROM system.columns WHERE database = 'mdfeed' AND name IN ('slot', 'card_recv_ns') "
        "ORDER BY table, name FORMAT TabSeparated";
    const std::string want =
        "ticks\tcard_recv_ns\tUInt64\nticks\tslot\tUInt16\nticks_local\tcard_recv_ns\tUInt64\nticks_"
        "local\tslot\tUInt16\n";
    for (int i = 0; i < 2; ++i) {
        std::string got;
        EXPECT_TRUE(
            WaitFor([&] { return (got = cluster.Replica(i).Query(columns)) == want; }, std::chrono::seconds(60)))
            << "replica " << i + 1 << ": " << got;
        std::string row;
        EXPECT_TRUE(WaitFor(
            [&] {
                return (row = cluster.Replica(i).Query(
                            "SELECT slot, card_recv_ns FROM mdfeed.ticks WHERE run_id = 99")) == "65535\t0\n";
            },
            std::chrono::seconds(60)))
            << "replica " << i + 1 << " through its Distributed table: " << row;
    }
}

// The same tables and a user that may insert but not ALTER: each replica's local and
// Distributed table is judged on its own and left as it is; the rows go into either replica
// without the columns, and the lookups of the resume and of spooled batches, which read
// through the Distributed tables, still answer.
TEST(ClusterSchemaUpgrade, AUserThatMayNotAlterInsertsTheEarlierColumnsIntoEitherReplica) {
    TwoReplicas cluster;
    START_TWO_REPLICAS_OR_SKIP(cluster);
    Names names;
    names.cluster = TwoReplicas::kCluster;
    for (int i = 0; i < 2; ++i) {
        for (const std::string& sql :
             {CreateDatabaseSql(names), EarlierReleaseTicksSql(CreateTableSql(names, Table::Ticks)),
              CreateTableSql(names, Table::Events), EarlierReleaseTicksSql(CreateDistributedSql(names, Table::Ticks)),
              CreateDistributedSql(names, Table::Events)}) {
            bool ok = false;
            const std::string answer = cluster.Replica(i).Query(sql, &ok);
            ASSERT_TRUE(ok) << sql << "\n" << answer;
        }
    }
    std::vector<std::unique_ptr<ClickHouseHttp>> servers;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<ClickHouseHttp>(cluster.Replica(i).Url(), "inserter", "", 30000));
        PreparedTables tables;
        std::string message;
        ASSERT_EQ(PrepareDatabase(*servers.back(), names, &message, &tables), PrepareResult::Ready)
            << "replica " << i + 1 << ": " << message;
        EXPECT_EQ(tables.Columns(Table::Ticks), TickColumns().size() - 2);
        ASSERT_EQ(tables.lacking.size(), 2u) << "replica " << i + 1;
        EXPECT_NE(tables.lacking[0].find("`mdfeed`.`ticks_local`"), std::string::npos) << tables.lacking[0];
        EXPECT_NE(tables.lacking[1].find("`mdfeed`.`ticks` on"), std::string::npos) << tables.lacking[1];
        EXPECT_NE(tables.lacking[1].find("queries through it do not see them"), std::string::npos) << tables.lacking[1];
    }
    std::vector<std::string> log;
    ReplicaSet replicas(std::move(servers), [&](const std::string& line) { log.push_back(line); });
    // A batch as the batcher writes it (every column), once into each replica in turn.
    for (int i = 0; i < 2; ++i) {
        std::string rows;
        for (uint32_t n = 0; n < 3; ++n) {
            TickMeta meta;
            meta.runId = 40 + i;
            meta.seq = n;
            meta.recvNs = 1797292800000000000ull + n;
            meta.slot = 7;
            meta.cardRecvNs = 1797292800000000000ull;
            AppendTick(rows, FakePublisher::Sample(7, 100 + n), meta);
        }
        if (i == 1) cluster.Replica(0).Kill();  // the second batch goes to the other replica
        const ReplicaSet::Outcome r = replicas.Insert(names, Table::Ticks, rows);
        ASSERT_TRUE(r.ok) << r.failure;
        const std::string through = "SELECT count() FROM mdfeed.ticks WHERE run_id = " + std::to_string(40 + i);
        std::string got;
        EXPECT_TRUE(
            WaitFor([&] { return (got = cluster.Replica(1).Query(through)) == "3\n"; }, std::chrono::seconds(60)))
            << "batch " << i + 1 << " through replica 2's Distributed table: " << got;
        std::string error;
        uint64_t next = 0;
        EXPECT_EQ(HoldsBatch(replicas.Server(1), names, Table::Ticks, rows, &error), ArchivedResult::Found) << error;
        EXPECT_EQ(NextArchived(replicas.Server(1), names, 40 + i, 1797292700000000000ull, &next, &error),
                  ArchivedResult::Found)
            << error;
        EXPECT_EQ(next, 3u);
    }
    std::string message;
    EXPECT_EQ(replicas.Prepare(1, names, &message), PrepareResult::Ready) << message;
    size_t warned = 0;
    for (const std::string& line : log)
        warned += line.find("lacks the columns slot, card_recv_ns") != std::string::npos;
    EXPECT_EQ(warned, 4u) << "each replica's two tables once, though prepared again";
}
