// The archiver when its spool fails it: a full spool or a folder that cannot be written
// while ClickHouse is away loses rows loudly, names the hole's positions in a spool_loss
// event that says which of the two it was, and writes the whole table out after it, so the
// book is right again; with ClickHouse up nothing is lost, the batches go straight to it.
// A spooled batch ClickHouse took but whose file cannot be removed is not sent again: its
// header is marked sent, or, when even that cannot be written, the next start finds its rows
// in the archive. While the spool cannot take batches a ClickHouse away for a moment costs
// nothing: the batches are held in memory and sent once it answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "ArchiverFixture.h"

using namespace mdarchive;
using namespace archive_test;

namespace {

constexpr uint32_t kInstruments = 64;

instrument Timed(uint32_t slot, uint32_t n) { return TimedSample(slot, n, FakePublisher::Sample); }

struct LossCase {
    const char* what;
    uint64_t spoolBytes;
    bool readOnlyFolder;
    const char* said;     // what the loss lines say happened
    const char* notSaid;  // and what they must not claim
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.what; }

class SpoolLossTest : public ArchiverTest, public testing::WithParamInterface<LossCase> {
protected:
    void Publish(uint32_t slot) {
        m_publisher.Publish(slot, Timed(slot, m_n));
        ++m_n;
    }
    // Instruments whose archived book (the page's query, at the latest time archived)
    // differs from the publisher's table, by name.
    std::vector<std::string> BookMismatches() {
        bool ok = false;
        const std::string at = m_server.Query("SELECT max(exchange_ns) FROM mdfeed.ticks FORMAT TabSeparated", &ok);
        if (!ok) return {"no answer: " + at};
        std::map<std::string, std::pair<uint64_t, double>> book;
        for (const auto& row : ParseTsv(m_server.Query(DocQuery("book", {{"at_ns", at.substr(0, at.size() - 1)}}))))
            if (row.size() > 3) book[row[0]] = {ToU64(row[2]), std::strtod(row[3].c_str(), nullptr)};
        std::vector<std::string> wrong;
        for (uint32_t slot = 0; slot < kInstruments; ++slot) {
            const instrument& r = m_publisher.Record(slot);
            const std::string name = reinterpret_cast<const char*>(r.inst_id);
            const auto it = book.find(name);
            if (it == book.end() || it->second.first != r.change_no || it->second.second != r.last_px)
                wrong.push_back(name);
        }
        return wrong;
    }

    uint32_t m_n = 0;
};

}  // namespace

TEST_P(SpoolLossTest, RowsLostLeaveANamedHoleAndTheWholeTableAfterIt) {
    const LossCase& c = GetParam();
    std::unique_ptr<ReadOnly> readOnly;
    if (c.readOnlyFolder) {
        ASSERT_EQ(mkdir(m_spoolDir.c_str(), 0750), 0);
        readOnly = std::make_unique<ReadOnly>(m_spoolDir);
        if (!readOnly->Ok()) GTEST_SKIP() << "cannot make " << m_spoolDir << " read-only here";
    }
    ASSERT_NO_FATAL_FAILURE(StartArchiver(c.spoolBytes));
    for (uint32_t slot = 0; slot < kInstruments; ++slot) Publish(slot);
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == kInstruments; }, std::chrono::seconds(60))) << LogText();
    // The rows are visible before the insert's answer has reached the archiver; a kill
    // before that answer would cut it, and the batch ClickHouse took would count as lost.
    ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().inserted.load() == kInstruments; }, std::chrono::seconds(60)))
        << "the archiver's count of the first batch's rows ClickHouse took\n"
        << LogText();

    // ClickHouse away: rows are lost once the spool cannot take them either.
    m_server.Kill();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (int i = 0; i < 500; ++i) Publish(m_n % kInstruments);
            return LogText().find("rows LOST") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << "a loud error once neither the spool nor ClickHouse takes a batch\n"
        << LogText();
    // Every instrument changes again inside the hole: only a table written out after it
    // can give the book.
    for (int round = 0; round < 3; ++round)
        for (uint32_t slot = 0; slot < kInstruments; ++slot) Publish(slot);
    ASSERT_TRUE(WaitFor([&] { return m_archiver->ReadPosition() == m_publisher.Count(); }, std::chrono::seconds(60)));

    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    // Afterwards only the first instrument moves.
    for (int i = 0; i < 20; ++i) {
        Publish(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> wrong;
    ASSERT_TRUE(WaitFor(
        [&] {
            wrong = BookMismatches();
            return wrong.empty();
        },
        std::chrono::seconds(120)))
        << wrong.size() << " of " << kInstruments << " instruments' archived book is not the publisher's, e.g. "
        << wrong.front() << "\n"
        << LogText();

    // Every ring position is archived or inside a hole a spool_loss event names, and the
    // events count exactly the positions missing.
    const uint64_t total = m_publisher.Count();
    const std::string lost = "SELECT sum(lost) FROM mdfeed.events FINAL WHERE kind = 'spool_loss'";
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() + Scalar(lost) == total; }, std::chrono::seconds(60)))
        << "archived " << UpdateRows() << " + lost " << Scalar(lost) << " of " << total << "\n"
        << LogText();
    StopArchiver();
    std::set<uint64_t> archived;
    for (const auto& row : ParseTsv(m_server.Query("SELECT seq FROM mdfeed.ticks FINAL WHERE source = 0")))
        archived.insert(ToU64(row[0]));
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    for (const auto& row :
         ParseTsv(m_server.Query("SELECT seq, detail FROM mdfeed.events FINAL WHERE kind = 'spool_loss'"))) {
        ASSERT_EQ(row.size(), 2u);
        unsigned long first = 0, end = 0;
        const size_t at = row[1].find("ring positions ");
        ASSERT_NE(at, std::string::npos) << row[1];
        ASSERT_EQ(sscanf(row[1].c_str() + at, "ring positions %lu to %lu", &first, &end), 2) << row[1];
        EXPECT_EQ(ToU64(row[0]), first) << "the event's position opens its hole: " << row[1];
        EXPECT_NE(row[1].find(c.said), std::string::npos) << row[1];
        holes.push_back({first, end});
    }
    ASSERT_FALSE(holes.empty());
    uint64_t missing = 0, outside = 0;
    for (uint64_t seq = 0; seq < total; ++seq) {
        if (archived.count(seq)) continue;
        ++missing;
        bool named = false;
        for (const auto& [first, end] : holes) named = named || (seq >= first && seq < end);
        outside += !named;
    }
    EXPECT_GT(missing, 0u);
    EXPECT_EQ(outside, 0u) << "positions missing outside every hole the events name";
    EXPECT_EQ(Scalar(lost), missing);

    const ArchiverStats& st = m_archiver->Stats();
    EXPECT_EQ(st.spoolLost, missing);
    EXPECT_EQ(c.readOnlyFolder ? st.spoolUnwritableLost.load() : st.spoolFullLost.load(), missing);
    const std::string log = LogText();
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_EQ(log.find(c.notSaid), std::string::npos) << log;
    EXPECT_EQ(log.find("room again"), std::string::npos) << "no promise of room\n" << log;
    if (c.readOnlyFolder) {
        // ClickHouse back, the folder still read-only: the rows after the hole went straight on.
        EXPECT_GT(st.sentStraight, 0u);
        EXPECT_EQ(SpooledFiles(), 0u);
        EXPECT_NE(log.find("go straight to ClickHouse"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(SpoolFaults, SpoolLossTest,
                         testing::Values(LossCase{"full", 600 << 10, false, "full spool", "cannot be written"},
                                         LossCase{"unwritable", 64 << 20, true, "cannot be written", "is full"}),
                         [](const testing::TestParamInfo<LossCase>& info) { return std::string(info.param.what); });

// A folder that cannot be written costs nothing while ClickHouse takes the batches.
TEST_F(ArchiverTest, ASpoolFolderThatCannotBeWrittenLosesNoRowWhileClickHouseTakesThem) {
    ASSERT_EQ(mkdir(m_spoolDir.c_str(), 0750), 0);
    ReadOnly readOnly(m_spoolDir);
    if (!readOnly.Ok()) GTEST_SKIP() << "cannot make " << m_spoolDir << " read-only here";
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    EXPECT_NE(LogText().find("ERROR: spool folder " + m_spoolDir + " cannot be written"), std::string::npos)
        << "said at start\n"
        << LogText();
    EXPECT_NE(LogText().find("reading the publisher's ring"), std::string::npos) << "what it reads\n" << LogText();
    constexpr uint32_t kUpdates = 5000;
    for (uint32_t n = 0; n < kUpdates; ++n) {
        m_publisher.Publish(n % 100, FakePublisher::Sample(n % 100, n));
        if (n % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == kUpdates; }, std::chrono::seconds(60)))
        << "every update, with the spool refusing every batch; have " << UpdateRows() << "\n"
        << LogText();
    StopArchiver();
    EXPECT_EQ(m_archiver->Stats().spoolLost, 0u) << LogText();
    EXPECT_EQ(m_archiver->Stats().sentStraight, m_archiver->Stats().inserted);
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'spool_loss'"), 0u);
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'stop'"), 1u) << "the stop went in too";
}

namespace {

struct UnremovableCase {
    const char* what;
    bool filesReadOnly;  // the files too, so that not even their header can be marked
    const char* said;
};

void PrintTo(const UnremovableCase& c, std::ostream* os) { *os << c.what; }

class UnremovableTest : public ArchiverTest, public testing::WithParamInterface<UnremovableCase> {};

}  // namespace

TEST_P(UnremovableTest, ASentBatchWhoseFileStaysIsSaidAndNeverCountsTwice) {
    const UnremovableCase& c = GetParam();
    // A backlog: batches spooled while ClickHouse is away (the stop does not wait for it).
    m_drainMs = 500;
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    m_server.Kill();
    constexpr uint32_t kUpdates = 3000;
    for (uint32_t n = 0; n < kUpdates; ++n) m_publisher.Publish(n % 50, FakePublisher::Sample(n % 50, n));
    ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().spooled >= kUpdates; }, std::chrono::seconds(60)))
        << LogText();
    StopArchiver();
    std::vector<std::unique_ptr<ReadOnly>> readOnly;
    std::vector<std::string> files;
    if (DIR* dir = opendir(m_spoolDir.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.find(".batch") != std::string::npos) files.push_back(m_spoolDir + "/" + name);
        }
        closedir(dir);
    }
    ASSERT_FALSE(files.empty());
    if (c.filesReadOnly)
        for (const std::string& f : files) readOnly.push_back(std::make_unique<ReadOnly>(f));
    readOnly.push_back(std::make_unique<ReadOnly>(m_spoolDir));
    for (const auto& r : readOnly)
        if (!r->Ok()) GTEST_SKIP() << "cannot make the spool read-only here";

    // ClickHouse back: the backlog goes in, and the files stay.
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    m_drainMs = 30000;
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == kUpdates; }, std::chrono::seconds(60))) << LogText();
    ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().unremovable == files.size(); }, std::chrono::seconds(60)))
        << LogText();
    StopArchiver();
    EXPECT_NE(LogText().find("ERROR: ClickHouse took a spooled batch, but cannot remove " + m_spoolDir),
              std::string::npos)
        << LogText();
    EXPECT_NE(LogText().find(c.said), std::string::npos) << LogText();
    EXPECT_NE(LogText().find(std::to_string(files.size()) + " batches ClickHouse took could not be removed from"),
              std::string::npos)
        << "said again at the stop\n"
        << LogText();
    EXPECT_EQ(SpooledFiles(), files.size());

    // The next start: marked files are not sent again; unmarked ones are found in the archive.
    Spool next(m_spoolDir, 64 << 20, [this](const std::string& line) { Log(line); });
    ASSERT_TRUE(next.Open(&error)) << error;
    EXPECT_EQ(next.Files(), c.filesReadOnly ? files.size() : 0u);
    EXPECT_EQ(next.SentLeftBehind(), c.filesReadOnly ? 0u : files.size());
    const uint64_t before = Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 0");
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    if (c.filesReadOnly) {
        ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().alreadyTaken == files.size(); }, std::chrono::seconds(60)))
            << "each file looked for in the archive and found\n"
            << LogText();
        EXPECT_NE(LogText().find("is in the archive already"), std::string::npos) << LogText();
    }
    StopArchiver();
    EXPECT_EQ(m_archiver->Stats().unremovable, 0u) << "none of them sent again";
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 0"), before) << "nothing sent twice";
    if (!c.filesReadOnly) {
        EXPECT_NE(LogText().find("batches ClickHouse already took that cannot be removed"), std::string::npos)
            << LogText();
    }
    EXPECT_EQ(UpdateRows(), kUpdates) << "every update once, as the queries read the table";
    EXPECT_EQ(Scalar("SELECT uniqExact(seq) FROM mdfeed.ticks WHERE source = 0"), kUpdates);
}

INSTANTIATE_TEST_SUITE_P(
    SpoolFaults, UnremovableTest,
    testing::Values(UnremovableCase{"folder", false, "marked sent in its header"},
                    UnremovableCase{"folder_and_files", true, "the next start finds its rows in the archive"}),
    [](const testing::TestParamInfo<UnremovableCase>& info) { return std::string(info.param.what); });

// The spool folder read-only and ClickHouse restarted: the batches of those seconds are held
// in memory and go in once it answers, every update once; each warning is said when it
// becomes true, once.
TEST_F(ArchiverTest, BatchesNeitherTheSpoolNorClickHouseTakeAreHeldUntilItAnswers) {
    ASSERT_EQ(mkdir(m_spoolDir.c_str(), 0750), 0);
    ReadOnly readOnly(m_spoolDir);
    if (!readOnly.Ok()) GTEST_SKIP() << "cannot make " << m_spoolDir << " read-only here";
    m_holdMs = 120000;  // longer than a restart of the server under load
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    uint32_t n = 0;
    auto publish = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i, ++n) m_publisher.Publish(n % 100, FakePublisher::Sample(n % 100, n));
    };
    publish(1000);
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == n; }, std::chrono::seconds(60))) << LogText();
    m_server.Kill();
    publish(2000);
    ASSERT_TRUE(WaitFor([&] { return LogText().find("holding such batches in memory") != std::string::npos; },
                        std::chrono::seconds(60)))
        << "said once ClickHouse did not take a batch\n"
        << LogText();
    publish(2000);
    ASSERT_TRUE(WaitFor([&] { return m_archiver->Stats().heldBatches.load() > 0; }, std::chrono::seconds(60)))
        << "the batches held, in the figures\n"
        << LogText();
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    publish(1000);
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == n; }, std::chrono::seconds(120)))
        << "every update, held while ClickHouse was away; have " << UpdateRows() << " of " << n << "\n"
        << LogText();
    StopArchiver();
    const std::string log = LogText();
    EXPECT_EQ(m_archiver->Stats().spoolLost, 0u) << log;
    EXPECT_EQ(log.find("rows LOST"), std::string::npos) << log;
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 0"), n) << "none twice";
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'spool_loss'"), 0u);
    auto times = [&](const std::string& text) {
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    };
    EXPECT_EQ(times("batches go straight to ClickHouse until the spool takes them again"), 1u) << log;
    EXPECT_EQ(times("holding such batches in memory"), 1u) << log;
    EXPECT_EQ(times("ClickHouse takes the batches the spool cannot take again"), 1u) << log;
    EXPECT_EQ(m_archiver->Stats().heldBatches.load(), 0u);
}
