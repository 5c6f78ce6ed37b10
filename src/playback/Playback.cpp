#include "playback/Playback.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "playback/PlaybackSource.h"

namespace {

uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool KeepRunning(const int* keepRunning) { return __atomic_load_n(keepRunning, __ATOMIC_RELAXED) != 0; }

// The recorded spacing, divided by the speed: change n is published at start + (t(n) - t(0)) /
// speed, t being the card's receive time where the archive holds it, else the exchange's.
// Times going back (another instrument's clock) publish at once; gaps above the idle limit
// are not waited out.
class Pacer {
public:
    Pacer(double speed, uint64_t skipIdleNs) : m_speed(speed), m_skipIdleNs(skipIdleNs) {}

    // False when the caller stopped while waiting.
    bool Wait(uint64_t t, PlaybackSink& sink, const int* keepRunning) {
        if (m_speed <= 0) return true;
        if (!m_started) {
            m_started = true;
            m_base = MonotonicNs();
            m_last = t;
            return true;
        }
        if (t <= m_last) return true;
        uint64_t gap = t - m_last;
        m_last = t;
        if (m_skipIdleNs != 0 && gap > m_skipIdleNs) gap = 0;
        m_elapsed += static_cast<double>(gap) / m_speed;
        const uint64_t due = m_base + static_cast<uint64_t>(m_elapsed);
        for (;;) {
            const uint64_t now = MonotonicNs();
            if (now >= due) return true;
            if (!KeepRunning(keepRunning)) return false;
            const uint64_t left = due - now;
            if (left > 200000) {
                const uint64_t nap = std::min<uint64_t>(left - 100000, 50000000);
                timespec ts{static_cast<time_t>(nap / 1000000000ull), static_cast<long>(nap % 1000000000ull)};
                nanosleep(&ts, nullptr);
                sink.Idle();
            }
        }
    }

private:
    double m_speed;
    uint64_t m_skipIdleNs;
    bool m_started = false;
    uint64_t m_base = 0;
    uint64_t m_last = 0;
    double m_elapsed = 0;
};

struct InstState {
    uint32_t slot = 0;
    uint32_t lastChangeNo = 0;
    bool assigned = false;
    bool wanted = false;  // insts and options, decided once per instrument
    bool published = false;
    bool restored = false;  // its last record came from a whole-table row after a hole
};

// An instrument: its id's 16 bytes (NUL-padded, at most 15 used) with the exchange in the last.
struct InstKey {
    uint64_t a, b;
    bool operator==(const InstKey& o) const { return a == o.a && b == o.b; }
};
struct InstKeyHash {
    size_t operator()(const InstKey& k) const {
        return static_cast<size_t>((k.a ^ (k.b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull >> 17);
    }
};

// Slots: the archived one where the row has it, else as the live table assigns them by
// exchange, numbering instruments in the order they first come (SHFE n in slot n, INE n in
// 20479 - n), skipping slots already taken.
class Slots {
public:
    explicit Slots(const PlaybackSettings& s) : m_s(s) {}

    // The instrument's state, made on its first row (wanted or not).
    InstState& Of(const instrument& rec) {
        InstKey key;
        char bytes[16];
        memcpy(bytes, rec.inst_id, 16);
        bytes[15] = static_cast<char>(rec.type & 1);
        memcpy(&key, bytes, 16);
        auto [it, added] = m_insts.try_emplace(key);
        if (added) it->second.wanted = PlaybackWants(m_s, reinterpret_cast<const char*>(rec.inst_id));
        return it->second;
    }

    // A slot for a wanted instrument seen for the first time; false when none is left.
    bool Assign(InstState& st, const instrument& rec, uint16_t archived, PlaybackSink& sink) {
        uint32_t slot = archived;
        if (slot >= INST_SLOT_CNT || m_taken[slot]) {
            slot = INST_SLOT_CNT;
            uint32_t candidate = 0;
            const EExchange exchange = rec.type == 1 ? EExchange::INE : EExchange::SHFE;
            uint32_t& next = m_next[rec.type == 1 ? 1 : 0];
            while (InstSlot(exchange, next, candidate)) {
                ++next;
                if (!m_taken[candidate]) {
                    slot = candidate;
                    break;
                }
            }
            if (slot == INST_SLOT_CNT) return false;
        }
        m_taken[slot] = true;
        st.slot = slot;
        st.assigned = true;
        if (slot <= SHFE_MAX_INST_NO) {
            m_shfe = std::max<int32_t>(m_shfe, static_cast<int32_t>(slot) + 1);
        } else {
            m_ine = std::max<int32_t>(m_ine, static_cast<int32_t>(INST_SLOT_CNT - slot));
        }
        sink.Counts(m_shfe, m_ine);
        return true;
    }

private:
    const PlaybackSettings& m_s;
    std::unordered_map<InstKey, InstState, InstKeyHash> m_insts;
    bool m_taken[INST_SLOT_CNT] = {};
    uint32_t m_next[2] = {0, 0};
    int32_t m_shfe = 0;
    int32_t m_ine = 0;
};

}  // namespace

int RunPlayback(const PlaybackSettings& s, PlaybackSink& sink, const int* keepRunning) {
    std::unique_ptr<PlaybackSource> source =
        s.source == PlaybackSettings::Source::Csv ? MakeCsvSource(s) : MakeClickHouseSource(s, keepRunning);
    return RunPlayback(s, *source, sink, keepRunning);
}

int RunPlayback(const PlaybackSettings& s, PlaybackSource& src, PlaybackSink& sink, const int* keepRunning) {
    PlaybackSource* source = &src;
    std::string error;
    auto fail = [&](const std::string& line) {
        MD_LOG(LOG_ERROR, "playback: %s", line.c_str());
        return RET_FAILED;
    };
    if (!source->Open(error)) return fail(error);
    if (!s.all) {
        std::vector<std::string> ids;
        if (!source->Instruments(ids, error)) return fail(error);
        for (const std::string& entry : s.insts) {
            bool found = false;
            for (const std::string& id : ids) found = found || InstsEntryMatches(entry, id.c_str());
            if (!found) {
                return fail("insts: " + entry + " is not in " + source->Describe() + " from " + s.fromText + " to " +
                            s.toText);
            }
        }
    }
    std::vector<PlaybackRow> states;
    if (!source->StartStates(states, error)) return fail(error);

    char speed[32];
    snprintf(speed, sizeof speed, "%g", s.speed);
    MD_LOG(LOG_INFO,
           "PLAYBACK, not a live feed: %s from %s to %s at speed %s%s, %llu changes in the window; "
           "published marked as a playback",
           source->Describe().c_str(),
           s.fromNs == 0 ? "the start" : FormatExchangeTime(s.fromNs, s.utcOffsetMinutes).c_str(),
           FormatExchangeTime(s.toNs, s.utcOffsetMinutes).c_str(), s.speed == 0 ? "0 (as fast as taken)" : speed,
           s.skipIdleNs != 0 ? ", idle gaps skipped" : "", static_cast<unsigned long long>(source->Expected()));
    sink.Begin(s.fromNs, s.toNs, static_cast<uint64_t>(s.speed * 1000 + 0.5));

    Slots slots(s);
    uint64_t published = 0, lastNs = s.fromNs;
    // The state at `from`, as a snapshot phase rebuilds the table.
    sink.BeginStates();
    size_t statesPublished = 0;
    for (const PlaybackRow& row : states) {
        InstState& st = slots.Of(row.rec);
        if (!st.wanted || (!st.assigned && !slots.Assign(st, row.rec, row.slot, sink))) continue;
        sink.State(row.rec, st.slot);
        ++statesPublished;
        st.published = true;
        st.lastChangeNo = row.rec.change_no;
        st.restored = true;
    }
    sink.EndStates();
    MD_LOG(LOG_INFO, "playback: state at %s of %zu instruments published", s.fromText.c_str(), statesPublished);

    Pacer pacer(s.speed, s.skipIdleNs);
    bool afterHole = false;
    uint64_t runId = 0;
    bool firstRow = true;
    PlaybackRow row;
    std::string text;
    for (;;) {
        if (!KeepRunning(keepRunning)) break;
        const PlaybackSource::Next next = source->Read(row, text);
        if (next == PlaybackSource::Next::End) {
            if (!KeepRunning(keepRunning)) break;
            sink.End(true);
            MD_LOG(LOG_INFO, "playback complete: %llu changes published from %s to %s",
                   static_cast<unsigned long long>(published), s.fromText.c_str(), s.toText.c_str());
            return RET_OK;
        }
        if (next == PlaybackSource::Next::Error) {
            sink.End(false);
            return fail("cut short after " + std::to_string(published) + " changes, at " +
                        FormatExchangeTime(lastNs, s.utcOffsetMinutes) + " (run " + std::to_string(runId) +
                        "): " + text);
        }
        if (next == PlaybackSource::Next::Hole) {
            MD_LOG(LOG_WARNING,
                   "playback: the archive has a hole here: %s; going on from the whole-table rows after it",
                   text.c_str());
            afterHole = true;
            continue;
        }
        if (firstRow || row.runId != runId) {
            if (!firstRow) {
                MD_LOG(LOG_INFO, "playback: publisher run %llu follows run %llu",
                       static_cast<unsigned long long>(row.runId), static_cast<unsigned long long>(runId));
                afterHole = true;  // what happened between two runs is not in the archive
            }
            firstRow = false;
            runId = row.runId;
        }
        InstState& st = slots.Of(row.rec);
        if (row.source == 1) {
            // Whole-table rows stand for the changes a hole lost; elsewhere the changes are there.
            if (!afterHole) continue;
            if (st.published && st.lastChangeNo == row.rec.change_no) continue;
        } else {
            afterHole = false;
            // A whole-table row may hold a state newer than the next changes the archive kept.
            if (st.restored && st.published && row.rec.change_no <= st.lastChangeNo) continue;
        }
        if (!st.wanted || (!st.assigned && !slots.Assign(st, row.rec, row.slot, sink))) continue;
        if (!pacer.Wait(row.cardRecvNs != 0 ? row.cardRecvNs : row.exchangeNs, sink, keepRunning)) break;
        sink.Change(row.rec, st.slot, row.cardRecvNs);
        st.published = true;
        st.lastChangeNo = row.rec.change_no;
        st.restored = row.source == 1;
        ++published;
        lastNs = row.exchangeNs;
        sink.Progress(lastNs);
    }
    sink.End(false);
    MD_LOG(LOG_WARNING, "playback stopped before the end of the window: %llu changes published, up to %s",
           static_cast<unsigned long long>(published), FormatExchangeTime(lastNs, s.utcOffsetMinutes).c_str());
    return RET_OK;
}
