#include "RemoteFeedSource.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "FeedMonitor.h"
#include "mdfeed/mdshm.h"

namespace mdtop {

namespace {

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::string DefaultSnapshotEndpoint(const std::string& updates) {
    if (updates.rfind("tcp://", 0) != 0) return "";
    const size_t colon = updates.rfind(':');
    if (colon == std::string::npos || colon < 6) return "";
    char* end = nullptr;
    const long port = strtol(updates.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port >= 65535) return "";
    return updates.substr(0, colon + 1) + std::to_string(port + 1);
}

RemoteFeedSource::RemoteFeedSource(std::string updates, std::string snapshots)
    : m_updates(std::move(updates)), m_snapshots(std::move(snapshots)) {}
RemoteFeedSource::~RemoteFeedSource() = default;

void RemoteFeedSource::Drain() {
    // Bounded, so that a flood cannot hold the screen; what is left waits in ZeroMQ.
    for (int i = 0; i < 64 && m_sub->Poll(std::chrono::milliseconds(0)) > 0; ++i) {
    }
}

AttachResult RemoteFeedSource::Attach() {
    if (!m_sub) {
        mdfeed::SubscriberOptions o;
        o.updates = m_updates;
        o.snapshots = m_snapshots;
        m_sub = std::make_unique<mdfeed::Subscriber>(o);
        m_sub->OnLog([](const std::string&) {});  // the screen shows the state instead
        std::string error;
        if (!m_sub->Start(&error)) {
            m_sub.reset();
            return {AttachOutcome::Fatal, error};
        }
        m_started = Now();
    }
    Drain();
    if (m_sub->State() != mdfeed::SubscriberState::Live)
        return {AttachOutcome::NoPublisher, "synchronising with " + m_updates + " (no live replica yet)"};
    return {AttachOutcome::Attached, ""};
}

FeedStatus RemoteFeedSource::ReadStatus() {
    Drain();
    FeedStatus s;
    s.state = StateOfCode(m_sub->PublisherState());
    s.epoch = m_sub->Epoch();
    s.writerPid = 0;
    s.writerStart = m_sub->PublisherRun();
    s.uptimeSeconds = Now() - m_started;
    // The publisher's own heartbeat stays on its host: the age shown is that of the fan-out's
    // last message, raised past the stale mark while the fan-out reports the publisher silent.
    s.heartbeatAgeSeconds = m_sub->SecondsSinceLastMessage();
    if (m_sub->PublisherSilent())
        s.heartbeatAgeSeconds = std::max(s.heartbeatAgeSeconds, FeedMonitor::kStaleHeartbeatSeconds + 0.1);
    for (uint32_t slot : m_sub->Slots()) {
        if (slot < 16384)
            s.shfeCount = static_cast<int32_t>(slot + 1);
        else if (s.ineCount == 0)
            s.ineCount = static_cast<int32_t>(MDSHM_SLOT_COUNT - slot);
    }
    return s;
}

bool RemoteFeedSource::CopyRecord(uint32_t slot, instrument& out) { return m_sub && m_sub->Copy(slot, &out); }

}  // namespace mdtop
