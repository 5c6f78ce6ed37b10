// mdfanout's snapshot socket (ROUTER): a malformed request gets no answer and a log line
// that says what was wrong with it; a request from a REQ socket (an empty delimiter frame
// before the request) is answered in the envelope a REQ expects, so a REQ client does not
// hang.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "WireBuilder.h"
#include "e2e/SimHarness.h"
#include "mdfeed/subscriber.hpp"
#include "support/Process.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kFanout = std::string(MDFEED_BIN_DIR) + "/mdfanout";

Bytes Request(uint32_t token) { return fanout_test::Wire{}.Message(MDFANOUT_KIND_SNAPSHOT_REQUEST, 0, token); }

template <typename T>
Bytes Poke(Bytes b, size_t offset, T value) {
    memcpy(b.data() + offset, &value, sizeof value);
    return b;
}

class SnapshotRequests : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mdfeed-fanout-requests-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_snapshots = "ipc://" + m_dir + "/snapshots";
        // No publisher: every snapshot is an empty one flagged detached, which is all a
        // request's answer needs here.
        m_fanout = std::make_unique<ChildProcess>(
            std::vector<std::string>{kFanout, "--table-key", m_dir + "/no-publisher", "--updates",
                                     "ipc://" + m_dir + "/updates", "--snapshots", m_snapshots},
            m_dir);
        ASSERT_TRUE(e2e::WaitFor([&] { return m_fanout->Stdout().find("fan-out run") != std::string::npos; },
                                 std::chrono::seconds(30)))
            << "mdfanout bound: " << m_fanout->Stdout() << m_fanout->Stderr();
        m_context = zmq_ctx_new();
    }
    void TearDown() override {
        for (void* s : m_sockets) zmq_close(s);
        zmq_ctx_term(m_context);
        m_fanout.reset();
        ASSERT_EQ(system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    void* Connect(int type) {
        void* s = zmq_socket(m_context, type);
        const int zero = 0;
        zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
        EXPECT_EQ(zmq_connect(s, m_snapshots.c_str()), 0);
        m_sockets.push_back(s);
        return s;
    }
    static void SendFrames(void* s, const std::vector<Bytes>& frames) {
        for (size_t i = 0; i < frames.size(); ++i)
            zmq_send(s, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    }
    // The frames of the next message on `s`; none after 30 s.
    static std::vector<Bytes> Receive(void* s) {
        std::vector<Bytes> frames;
        zmq_pollitem_t item = {s, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 30000) <= 0) return frames;
        int more = 1;
        while (more) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, s, 0) < 0) break;
            const auto* p = static_cast<const unsigned char*>(zmq_msg_data(&msg));
            frames.emplace_back(p, p + zmq_msg_size(&msg));
            more = zmq_msg_more(&msg);
            zmq_msg_close(&msg);
        }
        return frames;
    }
    static uint32_t SnapshotToken(const Bytes& frame) {
        mdfeed::FanoutMessage m;
        const mdfeed::DecodeError e = mdfeed::DecodeFanoutMessage(frame.data(), frame.size(), &m);
        EXPECT_EQ(e, mdfeed::DecodeError::None) << mdfeed::DecodeErrorName(e);
        EXPECT_EQ(m.header.kind, MDFANOUT_KIND_SNAPSHOT);
        return m.header.detail;
    }

    std::string m_dir, m_snapshots;
    std::unique_ptr<ChildProcess> m_fanout;
    void* m_context = nullptr;
    std::vector<void*> m_sockets;
};

}  // namespace

TEST_F(SnapshotRequests, AMalformedRequestIsDroppedWithWhatWasWrong) {
    const Bytes good = Request(7);
    Bytes shortened = good;
    shortened.resize(41);
    struct Case {
        const char* what;
        std::vector<Bytes> frames;  // as a DEALER sends them
        const char* reason;         // after the log line's fixed start
    };
    const Case cases[] = {
        {"short", {shortened}, "41 bytes, not the 64 of a header"},
        {"magic", {Poke<uint32_t>(good, 0, 0x12345678u)}, "magic 0x12345678, not 0x4F46444D"},
        {"version", {Poke<uint16_t>(good, 4, 3)}, "version 3"},
        {"kind of version 2",
         {Poke<uint16_t>(Poke<uint16_t>(good, 4, MDFANOUT_VERSION_2), 6, MDFANOUT_KIND_REPLAY)},
         "kind 7 of version 2, not 4 (a snapshot request) or 6 (a resume request)"},
        {"kind", {Poke<uint16_t>(good, 6, MDFANOUT_KIND_UPDATE)}, "kind 1, not 4 (a snapshot request)"},
        {"huge count", {Poke<uint32_t>(good, 8, 0xFFFFFFFFu)}, "count 4294967295, not 0"},
        {"two requests in one message", {good, good}, "2 frames after the identity"},
        {"a delimiter and two frames", {Bytes(), good, good}, "3 frames after the identity"},
    };
    void* dealer = Connect(ZMQ_DEALER);
    for (const Case& c : cases) {
        SendFrames(dealer, c.frames);
        const std::string line =
            std::string("mdfanout: dropped a snapshot request that is not one of version 1: ") + c.reason;
        EXPECT_TRUE(
            e2e::WaitFor([&] { return m_fanout->Stdout().find(line) != std::string::npos; }, std::chrono::seconds(30)))
            << c.what << ": no line '" << line << "' in\n"
            << m_fanout->Stdout();
    }
    // None of them was answered: the first answer is the good request's.
    SendFrames(dealer, {Request(77)});
    const std::vector<Bytes> reply = Receive(dealer);
    ASSERT_EQ(reply.size(), 1u) << "the good request's answer";
    EXPECT_EQ(SnapshotToken(reply[0]), 77u);
    m_fanout->Signal(SIGTERM);
    ASSERT_EQ(m_fanout->Wait(std::chrono::seconds(30)), 0) << m_fanout->Stderr();
    EXPECT_NE(m_fanout->Stdout().find(", 8 bad requests, "), std::string::npos) << m_fanout->Stdout();
}

// A REQ socket frames its request after an empty delimiter and takes only a reply in the
// same envelope; a DEALER's request, beside it, is answered without one.
TEST_F(SnapshotRequests, AReqClientGetsItsSnapshot) {
    void* req = Connect(ZMQ_REQ);
    void* dealer = Connect(ZMQ_DEALER);
    for (uint32_t token : {5u, 6u}) {
        SendFrames(req, {Request(token)});
        SendFrames(dealer, {Request(token + 100)});
        const std::vector<Bytes> toReq = Receive(req);
        ASSERT_EQ(toReq.size(), 1u) << "the REQ socket's answer to request " << token;
        EXPECT_EQ(SnapshotToken(toReq[0]), token);
        const std::vector<Bytes> toDealer = Receive(dealer);
        ASSERT_EQ(toDealer.size(), 1u) << "the DEALER's answer to request " << token + 100;
        EXPECT_EQ(SnapshotToken(toDealer[0]), token + 100);
    }
    EXPECT_EQ(m_fanout->Stdout().find("dropped a snapshot request"), std::string::npos) << m_fanout->Stdout();
}
