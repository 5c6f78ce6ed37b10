// How the driver owns the table and announces updates, chosen at build time:
// the library build hands a pointer into a private table to the user callback;
// the standalone build (MDFEED_SHM_PUBLISH) keeps the table in shared memory and
// writes slot numbers to the update ring.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/BaseDataType.h"
#include "mdfeed/commonheader.h"
#include "udp/ExanicUdpFunc.h"

struct UdpCounters;

#if MDFEED_SHM_PUBLISH
#include "runtime/ShmAnnounce.h"
#include "runtime/ShmCompanion.h"
#include "runtime/ShmPublish.h"
#include "runtime/ShmWriterGuard.h"
#else
#include "runtime/UpdateCallback.h"
#endif

#if MDFEED_SHM_PUBLISH

class Publisher {
public:
    // Checks every key file and existing segment and takes the writer guard before
    // anything is written (a refusal ends the process with status 1), then attaches the
    // ring (before the table) and the companion segment and marks every ring slot as the end.
    int Open(const char* configfile);
    share_t* AcquireTable();
    // Marks the run stopped, then detaches the table, the companion and the ring.
    void ReleaseTable(share_t* table);
    // Market data only: ids, times, types, order totals, highs, lows and counters stay
    // for readers until the snapshot thread clears the table.
    void ResetTable(share_t* table);
    // The decoder bumps the slots' seqlock words; its counters go to the companion header.
    void Follow(CExanicUdpFunc& udp);
    // The tape's entry carries the frame's receive time and, sampled, the publication delay.
    // Follow comes first.
    void Publish(share_t* table, uint32_t slot) {
        AnnounceStampedChange(m_tape, m_companion, m_pRingBuf, m_index, table->instmts[slot], slot, *m_pUdp);
    }

    // Phases as readers see them; Tick once per loop turn keeps the heartbeat.
    void BeginSnapshot() { m_companion.BeginSnapshot(); }
    void EndSnapshot() { m_companion.EndSnapshot(); }
    void GoLive() { m_companion.GoLive(); }
    void Tick() { m_companion.Tick(*m_pCounters); }

    // A playback: the record written under its slot's seqlock, the heartbeat, and the
    // window's marks in the companion header.
    void WriteRecord(share_t* table, uint32_t slot, const instrument& record) {
        uint64_t* seq = &m_companion.SlotSeqlock()[slot];
        const uint64_t odd = mdshm_slot_write_begin(seq);
        memcpy(&table->instmts[slot], &record, sizeof record);
        mdshm_slot_write_end_from(seq, odd);
    }
    // A playback's change: no frame behind it, the archived receive time on its tape entry.
    void PublishPlayback(share_t* table, uint32_t slot, uint64_t recvNs) {
        AnnounceChange(m_tape, m_companion, m_pRingBuf, m_index, table->instmts[slot], slot, recvNs);
    }
    void Beat() { m_companion.Beat(*m_pCounters); }
    void PlaybackBegin(uint64_t fromNs, uint64_t toNs, uint64_t speedMilli) {
        m_companion.PlaybackBegin(fromNs, toNs, speedMilli);
    }
    void PlaybackAt(uint64_t atNs) { m_companion.PlaybackAt(atNs); }
    void PlaybackEnd(bool complete) { m_companion.PlaybackEnd(complete); }

private:
    ShmSettings m_settings;
    ShmWriterGuard m_guard;
    ShmCompanion m_companion;
    ShmTape m_tape;
    const UdpCounters* m_pCounters = nullptr;
    const CExanicUdpFunc* m_pUdp = nullptr;
    key_t m_tableKey = -1;
    char* m_pRingBuf = nullptr;
    char* m_pCompanionBuf = nullptr;
    char* m_pTapeBuf = nullptr;
    uint16_t m_index = 0;  // carried across passes
};

#else

// No readers in other processes: no phases, heartbeat or seqlock to keep. The stamps of the
// change a callback is given are there for it to ask (mdfeed_get_update_stamps).
class Publisher {
public:
    int Open(const char*) { return 0; }
    share_t* AcquireTable();
    void ReleaseTable(share_t* table);
    void ResetTable(share_t* table);
    void Follow(CExanicUdpFunc& udp) { m_pUdp = &udp; }
    void Publish(share_t* table, uint32_t slot) {
        if (void (*callback)(instrument*) = GetUpdateCallback()) {
            t_publishingFrom = m_pUdp;
            callback(&table->instmts[slot]);
            t_publishingFrom = nullptr;
        }
    }
    void BeginSnapshot() {}
    void EndSnapshot() {}
    void GoLive() {}
    void Tick() {}
    void WriteRecord(share_t* table, uint32_t slot, const instrument& record) {
        memcpy(&table->instmts[slot], &record, sizeof record);
    }
    // No frame behind a playback's change: mdfeed_get_update_stamps has none to give.
    void PublishPlayback(share_t* table, uint32_t slot, uint64_t) {
        if (void (*callback)(instrument*) = GetUpdateCallback()) callback(&table->instmts[slot]);
    }
    void Beat() {}
    void PlaybackBegin(uint64_t, uint64_t, uint64_t) {}
    void PlaybackAt(uint64_t) {}
    void PlaybackEnd(bool) {}

private:
    const CExanicUdpFunc* m_pUdp = nullptr;
};

#endif
