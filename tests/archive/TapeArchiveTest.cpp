// The archiver on the tape, against a real ClickHouse server and a publisher in this
// process: changes to a few instruments, far faster than the reader takes them, each land as
// a row of their own state, once; a publisher run that keeps no tape is read from the ring.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "Archiver.h"
#include "FakePublisher.h"
#include "support/ClickHouseServer.h"

using namespace mdarchive;
using namespace archive_test;

namespace {

class TapeArchiveTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_server.Start(&error)) << error;
        // Room for every burst below: no lap, whatever the reader's pace.
        ASSERT_TRUE(m_publisher.AddTape(MDSHM_TAPE_MIN_ENTRIES * 64));
        m_tape = m_publisher.Tape();
        ASSERT_NE(m_tape.header, nullptr);
        m_http = std::make_unique<ClickHouseHttp>(m_server.Url(), "", "", 10000);
        m_spool =
            std::make_unique<Spool>(m_server.Dir() + "/spool", 64 << 20, [this](const std::string& l) { Log(l); });
        ASSERT_TRUE(m_spool->Open(&error)) << error;
        ArchiverSettings s;
        s.batchRows = 500;
        s.batchMs = 50;
        s.drainMs = 30000;
        m_archiver = std::make_unique<Archiver>(m_publisher.View(), &m_tape, *m_http, *m_spool, s,
                                                [this](const std::string& l) { Log(l); });
        m_thread = std::thread([this] { m_archiver->Run(m_stop); });
        ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'start'") == 1; },
                            std::chrono::seconds(60)))
            << "the archiver's start event\n"
            << LogText();
    }
    void TearDown() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    void Log(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_log += line + "\n";
    }
    std::string LogText() {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_log;
    }
    uint64_t Scalar(const std::string& sql) {
        bool ok = false;
        const std::string body = m_server.Query(sql, &ok);
        return ok ? ToU64(body) : ~0ull;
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

    ClickHouseServer m_server;
    FakePublisher m_publisher;
    mdshm_tape m_tape;
    std::unique_ptr<ClickHouseHttp> m_http;
    std::unique_ptr<Spool> m_spool;
    std::unique_ptr<Archiver> m_archiver;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_logMutex;
    std::string m_log;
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
