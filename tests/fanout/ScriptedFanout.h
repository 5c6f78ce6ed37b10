// A scripted fan-out in the test process: PUB and ROUTER on ipc:// in a folder of its own.
#pragma once

#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "WireBuilder.h"

namespace fanout_test {

// The fan-out's side: a table, a sequence number, a PUB and a ROUTER that answers snapshot
// requests from the table.
class ScriptedFanout {
public:
    // Creates the folder and binds both sockets inside it. If mkdtemp fails, m_dir stays empty,
    // nothing is bound and Ok() returns false, so tests check Ok() before they go on.
    ScriptedFanout() {
        char tmpl[] = "/tmp/mdfeed-fanout-proto-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) m_dir = tmpl;
        m_context = zmq_ctx_new();
        m_pub = zmq_socket(m_context, ZMQ_PUB);
        m_router = zmq_socket(m_context, ZMQ_ROUTER);
        const int zero = 0;
        // With no linger, closing drops unsent messages; otherwise zmq_ctx_term in the destructor
        // could wait for a peer that is gone.
        zmq_setsockopt(m_pub, ZMQ_LINGER, &zero, sizeof zero);
        zmq_setsockopt(m_router, ZMQ_LINGER, &zero, sizeof zero);
        m_ok =
            !m_dir.empty() && zmq_bind(m_pub, Updates().c_str()) == 0 && zmq_bind(m_router, Snapshots().c_str()) == 0;
    }
    // The sockets are closed before the context, because zmq_ctx_term blocks while one is open.
    // The two socket files go before the folder, because rmdir removes only an empty one.
    ~ScriptedFanout() {
        zmq_close(m_pub);
        zmq_close(m_router);
        zmq_ctx_term(m_context);
        if (!m_dir.empty()) {
            unlink((m_dir + "/u").c_str());
            unlink((m_dir + "/s").c_str());
            rmdir(m_dir.c_str());
        }
    }
    bool Ok() const { return m_ok; }
    std::string Updates() const { return "ipc://" + m_dir + "/u"; }
    std::string Snapshots() const { return "ipc://" + m_dir + "/s"; }

    void Send(const std::vector<unsigned char>& b) { zmq_send(m_pub, b.data(), b.size(), 0); }
    // The fan-out's word that its publisher went silent, or is alive again: the event, and
    // from then on every message flagged so, heartbeats included, as mdfanout's are (a
    // heartbeat without the flag says the publisher is alive).
    void PublisherSilent(bool silent) {
        Send(wire.Message(MDFANOUT_KIND_EVENT, ++seq, silent ? MDFANOUT_EVENT_SILENT : MDFANOUT_EVENT_ALIVE));
        wire.flags = silent ? wire.flags | MDFANOUT_FLAG_SILENT : wire.flags & ~MDFANOUT_FLAG_SILENT;
    }
    // A heartbeat every 20 ms while beating, and the answer to every snapshot request.
    void Step() {
        if (beating && std::chrono::steady_clock::now() - m_lastBeat > std::chrono::milliseconds(20)) {
            Send(wire.Message(MDFANOUT_KIND_HEARTBEAT, seq));
            m_lastBeat = std::chrono::steady_clock::now();
        }
        zmq_msg_t id, req;
        zmq_msg_init(&id);
        zmq_msg_init(&req);
        if (zmq_msg_recv(&id, m_router, ZMQ_DONTWAIT) >= 0 && zmq_msg_recv(&req, m_router, ZMQ_DONTWAIT) >= 0) {
            ++requests;
            mdfanout_header h;
            memcpy(&h, zmq_msg_data(&req), sizeof h);
            std::vector<std::pair<uint32_t, instrument>> records(table.begin(), table.end());
            std::vector<std::vector<unsigned char>> replies;
            if (answer)
                replies = answer(h);
            else
                replies.push_back(
                    (snapshotWire ? *snapshotWire : wire).Message(MDFANOUT_KIND_SNAPSHOT, seq, h.detail, records));
            for (const auto& reply : replies) {
                zmq_send(m_router, zmq_msg_data(&id), zmq_msg_size(&id), ZMQ_SNDMORE);
                zmq_send(m_router, reply.data(), reply.size(), 0);
            }
        }
        zmq_msg_close(&id);
        zmq_msg_close(&req);
    }

    Wire wire;
    std::optional<Wire> snapshotWire;  // the snapshots' header fields when not the stream's
    // The replies to a request, in order, when set (else the table as a version-1 snapshot).
    std::function<std::vector<std::vector<unsigned char>>(const mdfanout_header&)> answer;
    bool beating = true;
    uint64_t seq = 10;
    std::map<uint32_t, instrument> table;
    int requests = 0;

private:
    std::string m_dir;
    void* m_context = nullptr;
    void* m_pub = nullptr;
    void* m_router = nullptr;
    bool m_ok = false;
    std::chrono::steady_clock::time_point m_lastBeat{};
};

}  // namespace fanout_test
