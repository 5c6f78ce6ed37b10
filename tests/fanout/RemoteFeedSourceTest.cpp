// mdtop --connect: its feed source over the subscriber waits (no publisher) until the
// replica is live, then shows the scripted fan-out's records, state and slot ranges, what the
// subscriber counts, and follows the updates; over two fan-outs, each source's health, and the
// replica lives on when one dies; the options pair each --connect with a snapshot endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Options.h"
#include "RemoteFeedSource.h"
#include "ScriptedFanout.h"

using fanout_test::Record;
using fanout_test::ScriptedFanout;
using mdtop::AttachOutcome;

namespace {

// Steps the fan-out until done holds, or gives up after 20 s. The loop itself never touches the
// feed source; the predicates do, through Attach or ReadStatus.
bool Pump(ScriptedFanout& server, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        server.Step();
    }
    return true;
}

}  // namespace

TEST(MdtopRemoteSource, WaitsForALiveReplicaThenShowsAndFollowsIt) {
    ScriptedFanout server;
    ASSERT_TRUE(server.Ok());
    server.table = {{3, Record(3, 30)}, {20470, Record(20470, 70)}};
    mdtop::RemoteFeedSource source(server.Updates(), server.Snapshots());
    // Asked before the fan-out has taken a single step, so it cannot have answered with a snapshot
    // yet.
    mdtop::AttachResult first = source.Attach();
    EXPECT_EQ(first.outcome, AttachOutcome::NoPublisher) << first.message;
    EXPECT_NE(first.message.find(server.Updates()), std::string::npos) << first.message;
    ASSERT_TRUE(Pump(server, [&] { return source.Attach().outcome == AttachOutcome::Attached; }))
        << "the replica going live";

    mdtop::FeedStatus status = source.ReadStatus();
    EXPECT_EQ(status.state, mdtop::HandlerState::Live);
    EXPECT_EQ(status.epoch, server.wire.epoch);
    EXPECT_EQ(status.writerStart, server.wire.runId);
    // These are slots to show, not records held: one record in each range gives 4 and 10.
    EXPECT_EQ(status.shfeCount, 4) << "SHFE slots 0..3 cover slot 3";
    EXPECT_EQ(status.ineCount, 10) << "INE slots 20470..20479";
    EXPECT_LT(status.heartbeatAgeSeconds, 2.0);
    ASSERT_TRUE(status.remote.present);
    ASSERT_EQ(status.remote.sources.size(), 1u);
    EXPECT_EQ(status.remote.sources[0].health, "live");
    EXPECT_EQ(status.remote.snapshots, 1u);
    instrument rec;
    ASSERT_TRUE(source.CopyRecord(3, rec));
    EXPECT_EQ(rec.last_px, 30);
    EXPECT_FALSE(source.CopyRecord(4, rec));

    // The sequence number moves on by one so that the update leaves no gap. The table still holds
    // 30, so 31 has to come from this message.
    server.Send(server.wire.Update(++server.seq, 3, 31));
    ASSERT_TRUE(Pump(server, [&] {
        source.ReadStatus();
        return source.CopyRecord(3, rec) && rec.last_px == 31;
    })) << "the update reaching the screen's source";
    // The snapshot's two records are not counted, just the one update after it.
    EXPECT_EQ(source.ReadStatus().remote.delivered, 1u);
    EXPECT_EQ(source.ReadStatus().counters.published, 1u) << "the monitor's rate counts delivered updates";

    // The fan-out is still stepped, so the age grows from the publisher's silence and not from a
    // lost fan-out.
    server.PublisherSilent(true);
    ASSERT_TRUE(Pump(server, [&] { return source.ReadStatus().heartbeatAgeSeconds > 2.0; }))
        << "a silent publisher shown as a stale heartbeat";
}

TEST(MdtopRemoteSource, TwoFanoutsEachWithItsHealthAndTheReplicaOutlivesOne) {
    ScriptedFanout a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    a.table = b.table = {{3, Record(3, 30)}};
    mdtop::RemoteFeedSource source(
        {{"", a.Updates(), a.Snapshots(), "", "", ""}, {"", b.Updates(), b.Snapshots(), "", "", ""}});
    const mdtop::AttachResult first = source.Attach();
    EXPECT_NE(first.message.find(a.Updates() + " and " + b.Updates()), std::string::npos) << first.message;
    // The Pump above steps one fan-out; with two, both need their turn or the one left out would
    // look dead.
    auto pump = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            a.Step();
            b.Step();
        }
        return true;
    };
    // Joins the healths in source order, each followed by a space, hence the trailing space in the
    // strings compared. The names were given empty and show up as A and B.
    auto healths = [&] {
        std::string all;
        for (const mdtop::RemoteSourceStatus& s : source.ReadStatus().remote.sources)
            all += s.name + "=" + s.health + " ";
        return all;
    };
    // Attached is not enough to go on: both must be live, or A's silence below would not show a
    // change.
    ASSERT_TRUE(pump([&] {
        return source.Attach().outcome == AttachOutcome::Attached && healths() == "A=live B=live ";
    })) << healths();
    EXPECT_EQ(source.ReadStatus().writerStart, 0u) << "no one publisher run stands for two hosts";

    a.beating = false;  // A's host dies
    ASSERT_TRUE(pump([&] { return healths() == "A=silent B=live "; })) << healths();
    // Sent by B alone while A's table still holds 30, so the 31 on show proves that B's update got
    // through.
    b.Send(b.wire.Update(++b.seq, 3, 31));
    instrument rec;
    ASSERT_TRUE(pump([&] {
        return source.ReadStatus().state == mdtop::HandlerState::Live && source.CopyRecord(3, rec) && rec.last_px == 31;
    })) << "B's update shown while A is silent";
    EXPECT_LT(source.ReadStatus().heartbeatAgeSeconds, 2.0) << "the feed is not stale while B speaks";
    // B's heartbeats (one every 20 ms) have a rate; silent A has none.
    ASSERT_TRUE(pump([&] {
        // Both rates come from one status, so they describe the same moment. A beat every 20 ms is
        // about 50 a second, well above the bound of 10 even on a slow machine.
        const mdtop::FeedStatus s = source.ReadStatus();
        return s.remote.sources[1].messagesPerSecond > 10 && s.remote.sources[0].messagesPerSecond == 0;
    })) << "the sources' message rates";
}

TEST(MdtopRemoteSource, ConnectOptions) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        const char* snapshots;  // expected, or the start of the error
    };
    const Case cases[] = {
        {{"mdtop", "--connect", "tcp://10.0.0.5:7570"}, true, "tcp://10.0.0.5:7571"},
        {{"mdtop", "--connect", "ipc:///run/u", "--snapshots", "ipc:///run/s"}, true, "ipc:///run/s"},
        {{"mdtop", "--connect", "ipc:///run/u"}, false, "--connect ipc:///run/u needs --snapshots"},
        {{"mdtop", "--snapshots", "tcp://h:1"}, false, "--snapshots needs --connect"},
        {{"mdtop", "--connect"}, false, "option --connect needs a value"},
        {{"mdtop", "--connect", "tcp://a:7570", "--connect", "tcp://b:7580"}, true, "tcp://a:7571"},
        {{"mdtop", "--connect", "ipc:///a/u", "--snapshots", "ipc:///a/s", "--connect", "ipc:///b/u"},
         false,
         "give a --snapshots for each --connect, or none"},
        {{"mdtop", "--connect", "tcp://a:7570", "--silence-ms", "250", "--curve-server-key", "s.pub",
          "--curve-public-key", "me.pub", "--curve-secret-key", "me.key"},
         true,
         "tcp://a:7571"},
        {{"mdtop", "--silence-ms", "250"}, false, "--silence-ms is for a remote feed"},
        {{"mdtop", "--connect", "tcp://a:7570", "--silence-ms", "0"}, false, "--silence-ms takes a whole number"},
        {{"mdtop", "--connect", "tcp://a:7570", "--silence-ms", "2s"}, false, "--silence-ms takes a whole number"},
        {{"mdtop", "--connect", "tcp://a:7570", "--curve-server-key", "s.pub"}, false, "CURVE wants all three"},
        {{"mdtop", "--curve-server-key", "s.pub", "--curve-public-key", "me.pub", "--curve-secret-key", "me.key"},
         false,
         "the CURVE key files are for a remote feed"},
    };
    for (const Case& c : cases) {
        // No null entry follows the last argument, as it would in main, so argc alone tells the
        // parser that the value after a final --connect is missing.
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        mdtop::Options options;
        std::string error;
        EXPECT_EQ(mdtop::ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(options.snapshots, c.snapshots);
            // Compared as strings, since comparing the pointers would compare addresses.
            const auto connects = std::count_if(c.args.begin(), c.args.end(),
                                                [](const char* a) { return std::string(a) == "--connect"; });
            EXPECT_EQ(options.remotes.size(), static_cast<size_t>(connects));
            // One flag stands for two things: the row that parses with key files is also the one
            // that sets --silence-ms to 250, and the others that parse must show the default 2000.
            // A new row with just one of the two would need its own expectation.
            const bool curve = std::count(c.args.begin(), c.args.end(), std::string("--curve-secret-key")) > 0;
            EXPECT_EQ(options.silenceMs, curve ? 250 : 2000);
            EXPECT_EQ(options.curveSecretKeyFile, curve ? "me.key" : "");
        } else
            EXPECT_EQ(error.rfind(c.snapshots, 0), 0u) << error;
    }
}
