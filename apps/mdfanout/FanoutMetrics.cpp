/*
 * Moves the fan-out loop's counters into a Prometheus text page in two steps that can run on
 * different threads. CopyFigures stores the loop's plain members into the atomics behind
 * m_figures; FanoutMetricsText loads those atomics and renders them under one fanout label. Each
 * figure is atomic by itself but the set is not, so one page may mix values from two successive
 * copies.
 */
#include "FanoutMetrics.h"

#include "Fanout.h"
#include "PromTextfile.h"
#include "mdfeed_version.h"

namespace mdfanout {

// Stores absolute values, not increments, so a skipped or repeated copy loses and double-counts
// nothing. It is const because it changes only what m_figures points to.
void Fanout::CopyFigures() const {
    constexpr auto r = std::memory_order_relaxed;
    FanoutFigures& f = *m_figures;
    f.updatesRead.store(m_updatesRead, r);
    f.updatesPublished.store(m_records, r);
    f.updateMessages.store(m_updateMessages, r);
    f.events.store(m_events, r);
    f.heartbeats.store(m_heartbeats, r);
    f.snapshots.store(m_snapshots, r);
    f.badRequests.store(m_badRequests, r);
    f.laps.store(m_laps, r);
    f.restarts.store(m_restarts, r);
    f.busy.store(m_busy, r);
    f.seq.store(m_seq, r);
    f.attached.store(m_attached ? 1 : 0, r);
    f.silent.store(m_silent ? 1 : 0, r);
    // Needs both conditions: a detached fan-out reports 0 even while m_fromTape is still set.
    f.everyChange.store(m_attached && m_fromTape ? 1 : 0, r);
    // The `<=` takes in the slot above the last bound: 17 bounds make 18 buckets, indices 0 to 17.
    for (size_t i = 0; i <= kSendLatencyBounds; ++i) f.sendLatency[i].store(m_sendLatency[i], r);
    f.sendLatencySumNs.store(m_sendLatencySumNs, r);
}

std::string FanoutMetricsText(const FanoutFigures& f, const std::string& name) {
    mdfeed_metrics::Exposition m("fanout=\"" + mdfeed_metrics::LabelValue(name) + "\"");
    m.Counter("mdfanout_updates_read_total", "Updates read from the publisher's tape or ring.", f.updatesRead.load());
    m.Counter("mdfanout_updates_published_total", "Records sent to subscribers in update messages.",
              f.updatesPublished.load());
    m.Counter("mdfanout_update_messages_total", "Update messages sent.", f.updateMessages.load());
    m.Counter("mdfanout_events_total", "Events sent (attached, lapped, restarted, phase, silent, alive).",
              f.events.load());
    m.Counter("mdfanout_heartbeats_total", "Heartbeats sent.", f.heartbeats.load());
    // Received requests are derived, not counted: 7 snapshots served and 2 bad requests give 9. A
    // new outcome for a request would need its own term here.
    m.Counter("mdfanout_snapshot_requests_total", "Snapshot requests received, well-formed or not.",
              f.snapshots.load() + f.badRequests.load());
    m.Counter("mdfanout_snapshots_served_total", "Snapshots sent to subscribers.", f.snapshots.load());
    m.Counter("mdfanout_bad_requests_total", "Snapshot requests dropped as malformed or of another version.",
              f.badRequests.load());
    m.Counter("mdfanout_laps_total",
              "Times the publisher's ring overtook the fan-out (every subscriber resynchronises).", f.laps.load());
    m.Counter("mdfanout_publisher_restarts_total", "New publisher runs seen (every subscriber resynchronises).",
              f.restarts.load());
    m.Counter("mdfanout_busy_copies_total", "Records that gave no whole copy.", f.busy.load());
    m.Gauge("mdfanout_sequence", "The last sequence number sent.", static_cast<double>(f.seq.load()));
    m.Gauge("mdfanout_publisher_attached", "1 while the fan-out is attached to the publisher's segments.",
            f.attached.load());
    m.Gauge("mdfanout_publisher_silent", "1 while the publisher's heartbeat is older than silence-ms.",
            f.silent.load());
    m.Gauge("mdfanout_every_change",
            "1 while updates come from the publisher's tape (every change); 0: the state found at each ring entry.",
            f.everyChange.load());
    double bounds[kSendLatencyBounds];
    // The bounds are kept in nanoseconds and exposed in seconds, so 2500 becomes 0.0000025; the
    // sum below is divided by the same 1e9 to stay in step.
    for (size_t i = 0; i < kSendLatencyBounds; ++i) bounds[i] = static_cast<double>(kSendLatencyBoundsNs[i]) / 1e9;
    // One slot more than `bounds`. SendLatencyBucket counts a bound within its own bucket, so 1000
    // ns is bucket 0, 1001 ns is bucket 1, and whatever exceeds 1 s is bucket 17.
    uint64_t counts[kSendLatencyBounds + 1];
    for (size_t i = 0; i <= kSendLatencyBounds; ++i) counts[i] = f.sendLatency[i].load();
    m.Histogram("mdfanout_publish_to_send_seconds",
                "From the publisher's publication of a change (host clock, as its tape entry gives it for the "
                "sampled changes) to the fan-out's sending of the message that carries it.",
                bounds, counts, kSendLatencyBounds, static_cast<double>(f.sendLatencySumNs.load()) / 1e9);
    m.Family("mdfanout_build_info", "gauge", "The program's version and build (labels); always 1.");
    m.Sample(1, "version=\"" + mdfeed_metrics::LabelValue(MDFEED_VERSION) + "\",build=\"" +
                    mdfeed_metrics::LabelValue(MDFEED_BUILD_ID) + "\"");
    return m.Text();
}

}  // namespace mdfanout
