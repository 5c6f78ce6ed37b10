// The archiver's threads in this process against a real ClickHouse server (started for
// each test) and a publisher in this process, with the log kept for the checks.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ArchiveTestSupport.h"
#include "Archiver.h"
#include "FakePublisher.h"
#include "support/ClickHouseServer.h"

class ArchiverTest : public testing::Test {
protected:
    using ClickHouseHttp = mdarchive::ClickHouseHttp;
    using Spool = mdarchive::Spool;
    using Archiver = mdarchive::Archiver;

protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_server.Start(&error)) << error;
        m_spoolDir = m_server.Dir() + "/spool";
    }
    void TearDown() override { StopArchiver(); }

    void StartArchiver(uint64_t spoolBytes = 64 << 20, uint32_t insertRows = 200000) {
        // A generous timeout: on a loaded machine a batch the spool cannot take would be lost
        // to a slow answer, which these tests do not mean to show.
        m_http = std::make_unique<ClickHouseHttp>(m_server.Url(), m_user, "", 60000);
        m_spool = std::make_unique<Spool>(m_spoolDir, spoolBytes, [this](const std::string& line) { Log(line); });
        std::string error;
        ASSERT_TRUE(m_spool->Open(&error)) << error;
        mdarchive::ArchiverSettings s;
        s.batchRows = 500;
        s.batchMs = 50;
        s.retryMaxMs = 200;
        s.drainMs = m_drainMs;
        s.insertRows = insertRows;
        s.holdMs = m_holdMs;
        s.allowPlayback = m_allowPlayback;
        m_stop = false;
        m_archiver = std::make_unique<Archiver>(m_publisher.View(), m_tape.header != nullptr ? &m_tape : nullptr,
                                                *m_http, *m_spool, s, [this](const std::string& line) { Log(line); });
        m_ran = false;
        m_thread = std::thread([this] {
            m_archiver->Run(m_stop);
            m_ran = true;
        });
        if (!m_awaitStart) return;
        // The reader takes the writer's position when it starts: updates before that are
        // not its to archive (the start's table dump holds them).
        ++m_starts;
        ASSERT_TRUE(archive_test::WaitFor(
            [&] { return Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'start'") == m_starts; },
            std::chrono::seconds(60)))
            << "the archiver's start event\n"
            << LogText();
    }
    void StopArchiver() {
        if (!m_thread.joinable()) return;
        m_stop = true;
        m_thread.join();
    }
    void Log(const std::string& line) { m_testLog.Add(line); }
    std::string LogText() { return m_testLog.Text(); }
    uint64_t Scalar(const std::string& sql) {
        bool ok = false;
        const std::string body = m_server.Query(sql, &ok);
        return ok ? archive_test::ToU64(body) : ~0ull;
    }
    uint64_t UpdateRows() { return Scalar("SELECT count() FROM mdfeed.ticks FINAL WHERE source = 0"); }
    size_t SpooledFiles() const {
        size_t n = 0;
        if (DIR* dir = opendir(m_spoolDir.c_str())) {
            while (dirent* e = readdir(dir)) n += std::string(e->d_name).find(".batch") != std::string::npos;
            closedir(dir);
        }
        return n;
    }

    ClickHouseServer m_server;
    std::string m_spoolDir;
    FakePublisher m_publisher;
    std::unique_ptr<ClickHouseHttp> m_http;
    std::unique_ptr<Spool> m_spool;
    std::unique_ptr<Archiver> m_archiver;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    archive_test::TestLog m_testLog;
    uint64_t m_starts = 0;       // archivers started in this test
    uint32_t m_drainMs = 30000;  // the stop's time to send the spool
    uint32_t m_holdMs = 1000;    // batches neither the spool nor ClickHouse takes, held this long
    bool m_allowPlayback = false;
    std::string m_user;              // the archiver's ClickHouse user (passwordless; empty: default)
    bool m_awaitStart = true;        // StartArchiver waits for the start event
    std::atomic<bool> m_ran{false};  // Run returned
    mdshm_tape m_tape{};             // the publisher's tape, when a test gives it one
};
