/*
 * Follows one publisher through m_source and keeps the status, instrument table, update rate and
 * notice that a viewer shows. Start makes the first attempt to attach; after that each Refresh
 * attaches again if needed, compares the new status with the last one to notice a restart or a new
 * epoch, and settles the link and the notice. It then works out the rate and lets _ReadTable copy
 * the records. `now` is in seconds on one clock of the caller's, since retries, expiry and rate
 * are all differences between calls.
 */
#include "FeedMonitor.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "mdfeed/mdshm.h"

namespace mdtop {

namespace {

// Upper bounds for the two runs of slots _ReadTable walks: the first counts up from slot 0, the
// second ends at the last slot of the table.
constexpr int32_t kShfeSlots = 16384;
constexpr int32_t kIneSlots = 4096;
constexpr uint32_t kSlotCount = MDFEED_INSTRUMENT_SLOTS;

std::string PidText(int64_t pid) { return "pid " + std::to_string(pid); }

}  // namespace

// A code outside this list becomes Unknown, a state in which _ReadTable leaves the table alone.
HandlerState StateOfCode(uint32_t code) {
    switch (code) {
        case MDSHM_STATE_STARTING: return HandlerState::Starting;
        case MDSHM_STATE_SNAPSHOT: return HandlerState::Snapshot;
        case MDSHM_STATE_REPLAY: return HandlerState::Replay;
        case MDSHM_STATE_LIVE: return HandlerState::Live;
        case MDSHM_STATE_STOPPED: return HandlerState::Stopped;
        default: return HandlerState::Unknown;
    }
}

const char* StateName(HandlerState state) {
    switch (state) {
        case HandlerState::Starting: return "STARTING";
        case HandlerState::Snapshot: return "SNAPSHOT";
        case HandlerState::Replay: return "REPLAY";
        case HandlerState::Live: return "LIVE";
        case HandlerState::Stopped: return "STOPPED";
        case HandlerState::Unknown: break;
    }
    return "UNKNOWN";
}

// The next attempt is booked whatever the outcome, so after a failure Refresh does not try again
// until kRetrySeconds have passed.
AttachResult FeedMonitor::Start(double now) {
    const AttachResult result = m_source.Attach();
    m_nextAttempt = now + kRetrySeconds;
    if (result.outcome == AttachOutcome::Attached) {
        m_attached = true;
        Refresh(now);
    } else {
        m_link = Link::Waiting;
        _SetNotice(std::string(m_source.IsRemote() ? "no live source: " : "no publisher running: ") + result.message +
                       "; waiting for one",
                   now, false);
    }
    return result;
}

// Does nothing until the booked time. An old attachment is dropped before the new attempt, so a
// failure leaves the monitor detached. On success m_link keeps its old value, and Refresh sets it
// once it has read the status.
void FeedMonitor::_TryAttach(double now) {
    if (now < m_nextAttempt) return;
    m_nextAttempt = now + kRetrySeconds;
    if (m_attached) {
        m_source.Detach();
        m_attached = false;
    }
    const AttachResult result = m_source.Attach();
    if (result.outcome == AttachOutcome::Attached) {
        m_attached = true;
        return;
    }
    m_link = Link::Waiting;
    _SetNotice(std::string(m_source.IsRemote() ? "no live source: " : "no publisher running: ") + result.message +
                   "; waiting for one",
               now, false);
}

void FeedMonitor::_SetNotice(std::string text, double now, bool transient) {
    m_notice = std::move(text);
    // -1 marks a notice that stays until it is replaced or cleared; a transient one carries the
    // time at which it ends.
    m_noticeExpires = transient ? now + kNoticeSeconds : -1;
}

void FeedMonitor::Refresh(double now) {
    // Not attached, or attached to a publisher that has gone: try (again) to attach, since
    // a new publisher may have created new segments under the same keys.
    if (!m_attached || m_link == Link::Gone) {
        _TryAttach(now);
        // Between two attempts a publisher marked Gone is still attached, so its old segments go
        // on being read below; only a failed attempt ends here.
        if (!m_attached) return;
    }
    FeedStatus status = m_source.ReadStatus();
    // The start time is compared as well because the system can give a new process the pid of an
    // old one. Without an earlier status there is nothing to compare.
    const bool restarted =
        m_haveStatus && (status.writerPid != m_status.writerPid || status.writerStart != m_status.writerStart);
    if (restarted) {
        // Told once the new publisher is seen alive, whatever happens in between.
        m_pendingNotice = "publisher restarted (" + PidText(m_status.writerPid) + " -> " + PidText(status.writerPid) +
                          ", epoch " + std::to_string(status.epoch) + "); reattached";
        m_pendingRestart = true;
        // It may have made new segments under the same keys: attach afresh. The last picture
        // stays until the new table can be read (as in a snapshot phase).
        m_source.Detach();
        m_attached = false;
        if (m_source.Attach().outcome != AttachOutcome::Attached) {
            m_link = Link::Waiting;
            _SetNotice("publisher restarted and went away; waiting for one", now, false);
            return;
        }
        m_attached = true;
        // The first status came from the old attachment, so it is read again from the new one
        // before anything below uses it.
        status = m_source.ReadStatus();
        m_lastRead = -1;
    } else if (m_haveStatus && status.epoch != m_status.epoch && !m_pendingRestart) {
        // A restart not told yet outweighs the new epochs of the new publisher's start.
        m_pendingNotice = "new run epoch " + std::to_string(status.epoch) + " (snapshot phases " +
                          std::to_string(status.counters.snapshotPhases) + ", recoveries " +
                          std::to_string(status.counters.recoveries) + ")";
    }
    // A clean stop and a silent heartbeat end in the same link state; only the wording of the
    // notice differs.
    const bool stopped = status.state == HandlerState::Stopped;
    const bool stale = status.heartbeatAgeSeconds > kStaleHeartbeatSeconds;
    if (stopped || stale) {
        char age[32];
        snprintf(age, sizeof age, "%.1f", status.heartbeatAgeSeconds);
        if (status.remote.present)
            _SetNotice(std::string("no live source: ") + (stopped ? "the publisher stopped" : "the feed is silent") +
                           ", last message " + age + " s ago; last data shown",
                       now, false);
        else
            _SetNotice(std::string("no publisher running: ") + PidText(status.writerPid) +
                           (stopped ? " stopped" : " silent") + ", heartbeat " + age + " s ago; last data shown",
                       now, false);
        // Gone does not detach: the last data stays readable, and the next Refresh starts looking
        // for a successor.
        m_link = Link::Gone;
    } else {
        // A past event is told once the publisher is seen alive (a new one may not have
        // refreshed its heartbeat yet when its pid shows).
        if (!m_pendingNotice.empty()) {
            _SetNotice(std::move(m_pendingNotice), now, true);
            // A moved-from string has unspecified content, so it is emptied explicitly; otherwise
            // the same event could be told again on the next call.
            m_pendingNotice.clear();
            m_pendingRestart = false;
        } else if (m_link != Link::Live && m_noticeExpires < 0) {
            // Removes a standing "waiting" or "no publisher" notice when the link comes back; a
            // transient one is left to run out below.
            m_notice.clear();
        }
        m_link = Link::Live;
    }
    if (m_noticeExpires >= 0 && now >= m_noticeExpires && m_link == Link::Live) {
        m_notice.clear();
        m_noticeExpires = -1;
    }

    // Going from 1000 to 1500 published between 10.0 s and 10.5 s gives 500 / 0.5 = 1000 per
    // second. A first reading, an unchanged clock, a counter that went down or a restart gives 0
    // instead of a meaningless rate.
    if (m_lastRead >= 0 && now > m_lastRead && status.counters.published >= m_lastPublished && !restarted) {
        m_updatesPerSecond = (status.counters.published - m_lastPublished) / (now - m_lastRead);
    } else {
        m_updatesPerSecond = 0;
    }
    if (m_link == Link::Gone) m_updatesPerSecond = 0;
    m_lastPublished = status.counters.published;
    // Stored only after the comparisons above, which need the previous status, and before
    // _ReadTable, which takes its state and counts from m_status.
    m_status = status;
    m_haveStatus = true;
    _ReadTable(now);
    m_lastRead = now;
}

void FeedMonitor::_ReadTable(double now) {
    // While the table is cleared and rebuilt the last picture stays, marked by the state.
    const HandlerState state = m_status.state;
    if (state != HandlerState::Replay && state != HandlerState::Live && state != HandlerState::Stopped) return;
    // The counts come from the publisher's status, so they are bounded before they steer the
    // loops: 20000 becomes 16384, and a negative count becomes 0 instead of a huge unsigned
    // number.
    const int32_t shfe = std::clamp(m_status.shfeCount, 0, kShfeSlots);
    const int32_t ine = std::clamp(m_status.ineCount, 0, kIneSlots);
    std::vector<uint32_t> inUse;
    inUse.reserve(static_cast<size_t>(shfe + ine));
    m_torn = 0;
    instrument record;
    // A record that cannot be copied is counted as torn, but a row already in the table stays
    // listed with its last values, so one failed read does not make it vanish. An unsubscribed
    // record is not listed at all.
    auto read = [&](uint32_t slot) {
        if (!m_source.CopyRecord(slot, record)) {
            ++m_torn;
            if (m_table.Find(slot) != nullptr) inUse.push_back(slot);
            return;
        }
        if (!IsSubscribed(record)) return;
        m_table.Update(slot, record, now);
        inUse.push_back(slot);
    };
    for (int32_t s = 0; s < shfe; ++s) read(static_cast<uint32_t>(s));
    // With a count of 3 this reads the last three slots of the table; with 0 the loop starts at
    // its own end and reads none.
    for (uint32_t s = kSlotCount - static_cast<uint32_t>(ine); s < kSlotCount; ++s) read(s);
    // Comes after both loops, because the list has to hold the slots of both runs.
    m_table.Retain(inUse);
}

}  // namespace mdtop
