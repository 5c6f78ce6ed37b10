#include "ShmReader.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace mdarchive {

namespace {

// The table is cleared and rebuilt in these states: a copy is no state any instrument had.
bool Rebuilding(uint32_t state) {
    return state == MDSHM_STATE_NONE || state == MDSHM_STATE_STARTING || state == MDSHM_STATE_SNAPSHOT;
}

}  // namespace

ShmReader::ShmReader(const mdshm_view& view, const mdshm_tape* tape, std::string spoolDir,
                     const ArchiverSettings& settings, ArchiverStats& stats, LogFn log)
    : m_view(view),
      m_tape(tape),
      m_cursorPath(std::move(spoolDir) + "/cursor"),
      m_settings(settings),
      m_stats(stats),
      m_log(std::move(log)) {
    mdshm_cursor_at_writer(&m_view, &m_cursor);
    m_writerStart = __atomic_load_n(&m_view.companion->header.writer_start_ns, __ATOMIC_ACQUIRE);
    m_readPosition = m_cursor.next;
}

std::string ShmReader::Describe() const { return m_tape != nullptr ? "the publisher's tape" : "the publisher's ring"; }

void ShmReader::LoadCursor(uint64_t* run, uint64_t* next, bool* found) const {
    std::ifstream in(m_cursorPath);
    unsigned long long r = 0, n = 0, start = 0;
    *found = false;
    // A run id alone starts again at 1 when the segments are made anew (a reboot): the
    // writer's start time tells two such runs apart.
    if (in >> r >> n >> start && start == m_writerStart.load()) {
        *run = r;
        *next = n;
        *found = true;
    }
}

void ShmReader::SaveCursor(uint64_t run, uint64_t next) const {
    {
        std::ofstream out(m_cursorPath + ".tmp", std::ios::trunc);
        out << run << " " << next << " " << m_writerStart.load() << "\n";
        if (!out) return;
    }
    rename((m_cursorPath + ".tmp").c_str(), m_cursorPath.c_str());
}

void ShmReader::DumpTable(RowSink& rows, uint64_t seq) {
    TickMeta meta;
    meta.runId = m_cursor.run_id;
    meta.seq = seq;
    meta.source = m_dumpSource;
    meta.utcOffsetMinutes = m_settings.utcOffsetMinutes;
    uint64_t n = 0, rebuilding = 0;
    for (uint32_t slot = 0; slot < MDSHM_SLOT_COUNT; ++slot) {
        instrument rec;
        const int copy = mdshm_copy_record(&m_view, slot, &rec, nullptr);
        if (copy == MDSHM_COPY_BUSY) continue;
        if (rec.inst_id[0] == '\0' || rec.inst_id[0] == ' ') continue;
        // Half cleared or half rebuilt: the table written out after the phase has it.
        if (copy == MDSHM_COPY_NOT_LIVE) {
            ++rebuilding;
            continue;
        }
        meta.recvNs = RealtimeNs();
        meta.slot = static_cast<uint16_t>(slot);
        rows.Tick(rec, meta);
        ++n;
    }
    rows.Event("dump", 0,
               std::to_string(n) + " records of the live table" +
                   (rebuilding == 0 ? "" : ", " + std::to_string(rebuilding) + " being rebuilt left out"));
}

bool ShmReader::TapeHolds(uint64_t position, uint64_t writerAt) const {
    // As mdshm_tape_next counts a lap: the writer keeps two entries free of the reader.
    return m_tape != nullptr && mdshm_tape_live(&m_view, m_tape) && position <= writerAt &&
           writerAt - position <= m_tape->count - 2;
}

// The archiver goes on from where it stopped in this writer run: the furthest of the cursor
// file (written as batches are kept, stale when the spool folder cannot be written), the
// spool's newest batch and the archive's last update row. While the tape still holds that
// position nothing is lost; only what the tape no longer holds is a hole.
void ShmReader::StartAt(RowSink& rows) {
    uint64_t savedRun = 0, savedNext = 0;
    bool found = false;
    LoadCursor(&savedRun, &savedNext, &found);
    const uint64_t run = m_cursor.run_id, at = m_cursor.next;
    bool known = found && savedRun == run;
    uint64_t from = known ? savedNext : 0;
    std::string whence = "the cursor file";
    if (m_hint) {
        const ResumeHint h = m_hint(run, m_writerStart.load());
        if (h.spoolHas && (!known || h.spoolEnd > from)) {
            from = h.spoolEnd;
            whence = "the spool";
            known = true;
        }
        if (h.archiveHas && (!known || h.archiveNext > from)) {
            from = h.archiveNext;
            whence = "the archive";
            known = true;
        }
        if (!h.archiveAsked && known) {
            m_log("WARNING: the archive could not be asked where this run's rows end (" + h.archiveFailure +
                  "): going on from " + whence);
        }
    }
    if (known && from > at) from = at;  // nothing of this run beyond the writer
    if (!known) {
        if (!found) {
            rows.Event("start", 0, "no earlier position in this publisher run");
        } else {
            rows.Event("start", 0,
                       "the publisher restarted while the archiver was away (last seen run " +
                           std::to_string(savedRun) + " at " + std::to_string(savedNext) + ")");
        }
    } else if (TapeHolds(from, at)) {
        // The epoch the position was published under: a snapshot phase since then is seen,
        // and its rebuilt table written out, when the reader gets there.
        const mdshm_tape_entry* e = &m_tape->entries[from & (m_tape->count - 1)];
        if (__atomic_load_n(&e->position, __ATOMIC_ACQUIRE) == from)
            m_lastEpoch = __atomic_load_n(&e->epoch, __ATOMIC_ACQUIRE);
        m_cursor.next = from;
        m_readPosition = from;
        const std::string text =
            "resuming at position " + std::to_string(from) + ", " + std::to_string(at - from) + " changes behind";
        m_log(text + " (from " + whence + "): the tape still holds them");
        rows.Event("start", 0, text);
        return;
    } else {
        const uint64_t lost = at - from;
        rows.Event("start", lost, "archiver away from " + std::to_string(from) + " to " + std::to_string(at));
        const bool live = m_tape != nullptr && mdshm_tape_live(&m_view, m_tape);
        m_log("archiver away from " + std::to_string(from) + " (" + whence + ") to " + std::to_string(at) + ": " +
              std::to_string(lost) +
              (live ? " changes the tape no longer holds"
                    : " changes, which without a tape the ring does not hold as they were published") +
              ", recorded as a hole; writing the live table");
    }
    DumpTable(rows, m_cursor.next);
}

bool ShmReader::NoteRun(RowSink& rows) {
    const uint64_t flags = __atomic_load_n(&m_view.companion->header.flags, __ATOMIC_ACQUIRE);
    m_playback = (flags & MDSHM_FLAG_PLAYBACK) != 0;
    m_updateSource = m_playback ? kSourcePlaybackUpdate : kSourceUpdate;
    m_dumpSource = m_playback ? kSourcePlaybackDump : kSourceDump;
    if (!m_playback) return true;
    const std::string run = "the publisher's run " + std::to_string(m_cursor.run_id);
    if (!m_settings.allowPlayback) {
        m_log("ERROR: " + run +
              " plays history back (its companion's playback flag), it is not a card's feed: mdarchive does not "
              "archive it into the live feed's tables unless given --allow-playback (allow-playback = 1), its rows "
              "then carrying source 2 (updates) and 3 (table dumps)");
        m_refused = true;
        return false;
    }
    m_log(run +
          " plays history back: archived as --allow-playback says, its rows carry source 2 (updates) and 3 "
          "(table dumps)");
    rows.Event("playback", 0, run + " plays history back: rows of source 2 and 3");
    return true;
}

void ShmReader::Begin(RowSink& rows) {
    const uint64_t flags = __atomic_load_n(&m_view.companion->header.flags, __ATOMIC_ACQUIRE);
    if ((flags & MDSHM_FLAG_PLAYBACK) != 0 && !m_settings.allowPlayback) {
        NoteRun(rows);  // refused: nothing written
        return;
    }
    m_begun = true;
    if (m_tape != nullptr) {
        const double n = static_cast<double>(m_tape->count);
        char span[160];
        std::snprintf(span, sizeof span, "%llu entries: %.1f s of changes at 10k changes/s, %.2f s at 1M changes/s",
                      static_cast<unsigned long long>(m_tape->count), n / 1e4, n / 1e6);
        m_log(std::string("reading the publisher's tape (") + span + "); the ring while a run keeps none");
    } else {
        m_log("reading the publisher's ring: a row holds its record as found when read");
    }
    // The phase is read before the table: a rebuild that ends during the dump (its records
    // left out) is then seen as a change, and the rebuilt table written out after it.
    m_lastState = mdshm_state_of(&m_view);
    m_lastEpoch = mdshm_epoch(&m_view);
    m_playback = (flags & MDSHM_FLAG_PLAYBACK) != 0;
    m_updateSource = m_playback ? kSourcePlaybackUpdate : kSourceUpdate;
    m_dumpSource = m_playback ? kSourcePlaybackDump : kSourceDump;
    StartAt(rows);
    if (m_playback) NoteRun(rows);
    rows.Event("state", 0, mdshm_state_name(m_lastState));
    mdshm_counters counters;
    mdshm_read_counters(&m_view, &counters);
    m_recoveries = counters.recoveries;
}

void ShmReader::End(RowSink& rows) {
    if (!m_begun) return;
    RecordCleared(rows);
    rows.Event("stop", 0, "the archiver stopped");
}

void ShmReader::RecordCleared(RowSink& rows) {
    if (m_cleared == 0) return;
    rows.EventAt("cleared", m_cleared,
                 "ring positions " + std::to_string(m_clearedFrom) + " to " +
                     std::to_string(m_clearedFrom + m_cleared - 1) +
                     ": a snapshot phase cleared their records before the archiver copied them",
                 m_clearedRun, m_clearedFrom);
    m_cleared = 0;
}

// An update of another epoch than the last seen prompts a look at once, so the table is
// written out at the first update after a rebuild, not up to 1024 updates later.
void ShmReader::NotePhase(RowSink& rows, uint32_t state, uint64_t epoch) {
    if (state == m_lastState && epoch == m_lastEpoch) return;
    // The epoch advances when a writer starts and when a snapshot phase begins, and at
    // no other phase change: a new epoch outside a rebuild, or more than one, means a
    // rebuild came and went between two looks.
    const bool unseen = epoch - m_lastEpoch > 1 || (epoch != m_lastEpoch && !Rebuilding(state));
    if (state != m_lastState || unseen) {
        rows.Event("state", 0,
                   unseen ? std::string(mdshm_state_name(state)) + " (phases passed unseen: epoch " +
                                std::to_string(m_lastEpoch) + " to " + std::to_string(epoch) + ")"
                          : std::string(mdshm_state_name(state)));
    }
    // A snapshot rebuilds the table without ring entries: write it out once rebuilt,
    // so that history goes on from the snapshot's state.
    if (!Rebuilding(state) && (Rebuilding(m_lastState) || unseen)) {
        rows.CloseBatch();
        DumpTable(rows, m_cursor.next);
    }
    m_lastState = state;
    m_lastEpoch = epoch;
}

int ShmReader::NextChange(RowSink& rows, instrument* rec, uint64_t* position, uint64_t* lost, int* copy,
                          uint64_t* epoch, TickMeta* meta) {
    *copy = MDSHM_COPY_OK;
    if (m_tape != nullptr && !m_ringOnly) {
        mdshm_tape_entry entry;
        const int event = mdshm_tape_next(&m_view, m_tape, &m_cursor, &entry, lost);
        if (event == MDSHM_NEXT_UPDATE) {
            memcpy(rec, &entry.record, sizeof *rec);
            *position = entry.position;
            *epoch = entry.epoch;
            meta->slot = static_cast<uint16_t>(entry.slot);
            meta->cardRecvNs = entry.recv_ns;
            ++m_stats.fromTape;
            return event;
        }
        if (event != MDSHM_NEXT_NO_TAPE) return event;
        m_ringOnly = true;
        m_log("the publisher's run " + std::to_string(m_cursor.run_id) +
              " keeps no tape: reading the ring; a row holds its record as found when read");
    }
    uint32_t slot = 0;
    const int event = mdshm_next(&m_view, &m_cursor, &slot, lost);
    if (event == MDSHM_NEXT_RESTARTED) m_ringOnly = false;  // the new run may keep one
    if (event != MDSHM_NEXT_UPDATE) return event;
    *position = m_cursor.next - 1;
    meta->slot = static_cast<uint16_t>(slot);
    meta->cardRecvNs = 0;  // the ring names the slot only
    mdshm_read_info info;
    *copy = mdshm_copy_record(&m_view, slot, rec, &info);
    // A writer preempted in the middle of a record keeps its slot busy until it runs
    // again: give it the CPU a bounded number of times (about 10 ms) before the
    // position is reported lost.
    for (int tries = 0; *copy == MDSHM_COPY_BUSY && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        *copy = mdshm_copy_record(&m_view, slot, rec, &info);
    }
    *epoch = info.epoch;
    if (*copy == MDSHM_COPY_BUSY) rows.Event("busy", 1, "slot " + std::to_string(slot) + " gave no whole copy");
    return event;
}

// Takes changes until there is none (or 1024 in a row, so that the pipeline closes batches by
// age and answers a stop), then looks at the phase and the recoveries.
void ShmReader::Poll(RowSink& rows) {
    if (m_refused) return;
    TickMeta meta;
    meta.utcOffsetMinutes = m_settings.utcOffsetMinutes;
    meta.source = m_updateSource;
    int event = MDSHM_NEXT_NONE;
    for (;;) {
        uint64_t lost = 0;
        instrument rec;
        uint64_t position = 0;
        int copy = MDSHM_COPY_OK;
        uint64_t epoch = 0;
        event = NextChange(rows, &rec, &position, &lost, &copy, &epoch, &meta);
        if (event == MDSHM_NEXT_UPDATE) {
            meta.runId = m_cursor.run_id;
            meta.seq = position;
            if (copy == MDSHM_COPY_NOT_LIVE) {
                // The state this entry announced is gone: the table is being cleared and
                // rebuilt, and the record holds no state the instrument had. The rebuilt
                // table is written out once the phase ends.
                if (m_cleared == 0) {
                    m_clearedRun = meta.runId;
                    m_clearedFrom = meta.seq;
                }
                ++m_cleared;
            } else {
                RecordCleared(rows);
                if (copy == MDSHM_COPY_OK) {
                    meta.recvNs = RealtimeNs();
                    rows.Tick(rec, meta);
                }
            }
            m_readPosition.store(m_cursor.next, std::memory_order_release);
            if (copy != MDSHM_COPY_BUSY && epoch != m_lastEpoch)
                NotePhase(rows, mdshm_state_of(&m_view), mdshm_epoch(&m_view));
            if ((++m_polls & 1023) != 0) continue;
        } else if (event == MDSHM_NEXT_LAPPED) {
            RecordCleared(rows);
            m_stats.lapped += lost;
            ++m_stats.laps;
            m_readPosition.store(m_cursor.next, std::memory_order_release);
            m_log("lapped by the publisher: " + std::to_string(lost) + " updates lost; writing the live table");
            rows.CloseBatch();
            rows.Event("lap", lost, "the archiver fell a lap behind");
            DumpTable(rows, m_cursor.next);
            rows.CloseBatch();
            continue;
        } else if (event == MDSHM_NEXT_RESTARTED) {
            RecordCleared(rows);
            rows.CloseBatch();
            m_writerStart = __atomic_load_n(&m_view.companion->header.writer_start_ns, __ATOMIC_ACQUIRE);
            rows.Event("restart", lost, "a new publisher run began");
            if (!NoteRun(rows)) return;
            meta.source = m_updateSource;
            continue;
        }
        break;
    }
    RecordCleared(rows);
    // A writer sets its flags as its run starts: one seen after the run's first look.
    const bool playback =
        (__atomic_load_n(&m_view.companion->header.flags, __ATOMIC_ACQUIRE) & MDSHM_FLAG_PLAYBACK) != 0;
    if (playback != m_playback && !NoteRun(rows)) return;
    NotePhase(rows, mdshm_state_of(&m_view), mdshm_epoch(&m_view));
    mdshm_counters counters;
    mdshm_read_counters(&m_view, &counters);
    if (counters.recoveries != m_recoveries) {
        rows.Event("gap", 0,
                   "the publisher recovered from lost incremental data (" +
                       std::to_string(counters.recoveries - m_recoveries) + " recoveries)");
        m_recoveries = counters.recoveries;
    }
    if (event == MDSHM_NEXT_NONE) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace mdarchive
