// mdarchive --connect on a consumer host: the simulator's market through card hosts
// (exanic-sim, mdpublisher, mdfanout) and mdarchive following their fan-outs into this
// test's own ClickHouse. Every change a host published after the archiver went live is one
// row, counted without FINAL, equal to the host's tape record of it; with two hosts merged,
// host A's fan-out killed mid-stream and brought back leaves every change of host B once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveTestSupport.h"
#include "redundancy/CardHosts.h"
#include "support/ClickHouseServer.h"
#include "support/InHost.h"

using namespace redundancy;
using archive_test::ParseTsv;
using archive_test::RecordColumns;
using archive_test::RecordValues;
using archive_test::ToU64;

namespace {

using Change = std::pair<std::string, uint32_t>;  // instrument, change number

// Shared steps of the card-host archive tests. A test starts m_server first, because StartArchiver
// puts its URL on mdarchive's command line, then brings up the hosts and the archiver. Once the
// market has stopped, AwaitArchived waits for the changes read from a host's tape, StopArchiver
// ends the process and checks its events, and Rows gives the archived rows to compare with the
// tape. Rows with source 0 are the updates; those with source 1 are whole states loaded from a
// snapshot.
class FanoutArchive : public CardHosts {
protected:
    explicit FanoutArchive(bool network) : CardHosts(network) {}

    // Each source adds its own --connect and --snapshots pair, in the order of `sources`, so
    // updates and snapshot endpoints stay matched by position. `more` goes last, for example
    // {"--silence-ms", "400"}.
    ChildProcess& StartArchiver(const std::vector<CardHost*>& sources, const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv{kBin + "/mdarchive", "--url", m_server.Url(), "--spool-dir", Path("spool"),
                                      "--batch-rows",      "2000",  "--batch-ms",   "50"};
        for (const CardHost* h : sources)
            argv.insert(argv.end(), {"--connect", h->Updates(), "--snapshots", h->Snapshots()});
        argv.insert(argv.end(), more.begin(), more.end());
        return Run(kConsumer, argv);
    }

    // A failed query gives the largest uint64_t, so it cannot be taken for a count of 0.
    uint64_t Scalar(const std::string& sql) {
        bool ok = false;
        const std::string body = m_server.Query(sql, &ok);
        return ok ? ToU64(body) : ~0ull;
    }

    // The archive's rows of `source`, without FINAL: each change's rows, as the recorder's
    // numbers, and every row's run_id and seq checked against its change number.
    std::map<Change, std::vector<std::vector<double>>> Rows(int source, std::string* bad) {
        bool ok = false;
        const std::string body =
            m_server.Query("SELECT run_id, seq, inst_id" + archive_test::ColumnList() +
                               " FROM mdfeed.ticks WHERE source = " + std::to_string(source) + " FORMAT TabSeparated",
                           &ok);
        std::map<Change, std::vector<std::vector<double>>> rows;
        if (!ok) {
            *bad = body;
            // A failed query gives an empty map, with the server's answer in *bad.
            return rows;
        }
        for (const std::vector<std::string>& f : ParseTsv(body)) {
            // Three fields, run_id, seq and inst_id, come before the record columns. On a mismatch
            // the rows read so far are returned, so a caller must look at *bad before trusting the
            // map.
            if (f.size() != 3 + RecordColumns().size()) {
                *bad = "a row of " + std::to_string(f.size()) + " fields";
                return rows;
            }
            std::vector<double> values;
            // values[k] is field 3 + k, which lines up with RecordColumns()[k] and with what
            // RecordValues gives for a tape record.
            for (size_t i = 3; i < f.size(); ++i) values.push_back(std::strtod(f[i].c_str(), nullptr));
            // The change number is the third record column, field 5 of the row. A double holds a
            // uint32_t exactly, so nothing is lost on the way.
            const uint32_t change = static_cast<uint32_t>(values[2]);
            // An update row must have run_id 0 and a seq equal to its change number: change 17 has
            // seq 17. The first row that breaks this is kept in *bad, and the row still goes into
            // the map.
            if ((ToU64(f[0]) != 0 || ToU64(f[1]) != change) && bad->empty())
                *bad = f[2] + " change " + std::to_string(change) + ": run_id " + f[0] + ", seq " + f[1];
            // Without FINAL a change that was inserted twice comes back as two rows, so its entry
            // holds two vectors. The tests count a repeat by that size.
            rows[{f[2], change}].push_back(std::move(values));
        }
        return rows;
    }

    // Waits until the archive holds a row of every one of `changes` (the market has stopped).
    void AwaitArchived(const std::vector<instrument>& changes, ChildProcess& archiver) {
        // Kept outside the lambda so that the failure message can tell how far the last poll got.
        size_t held = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                // A count first: the rows are read only once there can be enough of them.
                if (Scalar("SELECT count() FROM mdfeed.ticks") < changes.size()) return false;
                // Not judged here: waiting only asks whether a change is present. On a failed read
                // the map lacks those rows and the next poll tries again.
                std::string bad;
                std::map<Change, std::vector<std::vector<double>>> all = Rows(0, &bad);
                // A change held only in a whole-state row ends the wait too. Whether it should
                // have been an update row is left to the test's own comparison, which then reports
                // it as missing instead of running into the timeout.
                for (auto& [c, r] : Rows(1, &bad)) all[c].insert(all[c].end(), r.begin(), r.end());
                // Each poll counts afresh; without this the counts of several polls would add up.
                held = 0;
                // Each published change adds 0 or 1, whatever its number of rows. With three
                // changes, one archived twice and one absent, held is 2 and the wait goes on,
                // although the table has three rows.
                for (const instrument& rec : changes)
                    held += all.count({reinterpret_cast<const char*>(rec.inst_id), rec.change_no});
                return held == changes.size();
            },
            seconds(60)))
            << "the archive holding each of " << changes.size() << " changes published (" << held
            << " so far): " << archiver.Stderr();
    }

    // Stops the archiver and checks its events: a start, the subscriber live, the stop.
    void StopArchiver(ChildProcess& archiver) {
        archiver.Signal(SIGTERM);
        // The exit is awaited before the events are read, since the stop event belongs to the
        // shutdown itself.
        ASSERT_EQ(archiver.Wait(seconds(30)), 0) << archiver.Stderr();
        // Exactly one start and one stop, as a test runs the archiver once. The live events below
        // may be more, because a source that went silent is live again later.
        EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'start' AND detail LIKE 'following %'"), 1u);
        EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'stop'"), 1u);
        EXPECT_GE(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'state' AND detail LIKE 'live (%'"), 1u);
        EXPECT_GE(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'source' AND detail LIKE 'source A: live (%'"),
                  1u);
    }

    ClickHouseServer m_server;
};

class ArchiveOfOneCardHost : public FanoutArchive {
protected:
    ArchiveOfOneCardHost() : FanoutArchive(false) {}
};

TEST_F(ArchiveOfOneCardHost, EveryChangeAfterLiveIsOneRowEqualToTheTape) {
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartSimulator(517));
    ASSERT_NO_FATAL_FAILURE(StartPublisher(A()));
    ASSERT_NO_FATAL_FAILURE(StartFanout(A()));
    ChildProcess& archiver = StartArchiver({&A()});
    ASSERT_TRUE(
        WaitFor([&] { return archiver.Stderr().find("the fan-out feed is live") != std::string::npos; }, seconds(60)))
        << "mdarchive following host A's fan-out live: " << archiver.Stderr();
    // Read only after the archiver is live. Changes before that may be in the loaded state alone,
    // and would count as missing update rows.
    const uint64_t from = A().RingCount();
    ASSERT_TRUE(WaitFor([&] { return A().RingCount() >= from + 4000; }, seconds(60)))
        << "the market moving on host A: at " << A().RingCount();
    // With the market stopped, the tape since `from` is a fixed set, so the archive can be waited
    // for and compared change by change.
    ASSERT_NO_FATAL_FAILURE(StopMarket());

    const std::vector<instrument> published = TapeSince(A(), from, &error);
    ASSERT_EQ(error, "");
    ASSERT_GE(published.size(), 4000u);
    ASSERT_NO_FATAL_FAILURE(AwaitArchived(published, archiver));
    ASSERT_NO_FATAL_FAILURE(StopArchiver(archiver));

    std::string bad;
    const std::map<Change, std::vector<std::vector<double>>> rows = Rows(0, &bad);
    ASSERT_EQ(bad, "") << "every update row named by its change: run_id 0, seq change_no";
    size_t missing = 0, repeated = 0, different = 0;
    std::string example;
    for (const instrument& rec : published) {
        const auto it = rows.find({reinterpret_cast<const char*>(rec.inst_id), rec.change_no});
        const size_t n = it == rows.end() ? 0 : it->second.size();
        // The three counts exclude each other: no row is missing, two or more are repeated, and a
        // single row with other values is different. Their sum is therefore the number of changes
        // at fault.
        missing += n == 0;
        repeated += n > 1;
        const bool same = n == 1 && it->second[0] == RecordValues(rec);
        different += n == 1 && !same;
        if (!same && example.empty())
            example = std::string(reinterpret_cast<const char*>(rec.inst_id)) + " change " +
                      std::to_string(rec.change_no) + ": " + std::to_string(n) + " rows";
    }
    EXPECT_EQ(missing + repeated + different, 0u)
        << published.size() << " changes on host A's tape since live: " << missing << " missing, " << repeated
        << " repeated, " << different << " different; the first: " << example;
    // The state loaded at the start is on record as a whole table, apart from the updates.
    EXPECT_GE(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 1"), 96u);
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'dump'"), 1u);
}

// A fan-out stopped past the archiver's own silence limit: resynchronised at that limit,
// and every change after the return archived once.
TEST_F(ArchiveOfOneCardHost, AFanoutSilentPastItsSilenceLimitIsResynchronised) {
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartSimulator(523));
    ASSERT_NO_FATAL_FAILURE(StartPublisher(A()));
    ASSERT_NO_FATAL_FAILURE(StartFanout(A()));
    ChildProcess& archiver = StartArchiver({&A()}, {"--silence-ms", "400"});
    // Counts the live lines, because the second one is what proves the return after the silence.
    OutputCounter live(archiver.StderrPath(), "source A: live (");
    ASSERT_TRUE(WaitFor([&] { return live.Count() >= 1; }, seconds(60)))
        << "mdarchive following host A's fan-out live: " << archiver.Stderr();
    // A stopped process keeps its sockets open, so no disconnect tells the archiver that the
    // fan-out is gone; it has to notice by the silence alone.
    A().fanout->Signal(SIGSTOP);
    // The result is kept and asserted only after SIGCONT. An assertion here would leave the test
    // with the fan-out still stopped.
    const bool resynced =
        WaitFor([&] { return archiver.Stderr().find("no message from the fan-out for 400 ms") != std::string::npos; },
                seconds(60));
    A().fanout->Signal(SIGCONT);
    ASSERT_TRUE(resynced) << "silence judged at --silence-ms: " << archiver.Stderr();
    ASSERT_TRUE(WaitFor([&] { return live.Count() >= 2; }, seconds(60)))
        << "live again once the fan-out runs: " << archiver.Stderr();
    // Taken after the second live line, so changes made during the silence, which may arrive only
    // in a snapshot, are not asked for as update rows.
    const uint64_t from = A().RingCount();
    ASSERT_TRUE(WaitFor([&] { return A().RingCount() >= from + 1000; }, seconds(60)))
        << "the market moving on host A: at " << A().RingCount();
    ASSERT_NO_FATAL_FAILURE(StopMarket());
    const std::vector<instrument> published = TapeSince(A(), from, &error);
    ASSERT_EQ(error, "");
    ASSERT_NO_FATAL_FAILURE(AwaitArchived(published, archiver));
    ASSERT_NO_FATAL_FAILURE(StopArchiver(archiver));
    // All update rows against distinct pairs of instrument and change number, including those from
    // before the silence: 1001 rows of 1000 changes would fail.
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 0"),
              Scalar("SELECT uniqExact(inst_id, change_no) FROM mdfeed.ticks WHERE source = 0"))
        << "no change twice among the update rows";
}

class ArchiveOfTwoCardHosts : public FanoutArchive {
protected:
    ArchiveOfTwoCardHosts() : FanoutArchive(true) {}
};

TEST_F(ArchiveOfTwoCardHosts, HostAsFanoutKilledMidStreamLeavesEveryChangeOnce) {
    // Entered before the server starts, since the archiver on the consumer host must reach that
    // server at its URL.
    InHost consumer(Hosts().Namespace(kConsumer));
    ASSERT_TRUE(consumer.Ok()) << "the test in the consumer host's network namespace";
    std::string error;
    ASSERT_TRUE(m_server.Start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartBothHosts(719));
    ChildProcess& archiver = StartArchiver({&A(), &B()});
    OutputCounter liveA(archiver.StderrPath(), "source A: live (");
    ASSERT_TRUE(WaitFor(
        [&] { return liveA.Count() >= 1 && archiver.Stderr().find("the fan-out feed is live") != std::string::npos; },
        seconds(60)))
        << "mdarchive following both fan-outs, A live: " << archiver.Stderr();
    ASSERT_NO_FATAL_FAILURE(MarketMoves(1000));
    // Taken on B's ring just before A's fan-out is killed, so the compared span covers the loss,
    // the outage and the return.
    const uint64_t from = B().RingCount();

    ASSERT_NO_FATAL_FAILURE(Kill(A().fanout));
    // Waits for the event in the database, so the outage has been noticed and recorded before the
    // market is asked to move on.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Scalar(
                       "SELECT count() FROM mdfeed.events WHERE kind = 'source' AND detail LIKE "
                       "'source A: silent (%'") >= 1;
        },
        seconds(60)))
        << "host A's silence on record as a source event: " << archiver.Stderr();
    // These changes are made while A's fan-out is down, so B's has to carry them.
    ASSERT_NO_FATAL_FAILURE(MarketMovesOnB(2000));
    // Taken before the restart. A may have gone live more than once already, so the test wants one
    // line more than now, not a fixed number.
    const size_t liveBefore = liveA.Count();
    ASSERT_NO_FATAL_FAILURE(StartFanout(A()));
    ASSERT_TRUE(WaitFor([&] { return liveA.Count() > liveBefore; }, seconds(60)))
        << "source A live again: " << archiver.Stderr();
    // Both fan-outs run again and bring the same changes, so a merge that let both copies through
    // would show up as repeated rows.
    ASSERT_NO_FATAL_FAILURE(MarketMoves(1000));
    ASSERT_NO_FATAL_FAILURE(StopMarket());

    const std::vector<instrument> published = TapeSince(B(), from, &error);
    ASSERT_EQ(error, "");
    ASSERT_GE(published.size(), 4000u);
    ASSERT_NO_FATAL_FAILURE(AwaitArchived(published, archiver));
    ASSERT_NO_FATAL_FAILURE(StopArchiver(archiver));

    // Each change of B: one update row (a copy of A's snapshot that came first after its
    // return is the very next change, and so an update row too).
    std::string bad;
    const auto updates = Rows(0, &bad);
    ASSERT_EQ(bad, "");
    const auto copies = Rows(1, &bad);
    ASSERT_EQ(bad, "");
    size_t missing = 0, repeated = 0, different = 0, fromCopies = 0;
    std::string example;
    for (const instrument& rec : published) {
        const Change c{reinterpret_cast<const char*>(rec.inst_id), rec.change_no};
        const auto it = updates.find(c);
        const std::vector<std::vector<double>> got =
            it == updates.end() ? std::vector<std::vector<double>>{} : it->second;
        // A part of `missing`, for the message only and not added to the sum: it tells a change
        // archived as a whole state from one not archived at all.
        fromCopies += got.empty() && copies.count(c) != 0;
        missing += got.empty();
        repeated += got.size() > 1;
        // All but the stamp (update time, milliseconds): a host that loaded the exchange's
        // snapshot holds the snapshot's time until the instrument's next change.
        std::vector<double> want = RecordValues(rec);
        bool same = got.size() == 1;
        // Starts at 2 to leave out the two stamp values. From the change number on, every value
        // must be equal.
        for (size_t i = 2; same && i < want.size(); ++i) same = got[0][i] == want[i];
        different += got.size() == 1 && !same;
        // `same` is false for missing and repeated changes too, so the example is the first change
        // at fault of whatever kind.
        if (!same && example.empty()) example = c.first + " change " + std::to_string(c.second);
    }
    EXPECT_EQ(missing + repeated + different, 0u)
        << published.size() << " changes of host B since the fault: " << missing << " missing, " << repeated
        << " repeated, " << different << " different from B's (of the missing, " << fromCopies
        << " in whole-state rows); the first: " << example;
    // The first snapshot's records are on record as whole states, apart from the updates.
    EXPECT_GE(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 1"), 96u);
    // No change number twice among the update rows anywhere in the run.
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.ticks WHERE source = 0"),
              Scalar("SELECT uniqExact(inst_id, change_no) FROM mdfeed.ticks WHERE source = 0"));
    EXPECT_GE(Scalar("SELECT count() FROM mdfeed.events WHERE kind = 'source' AND detail LIKE 'source B: live (%'"),
              1u);
}

}  // namespace

namespace {

// mdarchive with fan-out settings that cannot work: its exit status and a line naming why.
TEST(FanoutSettings, ThoseThatCannotWorkAreNamed) {
    // A writable array, because mkdtemp puts the name it chose in place of the X's.
    char tmpl[] = "/tmp/mdfeed-connect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string config = dir + "/archive.conf";
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // run reads it. Two connect lines and one snapshots line give the "(2 connect, 1 snapshots)"
    // refusal below.
    std::ofstream(config) << "# two fan-outs, one snapshot endpoint\nconnect = tcp://127.0.0.1:7570\n"
                          << "connect = ipc://" << dir << "/updates\nsnapshots = tcp://127.0.0.1:7571\n";
    const std::string lonely = dir + "/lonely.conf";
    std::ofstream(lonely) << "snapshots = tcp://127.0.0.1:7571\n";
    const std::string archive = kBin + "/mdarchive";
    // No server answers at the URL: that only delays a start, so a refusal is the settings'.
    const std::vector<std::string> base{archive, "--url", "http://127.0.0.1:1", "--spool-dir", dir + "/spool"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        // A part of the expected error output. The pointer is borrowed from a literal or from
        // `dir`, which outlives the cases.
        const char* message;
    };
    // Status 2 goes with settings that are refused as given; status 1 with key files that are
    // named properly but cannot be read, where the message must contain their folder.
    const std::vector<Case> cases = {
        {"snapshots without connect", {"--snapshots", "tcp://127.0.0.1:7571"}, 2, "give its updates endpoint"},
        {"snapshots without connect, in the config file", {"--config", lonely}, 2, "give its updates endpoint"},
        {"a CURVE key without connect", {"--curve-server-key", dir + "/k"}, 2, "is for a fan-out"},
        {"a silence limit without connect", {"--silence-ms", "5000"}, 2, "silence-ms is for a fan-out"},
        {"a silence limit of nothing",
         {"--connect", "tcp://127.0.0.1:7570", "--silence-ms", "0"},
         2,
         "silence-ms wants a whole number from 1 to 3600000, not '0'"},
        {"the publisher's key file beside connect",
         {"--connect", "tcp://127.0.0.1:7570", "--table-key-file", dir + "/key"},
         2,
         "table-key-file is for mdpublisher's shared memory"},
        {"wait-publisher-s beside connect",
         {"--connect", "tcp://127.0.0.1:7570", "--wait-publisher-s", "5"},
         2,
         "wait-publisher-s is for mdpublisher's shared memory"},
        {"the publisher's INI beside connect",
         {"--connect", "tcp://127.0.0.1:7570", "--feed-config", config},
         2,
         "feed-config names mdpublisher's shared memory"},
        {"fewer snapshots than connects",
         {"--connect", "tcp://127.0.0.1:7570", "--connect", "tcp://127.0.0.1:7580", "--snapshots",
          "tcp://127.0.0.1:7571"},
         2,
         "(2 connect, 1 snapshots)"},
        {"fewer snapshots than connects, in the config file", {"--config", config}, 2, "(2 connect, 1 snapshots)"},
        {"no snapshot endpoint to be told", {"--connect", "ipc://" + dir + "/updates"}, 2, "needs its snapshots"},
        {"one CURVE file of three",
         {"--connect", "tcp://127.0.0.1:7570", "--curve-server-key", dir + "/k"},
         2,
         "CURVE wants all three key files"},
        {"CURVE files that cannot be read",
         {"--connect", "tcp://127.0.0.1:7570", "--curve-server-key", dir + "/a", "--curve-public-key", dir + "/b",
          "--curve-secret-key", dir + "/c"},
         1,
         dir.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess run(argv, dir);
        // Waiting first means the error output is complete when it is searched. These are EXPECTs,
        // so one failing case stops neither the others nor the removal of the folder.
        EXPECT_EQ(run.Wait(seconds(30)), c.status) << run.Stderr();
        EXPECT_NE(run.Stderr().find(c.message), std::string::npos) << run.Stderr();
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
