// Notices a live phase in which the decode port delivers nothing: one WARNING once no
// frame has come for the configured number of seconds (with the time of the last one),
// one INFO when frames come again (with the length of the silence). A recorder whose
// card producer has gone away spins at full CPU without another word; this says so.
//
// The live loop calls Turn() every turn; the clock is read only once every
// kTurnsPerLook turns, so the live path gains an increment and a rare branch.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "mdfeed/mdshm.h"

class LiveSilenceWatch {
public:
    static constexpr uint32_t kTurnsPerLook = 4096;

    explicit LiveSilenceWatch(int32_t silenceSec) : m_silenceNs(static_cast<int64_t>(silenceSec) * kNsPerSec) {}

    // The live phase begins with `frames` received so far.
    void Start(uint64_t frames) {
        m_frames = frames;
        m_turns = 0;
        m_silent = false;
        m_sawFrame = false;
        m_lastNs = MonotonicNs();
        m_lastReal = time(nullptr);
    }

    void Turn(uint64_t frames) {
        if (MD_UNLIKELY((++m_turns & (kTurnsPerLook - 1)) == 0)) Look(frames, MonotonicNs(), time(nullptr));
    }

    // One look at the counter at the given times (the monotonic clock in ns for lengths,
    // the wall clock for the time printed).
    [[gnu::cold]] void Look(uint64_t frames, int64_t nowNs, time_t nowReal) {
        if (frames != m_frames) {
            if (m_silent) {
                MD_LOG(LOG_INFO, "decoded frames resumed after %.1f s of silence",
                       static_cast<double>(nowNs - m_lastNs) / kNsPerSec);
            }
            m_frames = frames;
            m_silent = false;
            m_sawFrame = true;
            m_lastNs = nowNs;
            m_lastReal = nowReal;
            return;
        }
        if (m_silent || nowNs - m_lastNs < m_silenceNs) return;
        m_silent = true;
        char when[32] = "";
        struct tm local;
        if (localtime_r(&m_lastReal, &local) != nullptr) strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);
        MD_LOG(LOG_WARNING, "no decoded frame for %lld s, %s %s",
               static_cast<long long>((nowNs - m_lastNs) / kNsPerSec),
               m_sawFrame ? "the last one came at" : "none since the live phase began at", when);
    }

    static int64_t MonotonicNs() { return static_cast<int64_t>(mdshm_monotonic_ns()); }

private:
    static constexpr int64_t kNsPerSec = 1000000000;

    int64_t m_silenceNs;
    uint64_t m_frames = 0;
    uint32_t m_turns = 0;
    bool m_silent = false;
    bool m_sawFrame = false;
    int64_t m_lastNs = 0;
    time_t m_lastReal = 0;
};
