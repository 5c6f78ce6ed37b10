// The archiver's two threads against a real ClickHouse server and a publisher in this
// process: every update lands field for field, a database killed mid-run loses nothing,
// a lap leaves an event and the whole table, and settings the database refuses are named.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "Archiver.h"
#include "ArchiverFixture.h"
#include "FakePublisher.h"
#include "support/ClickHouseServer.h"

using namespace mdarchive;
using namespace archive_test;

TEST_F(ArchiverTest, EveryUpdateLandsFieldForField) {
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    EXPECT_EQ(Scalar("SELECT count() FROM system.tables WHERE database = 'mdfeed'"), 2u) << "tables made at start";
    // Every update in a slot of its own: a reader that lags copies the record as it stands
    // then, so updates to one slot faster than it reads would show their later state.
    constexpr uint32_t kUpdates = 3000;
    std::vector<instrument> published;
    for (uint32_t n = 0; n < kUpdates; ++n) {
        const uint32_t slot = n;
        published.push_back(FakePublisher::Sample(slot, n));
        m_publisher.Publish(slot, published.back());
        // Ten short pauses, at n = 0, 300 and so on up to 2700, spread the updates out instead of
        // sending them in one burst.
        if (n % 300 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == kUpdates; }, std::chrono::seconds(60)))
        << "all " << kUpdates << " updates archived; have " << UpdateRows() << "\n"
        << LogText();

    // The comparison below goes by index, which needs ORDER BY seq: a fresh publisher counts from
    // 0, so the row at place n is the update published as n.
    const auto rows = ParseTsv(m_server.Query("SELECT seq, run_id, exchange, inst_id" + ColumnList() +
                                              " FROM mdfeed.ticks FINAL WHERE source = 0 ORDER BY seq"));
    ASSERT_EQ(rows.size(), kUpdates);
    for (uint32_t n = 0; n < kUpdates; ++n) {
        SCOPED_TRACE("update " + std::to_string(n));
        const auto& row = rows[n];
        // Fatal on purpose, since the loop below reads row[4 + i]. Four leading columns and the 33
        // of RecordColumns make 37 fields.
        ASSERT_EQ(row.size(), 4 + RecordColumns().size());
        EXPECT_EQ(ToU64(row[0]), n);
        EXPECT_EQ(ToU64(row[1]), m_publisher.RunId());
        EXPECT_EQ(ToU64(row[2]), published[n].type);
        EXPECT_EQ(row[3], reinterpret_cast<const char*>(published[n].inst_id));
        const std::vector<double> expected = RecordValues(published[n]);
        for (size_t i = 0; i < expected.size(); ++i) {
            // Exact comparison of doubles works here because the sample prices are multiples of
            // 0.5 and the products stay small enough for a double to hold them exactly.
            EXPECT_EQ(std::strtod(row[4 + i].c_str(), nullptr), expected[i]) << RecordColumns()[i];
        }
    }
    StopArchiver();
    // The run's events: a start with the table written out, the state, and the stop.
    const std::string kinds = m_server.Query("SELECT kind FROM mdfeed.events FINAL ORDER BY event_ns, kind");
    EXPECT_EQ(kinds, "start\ndump\nstate\nstop\n");
}

TEST_F(ArchiverTest, ADatabaseKilledMidRunLosesNoRow) {
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    constexpr uint32_t kBefore = 2000, kDuring = 3000, kAfter = 1000;
    uint32_t n = 0;
    auto publish = [&](uint32_t count) {
        for (uint32_t end = n + count; n < end; ++n) {
            m_publisher.Publish(n % 64, FakePublisher::Sample(n % 64, n));
            if (n % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    publish(kBefore);
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() > 0; }, std::chrono::seconds(60))) << LogText();
    m_server.Kill();
    publish(kDuring);
    ASSERT_TRUE(WaitFor([&] { return SpooledFiles() > 0; }, std::chrono::seconds(60)))
        << "batches kept in the spool while the database is away\n"
        << LogText();
    // The sender has met the outage (on a loaded machine it may not have tried before the
    // server is back, and then has nothing to say of its return).
    ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().insertFailures.load() > 0; }, std::chrono::seconds(60)))
        << "an insert failing while the database is away\n"
        << LogText();
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    publish(kAfter);
    const uint64_t total = kBefore + kDuring + kAfter;
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == total; }, std::chrono::seconds(120)))
        << "every update archived after the restart; have " << UpdateRows() << " of " << total << "\n"
        << LogText();
    EXPECT_EQ(Scalar("SELECT uniqExact(seq) FROM mdfeed.ticks WHERE source = 0"), total);
    EXPECT_EQ(Scalar("SELECT max(seq) FROM mdfeed.ticks WHERE source = 0"), total - 1);
    // Logged once the sender has had the insert's answer: after the rows may be seen.
    EXPECT_TRUE(WaitFor([&] { return LogText().find("ClickHouse takes batches again") != std::string::npos; },
                        std::chrono::seconds(60)))
        << "the sender saying the database takes batches again\n"
        << LogText();
    EXPECT_EQ(m_archiver->Stats().rejectedBatches, 0u) << "an outage is no refusal\n" << LogText();
    StopArchiver();
    EXPECT_EQ(SpooledFiles(), 0u);
}

TEST_F(ArchiverTest, AFullSpoolLosesLoudlyAndPutsTheLossOnRecord) {
    // Room for a few batches of 500 rows (about 140 kB each).
    ASSERT_NO_FATAL_FAILURE(StartArchiver(600 << 10));
    // The spool limit of 600 << 10 is 614400 bytes, which holds about four batches of 140 kB. With
    // the server gone nothing drains it, so it has to overflow.
    m_server.Kill();
    uint32_t n = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Each poll publishes 500 more updates until the loss shows in the log. WaitFor stops
            // calling once it sees the line, so n then stays fixed as the total to account for.
            for (uint32_t end = n + 500; n < end; ++n) m_publisher.Publish(n % 64, FakePublisher::Sample(n % 64, n));
            return LogText().find("rows LOST") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << "a loud error once the spool is full\n"
        << LogText();
    EXPECT_NE(LogText().find("ERROR: spool"), std::string::npos) << LogText();
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    // Every update is either archived or counted in a spool_loss event.
    const std::string accounted =
        "SELECT (SELECT count() FROM mdfeed.ticks FINAL WHERE source = 0) + "
        "(SELECT sum(lost) FROM mdfeed.events FINAL WHERE kind = 'spool_loss')";
    // The sum has to match exactly: an update that was both archived and counted as lost would
    // overshoot, and one that vanished silently would leave it short. It is polled because the
    // kept batches and the loss events arrive only after the restart.
    ASSERT_TRUE(WaitFor([&] { return Scalar(accounted) == n; }, std::chrono::seconds(120)))
        << "archived + lost = " << Scalar(accounted) << ", published " << n << "\n"
        << LogText();
    EXPECT_GT(Scalar("SELECT sum(lost) FROM mdfeed.events FINAL WHERE kind = 'spool_loss'"), 0u);
    // The events in the database and the archiver's own counter must tell the same loss.
    EXPECT_EQ(Scalar("SELECT sum(lost) FROM mdfeed.events FINAL WHERE kind = 'spool_loss'"),
              m_archiver->Stats().spoolLost.load());
}

// Rows the server cannot take, in two ways: a spool file whole for the spool whose payload
// is no RowBinary for the table (sent first at start), and batches written while the ticks
// table has a column more. Each is set aside intact with its reason, on record as an event,
// and the batches after it arrive; the altered table's batches replay as the page says.
TEST_F(ArchiverTest, BatchesRefusedForGoodAreSetAsideAndTheOnesAfterThemGoOn) {
    std::string error;
    {
        // The braces end this spool before StartArchiver opens another on the same directory.
        Spool planted(m_spoolDir, 64 << 20, [](const std::string&) {});
        ASSERT_TRUE(planted.Open(&error)) << error;
        Batch garbage;
        garbage.rows = 3;
        // The length is given because the second byte is zero; without it the string would end
        // after one byte. Two bytes and the 16 of the text make 18.
        garbage.payload = std::string("\x07\x00no rows of ticks", 18);
        ASSERT_EQ(planted.Append(garbage, &error), Spool::PutResult::Ok) << error;
    }
    const std::string garbageFile = m_spoolDir + "/00000000000000000001.batch";
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    uint32_t n = 0;
    auto publish = [&](uint32_t count) {
        // Slot and change_no both equal n, so each update has a slot of its own and change_no
        // tells which call made it: 0 to 99, 100 to 299, or 300 to 599.
        for (uint32_t end = n + count; n < end; ++n) m_publisher.Publish(n, FakePublisher::Sample(n, n));
    };
    publish(100);
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == 100; }, std::chrono::seconds(60)))
        << "the updates after the planted batch\n"
        << LogText();
    EXPECT_NE(LogText().find("refused batch " + garbageFile + " for good (HTTP "), std::string::npos) << LogText();
    // Exactly one so far, the planted batch. The waits below build on this count.
    EXPECT_EQ(m_archiver->Stats().rejectedBatches, 1u);

    // A column more: the archiver's rows no longer read as the table's.
    ASSERT_EQ(m_server.Query("ALTER TABLE mdfeed.ticks ADD COLUMN extra UInt8"), "");
    publish(200);
    // At least 2, not exactly 2: the 200 updates may be split over several batches, each refused
    // by itself.
    ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().rejectedBatches >= 2; }, std::chrono::seconds(60)))
        << "a batch refused while the table has a column more\n"
        << LogText();
    // An empty answer means the ALTER went through. The column has to go before the next updates,
    // or their batches would be refused too.
    ASSERT_EQ(m_server.Query("ALTER TABLE mdfeed.ticks DROP COLUMN extra"), "");
    publish(300);
    // Only the last call has change_no from 300 up, so these 300 rows prove that batches behind
    // the refused ones got through.
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() FROM mdfeed.ticks FINAL WHERE change_no >= 300") == 300; },
                        std::chrono::seconds(60)))
        << "the updates after the table was put back\n"
        << LogText();
    StopArchiver();
    const ArchiverStats& st = m_archiver->Stats();
    EXPECT_EQ(SpooledFiles(), 0u) << "nothing left waiting behind a refused batch";
    // Every update is archived or in a set-aside batch; the events say which and how many.
    EXPECT_EQ(UpdateRows() + st.rejectedRows.load(), 600u + 3);
    // One event for each refused batch, with its row count in `lost`. The planted batch claims 3
    // rows that were never published, which is why the total above is 600 + 3.
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'rejected'"), st.rejectedBatches.load());
    EXPECT_EQ(Scalar("SELECT sum(lost) FROM mdfeed.events FINAL WHERE kind = 'rejected'"), st.rejectedRows.load());
    // The page's query of the holes shows them.
    size_t holes = 0;
    // The upper bound lies one second ahead of now, so that events written just before still fall
    // inside the range.
    for (const auto& row : ParseTsv(m_server.Query(
             DocQuery("holes", {{"from_ns", "0"}, {"to_ns", std::to_string(RealtimeNs() + 1000000000ull)}})))) {
        // The kind is the fourth of six columns. The size is tested first so that a short row,
        // such as the single field of an empty line, is never read at index 3.
        holes += row.size() == 6 && row[3] == "rejected";
    }
    EXPECT_EQ(holes, st.rejectedBatches.load());

    // The set-aside files, each with its reason, replayed with clickhouse-client as
    // docs/history.md shows: the altered table's batches go in, the planted one cannot.
    const std::string rejected = m_spoolDir + "/rejected";
    std::vector<std::string> files;
    if (DIR* dir = opendir(rejected.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // Only names that end in ".batch" count; the reason files beside them end in
            // ".batch.error" and would pass a plain search.
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".batch") == 0)
                files.push_back(rejected + "/" + name);
        }
        closedir(dir);
    }
    ASSERT_EQ(files.size(), st.rejectedBatches.load());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string why = ClickHouseServer::Slurp(file + ".error");
        EXPECT_NE(why.find("`mdfeed`.`ticks`: HTTP "), std::string::npos) << why;
        EXPECT_NE(LogText().find("kept as " + file), std::string::npos) << LogText();
        EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'rejected' AND position(detail, '" +
                         file + "') > 0"),
                  1u)
            << "the event names the file";
        // tail -c +65 starts at the 65th byte, so it drops the 64 bytes the spool file has before
        // its payload and pipes the bare RowBinary rows to the client.
        const std::string replay = "tail -c +65 '" + file + "' | clickhouse-client --port " +
                                   std::to_string(m_server.TcpPort()) +
                                   " --query 'INSERT INTO mdfeed.ticks FORMAT RowBinary' 2>/dev/null";
        const bool planted = file.find("/00000000000000000001.batch") != std::string::npos;
        // The client's exit status decides: 0 for the altered table's batches, which fit again now
        // the column is gone, and a failure for the planted one.
        EXPECT_EQ(system(replay.c_str()) == 0, !planted);
    }
    // The replay fills the holes left by the refused batches. The planted rows add nothing, so the
    // count is the 600 published.
    EXPECT_EQ(UpdateRows(), 600u) << "every update after the replay";
}

// A backlog an earlier archiver left goes in fewer inserts than batches; a batch refused for
// good inside a joined insert is found and set aside alone, and the ones around it go in.
TEST_F(ArchiverTest, ABacklogGoesInJoinedInsertsAndARefusedBatchAmongThemIsFoundAlone) {
    // Twenty batches of ten rows cover seq 0 to 199. The bad one has index 13, so it falls in the
    // middle of the third group of five, 10 to 14.
    constexpr uint32_t kBatches = 20, kRows = 10, kBad = 13;
    std::string error;
    {
        Spool left(m_spoolDir, 64 << 20, [](const std::string&) {});
        ASSERT_TRUE(left.Open(&error)) << error;
        for (uint32_t b = 0; b < kBatches; ++b) {
            Batch batch;
            batch.runId = 1;
            batch.firstSeq = b * kRows;
            batch.endSeq = batch.firstSeq + kRows;
            if (b == kBad) {
                // The row count is what the batch claims, not something read from its payload, and
                // it must come back as 3 in rejectedRows.
                batch.rows = 3;
                batch.payload = std::string("\x07\x00no rows of ticks", 18);
            } else {
                batch.rows = kRows;
                for (uint32_t i = 0; i < kRows; ++i) {
                    TickMeta meta;
                    meta.runId = 1;
                    meta.seq = batch.firstSeq + i;
                    meta.recvNs = RealtimeNs();
                    // Adding 5000 to seq gives these rows change_no 5000 to 5199, so the queries
                    // below can pick out the backlog by that alone.
                    AppendTick(batch.payload, FakePublisher::Sample(i, 5000 + meta.seq), meta);
                }
            }
            ASSERT_EQ(left.Append(batch, &error), Spool::PutResult::Ok) << error;
        }
    }
    // Five batches an insert.
    ASSERT_NO_FATAL_FAILURE(StartArchiver(64 << 20, 5 * kRows));
    // 19 good batches of 10 rows make 190.
    const uint64_t good = (kBatches - 1) * kRows;
    ASSERT_TRUE(
        WaitFor([&] { return Scalar("SELECT count() FROM mdfeed.ticks FINAL WHERE change_no >= 5000") == good; },
                std::chrono::seconds(60)))
        << "every row of the batches around the refused one\n"
        << LogText();
    // A separate wait, because rows can be visible in the table before the files they came from
    // are gone, and the refused batch must leave the queue as well.
    ASSERT_TRUE(WaitFor([&] { return SpooledFiles() == 0; }, std::chrono::seconds(60))) << LogText();
    StopArchiver();
    const ArchiverStats& st = m_archiver->Stats();
    EXPECT_EQ(st.rejectedBatches, 1u);
    EXPECT_EQ(st.rejectedRows, 3u);
    // Spool files are numbered from 1, so the batch with index 13 is file 14.
    EXPECT_NE(LogText().find("00000000000000000014.batch"), std::string::npos) << "the refused batch is named\n"
                                                                               << LogText();
    // Alone, the 19 good batches take 19 inserts; joined: 0-4, 5-9, 15-19, and 10, 11, 12,
    // 14 one by one after the joined 10-14 was refused. The archiver's own events add a few.
    EXPECT_LT(st.inserts, kBatches - 1) << "inserts of the backlog";
    // Seven is the least the backlog can take: three joined inserts of five batches and four
    // single ones.
    EXPECT_GE(st.inserts, 7u);
}

// Checks how an HTTP answer is read, on results built by hand and with no server. A wrong "for
// good" would set aside rows that a retry could deliver; a wrong "passes" would keep a hopeless
// batch at the head of the spool.
TEST(ArchiverRefusals, AnswersRefusedForGoodAreToldFromFailuresThatPass) {
    struct Case {
        const char* what;
        HttpResult answer;
        int code;
        bool forGood;
    };
    const std::vector<Case> cases = {
        {"no answer", {true, 0, "cannot reach ClickHouse at x: Couldn't connect to server"}, -1, false},
        {"a timeout", {true, 0, "cannot reach ClickHouse at x: Timeout was reached"}, -1, false},
        {"rows that do not read (18.16)",
         {false, 500, "Code: 33, e.displayText() = DB::Exception: Cannot read all data. Bytes read: 1."},
         33,
         true},
        {"rows that end early (18.16)",
         {false, 500, "Code: 32, e.displayText() = DB::Exception: Attempt to read after eof"},
         32,
         true},
        {"a type that changed (later releases)", {false, 400, "Code: 53. DB::Exception: Type mismatch"}, 53, true},
        {"a column that is gone",
         {false, 500, "Code: 16, e.displayText() = DB::Exception: No such column zz"},
         16,
         true},
        {"too many parts",
         {false, 500, "Code: 252, e.displayText() = DB::Exception: Too many parts (300)"},
         252,
         false},
        {"memory", {false, 500, "Code: 241, e.displayText() = DB::Exception: Memory limit exceeded"}, 241, false},
        {"a missing table, made again on the next try",
         {false, 404, "Code: 60, e.displayText() = DB::Exception: Table x doesn't exist."},
         60,
         false},
        {"credentials", {false, 500, "Code: 193, e.displayText() = DB::Exception: Wrong password"}, 193, false},
        {"a proxy's error page", {false, 502, "<html>Bad Gateway Code: 33</html>"}, -1, false},
        {"taken", {false, 200, ""}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // -1 stands for no ClickHouse code. The proxy's page contains "Code: 33" and must still
        // give -1, so finding those words in the body is not enough.
        EXPECT_EQ(c.answer.ErrorCode(), c.code);
        EXPECT_EQ(c.answer.RefusedForGood(), c.forGood);
    }
}

TEST_F(ArchiverTest, ALapIsAnEventFollowedByTheWholeTable) {
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    // Fifty updates over five slots leave numbers 45 to 49 as the last ones in slots 0 to 4.
    for (uint32_t n = 0; n < 50; ++n) m_publisher.Publish(n % 5, FakePublisher::Sample(n % 5, n));
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == 50; }, std::chrono::seconds(60))) << LogText();
    const uint64_t lapAt = m_publisher.Count();
    // Moves the ring count without writing a record or a ring entry. The reader has caught up at
    // 50, so the whole jump is its loss, and the table still holds the five records from before.
    m_publisher.Skip(70000);
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'lap'") == 1; },
                        std::chrono::seconds(60)))
        << LogText();
    const uint64_t resumeAt = lapAt + 70000;
    EXPECT_EQ(Scalar("SELECT lost FROM mdfeed.events FINAL WHERE kind = 'lap'"), 70000u);
    EXPECT_EQ(Scalar("SELECT seq FROM mdfeed.events FINAL WHERE kind = 'lap'"), resumeAt);
    // The table as it stood at the lap: the five instruments with their last updates.
    const std::string dump = "FROM mdfeed.ticks FINAL WHERE source = 1 AND seq = " + std::to_string(resumeAt);
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() " + dump) == 5; }, std::chrono::seconds(60))) << LogText();
    // Odd slots are named "sc" and the number is 2500 plus the slot, so sc2503 is slot 3, last
    // written by update 48 (48 % 5 = 3).
    EXPECT_EQ(Scalar("SELECT change_no " + dump + " AND inst_id = 'sc2503'"), 48u);
    EXPECT_EQ(Scalar("SELECT sum(change_no) " + dump), 45u + 46 + 47 + 48 + 49);
    // Updates after the lap carry on from the writer's position.
    m_publisher.Publish(3, FakePublisher::Sample(3, 99));
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == 51; }, std::chrono::seconds(60))) << LogText();
    // The ring stood at 50 + 70000 = 70050 after the jump, so the next update takes that seq, the
    // same one the lap event carries.
    EXPECT_EQ(Scalar("SELECT seq FROM mdfeed.ticks FINAL WHERE source = 0 AND change_no = 99"), resumeAt);
}

TEST_F(ArchiverTest, ASnapshotPhaseIsOnRecordAndTheRebuiltTableWrittenOut) {
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    // Eight updates take seq 0 to 7 and leave the ring at 8, which is the seq the dump below is
    // looked up by. The dump made at the start has another seq and does not mix in.
    for (uint32_t n = 0; n < 8; ++n) m_publisher.Publish(n, FakePublisher::Sample(n, n));
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == 8; }, std::chrono::seconds(60))) << LogText();
    m_publisher.SetState(MDSHM_STATE_SNAPSHOT);
    // Going live again has to wait until the archiver has recorded the snapshot; otherwise it
    // might never see that state, and the list of states below would be shorter.
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() FROM mdfeed.events WHERE detail = 'snapshot'") == 1; },
                        std::chrono::seconds(60)))
        << LogText();
    m_publisher.SetState(MDSHM_STATE_LIVE);
    // The eight records, as they stand after the snapshot, at the position where it ended.
    const std::string dump = "FROM mdfeed.ticks FINAL WHERE source = 1 AND seq = 8";
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() " + dump) == 8; }, std::chrono::seconds(60))) << LogText();
    EXPECT_EQ(Scalar("SELECT sum(change_no) " + dump), 0u + 1 + 2 + 3 + 4 + 5 + 6 + 7);
    EXPECT_EQ(m_server.Query("SELECT detail FROM mdfeed.events FINAL WHERE kind = 'state' ORDER BY event_ns"),
              "live\nsnapshot\nlive\n");
}

// A phase over before the archiver looks again (it reads the state between updates) is told
// by the epoch: the table is still written out.
TEST_F(ArchiverTest, ASnapshotPhaseOverBetweenTwoLooksStillHasTheTableWrittenOut) {
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    for (uint32_t n = 0; n < 8; ++n) m_publisher.Publish(n, FakePublisher::Sample(n, n));
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == 8; }, std::chrono::seconds(60))) << LogText();
    // No wait between the two calls, so the archiver may find the state live both times. Each
    // SetState also raises the epoch, from 1 to 3 here, and that is what gives the phase away.
    m_publisher.SetState(MDSHM_STATE_SNAPSHOT);
    m_publisher.SetState(MDSHM_STATE_LIVE);
    const std::string dump = "FROM mdfeed.ticks FINAL WHERE source = 1 AND seq = 8";
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() " + dump) == 8; }, std::chrono::seconds(60))) << LogText();
    EXPECT_EQ(Scalar("SELECT sum(change_no) " + dump), 0u + 1 + 2 + 3 + 4 + 5 + 6 + 7);
    // At least one, because the archiver may or may not catch the short snapshot state itself.
    EXPECT_GE(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'state' AND seq = 8"), 1u);
}

// A reader behind the ring meets a recovery: the publisher clears the table before the
// reader gets to the last entries. Their states are gone, so no row may hold what the
// records show then (change number 0, no prices); an event counts the positions, and the
// table is written out once rebuilt.
TEST_F(ArchiverTest, UpdatesWhoseRecordsARecoveryClearedAreCountedNotArchived) {
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    for (uint32_t n = 0; n < 8; ++n) m_publisher.Publish(n, FakePublisher::Sample(n, 100 + n));
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == 8; }, std::chrono::seconds(60))) << LogText();
    // Three updates more; their entries become readable only after the clear, which to the
    // reader is the same as having fallen behind them.
    for (uint32_t n = 0; n < 3; ++n) m_publisher.Write(n, FakePublisher::Sample(n, 200 + n));
    m_publisher.BeginRecovery();
    for (uint32_t n = 0; n < 3; ++n) m_publisher.Announce(n);
    const std::string accounted =
        "SELECT (SELECT count() FROM mdfeed.ticks FINAL WHERE source = 0) + "
        "(SELECT sum(lost) FROM mdfeed.events FINAL WHERE kind = 'cleared')";
    ASSERT_TRUE(WaitFor([&] { return Scalar(accounted) == 11; }, std::chrono::seconds(60)))
        << "all 11 ring positions archived or counted as cleared; have " << Scalar(accounted) << "\n"
        << LogText();
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.ticks FINAL WHERE change_no = 0"), 0u)
        << "rows of cleared records:\n"
        << m_server.Query("SELECT seq, inst_id, change_no, last_px FROM mdfeed.ticks FINAL WHERE change_no = 0");
    EXPECT_EQ(UpdateRows(), 8u);
    EXPECT_EQ(m_server.Query("SELECT seq, lost FROM mdfeed.events FINAL WHERE kind = 'cleared'"), "8\t3\n");

    // The snapshot rebuilds every record; the table written out after it holds those states.
    for (uint32_t n = 0; n < 8; ++n) m_publisher.Write(n, FakePublisher::Sample(n, 300 + n));
    m_publisher.SetState(MDSHM_STATE_REPLAY);
    const std::string dump = "FROM mdfeed.ticks FINAL WHERE source = 1 AND seq = 11";
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() " + dump) == 8; }, std::chrono::seconds(60))) << LogText();
    EXPECT_EQ(Scalar("SELECT sum(change_no) " + dump), 8u * 300 + 0 + 1 + 2 + 3 + 4 + 5 + 6 + 7);
}

// Started while the publisher rebuilds its table: the records are no states yet, so the
// start's dump leaves them out and the table is written out once the snapshot has ended.
TEST_F(ArchiverTest, AStartDuringARebuildWritesTheTableOutOnceRebuilt) {
    m_publisher.SetState(MDSHM_STATE_SNAPSHOT);
    for (uint32_t n = 0; n < 8; ++n) m_publisher.Write(n, FakePublisher::Sample(n, 100 + n));
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'dump'") == 1; },
                        std::chrono::seconds(60)))
        << LogText();
    EXPECT_EQ(m_server.Query("SELECT detail FROM mdfeed.events FINAL WHERE kind = 'dump'"),
              "0 records of the live table, 8 being rebuilt left out\n");
    for (uint32_t n = 0; n < 8; ++n) m_publisher.Write(n, FakePublisher::Sample(n, 200 + n));
    m_publisher.SetState(MDSHM_STATE_REPLAY);
    const std::string dumped = "FROM mdfeed.ticks FINAL WHERE source = 1";
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() " + dumped) == 8; }, std::chrono::seconds(60)))
        << m_server.Query("SELECT seq, inst_id, change_no " + dumped) << LogText();
    EXPECT_EQ(Scalar("SELECT min(change_no) " + dumped), 200u) << "a record dumped while it was rebuilt";
}

TEST_F(ArchiverTest, SettingsTheDatabaseRefusesAreNamed) {
    ClickHouseHttp probe(m_server.Url(), "", "", 10000);
    ASSERT_TRUE(probe.Query("CREATE DATABASE other").Ok());
    ASSERT_TRUE(probe.Query("CREATE TABLE other.ticks (x UInt8) ENGINE = MergeTree ORDER BY x").Ok());
    std::string password = ClickHouseServer::Slurp(m_server.PasswordFile());
    while (!password.empty() && password.back() == '\n') password.pop_back();
    struct Case {
        const char* what;
        std::string url, user, password, database;
        PrepareResult result;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no server", "http://127.0.0.1:1", "", "", "mdfeed", PrepareResult::Unreachable, "cannot reach ClickHouse"},
        {"wrong password", m_server.Url(), "archiver", "not-it", "mdfeed", PrepareResult::AuthFailed,
         "refused the credentials"},
        {"unknown user", m_server.Url(), "nobody", "pw-of-nobody", "mdfeed", PrepareResult::AuthFailed,
         "refused the credentials"},
        {"a table with another schema", m_server.Url(), "", "", "other", PrepareResult::SchemaMismatch,
         "exists with other columns"},
        {"a user that may only read, no tables yet", m_server.Url(), "reader", "", "mdfeed",
         PrepareResult::NotPermitted, "ClickHouse user 'reader' may not create `mdfeed`.`ticks`"},
        {"right password", m_server.Url(), "archiver", password, "mdfeed", PrepareResult::Ready, ""},
        // The tables are there now: the refusal comes at the insert.
        {"a user that may only read", m_server.Url(), "reader", "", "mdfeed", PrepareResult::NotPermitted,
         "ClickHouse user 'reader' may not insert into `mdfeed`.`ticks`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClickHouseHttp http(c.url, c.user, c.password, 5000);
        Names names;
        names.database = c.database;
        std::string message;
        EXPECT_EQ(PrepareDatabase(http, names, &message), c.result) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        if (!c.password.empty()) {
            EXPECT_EQ(message.find(c.password), std::string::npos) << "no password in messages";
        }
    }
}

// Tables of the release before the slot and the card's receive time: both columns are added
// at start, rows of that release read their defaults, and new rows fill them.
TEST_F(ArchiverTest, ATableOfAnEarlierReleaseGetsTheColumnsAddedSince) {
    ClickHouseHttp probe(m_server.Url(), "", "", 10000);
    const Names names;
    const std::string old = EarlierReleaseTicksSql(CreateTableSql(names, Table::Ticks));
    ASSERT_EQ(old.find("slot"), std::string::npos) << old;
    for (const std::string& sql : {CreateDatabaseSql(names), old, CreateTableSql(names, Table::Events)})
        ASSERT_TRUE(probe.Query(sql).Ok()) << sql;
    ASSERT_TRUE(probe
                    .Query("INSERT INTO mdfeed.ticks (run_id, seq, source, inst_id, exchange_ns) VALUES "
                           "(99, 5, 0, 'old', 1797292800000000000)")
                    .Ok());
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    for (uint32_t n = 0; n < 20; ++n) m_publisher.Publish(3, FakePublisher::Sample(3, n));
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == 21; }, std::chrono::seconds(60))) << LogText();
    EXPECT_EQ(m_server.Query("SELECT name, type FROM system.columns WHERE database = 'mdfeed' AND table = 'ticks' "
                             "AND name IN ('slot', 'card_recv_ns') FORMAT TabSeparated"),
              "slot\tUInt16\ncard_recv_ns\tUInt64\n");
    EXPECT_EQ(m_server.Query("SELECT slot, card_recv_ns FROM mdfeed.ticks WHERE run_id = 99"), "65535\t0\n");
    EXPECT_EQ(m_server.Query("SELECT DISTINCT slot FROM mdfeed.ticks WHERE source = 0 AND run_id != 99"), "3\n");
    // Prepared again (the next start): nothing more to add.
    std::string message;
    EXPECT_EQ(PrepareDatabase(probe, names, &message), PrepareResult::Ready) << message;
}

// A database that takes the connection and never answers: each insert times out, every
// batch stays in the spool, and the log says why.
TEST(ArchiverSlowDatabase, BatchesWaitInTheSpoolWhenInsertsTimeOut) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    std::string tmpl = "/tmp/mdfeed-slowdb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    std::mutex mutex;
    std::string log;
    auto logger = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        log += line + "\n";
    };
    FakePublisher publisher;
    ClickHouseHttp http(url, "", "", 300);
    Spool spool(tmpl + "/spool", 64 << 20, logger);
    std::string error;
    ASSERT_TRUE(spool.Open(&error)) << error;
    ArchiverSettings settings;
    settings.batchMs = 50;
    settings.drainMs = 1000;
    Archiver archiver(publisher.View(), http, spool, settings, logger);
    std::atomic<bool> stop{false};
    std::thread run([&] { archiver.Run(stop); });
    for (uint32_t n = 0; n < 1000; ++n) publisher.Publish(n % 16, FakePublisher::Sample(n % 16, n));
    const bool timedOut = WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return log.find("did not take a batch") != std::string::npos && archiver.Stats().rows >= 1000;
        },
        std::chrono::seconds(60));
    stop = true;
    run.join();
    close(listener);
    EXPECT_TRUE(timedOut) << log;
    EXPECT_NE(log.find("Timeout"), std::string::npos) << log;
    EXPECT_EQ(archiver.Stats().inserted, 0u);
    EXPECT_EQ(archiver.Stats().rejectedBatches, 0u) << "a timeout is no refusal";
    // Everything read is still on disk: a later start sends it.
    Spool again(tmpl + "/spool", 64 << 20, logger);
    ASSERT_TRUE(again.Open(&error)) << error;
    uint64_t rows = 0;
    Batch b;
    uint64_t id;
    while (again.Oldest(&b, &id)) {
        if (b.table == Table::Ticks) rows += b.rows;
        again.Remove(id);
    }
    EXPECT_GE(rows, 1000u) << "the updates and the start's table dump";
    const int ignored = system(("rm -rf '" + tmpl + "'").c_str());
    (void)ignored;
}
