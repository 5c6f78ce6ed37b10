// The archiver on the tape, against a real ClickHouse server and a publisher in this
// process: changes to a few instruments, far faster than the reader takes them, each land as
// a row of their own state, once; a publisher run that keeps no tape is read from the ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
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

// Each row names the record's slot and the card's receive time of the frame that made the
// change, from the tape entry; the table written out at the start names the slots too.
TEST_F(TapeArchiveTest, RowsCarryTheSlotAndTheCardsReceiveTime) {
    const uint64_t run = m_publisher.RunId();
    constexpr uint64_t kStamp = 1797292800123456789ull;
    std::vector<instrument> published;
    for (uint32_t n = 0; n < 300; ++n) {
        published.push_back(FakePublisher::Sample(n % 7 + 40, n));
        m_publisher.StampNext(n % 3 == 0 ? 0 : kStamp + n);  // every third without a frame
        m_publisher.Publish(n % 7 + 40, published.back());
    }
    ASSERT_TRUE(WaitFor([&] { return UpdateRows(run) >= published.size(); }, std::chrono::seconds(60))) << LogText();
    const auto rows =
        ParseTsv(m_server.Query("SELECT seq, slot, card_recv_ns FROM mdfeed.ticks WHERE source = 0 AND "
                                "run_id = " +
                                std::to_string(run) + " ORDER BY seq"));
    ASSERT_EQ(rows.size(), published.size());
    for (uint32_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE("change " + std::to_string(n));
        EXPECT_EQ(ToU64(rows[n][1]), n % 7 + 40);
        EXPECT_EQ(ToU64(rows[n][2]), n % 3 == 0 ? 0 : kStamp + n);
    }
    // The documented latency query: per instrument and minute, the stamped rows only.
    std::map<std::pair<std::string, uint64_t>, std::pair<uint64_t, int64_t>> want;  // count, max
    for (const auto& r : ParseTsv(m_server.Query("SELECT inst_id, exchange_ns, card_recv_ns FROM mdfeed.ticks "
                                                 "WHERE source = 0 AND card_recv_ns != 0"))) {
        auto& w = want[{r[0], ToU64(r[1]) / 60000000000ull * 60000000000ull}];
        const int64_t latency = static_cast<int64_t>(ToU64(r[2])) - static_cast<int64_t>(ToU64(r[1]));
        w.second = w.first++ == 0 ? latency : std::max(w.second, latency);
    }
    const auto got =
        ParseTsv(m_server.Query(DocQuery("latency", {{"from_ns", "0"}, {"to_ns", "18446744073709551615"}})));
    ASSERT_EQ(got.size(), want.size());
    uint64_t stamped = 0;
    for (const auto& g : got) {
        ASSERT_EQ(g.size(), 6u);
        const auto it = want.find({g[0], ToU64(g[1])});
        ASSERT_NE(it, want.end()) << g[0] << " " << g[1];
        EXPECT_EQ(ToU64(g[2]), it->second.first);
        EXPECT_EQ(std::strtoll(g[5].c_str(), nullptr, 10), it->second.second);
        stamped += ToU64(g[2]);
    }
    EXPECT_EQ(stamped, 200u) << "the changes a frame made, each once";
    // The published slots below 40 are empty: the start's dump names no slot that was not written.
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 1 AND (slot = 65535 OR card_recv_ns != 0)"), 0u);
}

namespace {

// How the archiver was away, and what its start must say.
struct AwayCase {
    const char* name;
    uint32_t whileAway;  // changes published while it was stopped
    bool staleCursor;    // the cursor file says an older position (it could not be written)
    bool hole;           // beyond the tape's span: a hole of exactly the changes it no longer holds
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

class ArchiverRestartTest : public TapeArchiveTest, public testing::WithParamInterface<AwayCase> {};

}  // namespace

// Stopped after some changes and started again while more were published: within the
// tape's span every change is archived once, whatever the cursor file says; beyond it the
// start records the changes the tape no longer holds as a hole, no more and no fewer.
TEST_P(ArchiverRestartTest, GoesOnFromWhereItStoppedWhileTheTapeHoldsIt) {
    const AwayCase& c = GetParam();
    const uint64_t run = m_publisher.RunId();
    std::vector<instrument> published = PublishBurst(3000, 5, 0);
    ASSERT_TRUE(WaitFor([&] { return UpdateRows(run) >= published.size(); }, std::chrono::seconds(60))) << LogText();
    StopArchiver();
    const uint64_t stoppedAt = m_publisher.Count();
    if (c.staleCursor) {
        std::ofstream cursor(m_spoolDir + "/cursor", std::ios::trunc);
        cursor << run << " 100 " << m_publisher.View().companion->header.writer_start_ns << "\n";
    }
    const std::vector<instrument> more = PublishBurst(c.whileAway, 7, static_cast<uint32_t>(published.size()));
    published.insert(published.end(), more.begin(), more.end());
    const uint64_t startedAt = m_publisher.Count();
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    const std::vector<instrument> after = PublishBurst(500, 3, static_cast<uint32_t>(published.size()));
    published.insert(published.end(), after.begin(), after.end());

    const auto start = ParseTsv(m_server.Query(
        "SELECT seq, lost, detail FROM mdfeed.events FINAL WHERE kind = 'start' ORDER BY event_ns DESC LIMIT 1"));
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(LogText().find("reading the publisher's tape (65536 entries: 6.6 s of changes at 10k changes/s"),
              std::string::npos)
        << LogText();
    if (!c.hole) {
        const std::string resumed = "resuming at position " + std::to_string(stoppedAt) + ", " +
                                    std::to_string(startedAt - stoppedAt) + " changes behind";
        EXPECT_EQ(start[0][2], resumed);
        EXPECT_EQ(ToU64(start[0][1]), 0u) << "no hole";
        EXPECT_NE(LogText().find(resumed), std::string::npos) << LogText();
        ASSERT_TRUE(WaitFor([&] { return UpdateRows(run) >= published.size(); }, std::chrono::seconds(60)))
            << UpdateRows(run) << " of " << published.size() << "\n"
            << LogText();
        ExpectRowsAre(run, published);
        EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 1 AND seq > " + std::to_string(stoppedAt)),
                  0u)
            << "no table written out: there is no hole to rebuild across";
        return;
    }
    EXPECT_EQ(start[0][2], "archiver away from " + std::to_string(stoppedAt) + " to " + std::to_string(startedAt));
    EXPECT_EQ(ToU64(start[0][1]), startedAt - stoppedAt);
    EXPECT_EQ(ToU64(start[0][0]), startedAt);
    const uint64_t kept = published.size() - (startedAt - stoppedAt);
    ASSERT_TRUE(WaitFor([&] { return UpdateRows(run) >= kept; }, std::chrono::seconds(60))) << LogText();
    EXPECT_EQ(UpdateRows(run), kept) << "every change before and after the hole, once";
    EXPECT_GT(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 1 AND seq = " + std::to_string(startedAt)), 0u)
        << "the table written out after the hole";
}

INSTANTIATE_TEST_SUITE_P(Away, ArchiverRestartTest,
                         testing::Values(AwayCase{"within_the_tape", 20000, false, false},
                                         AwayCase{"stale_cursor_file", 20000, true, false},
                                         AwayCase{"nothing_published", 0, false, false},
                                         AwayCase{"beyond_the_tape", 70000, false, true}),
                         [](const testing::TestParamInfo<AwayCase>& i) { return std::string(i.param.name); });

namespace {

// A publisher that plays history back (the companion's flag, set by hand here): refused
// unless allowed, then archived with sources of its own.
class PlaybackArchiveTest : public ArchiverTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ArchiverTest::SetUp());
        ASSERT_TRUE(m_publisher.AddTape(MDSHM_TAPE_MIN_ENTRIES * 64));
        m_tape = m_publisher.Tape();
        for (uint32_t slot = 0; slot < 4; ++slot) m_publisher.Write(slot, FakePublisher::Sample(slot, 1));
    }
    void Publish(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i, ++m_n) m_publisher.Publish(m_n % 4, FakePublisher::Sample(m_n % 4, m_n));
    }
    uint64_t Rows(const std::string& where) {
        const uint64_t n = Scalar("SELECT count() FROM mdfeed.ticks WHERE " + where);
        return n == ~0ull ? 0 : n;  // no table: none
    }
    uint32_t m_n = 10;
};

}  // namespace

TEST_F(PlaybackArchiveTest, APlaybackRunIsRefusedUnlessAllowed) {
    m_publisher.SetFlags(MDSHM_FLAG_PLAYBACK);
    m_awaitStart = false;
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    Publish(100);
    ASSERT_TRUE(WaitFor([&] { return m_ran.load(); }, std::chrono::seconds(60))) << "the archiver ending by itself\n"
                                                                                 << LogText();
    EXPECT_TRUE(m_archiver->Refused());
    EXPECT_NE(LogText().find("unless given --allow-playback"), std::string::npos) << LogText();
    EXPECT_EQ(Rows("1"), 0u) << "nothing of it archived";
}

TEST_F(PlaybackArchiveTest, AllowedItsRowsCarrySourcesOfTheirOwn) {
    m_publisher.SetFlags(MDSHM_FLAG_PLAYBACK);
    m_allowPlayback = true;
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    Publish(100);
    ASSERT_TRUE(WaitFor([&] { return Rows("source = 2") == 100; }, std::chrono::seconds(60))) << LogText();
    EXPECT_EQ(Rows("source = 3"), 4u) << "the table written out at the start";
    EXPECT_EQ(Rows("source IN (0, 1)"), 0u) << "none taken for the live feed";
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'playback'"), 1u);
    EXPECT_FALSE(m_archiver->Refused());
}

// A live run, then the publisher restarts as a playback run: the live run is archived, the
// playback run refused, and the archiver ends.
TEST_F(PlaybackArchiveTest, ARestartIntoPlaybackEndsTheArchiver) {
    ASSERT_NO_FATAL_FAILURE(StartArchiver());
    const uint64_t live = m_publisher.RunId();
    Publish(50);
    ASSERT_TRUE(WaitFor([&] { return Rows("source = 0") == 50; }, std::chrono::seconds(60))) << LogText();
    m_publisher.SetFlags(MDSHM_FLAG_PLAYBACK);
    m_publisher.Restart();
    Publish(50);
    ASSERT_TRUE(WaitFor([&] { return m_ran.load(); }, std::chrono::seconds(60))) << "the archiver ending by itself\n"
                                                                                 << LogText();
    EXPECT_TRUE(m_archiver->Refused());
    EXPECT_EQ(Rows("run_id = " + std::to_string(live) + " AND source = 0"), 50u);
    EXPECT_EQ(Rows("run_id != " + std::to_string(live)), 0u) << "nothing of the playback run";
}
