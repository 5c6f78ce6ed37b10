// The archiver on the tape, against a real ClickHouse server and a publisher in this
// process: changes to a few instruments, far faster than the reader takes them, each land as
// a row of their own state, once; a publisher run that keeps no tape is read from the ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "ArchiverFixture.h"

using namespace mdarchive;
using namespace archive_test;

namespace {

class TapeArchiveTest : public ArchiverTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ArchiverTest::SetUp());
        // Room for every burst below: no lap, whatever the reader's pace.
        ASSERT_TRUE(m_publisher.AddTape(MDSHM_TAPE_MIN_ENTRIES * 64));
        m_tape = m_publisher.Tape();
        ASSERT_NE(m_tape.header, nullptr);
        ASSERT_NO_FATAL_FAILURE(StartArchiver());
    }
    // Update rows of a run, counted as stored: a row sent twice would count twice.
    uint64_t UpdateRows(uint64_t run) {
        return Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 0 AND run_id = " + std::to_string(run));
    }
    // Publishes `count` changes over `slots` instruments back to back; returns them in order.
    std::vector<instrument> PublishBurst(uint32_t count, uint32_t slots, uint32_t first) {
        std::vector<instrument> published;
        for (uint32_t n = first; n < first + count; ++n) {
            published.push_back(FakePublisher::Sample(n % slots, n));
            m_publisher.Publish(n % slots, published.back());
        }
        return published;
    }
    void ExpectRowsAre(uint64_t run, const std::vector<instrument>& published) {
        const auto rows = ParseTsv(m_server.Query(
            "SELECT seq, inst_id" + ColumnList() +
            " FROM mdfeed.ticks WHERE source = 0 AND run_id = " + std::to_string(run) + " ORDER BY seq"));
        ASSERT_EQ(rows.size(), published.size());
        for (size_t n = 0; n < published.size(); ++n) {
            SCOPED_TRACE("change " + std::to_string(n));
            const auto& row = rows[n];
            ASSERT_EQ(row.size(), 2 + RecordColumns().size());
            EXPECT_EQ(ToU64(row[0]), n);
            EXPECT_EQ(row[1], reinterpret_cast<const char*>(published[n].inst_id));
            const std::vector<double> expected = RecordValues(published[n]);
            for (size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(std::strtod(row[2 + i].c_str(), nullptr), expected[i]) << RecordColumns()[i];
            }
        }
    }
};

}  // namespace

// 20000 changes of three instruments in one burst: from the ring a reader would copy each
// instrument's latest state many times over; from the tape every row is its own change.
TEST_F(TapeArchiveTest, EveryChangeIsARowOfItsOwnStateOnce) {
    constexpr uint32_t kChanges = 20000;
    const std::vector<instrument> published = PublishBurst(kChanges, 3, 0);
    const uint64_t run = m_publisher.RunId();
    ASSERT_TRUE(WaitFor([&] { return UpdateRows(run) >= kChanges; }, std::chrono::seconds(60)))
        << UpdateRows(run) << " of " << kChanges << " rows\n"
        << LogText();
    ExpectRowsAre(run, published);
    EXPECT_EQ(m_archiver->Stats().fromTape.load(), kChanges);
    EXPECT_EQ(m_archiver->Stats().lapped.load(), 0u);
}

// A run that keeps no tape is read from the ring (and said so); the next run with a tape is
// read from the tape again.
TEST_F(TapeArchiveTest, ARunWithoutATapeIsReadFromTheRingAndTheNextWithOneFromTheTape) {
    m_publisher.KeepTape(false);
    m_publisher.Restart();
    const uint64_t ringRun = m_publisher.RunId();
    // Each change in a slot of its own, so the ring's copies are each change's state too.
    std::vector<instrument> published;
    for (uint32_t n = 0; n < 300; ++n) {
        published.push_back(FakePublisher::Sample(n, n));
        m_publisher.Publish(n, published.back());
    }
    ASSERT_TRUE(WaitFor([&] { return UpdateRows(ringRun) >= published.size(); }, std::chrono::seconds(60)))
        << LogText();
    ExpectRowsAre(ringRun, published);
    EXPECT_NE(LogText().find("keeps no tape: reading the ring"), std::string::npos) << LogText();
    EXPECT_EQ(m_archiver->Stats().fromTape.load(), 0u);

    m_publisher.KeepTape(true);
    m_publisher.Restart();
    const uint64_t tapeRun = m_publisher.RunId();
    const std::vector<instrument> burst = PublishBurst(5000, 2, 0);
    ASSERT_TRUE(WaitFor([&] { return UpdateRows(tapeRun) >= burst.size(); }, std::chrono::seconds(60))) << LogText();
    ExpectRowsAre(tapeRun, burst);
    EXPECT_EQ(m_archiver->Stats().fromTape.load(), burst.size());
}
