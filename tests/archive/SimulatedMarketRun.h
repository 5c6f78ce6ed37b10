// A simulated market archived: exanic-sim serves a card, mdpublisher decodes it, mdarchive
// archives it into the test's own ClickHouse server. The test steps the market again from
// its seed (to the truth file the run wrote) and checks the archive against it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "DocQueryRun.h"
#include "e2e/TruthMatch.h"
#include "mdfeed/mdshm.h"
#include "sim/market/Market.h"
#include "support/ClickHouseServer.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace archive_test {

class SimulatedMarketRun {
public:
    explicit SimulatedMarketRun(const std::string& name)
        : m_scratch(name), m_device(name + "-" + std::to_string(getpid())) {}
    ~SimulatedMarketRun() {
        if (m_attached) mdshm_detach(&m_view);
    }

    const std::string& Dir() const { return m_scratch.Dir(); }
    std::string TruthPath() const { return Dir() + "/truth.csv"; }
    ClickHouseServer& Server() { return m_server; }
    ChildProcess& Archiver() { return *m_archiver; }
    uint64_t RunId() const { return m_runId; }
    uint64_t RingCount() const {
        return m_attached ? __atomic_load_n(&m_view.companion->header.ring_count, __ATOMIC_ACQUIRE) : 0;
    }

    // The server; the simulator (serve, with `simArgs` and the truth file); the archiver
    // waiting for the publisher's segments (it takes the ring's position as soon as they
    // exist), with `archiveArgs`; the publisher. Once the publisher has announced
    // `ringEntries` updates the simulator stops and writes its truth file.
    testing::AssertionResult Play(const std::vector<std::string>& simArgs, const std::vector<std::string>& archiveArgs,
                                  uint64_t ringEntries) {
        if (!m_scratch.Ok()) return testing::AssertionFailure() << "no scratch folder for the keys";
        std::string error;
        if (!m_server.Start(&error)) return testing::AssertionFailure() << error;
        {
            std::ofstream ini(Dir() + "/feed.ini");
            ini << "[config]\ndevice = " << m_device
                << "\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 3\n"
                << m_scratch.KeyLines();
        }
        const std::string bin = MDFEED_BIN_DIR;
        std::vector<std::string> sim = {bin + "/exanic-sim", "serve", "--device", m_device,
                                        "--status",          "0",     "--truth",  TruthPath()};
        sim.insert(sim.end(), simArgs.begin(), simArgs.end());
        m_simulator = std::make_unique<ChildProcess>(sim, Dir());
        if (!WaitFor([&] { return m_simulator->Stderr().find("exanic-sim: serving") != std::string::npos; },
                     std::chrono::seconds(60)))
            return testing::AssertionFailure() << "the simulator serving\n" << m_simulator->Stderr();
        std::vector<std::string> archive = {bin + "/mdarchive",
                                            "--feed-config",
                                            Dir() + "/feed.ini",
                                            "--url",
                                            m_server.Url(),
                                            "--spool-dir",
                                            Dir() + "/spool",
                                            "--batch-ms",
                                            "100",
                                            "--wait-publisher-s",
                                            "120"};
        archive.insert(archive.end(), archiveArgs.begin(), archiveArgs.end());
        m_archiver = std::make_unique<ChildProcess>(archive, Dir());
        m_publisher =
            std::make_unique<ChildProcess>(std::vector<std::string>{bin + "/mdpublisher", Dir() + "/feed.ini"}, Dir());
        if (!WaitFor([&] { return m_archiver->Stderr().find("archiving into") != std::string::npos; },
                     std::chrono::seconds(120)))
            return testing::AssertionFailure() << "mdarchive following the publisher\n"
                                               << m_archiver->Stderr() << m_publisher->Stdout();
        char err[512];
        if (mdshm_attach(&m_view, m_scratch.TableKey().c_str(), m_scratch.RingKey().c_str(),
                         m_scratch.CompanionKey().c_str(), err, sizeof err) != 0)
            return testing::AssertionFailure() << err;
        m_attached = true;
        if (!WaitFor([&] { return RingCount() >= ringEntries; }, std::chrono::seconds(240)))
            return testing::AssertionFailure()
                   << "the publisher announcing " << ringEntries << " updates; has " << RingCount() << "\n"
                   << m_publisher->Stdout();
        m_simulator->Signal(SIGTERM);
        if (m_simulator->Wait() != 0)
            return testing::AssertionFailure() << "the simulator writing its truth file\n" << m_simulator->Stderr();
        return testing::AssertionSuccess();
    }

    // The market has stopped once the publisher's table is the truth; the archive is whole
    // once every ring position from the archiver's start is in it, or reported busy, lost to
    // a lap (a machine loaded enough to stall the archiver that long) or cleared by the
    // recovery before the archiver got to it (an archiver a few entries behind).
    testing::AssertionResult AwaitArchive(const sim::Market& market) {
        std::string differences;
        if (!WaitFor([&] { return (differences = e2e::TableDifferences(*m_view.table, market)).empty(); },
                     std::chrono::seconds(60)))
            return testing::AssertionFailure() << "the publisher's table equal to the truth\n" << differences;
        const uint64_t total = RingCount();
        m_runId = m_view.companion->header.run_id;
        mdshm_detach(&m_view);
        m_attached = false;
        const uint64_t startSeq = Scalar("SELECT min(seq) FROM mdfeed.events FINAL WHERE kind = 'start'");
        const std::string archivedSql =
            "SELECT (SELECT count() FROM mdfeed.ticks FINAL WHERE source = 0) + "
            "(SELECT count() FROM mdfeed.events FINAL WHERE kind = 'busy') + "
            "(SELECT sum(lost) FROM mdfeed.events FINAL WHERE kind IN ('lap', 'cleared'))";
        if (!WaitFor([&] { return Scalar(archivedSql) == total - startSeq; }, std::chrono::seconds(120)))
            return testing::AssertionFailure() << "every ring position from " << startSeq << " to " << total
                                               << " archived; have " << Scalar(archivedSql) << "\n"
                                               << m_archiver->Stderr();
        return testing::AssertionSuccess();
    }

    // The archiver and the publisher stopped as an operator stops them: both exit 0.
    testing::AssertionResult Stop() {
        m_archiver->Signal(SIGTERM);
        if (m_archiver->Wait() != 0) return testing::AssertionFailure() << m_archiver->Stderr();
        m_publisher->Signal(SIGINT);
        if (m_publisher->Wait() != 0) return testing::AssertionFailure() << m_publisher->Stdout();
        return testing::AssertionSuccess();
    }

    // A query of docs/history.md with its values, run; the rows as TSV fields.
    std::vector<std::vector<std::string>> Run(const std::string& name, const std::map<std::string, std::string>& v) {
        return RunDocQuery(m_server, name, v);
    }
    uint64_t Scalar(const std::string& sql) {
        bool ok = false;
        const std::string body = m_server.Query(sql, &ok);
        return ok ? ToU64(body) : ~0ull;
    }

private:
    ShmScratch m_scratch;
    ClickHouseServer m_server;
    std::string m_device;
    std::unique_ptr<ChildProcess> m_simulator, m_archiver, m_publisher;
    mdshm_view m_view{};
    bool m_attached = false;
    uint64_t m_runId = 0;
};

}  // namespace archive_test
