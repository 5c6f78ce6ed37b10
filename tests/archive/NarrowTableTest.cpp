// An archive of the last release (its ticks table without slot and card_recv_ns) and an
// archiver user that may insert but not ALTER: the archiver starts, says once what the table
// lacks, and archives every change in the columns the table has; once an operator adds the
// columns, the next start fills them, spooled rows of the narrow time included. Spool files
// of the last release go into either table right.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ArchiveDatabase.h"
#include "ArchiveTestSupport.h"
#include "ArchiverFixture.h"

using namespace mdarchive;
using namespace archive_test;

namespace {

// The columns of the last release's ticks table: all but slot and card_recv_ns.
const size_t kLastReleaseTickColumns = TickColumns().size() - 2;

class NarrowTableTest : public ArchiverTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ArchiverTest::SetUp());
        ASSERT_TRUE(m_publisher.AddTape(MDSHM_TAPE_MIN_ENTRIES * 64));
        m_tape = m_publisher.Tape();
        ClickHouseHttp admin(m_server.Url(), "", "", 10000);
        const Names names;
        for (const std::string& sql :
             {CreateDatabaseSql(names), EarlierReleaseTicksSql(CreateTableSql(names, Table::Ticks)),
              CreateTableSql(names, Table::Events)})
            ASSERT_TRUE(admin.Query(sql).Ok()) << sql;
        m_user = "inserter";
        m_drainMs = 500;  // a stop while the database is away leaves the spool as it is
    }
    // The end of the newest ticks batch of `run` the spool folder holds; 0 when none.
    uint64_t SpooledEnd(uint64_t run) {
        Spool probe(m_spoolDir, 64 << 20, [](const std::string&) {});
        std::string error;
        uint64_t end = 0;
        return probe.Open(&error) && probe.NewestEnd(run, &end) ? end : 0;
    }
    std::string TickColumnsNow() {
        return m_server.Query("SELECT count() FROM system.columns WHERE database = 'mdfeed' AND table = 'ticks'");
    }
    // Lines of the log that contain `text`.
    std::vector<std::string> LogLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(LogText());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }
    // A spool file as the last release wrote it: format 2, rows of its 46 columns.
    void SpoolAsTheLastRelease(uint64_t run, const std::vector<instrument>& records) {
        Batch b;
        b.table = Table::Ticks;
        b.runId = run;
        b.firstSeq = 0;
        b.endSeq = records.size();
        b.rows = static_cast<uint32_t>(records.size());
        std::string full;
        for (uint32_t n = 0; n < records.size(); ++n) {
            TickMeta meta;
            meta.runId = run;
            meta.seq = n;
            meta.recvNs = 1797292800000000000ull + n;
            AppendTick(full, records[n], meta);
        }
        std::string error;
        ASSERT_TRUE(NarrowRows(Table::Ticks, full, TickColumns().size(), kLastReleaseTickColumns, &b.payload, &error))
            << error;
        b.columns = static_cast<uint16_t>(kLastReleaseTickColumns);
        std::string file = Spool::Encode(b);
        uint32_t version = 0;
        std::memcpy(&version, &file[8], 4);
        ASSERT_EQ(version, 2u) << "the last release's format";
        Spool spool(m_spoolDir, 64 << 20, [](const std::string&) {});
        ASSERT_TRUE(spool.Open(&error)) << error;
        std::ofstream(spool.PathOf(spool.NewestId() + 1), std::ios::binary) << file;
    }
    // The fields of run `run`'s update rows (FINAL: a resumed start may send a batch twice).
    void ExpectFields(uint64_t run, const std::vector<instrument>& published, uint64_t firstSeq = 0) {
        const auto rows = ParseTsv(m_server.Query(
            "SELECT seq, inst_id" + ColumnList() +
            " FROM mdfeed.ticks FINAL WHERE source = 0 AND run_id = " + std::to_string(run) + " ORDER BY seq"));
        ASSERT_EQ(rows.size(), published.size());
        for (size_t n = 0; n < rows.size(); ++n) {
            SCOPED_TRACE("run " + std::to_string(run) + " change " + std::to_string(n));
            ASSERT_EQ(ToU64(rows[n][0]), firstSeq + n);
            EXPECT_EQ(rows[n][1], reinterpret_cast<const char*>(published[n].inst_id));
            const std::vector<double> expected = RecordValues(published[n]);
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(std::strtod(rows[n][2 + i].c_str(), nullptr), expected[i]) << RecordColumns()[i];
        }
    }
};

std::vector<instrument> Records(uint32_t first, uint32_t count) {
    std::vector<instrument> r;
    for (uint32_t n = first; n < first + count; ++n) r.push_back(FakePublisher::Sample(n % 5 + 20, n));
    return r;
}

constexpr uint64_t kStamp = 1797292800123456789ull;

}  // namespace

TEST_F(NarrowTableTest, ArchivesEveryChangeWithoutTheNewColumnsThenWithThemOnceAdded) {
    SpoolAsTheLastRelease(77, Records(900, 3));
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    const uint64_t run = m_publisher.RunId();
    std::vector<instrument> published;
    auto publish = [&](uint32_t count) {
        for (uint32_t end = static_cast<uint32_t>(published.size()) + count, n = end - count; n < end; ++n) {
            published.push_back(FakePublisher::Sample(n % 7 + 40, n));
            m_publisher.StampNext(kStamp + n);
            m_publisher.Publish(n % 7 + 40, published.back());
        }
    };
    publish(300);
    const std::string updates = "SELECT count() FROM mdfeed.ticks FINAL WHERE source = 0 AND run_id = ";
    ASSERT_TRUE(WaitFor([&] { return Scalar(updates + std::to_string(run)) == 300; }, std::chrono::seconds(60)))
        << LogText();
    ASSERT_TRUE(WaitFor([&] { return Scalar(updates + "77") == 3; }, std::chrono::seconds(60))) << LogText();
    EXPECT_EQ(TickColumnsNow(), std::to_string(kLastReleaseTickColumns) + "\n") << "the table is left as it is";
    const std::vector<std::string> warned = LogLines("lacks the columns");
    ASSERT_EQ(warned.size(), 1u) << LogText();
    for (const char* said : {"WARNING: table `mdfeed`.`ticks` on ",
                             "lacks the columns slot, card_recv_ns and "
                             "ClickHouse user 'inserter' may not ALTER it",
                             "not archived", "mdarchive --print-schema", "the right to ALTER"})
        EXPECT_NE(warned[0].find(said), std::string::npos) << said << "\n" << warned[0];
    ExpectFields(run, published);
    ExpectFields(77, Records(900, 3));

    // The database goes away: the next changes wait in the spool, the archiver stops.
    m_server.Kill();
    publish(200);
    ASSERT_TRUE(WaitFor([&] { return SpooledEnd(run) >= 500; }, std::chrono::seconds(60)))
        << "the changes after the first 300 spooled\n"
        << LogText();
    StopArchiver();
    ASSERT_GT(SpooledFiles(), 0u);
    SpoolAsTheLastRelease(79, Records(950, 4));
    // The operator adds the columns as the warning says, and starts the archiver again.
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    const size_t alter = warned[0].find("(ALTER TABLE ");
    ASSERT_NE(alter, std::string::npos) << warned[0];
    const std::string statement = warned[0].substr(alter + 1, warned[0].find(')', alter) - alter - 1);
    ASSERT_EQ(m_server.Query(statement), "") << statement;
    EXPECT_EQ(TickColumnsNow(), std::to_string(TickColumns().size()) + "\n");
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    publish(100);
    ASSERT_TRUE(WaitFor([&] { return Scalar(updates + std::to_string(run)) == 600; }, std::chrono::seconds(60)))
        << LogText();
    ASSERT_TRUE(WaitFor([&] { return Scalar(updates + "79") == 4; }, std::chrono::seconds(60))) << LogText();
    EXPECT_EQ(LogLines("lacks the columns").size(), 1u) << "said once, while true\n" << LogText();
    ExpectFields(run, published);
    ExpectFields(79, Records(950, 4));
    // Rows inserted while the table lacked the columns read their defaults; rows spooled
    // meanwhile, and the changes since, carry them.
    const auto rows =
        ParseTsv(m_server.Query("SELECT seq, slot, card_recv_ns FROM mdfeed.ticks FINAL WHERE source "
                                "= 0 AND run_id = " +
                                std::to_string(run) + " ORDER BY seq"));
    ASSERT_EQ(rows.size(), 600u);
    for (uint32_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE("change " + std::to_string(n));
        const bool narrow = n < 300;  // inserted while the table lacked the columns
        ASSERT_EQ(ToU64(rows[n][1]), narrow ? 65535 : n % 7 + 40);
        ASSERT_EQ(ToU64(rows[n][2]), narrow ? 0 : kStamp + n);
    }
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.ticks WHERE run_id IN (77, 79) AND (slot != 65535 OR card_recv_ns "
                     "!= 0)"),
              0u)
        << "the last release's rows read the defaults";
}

// What the start makes of a table of the last release, by who may do what to it: only a
// refused ALTER leaves it narrow; any other failure of the ALTER still stops the start.
TEST_F(NarrowTableTest, OnlyAnAlterRefusedToTheUserIsPassedOver) {
    ClickHouseHttp admin(m_server.Url(), "", "", 10000);
    Names logNames;
    logNames.database = "old_log";
    std::string logTable = EarlierReleaseTicksSql(CreateTableSql(logNames, Table::Ticks));
    logTable = logTable.substr(0, logTable.find("ENGINE")) + "ENGINE = Log";
    for (const std::string& sql : {CreateDatabaseSql(logNames), logTable}) ASSERT_TRUE(admin.Query(sql).Ok()) << sql;
    struct Case {
        const char* what;
        const char* user;
        const char* database;
        PrepareResult result;
        size_t tickColumns;  // when Ready
        const char* message;
    };
    const std::vector<Case> cases = {
        {"may insert, not ALTER", "inserter", "mdfeed", PrepareResult::Ready, kLastReleaseTickColumns, ""},
        {"may only read", "reader", "mdfeed", PrepareResult::NotPermitted, 0,
         "ClickHouse user 'reader' may not insert into `mdfeed`.`ticks`"},
        {"an engine without ALTER", "", "old_log", PrepareResult::Failed, 0, "adding column slot to `old_log`.`ticks`"},
        {"may ALTER", "", "mdfeed", PrepareResult::Ready, TickColumns().size(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClickHouseHttp http(m_server.Url(), c.user, "", 10000);
        Names names;
        names.database = c.database;
        std::string message;
        PreparedTables tables;
        ASSERT_EQ(PrepareDatabase(http, names, &message, &tables), c.result) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        if (c.result != PrepareResult::Ready) continue;
        EXPECT_EQ(tables.Columns(Table::Ticks), c.tickColumns);
        EXPECT_EQ(tables.Columns(Table::Events), EventColumns().size());
        EXPECT_EQ(tables.lacking.size(), c.tickColumns < TickColumns().size() ? 1u : 0u);
    }
}
