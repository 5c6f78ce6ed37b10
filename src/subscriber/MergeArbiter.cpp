#include "MergeArbiter.h"

#include <cstring>

namespace mdfeed {

namespace {

std::string IdText(const instrument& rec) {
    size_t n = 0;
    while (n < sizeof rec.inst_id && rec.inst_id[n] != 0) ++n;
    std::string id(reinterpret_cast<const char*>(rec.inst_id), n);
    for (char& c : id)
        if (c < 0x20 || c > 0x7e) c = '?';
    return id;
}

}  // namespace

MergeArbiter::MergeArbiter(std::vector<std::string> names, std::function<bool(size_t)> live,
                           std::function<bool(size_t)> streaming, std::function<int64_t()> now,
                           std::function<void(const std::string&)> log)
    : m_names(std::move(names)),
      m_live(std::move(live)),
      m_streaming(std::move(streaming)),
      m_now(std::move(now)),
      m_log(std::move(log)),
      m_slots(MDFANOUT_MAX_RECORDS),
      m_sources(m_names.size()) {
    for (PerSource& s : m_sources) s.slots.resize(MDFANOUT_MAX_RECORDS);
    m_held.reserve(MDFANOUT_MAX_RECORDS);
}

uint64_t MergeArbiter::Hash(const instrument& rec) {
    // The whole record, 42 words, but its stamp: copies of one change from two hosts are equal
    // byte for byte but there, where a host that loaded the exchange's snapshot holds the
    // snapshot's time (and no exchange type) until the instrument's next change.
    static_assert(sizeof(instrument) % 8 == 0, "whole words");
    static_assert(offsetof(instrument, type) + sizeof rec.type - offsetof(instrument, update_time) == 8, "stamp");
    unsigned char bytes[sizeof(instrument)];
    memcpy(bytes, &rec, sizeof bytes);
    memset(bytes + offsetof(instrument, update_time), 0, 8);
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < sizeof bytes; i += 8) {
        uint64_t w;
        memcpy(&w, bytes + i, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    return h;
}

void MergeArbiter::_Take(SlotView& view, size_t source, const instrument& rec, uint64_t hash) {
    view.number = rec.change_no;
    view.source = static_cast<int32_t>(source);
    view.head = static_cast<uint8_t>((view.head + 1) % kHistory);
    view.numbers[view.head] = rec.change_no;
    view.hashes[view.head] = hash;
    if (view.heldFrom >= 0 && view.number >= view.heldNumber) view.heldFrom = -1;  // the stream caught up
    view.sources[view.head] = static_cast<int8_t>(source);
    if (view.filled < kHistory) ++view.filled;
    ++m_sources[source].wins;
}

int MergeArbiter::_Streamer(uint32_t slot, size_t source, const SlotView& view) const {
    for (size_t j = 0; j < m_sources.size(); ++j) {
        const SourceSlot& theirs = m_sources[j].slots[slot];
        if (j != source && theirs.seen && theirs.gen == view.gen && m_streaming(j)) return static_cast<int>(j);
    }
    return -1;
}

bool MergeArbiter::_Same(const SlotView& view, int k, const instrument& rec) const {
    return view.hashes[k] == Hash(rec);
}

int MergeArbiter::_Find(const SlotView& view, uint32_t n) const {
    for (int i = 0; i < view.filled; ++i) {
        const int k = (view.head + kHistory - i) % kHistory;
        if (view.numbers[k] == n) return k;
    }
    return -1;
}

uint32_t MergeArbiter::_Oldest(const SlotView& view) const {
    return view.numbers[(view.head + kHistory - (view.filled - 1)) % kHistory];
}

void MergeArbiter::_LogDivergence(size_t source, uint32_t slot, const instrument& rec, int first) {
    m_log("divergence: slot " + std::to_string(slot) + " instrument " + IdText(rec) + " change " +
          std::to_string(rec.change_no) + ": source " + m_names[source] + "'s copy differs from source " +
          (first >= 0 ? m_names[static_cast<size_t>(first)] : std::string("?")) + "'s, which was taken");
}

MergeArbiter::Verdict MergeArbiter::_Restart(SlotView& view, SourceSlot& mine, uint32_t gen, size_t source,
                                             uint32_t slot, const instrument& rec, const char* how) {
    view.gen = mine.gen = gen;
    view.filled = 0;  // the old numbering's history says nothing about the new one
    view.heldFrom = -1;
    _Take(view, source, rec, Hash(rec));
    ++m_counters.restarts;
    ++m_counters.accepted;
    _LogRestart(source, slot, rec, how);
    return Verdict::Restart;
}

void MergeArbiter::_LogRestart(size_t source, uint32_t slot, const instrument& rec, const char* how) {
    m_log("change numbers of slot " + std::to_string(slot) + " instrument " + IdText(rec) + " " + how + " source " +
          m_names[source] + " (now " + std::to_string(rec.change_no) + ")");
}

MergeArbiter::Verdict MergeArbiter::Offer(size_t source, uint32_t slot, const instrument& rec) {
    SlotView& view = m_slots[slot];
    SourceSlot& mine = m_sources[source].slots[slot];
    PerSource& figures = m_sources[source];
    const uint32_t n = rec.change_no;
    if (__builtin_expect(view.source < 0, 0)) {
        mine = {n, view.gen, true};
        _Take(view, source, rec, Hash(rec));
        ++m_counters.accepted;
        return Verdict::Accepted;
    }
    if (!mine.seen) {
        mine.gen = view.gen;
    } else if (__builtin_expect(n < mine.last, 0)) {
        // This source's own numbers went back: an exchange that numbers again does that; a
        // copy equal to one the merged view took (a snapshot that lags the stream, a replay)
        // is no new numbering.
        const int k = _Find(view, n);
        if (mine.gen == view.gen && k >= 0 && _Same(view, k, rec)) {
            mine.last = n;
            ++m_counters.duplicates;
            ++figures.duplicates;
            return Verdict::Duplicate;
        }
        if (mine.gen >= view.gen) {
            mine.last = n;
            return _Restart(view, mine, mine.gen + 1, source, slot, rec, "started again, first from");
        }
        mine.gen = view.gen;  // joins the numbering another source already started
    }
    mine.seen = true;
    mine.last = n;
    if (__builtin_expect(mine.gen < view.gen, 0)) {
        // Of an older numbering. While the source that gave the slot its newer numbering is
        // live it stays stale; once that source is not, this one is followed, so that no
        // instrument freezes on one source's word.
        if (!m_live(static_cast<size_t>(view.source)))
            return _Restart(view, mine, view.gen, source, slot, rec, "followed on the numbering of");
        const int k = _Find(view, n);
        if (k >= 0 && _Same(view, k, rec)) {
            // An equal copy of a change the merged view took: it is on the same numbering.
            mine.gen = view.gen;
            ++m_counters.duplicates;
            ++figures.duplicates;
            return Verdict::Duplicate;
        }
        ++m_counters.stale;
        ++figures.stale;
        return Verdict::Stale;
    }
    if (__builtin_expect(n > view.number, 1)) {
        // A stream in sequence never skips a number, so this is a source just back (its
        // snapshot, or its publisher's table rebuilt from the exchange's), ahead of another
        // source's stream, which brings each change between: taken, this copy would skip
        // them. That holds for the merged record's own source too, back from a recovery.
        const int awaited =
            __builtin_expect(n > view.number + 1, 0) && !m_releasing ? _Streamer(slot, source, view) : -1;
        if (awaited >= 0) {
            if (!view.listed) {
                view.listed = true;
                m_held.push_back(slot);
            }
            if (view.heldFrom < 0 || n >= view.heldNumber) {
                view.heldFrom = static_cast<int8_t>(source);
                view.heldFor = static_cast<int8_t>(awaited);
                view.heldNumber = n;
                view.heldSince = m_now();
            }
            ++m_counters.held;
            return Verdict::Held;
        }
        _Take(view, source, rec, Hash(rec));
        ++m_counters.accepted;
        return Verdict::Accepted;
    }
    const int k = _Find(view, n);
    if (k < 0 && n < _Oldest(view) && view.source != static_cast<int32_t>(source) &&
        !m_live(static_cast<size_t>(view.source))) {
        // Far below a source that gives nothing new: this source is in a numbering started
        // again while that one was away (a source that never gave the instrument cannot say
        // so by going back); followed, so that the instrument does not freeze for the session.
        // A new numbering: the silent source's copies, should it come back, are of the old one.
        return _Restart(view, mine, view.gen + 1, source, slot, rec,
                        "started again while the last copy's source gave nothing new; followed from");
    }
    if (k >= 0 || n >= _Oldest(view)) {
        ++m_counters.duplicates;
        ++figures.duplicates;
        if (k >= 0 && !_Same(view, k, rec)) {
            ++m_counters.divergences;
            ++figures.divergences;
            _LogDivergence(source, slot, rec, view.sources[k]);
            return Verdict::Divergent;
        }
        return Verdict::Duplicate;
    }
    ++m_counters.stale;
    ++figures.stale;
    return Verdict::Stale;
}

void MergeArbiter::ReleaseHeld(int64_t patienceNs, const std::function<void(size_t, uint32_t)>& again) {
    if (m_held.empty()) return;
    const int64_t now = m_now();
    size_t keep = 0;
    for (size_t i = 0; i < m_held.size(); ++i) {
        const uint32_t slot = m_held[i];
        SlotView& view = m_slots[slot];
        if (view.heldFrom < 0) {
            view.listed = false;
            continue;
        }
        if (m_streaming(static_cast<size_t>(view.heldFor)) && now - view.heldSince < patienceNs) {
            m_held[keep++] = slot;
            continue;
        }
        const size_t from = static_cast<size_t>(view.heldFrom);
        view.heldFrom = -1;
        view.listed = false;
        m_releasing = true;
        again(from, slot);
        m_releasing = false;
    }
    m_held.resize(keep);
}

void MergeArbiter::SourceFigures(size_t source, SourceStatus* out) const {
    const PerSource& s = m_sources[source];
    out->wins = s.wins;
    out->duplicates = s.duplicates;
    out->divergences = s.divergences;
    out->stale = s.stale;
}

}  // namespace mdfeed
