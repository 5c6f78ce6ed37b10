// What the fan-out's benchmarks share: the publisher's segments written in this process as
// mdpublisher writes them (each update stamped with its announcement time), pacing, and
// percentiles and CPU time from /proc.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/FakePublisher.h"
#include "mdfeed/mdshm.h"

namespace fanout_bench {

inline constexpr uint32_t kInstruments = 1000;

// The announcement time rides in a level the feed never fills (bid level 10).
inline void Stamp(instrument& rec, uint64_t ns) { rec.bid_px[9] = static_cast<double>(ns); }
inline uint64_t StampOf(const instrument& rec) { return static_cast<uint64_t>(rec.bid_px[9]); }

// The publisher's segments over key files of this run's own, written as mdpublisher would
// (FakePublisher): 1000 instruments, each update stamped with its announcement time.
class SegmentWriter {
public:
    SegmentWriter() {
        char tmpl[] = "/tmp/mdfeed-bench-fanout-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        m_dir = tmpl;
        m_keys = {m_dir + "/key_e", m_dir + "/key_f", m_dir + "/key_s"};
        for (const std::string& k : m_keys) std::ofstream(k).put('\n');
        m_pub = std::make_unique<FakePublisher>(m_keys[0], m_keys[1], m_keys[2]);
        if (!m_pub->Ok()) return;
        // The publisher's default tape, read by mdfanout (MDFEED_TAPE_ENTRIES=0: the ring alone).
        const char* tapeEntries = getenv("MDFEED_TAPE_ENTRIES");
        const uint64_t entries =
            tapeEntries != nullptr ? strtoull(tapeEntries, nullptr, 10) : MDSHM_TAPE_DEFAULT_ENTRIES;
        if (entries != 0 && !m_pub->AddTape(entries, m_keys[0])) return;
        m_books.resize(kInstruments);
        for (uint32_t s = 0; s < kInstruments; ++s) {
            const std::string id = "B" + std::to_string(s);
            memcpy(m_books[s].inst_id, id.data(), id.size());
            m_pub->Publish(s, m_books[s]);
        }
        m_pub->Beat(mdshm_monotonic_ns());
        m_ok = true;
    }
    ~SegmentWriter() {
        m_pub.reset();
        if (!m_dir.empty()) (void)!system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool Ok() const { return m_ok; }
    const std::vector<std::string>& Keys() const { return m_keys; }
    const std::string& Dir() const { return m_dir; }
    // The command line of an mdfanout of these segments.
    std::vector<std::string> FanoutArgv(const std::string& updates, const std::string& snapshots) const {
        return {std::string(MDFEED_BIN_DIR) + "/mdfanout",
                "--table-key",
                m_keys[0],
                "--ring-key",
                m_keys[1],
                "--companion-key",
                m_keys[2],
                "--updates",
                updates,
                "--snapshots",
                snapshots};
    }

    // Record `slot` changed and stamped with the time, then written and announced.
    void Update(uint32_t slot) { Update(slot, mdshm_monotonic_ns()); }
    // The same, stamped `now` (two hosts' writers given one change at one time).
    void Update(uint32_t slot, uint64_t now) {
        instrument& rec = m_books[slot];
        rec.volume += 1;
        rec.change_no += 1;
        Stamp(rec, now);
        m_pub->Publish(slot, rec);
        if (now - m_lastBeat > 1000000) {
            m_lastBeat = now;
            m_pub->Beat(now);
        }
    }

private:
    bool m_ok = false;
    std::string m_dir;
    std::vector<std::string> m_keys;
    std::unique_ptr<FakePublisher> m_pub;
    std::vector<instrument> m_books;
    uint64_t m_lastBeat = 0;
};

// Calls `step(i)` n times, one every `periodNs`, spinning between them.
template <typename F>
void Paced(uint64_t n, uint64_t periodNs, F step) {
    const uint64_t start = mdshm_monotonic_ns();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t due = start + i * periodNs;
        while (mdshm_monotonic_ns() < due) {
        }
        step(i);
    }
}

inline double Percentile(std::vector<uint64_t>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

// CPU time (user + system) of a process in nanoseconds, from /proc.
inline uint64_t CpuNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (utime + stime) * (1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
}

}  // namespace fanout_bench
