/*
 * Plays one or two capture files onto a simulated card, each port only while the host has that
 * port's register switched on. Start loads the files, creates the card and starts a thread; Loop
 * then polls the registers, pushes port 1 in bursts and port 0 at a steady rate, and ends by
 * itself some time after the last frame. The frames do not change once the thread runs, and the
 * sent counts are atomic, so Stats can be called meanwhile.
 */
#include "sim/serve/SimReplayer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "sim/serve/Clock.h"
#include "sim/serve/FpgaRegisters.h"
#include "sim/serve/SimCard.h"
#include "sim/wire/PcapFile.h"

namespace sim {

namespace {
// The longest sleep of the loop, which bounds how late a switched register or a Stop is noticed.
constexpr int64_t POLL_NS = 200000;
constexpr int64_t MAX_LAG_NS = 100000000;
constexpr int UNPACED_BATCH = 256;
}  // namespace

std::string ReplayConfig::Check() const {
    if (device.empty()) return "no device name";
    if (port0File.empty() && port1File.empty()) return "nothing to replay: give --port0 FILE, --port1 FILE or both";
    if (!(rate >= 0) || !std::isfinite(rate)) return "rate must be 0 or more frames per second";
    if (burst < 1) return "burst must be at least 1 frame";
    if (burstPauseUs < 0) return "burst pause must be 0 or more microseconds";
    if (!(linger >= 0) || !std::isfinite(linger)) return "linger must be 0 or more seconds";
    return "";
}

SimReplayer::SimReplayer(ReplayConfig config) : m_config(std::move(config)) {}

SimReplayer::~SimReplayer() { Stop(); }

bool SimReplayer::Start(std::string* error) {
    const std::string bad = m_config.Check();
    if (!bad.empty()) {
        *error = bad;
        return false;
    }
    // Both files are read in full before the card is created, so a bad file ends Start with no
    // card made.
    if (!m_config.port0File.empty() &&
        !PcapReader::ReadAll(m_config.port0File, LINKTYPE_USER0, vcard::VirtualCard::kMaxFrame, &m_frames[0], error)) {
        return false;
    }
    if (!m_config.port1File.empty() && !PcapReader::ReadAll(m_config.port1File, LINKTYPE_ETHERNET,
                                                            vcard::VirtualCard::kMaxFrame, &m_frames[1], error)) {
        return false;
    }
    m_card = CreateSimCard(m_config.device, error);
    if (!m_card) return false;
    // Set before the thread exists, because Loop clears it at its end and a later store here could
    // overwrite that.
    m_running.store(true);
    m_thread = std::thread([this] { Loop(); });
    return true;
}

void SimReplayer::Stop() {
    if (m_thread.joinable()) {
        m_stop.store(true);
        m_thread.join();
    }
}

ReplayStats SimReplayer::Stats() const {
    ReplayStats s;
    s.port0Total = m_frames[0].size();
    s.port1Total = m_frames[1].size();
    s.port0Sent = m_sent[0].load();
    s.port1Sent = m_sent[1].load();
    return s;
}

void SimReplayer::Loop() {
    size_t next[2] = {0, 0};
    bool seen512 = false;
    bool snapshotTaken = false;
    bool fileThere = m_config.port0WhenFile.empty();
    bool was513 = false;
    int64_t nextBurst = 0;
    int64_t nextDue = 0;
    int64_t playedAt = -1;
    // Nanoseconds per frame, 500000 at rate 2000, with 0 standing for unpaced. The floor of 1
    // keeps a rate above 1e9 from rounding down to 0 and being taken for unpaced.
    const int64_t period = m_config.rate > 0 ? std::max<int64_t>(1, static_cast<int64_t>(1e9 / m_config.rate)) : 0;
    auto push = [this, &next](int port) {
        const std::vector<uint8_t>& f = m_frames[port][next[port]++];
        m_card->Push(port, f.data(), f.size());
        m_sent[port].fetch_add(1);
    };

    while (!m_stop.load(std::memory_order_relaxed)) {
        const int64_t now = MonoNs();
        const bool on512 = m_card->ReadRegister(reg::ORIG_DATA_SW) != 0;
        const bool on513 = m_card->ReadRegister(reg::DECODE_SW) != 0;
        if (on512) {
            seen512 = true;
        } else if (seen512) {
            // The host counts as having its snapshot once 512 has been seen on and then off; 512
            // being off from the start does not count.
            snapshotTaken = true;
        }

        if (on512 && next[1] < m_frames[1].size() && now >= nextBurst) {
            for (int i = 0; i < m_config.burst && next[1] < m_frames[1].size(); ++i) {
                push(reg::PORT_ORIG);
            }
            nextBurst = now + static_cast<int64_t>(m_config.burstPauseUs) * 1000;
        }

        // Once the file has been seen the answer sticks, so deleting it later does not close the
        // gate.
        if (!fileThere) fileThere = access(m_config.port0WhenFile.c_str(), F_OK) == 0;
        const bool gate0 = on513 && (!m_config.port0AfterSnapshot || snapshotTaken) && fileThere;
        // The schedule starts afresh each time the gate opens, otherwise the time it was closed
        // would be owed as a flood of frames.
        if (gate0 && !was513) {
            nextDue = now;
        }
        was513 = gate0;
        if (gate0 && next[0] < m_frames[0].size()) {
            if (period == 0) {
                for (int i = 0; i < UNPACED_BATCH && next[0] < m_frames[0].size(); ++i) {
                    push(reg::PORT_DECODE);
                }
            } else {
                // A lag of up to 100 ms is caught up in one go, about 200 frames at rate 2000; a
                // longer one is forgiven and the schedule restarts.
                if (now - nextDue > MAX_LAG_NS) nextDue = now;
                while (nextDue <= now && next[0] < m_frames[0].size()) {
                    push(reg::PORT_DECODE);
                    nextDue += period;
                }
            }
        }

        // Port-1 frames after the snapshot's last message (the connection's close) cannot reach
        // a host that has taken its snapshot and switched 512 off: waiting for them never ended.
        const bool port1Done = next[1] == m_frames[1].size() || (snapshotTaken && !on512);
        // A port without a file has 0 of 0 frames left and is done at once. playedAt keeps the
        // first moment both were done, and the linger time runs from there.
        if (next[0] == m_frames[0].size() && port1Done) {
            m_played.store(true);
            if (playedAt < 0) playedAt = now;
            if (now - playedAt >= SecondsToNs(m_config.linger)) break;
        }
        int64_t wake = now + POLL_NS;
        // Unpaced play sets the wake time to now, which skips the sleep; otherwise the loop wakes
        // for whichever comes first, the next frame, the next burst or the next poll.
        if (gate0 && next[0] < m_frames[0].size()) wake = period == 0 ? now : std::min(wake, nextDue);
        if (on512 && next[1] < m_frames[1].size()) wake = std::min(wake, nextBurst);
        if (wake > now) SleepUntil(wake);
    }
    m_running.store(false);
}

}  // namespace sim
