// Keeps mdtop attached to a publisher and its picture of the feed current: attaches
// when a publisher appears, notices when it stops, dies or is replaced (and attaches
// again), reads the header and a consistent copy of every record in use.
#pragma once

#include <cstdint>
#include <string>

#include "FeedSource.h"
#include "InstrumentTable.h"

namespace mdtop {

enum class Link {
    Waiting,  // no publisher has created the segments yet
    Live,     // attached, the publisher's heartbeat is fresh
    Gone,     // attached, but the publisher stopped or its heartbeat is stale
};

class FeedMonitor {
public:
    // A heartbeat older than this means the publisher is not running.
    static constexpr double kStaleHeartbeatSeconds = 2.0;
    // How often to try attaching again while waiting or gone.
    static constexpr double kRetrySeconds = 1.0;
    // How long a notice of a past event (a restart, a new epoch) stays.
    static constexpr double kNoticeSeconds = 10.0;

    explicit FeedMonitor(FeedSource& source) : m_source(source) {}

    // The first attach: a Fatal outcome is for the caller to report; NoPublisher starts waiting.
    AttachResult Start(double now);
    // One reading at `now` (seconds on a monotonic clock).
    void Refresh(double now);

    Link GetLink() const { return m_link; }
    bool Remote() const { return m_source.IsRemote(); }
    const FeedStatus& Status() const { return m_status; }
    double UpdatesPerSecond() const { return m_updatesPerSecond; }
    const InstrumentTable& Table() const { return m_table; }
    // What the user must know about the link, in one line; empty while all is well.
    const std::string& Notice() const { return m_notice; }
    // Records that could not be copied whole in the last reading (kept from before).
    uint32_t TornLastRefresh() const { return m_torn; }

private:
    void _TryAttach(double now);
    void _ReadTable(double now);
    void _SetNotice(std::string text, double now, bool transient);

    FeedSource& m_source;
    Link m_link = Link::Waiting;
    bool m_attached = false;
    double m_nextAttempt = 0;
    FeedStatus m_status;
    bool m_haveStatus = false;
    double m_lastRead = -1;
    uint64_t m_lastPublished = 0;
    double m_updatesPerSecond = 0;
    InstrumentTable m_table;
    std::string m_notice;
    double m_noticeExpires = -1;  // -1: stays while its cause lasts
    std::string m_pendingNotice;  // of a restart or a new epoch, told once the publisher is alive
    bool m_pendingRestart = false;
    uint32_t m_torn = 0;
};

}  // namespace mdtop
