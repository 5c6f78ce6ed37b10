#include "RemoteFeedSource.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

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

RemoteFeedSource::RemoteFeedSource(std::string updates, std::string snapshots, mdfeed::SubscriberOptions base)
    : m_base(std::move(base)) {
    mdfeed::SubscriberSource one;
    one.updates = std::move(updates);
    one.snapshots = std::move(snapshots);
    m_sources.push_back(one);
}
RemoteFeedSource::RemoteFeedSource(std::vector<mdfeed::SubscriberSource> sources, mdfeed::SubscriberOptions base)
    : m_sources(std::move(sources)), m_base(std::move(base)) {}
RemoteFeedSource::~RemoteFeedSource() = default;

void RemoteFeedSource::Drain() {
    // Bounded, so that a flood cannot hold the screen; what is left waits in ZeroMQ.
    for (int i = 0; i < 64 && m_sub->Poll(std::chrono::milliseconds(0)) > 0; ++i) {
    }
}

std::string RemoteFeedSource::Endpoints() const {
    std::string all;
    for (const mdfeed::SubscriberSource& src : m_sources) all += (all.empty() ? "" : " and ") + src.updates;
    return all;
}

AttachResult RemoteFeedSource::Attach() {
    if (!m_sub) {
        mdfeed::SubscriberOptions o = m_base;
        mdfeed::SubscriberSources several;
        if (m_sources.size() == 1) {
            o.updates = m_sources[0].updates;
            o.snapshots = m_sources[0].snapshots;
        } else {
            several.sources = m_sources;
        }
        m_sub = std::make_unique<mdfeed::Subscriber>(o, several);
        m_sub->OnLog([](const std::string&) {});  // the screen shows the state instead
        m_sub->OnUpdate([this](uint32_t, const instrument&, const mdfanout_header&) { ++m_delivered; });
        std::string error;
        if (!m_sub->Start(&error)) {
            m_sub.reset();
            return {AttachOutcome::Fatal, error};
        }
        m_started = Now();
    }
    Drain();
    if (m_sub->State() != mdfeed::SubscriberState::Live)
        return {AttachOutcome::NoPublisher, "synchronising with " + Endpoints() + " (no live replica yet)"};
    return {AttachOutcome::Attached, ""};
}

FeedStatus RemoteFeedSource::ReadStatus() {
    Drain();
    FeedStatus s;
    const bool several = m_sub->SourceCount() > 1;
    s.state = StateOfCode(m_sub->PublisherState());
    // With several sources the run and epoch are of whichever host leads: no restart to tell.
    s.epoch = several ? 0 : m_sub->Epoch();
    s.writerPid = 0;
    s.writerStart = several ? 0 : m_sub->PublisherRun();
    s.uptimeSeconds = Now() - m_started;
    // The publisher's own heartbeat stays on its host: the age shown is that of the fan-out's
    // last message, raised past the stale mark while the fan-out reports the publisher silent.
    s.heartbeatAgeSeconds = m_sub->SecondsSinceLastMessage();
    if (m_sub->PublisherSilent())
        s.heartbeatAgeSeconds = std::max(s.heartbeatAgeSeconds, FeedMonitor::kStaleHeartbeatSeconds + 0.1);
    const double now = Now();
    RemoteStatus& r = s.remote;
    r.present = true;
    r.delivered = m_delivered;
    s.counters.published = m_delivered;  // the monitor's updates/s: those delivered to the replica
    m_lastMessages.resize(m_sub->SourceCount(), 0);
    m_rates.resize(m_sub->SourceCount(), 0);
    // Rates over a quarter of a second at least, however often the screen reads.
    const bool rate = m_lastRead < 0 || now - m_lastRead >= 0.25;
    for (size_t i = 0; i < m_sub->SourceCount(); ++i) {
        const mdfeed::SourceStatus src = m_sub->Source(i);
        RemoteSourceStatus out;
        out.name = src.name;
        out.health = mdfeed::SourceHealthName(src.health);
        // The fan-out speaks but says its publisher does not: nothing new comes from that host.
        if (src.publisherSilent && src.health == mdfeed::SourceHealth::Live) out.health = "live, publisher silent";
        if (rate) {
            m_rates[i] = m_lastRead >= 0 && src.counters.messages >= m_lastMessages[i]
                             ? static_cast<double>(src.counters.messages - m_lastMessages[i]) / (now - m_lastRead)
                             : 0;
            m_lastMessages[i] = src.counters.messages;
        }
        out.messagesPerSecond = m_rates[i];
        out.gaps = src.counters.gaps;
        out.resyncs = src.counters.resyncs;
        out.divergences = src.divergences;
        r.sources.push_back(out);
        r.snapshots += src.counters.snapshots;
        r.resyncs += src.counters.resyncs;
        r.gaps += src.counters.gaps;
        r.duplicates += src.duplicates;
        r.divergences += src.divergences;
    }
    if (rate) m_lastRead = now;
    for (uint32_t slot : m_sub->Slots()) {
        if (slot < 16384)
            s.shfeCount = static_cast<int32_t>(slot + 1);
        else if (s.ineCount == 0)
            s.ineCount = static_cast<int32_t>(MDSHM_SLOT_COUNT - slot);
    }
    return s;
}

bool RemoteFeedSource::CopyRecord(uint32_t slot, instrument& out) { return m_sub && m_sub->Copy(slot, &out); }

std::unique_ptr<RemoteFeedSource> RemoteFeedSourceOf(const Options& options) {
    mdfeed::SubscriberOptions base;
    base.silence = std::chrono::milliseconds(options.silenceMs);
    base.curveServerPublicKeyFile = options.curveServerKeyFile;
    base.curveClientPublicKeyFile = options.curvePublicKeyFile;
    base.curveClientSecretKeyFile = options.curveSecretKeyFile;
    std::vector<mdfeed::SubscriberSource> sources;
    for (const auto& [updates, snapshots] : options.remotes) {
        mdfeed::SubscriberSource one;
        one.updates = updates;
        one.snapshots = snapshots;
        sources.push_back(one);
    }
    return std::make_unique<RemoteFeedSource>(std::move(sources), std::move(base));
}

}  // namespace mdtop
