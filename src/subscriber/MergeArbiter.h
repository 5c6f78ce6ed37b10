// The merge of several sources' replicas into one, per instrument (slot) by the exchange's
// change number (instrument::change_no, one more per accepted exchange message, the same on
// every host): the first copy of each number wins, later copies are duplicates (a differing
// one a divergence), older ones stale; a source whose own numbers go back starts a new
// numbering that the others join when theirs go back too. A copy that would skip changes
// the merged record's source is still streaming (a source just back from a snapshot) is
// held back until that stream brings them (or stops): a tick-complete stream loses no
// change to a recovery. Nothing here allocates after construction; only divergences and
// restarts are logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mdfeed/subscriber.hpp"

namespace mdfeed {

class MergeArbiter {
public:
    enum class Verdict { Accepted, Restart, Duplicate, Divergent, Stale, Held };
    // How many of the last winning change numbers of a slot are kept for the divergence check.
    static constexpr int kHistory = 8;

    // `names`: the sources' display names, for the log; `live(i)`: source i can still give
    // new changes (it is not gone and its publisher is not silent); `streaming(i)`: source i
    // is in sequence with a publisher that is not silent, so every change its table makes
    // reaches the merge; `now()`: nanoseconds of a steady clock, read only for held copies.
    MergeArbiter(std::vector<std::string> names, std::function<bool(size_t)> live,
                 std::function<bool(size_t)> streaming, std::function<int64_t()> now,
                 std::function<void(const std::string&)> log);

    // A copy of `slot` from `source` (an update it applied, or a record of a snapshot it
    // loaded); Accepted and Restart mean the merged record is now `rec`. Held: a copy that
    // skips changes the merged record's source still streams, not taken for now.
    Verdict Offer(size_t source, uint32_t slot, const instrument& rec);

    // The held copies that can no longer wait (the stream they waited for stopped, or took
    // longer than `patienceNs`) are given back: `again(source, slot)` offers that source's
    // copy once more, now taken where it is still ahead. Held copies the stream caught up
    // with are forgotten. Cheap when nothing is held.
    void ReleaseHeld(int64_t patienceNs, const std::function<void(size_t, uint32_t)>& again);
    size_t HeldCount() const { return m_held.size(); }

    const MergeCounters& Counters() const { return m_counters; }
    // Per source: wins, duplicates, divergences, stale (SourceStatus' fields).
    void SourceFigures(size_t source, SourceStatus* out) const;
    // The source whose copy the slot's merged record is; -1 when none yet.
    int WinnerOf(uint32_t slot) const { return m_slots[slot].source; }

    // The record's fingerprint but its stamp (update time, milliseconds, exchange type),
    // which a host that loaded the exchange's snapshot holds apart for the same change.
    static uint64_t Hash(const instrument& rec);

private:
    struct SlotView {
        uint32_t number = 0;  // change number of the merged record
        uint32_t gen = 0;     // numbering generation
        int32_t source = -1;  // who supplied it (-1: nothing yet)
        uint8_t filled = 0;   // history entries in use
        uint8_t head = 0;     // newest history entry
        uint32_t numbers[kHistory] = {};
        uint64_t hashes[kHistory] = {};
        int8_t sources[kHistory] = {};  // whose copy each entry was, for the divergence's log line
        int8_t heldFrom = -1;           // the source of a held copy (-1: none)
        int8_t heldFor = -1;            // the source whose stream it waits for
        bool listed = false;            // in m_held
        uint32_t heldNumber = 0;
        int64_t heldSince = 0;
    };
    struct SourceSlot {
        uint32_t last = 0;  // this source's last change number of the slot
        uint32_t gen = 0;   // the numbering this source is in
        bool seen = false;
    };
    struct PerSource {
        std::vector<SourceSlot> slots;
        uint64_t wins = 0, duplicates = 0, divergences = 0, stale = 0;
    };

    void _Take(SlotView& view, size_t source, const instrument& rec, uint64_t hash);
    // Another source than `source` that has given the slot in its numbering and streams in
    // sequence, so brings each of its changes; -1 when none.
    int _Streamer(uint32_t slot, size_t source, const SlotView& view) const;
    // Entry k of the slot's history is the same change as `rec`.
    bool _Same(const SlotView& view, int k, const instrument& rec) const;
    // The history entry of number `n`, or -1.
    int _Find(const SlotView& view, uint32_t n) const;
    uint32_t _Oldest(const SlotView& view) const;
    void _LogDivergence(size_t source, uint32_t slot, const instrument& rec, int first);
    // Takes `rec` as the slot's first copy of numbering `gen` (counted and logged as a restart).
    Verdict _Restart(SlotView& view, SourceSlot& mine, uint32_t gen, size_t source, uint32_t slot,
                     const instrument& rec, const char* how);
    void _LogRestart(size_t source, uint32_t slot, const instrument& rec, const char* how);

    std::vector<std::string> m_names;
    std::function<bool(size_t)> m_live;
    std::function<bool(size_t)> m_streaming;
    std::function<int64_t()> m_now;
    std::function<void(const std::string&)> m_log;
    std::vector<SlotView> m_slots;
    std::vector<PerSource> m_sources;
    std::vector<uint32_t> m_held;  // slots with a held copy (reserved whole: no allocation)
    bool m_releasing = false;      // a held copy offered again is not held again
    MergeCounters m_counters;
};

}  // namespace mdfeed
