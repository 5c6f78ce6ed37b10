// Who may read: mdfanout with CURVE keys (made by `mdfanout --keygen`, named in the [fanout]
// section) serves a client whose public key is allowed and nothing to any other; no secret
// key is ever printed, and a secret key file others may read is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zmq.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Options.h"
#include "RemoteFeedSource.h"
#include "e2e/SimHarness.h"
#include "mdfeed/subscriber.hpp"
#include "support/Process.h"

using e2e::Clock;
using mdfeed::Subscriber;

namespace {

// Runs the real mdfanout binary as a child process for each test and judges it by its exit code,
// its printed text and what clients in this process receive. The fixture first makes the key pairs
// with the same binary, then writes an allow list and a config that the tests start from. Nothing
// publishes market data here, so heartbeats are the traffic that tells an admitted client from a
// shut-out one. Clients receive while the test thread polls them, so each claim of silence is made
// next to an allowed client that was heard over the same stretch.
const std::string kFanout = std::string(MDFEED_BIN_DIR) + "/mdfanout";

// Each test gets a new instance and so its own directory and keys, which lets one test loosen a
// key file's mode without touching the others.
class CurveAccess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zmq_has("curve")) << "Debian's libzmq is built with CURVE (libsodium)";
        char tmpl[] = "/tmp/mdfeed-fanout-curve-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and is copied to m_dir only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        for (const char* name : {"server", "allowed", "stranger"}) {
            ChildProcess keygen({kFanout, "--keygen", m_dir + "/" + name}, m_dir);
            ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
            const std::string secret = Key(name, ".key");
            // A CURVE key is 32 bytes and Z85 text turns every 4 bytes into 5 characters: 32 / 4 *
            // 5 = 40. The length is settled first because an empty string would be "found" at
            // position 0 by the search below.
            ASSERT_EQ(secret.size(), 40u);
            EXPECT_EQ(keygen.Stdout().find(secret), std::string::npos) << "keygen printed a secret key";
            struct stat st;
            ASSERT_EQ(stat((m_dir + "/" + name + ".key").c_str(), &st), 0);
            // The mask drops the file type bits, leaving the permissions: read and write for the
            // owner, nothing for group or others.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
        // Only one of the two client keys is listed, which is what makes the other a stranger. The
        // stream is a temporary, so the file is flushed and closed at the end of the statement,
        // before a child can read it.
        std::ofstream(m_dir + "/clients") << "# who may read\n" << Key("allowed", ".pub") << "\n";
        std::ofstream(m_dir + "/fanout.ini") << "[config]\ndevice = unused\n[fanout]\n"
                                             << "table_key = " << m_dir << "/no-publisher\n"
                                             << "updates = ipc://" << m_dir << "/updates\n"
                                             << "snapshots = ipc://" << m_dir << "/snapshots\n"
                                             << "heartbeat_ms = 20\n"
                                             << "curve_secret_key = " << m_dir << "/server.key\n"
                                             << "curve_allowed = " << m_dir << "/clients\n";
    }
    // Child processes are locals of the test bodies, so they are gone before the directory is
    // removed.
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + m_dir + "'").c_str()), 0); }

    // Returns the first line without its newline, or an empty string when the file can't be read.
    std::string Key(const std::string& name, const char* ext) {
        std::ifstream in(m_dir + "/" + name + ext);
        std::string line;
        std::getline(in, line);
        return line;
    }
    // An empty name leaves all three key options unset, giving a client that doesn't use CURVE.
    // Start must succeed even for clients that will be refused: ZeroMQ connects in the background,
    // so a refusal shows up as silence.
    std::unique_ptr<Subscriber> Client(const std::string& name) {
        mdfeed::SubscriberOptions o;
        o.updates = "ipc://" + m_dir + "/updates";
        o.snapshots = "ipc://" + m_dir + "/snapshots";
        if (!name.empty()) {
            o.curveServerPublicKeyFile = m_dir + "/server.pub";
            o.curveClientPublicKeyFile = m_dir + "/" + name + ".pub";
            o.curveClientSecretKeyFile = m_dir + "/" + name + ".key";
        }
        auto sub = std::make_unique<Subscriber>(o);
        sub->OnLog([](const std::string&) {});
        std::string error;
        EXPECT_TRUE(sub->Start(&error)) << error;
        return sub;
    }

    std::string m_dir;
};

}  // namespace

TEST_F(CurveAccess, OnlyAnAllowedKeyReceivesAnything) {
    ChildProcess fanout({kFanout, "--config", m_dir + "/fanout.ini"}, m_dir);
    ASSERT_TRUE(e2e::WaitFor([&] { return fanout.Stdout().find("fan-out run") != std::string::npos; },
                             std::chrono::seconds(30)))
        << fanout.Stdout() << fanout.Stderr();
    EXPECT_NE(fanout.Stdout().find("CURVE on, 1 allowed client keys"), std::string::npos) << fanout.Stdout();

    auto allowed = Client("allowed");
    auto stranger = Client("stranger");
    auto plain = Client("");
    // 25 heartbeats at 20 ms take about half a second, so the zero counts below cover that long a
    // period of listening.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The allowed client gets the heartbeats (20 ms apart) while the others wait as long.
    while (allowed->Counters().messages < 25 && Clock::now() < deadline) {
        for (Subscriber* s : {allowed.get(), stranger.get(), plain.get()}) s->Poll(std::chrono::milliseconds(5));
    }
    EXPECT_GE(allowed->Counters().messages, 25u) << "the allowed client receiving heartbeats";
    EXPECT_EQ(stranger->Counters().messages, 0u) << "a client with a key not allowed";
    EXPECT_EQ(plain->Counters().messages, 0u) << "a client without CURVE";
    EXPECT_TRUE(e2e::WaitFor([&] { return fanout.Stdout().find("refused a client") != std::string::npos; },
                             std::chrono::seconds(30)))
        << fanout.Stdout();

    // Stopping the child first means the search for secrets covers its closing output too.
    fanout.Signal(SIGTERM);
    EXPECT_EQ(fanout.Wait(std::chrono::seconds(30)), 0) << fanout.Stderr();
    const std::string output = fanout.Stdout() + fanout.Stderr();
    for (const char* name : {"server", "allowed", "stranger"})
        EXPECT_EQ(output.find(Key(name, ".key")), std::string::npos) << name << "'s secret key was printed";
}

// mdtop --connect with the CURVE options hears the fan-out; without them it hears nothing.
TEST_F(CurveAccess, MdtopHearsTheFanoutOnlyWithAnAllowedKey) {
    ChildProcess fanout({kFanout, "--config", m_dir + "/fanout.ini"}, m_dir);
    ASSERT_TRUE(e2e::WaitFor([&] { return fanout.Stdout().find("fan-out run") != std::string::npos; },
                             std::chrono::seconds(30)))
        << fanout.Stdout() << fanout.Stderr();
    // Goes through mdtop's own option parser, so the command-line names of the key options are
    // tested along with the connection.
    auto view = [&](bool keys, mdtop::AttachResult* first) {
        std::vector<std::string> args{"mdtop", "--connect", "ipc://" + m_dir + "/updates", "--snapshots",
                                      "ipc://" + m_dir + "/snapshots"};
        if (keys)
            args.insert(args.end(), {"--curve-server-key", m_dir + "/server.pub", "--curve-public-key",
                                     m_dir + "/allowed.pub", "--curve-secret-key", m_dir + "/allowed.key"});
        // The pointers are taken once args is complete; a later insert could move the strings and
        // leave them dangling.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        mdtop::Options options;
        std::string error;
        EXPECT_TRUE(mdtop::ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error)) << error;
        std::unique_ptr<mdtop::RemoteFeedSource> source = mdtop::RemoteFeedSourceOf(options);
        *first = source->Attach();
        return source;
    };
    mdtop::AttachResult first;
    auto withKeys = view(true, &first);
    ASSERT_NE(first.outcome, mdtop::AttachOutcome::Fatal) << first.message;
    auto without = view(false, &first);
    // The source without keys must attach as well, since its lack of access is meant to show as
    // missing heartbeats.
    ASSERT_NE(first.outcome, mdtop::AttachOutcome::Fatal) << first.message;
    // Readings at which heartbeats (20 ms apart) had arrived since the one before.
    int heardWith = 0, heardWithout = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (heardWith < 10 && Clock::now() < deadline) {
        // Each comparison adds 0 or 1. With readings 5 ms apart and heartbeats 20 ms apart,
        // roughly one reading in four counts, so ten take about 200 ms.
        heardWith += withKeys->ReadStatus().remote.sources.at(0).messagesPerSecond > 0;
        heardWithout += without->ReadStatus().remote.sources.at(0).messagesPerSecond > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing the readings only
    }
    EXPECT_GE(heardWith, 10) << "mdtop with the allowed key receiving heartbeats";
    EXPECT_EQ(heardWithout, 0) << "mdtop without CURVE";
    fanout.Signal(SIGTERM);
    EXPECT_EQ(fanout.Wait(std::chrono::seconds(30)), 0) << fanout.Stderr();
}

TEST_F(CurveAccess, SecretKeyFileReadableByOthersIsRefused) {
    // Mode 0644 adds read permission for group and others; the config is otherwise the one the
    // tests above start with.
    ASSERT_EQ(chmod((m_dir + "/server.key").c_str(), 0644), 0);
    ChildProcess fanout({kFanout, "--config", m_dir + "/fanout.ini"}, m_dir);
    EXPECT_EQ(fanout.Wait(std::chrono::seconds(30)), 1);
    EXPECT_NE(fanout.Stderr().find("readable by others"), std::string::npos) << fanout.Stderr();
    EXPECT_EQ(fanout.Stderr().find(Key("server", ".key")), std::string::npos);

    // And a key pair is never written over.
    ChildProcess again({kFanout, "--keygen", m_dir + "/server"}, m_dir);
    // The same command exited with 0 in SetUp, when no server key existed yet.
    EXPECT_EQ(again.Wait(), 1);
}

// A multicast stream reaches every host on the network whatever its key: CURVE with an
// epgm:// endpoint would give the feed away, so the combination is refused before binding.
TEST_F(CurveAccess, AMulticastEndpointUnderCurveIsRefused) {
    // The command-line endpoint is the one that counts here, although the config names an ipc one
    // for updates.
    ChildProcess fanout({kFanout, "--config", m_dir + "/fanout.ini", "--updates", "epgm://127.0.0.1;239.192.9.9:17999"},
                        m_dir);
    // Exit code 2 sets this refused combination of options apart from the unusable key file above,
    // which exits with 1.
    EXPECT_EQ(fanout.Wait(std::chrono::seconds(30)), 2);
    EXPECT_NE(fanout.Stderr().find("CURVE cannot protect the multicast endpoint epgm://127.0.0.1;239.192.9.9:17999"),
              std::string::npos)
        << fanout.Stderr();
    EXPECT_EQ(fanout.Stdout().find("updates on"), std::string::npos) << "it bound something first";
}
