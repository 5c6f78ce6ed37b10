// The publisher's shared memory as a feed of changes: every change from the tape while the
// publisher's run keeps one (the record as published), else from the ring and the table (the
// record as found), read-only through the reader header. Laps, restarts, snapshot phases and
// recoveries go on record as events, and the table is written out after each (history is
// rebuilt across a hole from it). The cursor file in the spool folder notes how far the
// kept batches reach, so that a restarted archiver knows where it stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "ChangeReader.h"
#include "Pipeline.h"
#include "mdfeed/mdshm.h"

namespace mdarchive {

// What the archive and the spool hold of a writer run, asked at start: where the archiver
// stopped, whatever the cursor file says.
struct ResumeHint {
    bool spoolHas = false;  // the spool holds batches of the run, the newest ending at spoolEnd
    uint64_t spoolEnd = 0;
    bool archiveAsked = false;  // the archive answered
    bool archiveHas = false;    // it holds update rows of the run, the last before archiveNext
    uint64_t archiveNext = 0;
    std::string archiveFailure;  // why it did not answer
};
// (run id, the writer's start time) -> the hint.
using ResumeHintFn = std::function<ResumeHint(uint64_t, uint64_t)>;

class ShmReader : public ChangeReader {
public:
    // `tape` (may be null): read every change from it while the publisher's run writes it.
    // The position is taken here, as soon as the segments are attached, so that nothing the
    // publisher announces while the database is being prepared is missed. The cursor file
    // is `spoolDir`/cursor.
    ShmReader(const mdshm_view& view, const mdshm_tape* tape, std::string spoolDir, const ArchiverSettings& settings,
              ArchiverStats& stats, LogFn log);

    // Asked at the start; without it the cursor file alone says where the archiver stopped.
    void SetResumeHint(ResumeHintFn hint) { m_hint = std::move(hint); }

    std::string Describe() const override;
    void Begin(RowSink& rows) override;
    void Poll(RowSink& rows) override;
    void Dump(RowSink& rows) override { DumpTable(rows, m_cursor.next); }
    void End(RowSink& rows) override;
    ReadPosition Position() const override { return {m_cursor.run_id, m_cursor.next}; }
    bool Done() const override { return m_refused; }
    void Kept(const Batch& batch) override { SaveCursor(batch.runId, batch.endSeq); }

    // The ring position taken so far (for monitoring and tests).
    uint64_t Taken() const { return m_readPosition.load(std::memory_order_acquire); }

private:
    // The next change: from the tape while the run writes one (the record as published), else
    // from the ring and the table (the record as found). MDSHM_NEXT_*; on an update *rec and
    // *position are set, *copy says how whole the record is (MDSHM_COPY_*: a tape's is
    // always whole; a copy from the table may be busy, or not live while it is rebuilt) and
    // *epoch the publisher's epoch it was published or copied under; meta->slot its slot and
    // meta->cardRecvNs the card's receive time (the tape's; 0 from the ring).
    int NextChange(RowSink& rows, instrument* rec, uint64_t* position, uint64_t* lost, int* copy, uint64_t* epoch,
                   TickMeta* meta);
    void DumpTable(RowSink& rows, uint64_t seq);
    // A phase change, seen by a look at the header: on record, and the rebuilt table written out.
    void NotePhase(RowSink& rows, uint32_t state, uint64_t epoch);
    void RecordCleared(RowSink& rows);
    // The run's kind from the companion's flags: a playback run is refused (false) unless
    // allowed, and then its rows carry their own sources.
    bool NoteRun(RowSink& rows);
    // Where to go on from at the start (the start event and the table dump when it cannot).
    void StartAt(RowSink& rows);
    bool TapeHolds(uint64_t position, uint64_t writerAt) const;
    void LoadCursor(uint64_t* run, uint64_t* next, bool* found) const;
    void SaveCursor(uint64_t run, uint64_t next) const;

    const mdshm_view m_view;
    const mdshm_tape* m_tape;  // null: the ring alone
    bool m_ringOnly = false;   // the current writer run keeps no tape
    std::string m_cursorPath;
    const ArchiverSettings& m_settings;
    ArchiverStats& m_stats;
    LogFn m_log;
    ResumeHintFn m_hint;

    mdshm_cursor m_cursor{};
    std::atomic<uint64_t> m_writerStart{0};
    std::atomic<uint64_t> m_readPosition{0};
    bool m_playback = false;  // the run plays history back
    bool m_refused = false;
    bool m_begun = false;  // the start event is written
    uint8_t m_updateSource = kSourceUpdate;
    uint8_t m_dumpSource = kSourceDump;
    uint32_t m_lastState = 0;
    uint64_t m_lastEpoch = 0;
    uint64_t m_recoveries = 0;
    uint64_t m_polls = 0;
    // Positions whose records a snapshot phase had cleared when the reader got to them,
    // consecutive from m_clearedFrom: put on record as one event once the run of them ends.
    uint64_t m_clearedRun = 0, m_clearedFrom = 0, m_cleared = 0;
};

}  // namespace mdarchive
