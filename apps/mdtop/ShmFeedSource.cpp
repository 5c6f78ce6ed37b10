/*
 * Reads a publisher's state out of its shared memory segments. Attach checks the key files, then
 * each segment, and then attaches the view; its result tells the caller whether waiting can help
 * (NoPublisher) or not (Fatal). ReadStatus and CopyRecord work on that view and need an Attach
 * that returned Attached, since ReadStatus follows the view's pointers unchecked. ReadStatus also
 * moves the tape cursor and fills the latency window, so each call takes in what the tape gained
 * since the one before.
 */
#include "ShmFeedSource.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace mdtop {

namespace {

// The key file is held by reference, so the string must outlive the segment. In Attach these are
// members, and the choice between two members there yields the member itself, not a temporary.
struct Segment {
    const std::string& keyFile;
    int projectId;
    size_t size;
    const char* what;
};

uint64_t RealtimeNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

ShmFeedSource::ShmFeedSource(std::string tableKeyFile, std::string ringKeyFile, std::string companionKeyFile)
    : m_tableKeyFile(std::move(tableKeyFile)),
      m_ringKeyFile(std::move(ringKeyFile)),
      m_companionKeyFile(std::move(companionKeyFile)) {
    // Puts the view in a defined state without segments before the first Detach, which both Attach
    // and the destructor run.
    mdshm_view_init(&m_view, nullptr, nullptr, nullptr);
}

AttachResult ShmFeedSource::Attach() {
    // Drops what an earlier call attached, so that Attach can be repeated while waiting for a
    // publisher or after one has gone.
    Detach();
    // No companion key file: its key derives from the table key file, as the publisher's does.
    const bool derived = m_companionKeyFile.empty();
    const Segment segments[] = {
        {m_tableKeyFile, MDSHM_PROJECT_ID, MDSHM_TABLE_BYTES, "table"},
        {m_ringKeyFile, MDSHM_PROJECT_ID, MDSHM_RING_BYTES, "ring"},
        {derived ? m_tableKeyFile : m_companionKeyFile, derived ? MDSHM_COMPANION_PROJECT_ID : MDSHM_PROJECT_ID,
         MDSHM_COMPANION_BYTES, "companion"}};
    char err[512];
    key_t keys[3];
    // A key file that is missing, not a file or unusable by ftok: waiting cannot help. The
    // API words the reason.
    for (size_t i = 0; i < 3; ++i) {
        const Segment& s = segments[i];
        struct stat st;
        // ftok alone would also accept a directory, so the file type is checked first.
        const bool regular = stat(s.keyFile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        keys[i] = regular ? ftok(s.keyFile.c_str(), s.projectId) : static_cast<key_t>(-1);
        if (keys[i] == static_cast<key_t>(-1)) {
            // Called for the error text it leaves in err. Should it attach after all, there is no
            // such text: the segment is let go and the message is written here.
            if (const void* p =
                    mdshm_attach_segment_id(s.keyFile.c_str(), s.projectId, s.size, s.what, err, sizeof err)) {
                shmdt(p);
                snprintf(err, sizeof err, "%s key file %s: ftok failed", s.what, s.keyFile.c_str());
            }
            return {AttachOutcome::Fatal, err};
        }
    }
    // A segment that exists must be usable (right size, readable); a missing one means no
    // publisher has run on these key files yet.
    std::string missing;
    // The loop goes on after a missing segment, so that a broken one further on still counts: with
    // no table and a ring of the wrong size the result is Fatal, not NoPublisher. The message
    // names the first one missing.
    for (size_t i = 0; i < 3; ++i) {
        const Segment& s = segments[i];
        // Size 0 and no flags look the segment up without creating it. Errors other than ENOENT go
        // on to the trial attachment below, which reports them.
        if (shmget(keys[i], 0, 0) == -1 && errno == ENOENT) {
            if (missing.empty()) missing = std::string("no ") + s.what + " segment for key file " + s.keyFile;
            continue;
        }
        const void* p = mdshm_attach_segment_id(s.keyFile.c_str(), s.projectId, s.size, s.what, err, sizeof err);
        if (p == nullptr) return {AttachOutcome::Fatal, err};
        shmdt(p);
    }
    if (!missing.empty()) return {AttachOutcome::NoPublisher, missing};
    if (mdshm_attach(&m_view, m_tableKeyFile.c_str(), m_ringKeyFile.c_str(), m_companionKeyFile.c_str(), err,
                     sizeof err) == 0) {
        // Optional: a publisher without a tape shows no latency.
        m_haveTape = mdshm_tape_attach(&m_tape, m_tableKeyFile.c_str(), nullptr, err, sizeof err) == 0;
        // Starts at the writer's position, so delays from before the attachment are not counted;
        // the window is cleared of an earlier publisher's samples for the same reason.
        if (m_haveTape) mdshm_cursor_at_writer(&m_view, &m_tapeCursor);
        m_latencies.Clear();
        return {AttachOutcome::Attached, ""};
    }
    // Every segment is fine on its own: the companion header is not written yet.
    return {AttachOutcome::NoPublisher, err};
}

void ShmFeedSource::Detach() {
    mdshm_tape_detach(&m_tape);
    m_haveTape = false;
    mdshm_detach(&m_view);
}

void ShmFeedSource::_ReadLatencies(FeedStatus& status) {
    // The monotonic clock keeps the window's ages right when the system time is set.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    if (m_haveTape && mdshm_tape_live(&m_view, &m_tape)) {
        const uint64_t count = __atomic_load_n(&m_view.companion->header.ring_count, __ATOMIC_ACQUIRE);
        // Skips to the newest entries when too many have gathered: with a count of 100000 and the
        // cursor at 10000, it moves to 34464, which leaves 65536 to read.
        if (count > m_tapeCursor.next + kTapeSample) m_tapeCursor.next = count - kTapeSample;  // a sample
        mdshm_tape_entry entry;
        // The bound keeps a fast writer from holding the caller here. Being lapped or meeting a
        // restart uses up a turn and reading goes on; any other result ends it.
        for (uint64_t n = 0; n < kTapeSample; ++n) {
            const int got = mdshm_tape_next(&m_view, &m_tape, &m_tapeCursor, &entry, nullptr);
            if (got == MDSHM_NEXT_UPDATE) {
                // An entry with a delay of 0 carries no measurement and would pull the percentiles
                // down.
                if (entry.pub_delay_ns != 0) m_latencies.Add(now, entry.pub_delay_ns);
            } else if (got != MDSHM_NEXT_LAPPED && got != MDSHM_NEXT_RESTARTED) {
                break;
            }
        }
    }
    // Asked for even without a live tape, with the current time, so the figures do not depend on
    // new samples.
    status.latency = m_latencies.Figures(now);
}

FeedStatus ShmFeedSource::ReadStatus() {
    FeedStatus status;
    const mdshm_header& h = m_view.companion->header;
    status.state = StateOfCode(mdshm_state_of(&m_view));
    status.epoch = mdshm_epoch(&m_view);
    status.writerPid = __atomic_load_n(&h.writer_pid, __ATOMIC_RELAXED);
    status.writerStart = __atomic_load_n(&h.writer_start_ns, __ATOMIC_RELAXED);
    const uint64_t now = RealtimeNs();
    // The values are unsigned, so a start later than this clock would wrap to an enormous uptime;
    // it counts as 0.
    status.uptimeSeconds = now > status.writerStart ? (now - status.writerStart) / 1e9 : 0;
    status.heartbeatAgeSeconds = mdshm_heartbeat_age_ns(&m_view) / 1e9;
    mdshm_counters c;
    mdshm_read_counters(&m_view, &c);
    status.counters.framesReceived = c.frames_received;
    status.counters.published = c.published;
    status.counters.stale = c.stale;
    status.counters.notSubscribed = c.not_subscribed;
    status.counters.undone = c.undone;
    status.counters.dropped = c.dropped;
    status.counters.ringLaps = c.ring_laps;
    status.counters.recoveries = c.recoveries;
    status.counters.snapshotPhases = c.snapshot_phases;
    status.counters.lastSnapshotSeconds = c.last_snapshot_ns / 1e9;
    status.shfeCount = __atomic_load_n(&m_view.table->shfe_inst_cnt, __ATOMIC_RELAXED);
    status.ineCount = __atomic_load_n(&m_view.table->ine_inst_cnt, __ATOMIC_RELAXED);
    _ReadLatencies(status);
    // The acquire load keeps the reads of the playback fields below from being moved ahead of it.
    // Without the flag those fields keep their defaults.
    status.playback = (__atomic_load_n(&h.flags, __ATOMIC_ACQUIRE) & MDSHM_FLAG_PLAYBACK) != 0;
    if (status.playback) {
        status.playbackFromNs = __atomic_load_n(&h.playback_from_ns, __ATOMIC_RELAXED);
        status.playbackToNs = __atomic_load_n(&h.playback_to_ns, __ATOMIC_RELAXED);
        status.playbackSpeedMilli = __atomic_load_n(&h.playback_speed_milli, __ATOMIC_RELAXED);
        status.playbackAtNs = __atomic_load_n(&h.playback_at_ns, __ATOMIC_RELAXED);
        status.playbackEnd = __atomic_load_n(&h.playback_end, __ATOMIC_RELAXED);
    }
    return status;
}

bool ShmFeedSource::CopyRecord(uint32_t slot, instrument& out) {
    // Copied to a local first, so the caller's record is left as it was when the copy fails.
    instrument copy;
    if (mdshm_copy_record(&m_view, slot, &copy, nullptr) != MDSHM_COPY_OK) return false;
    out = copy;
    return true;
}

}  // namespace mdtop
