/*
 * Plays the market onto a virtual card from one background thread. Start builds the market, the
 * fault counters, the optional recordings and the card, then runs Loop. Each turn reads the two
 * switch registers, serves snapshot bursts on one port and single changes on the other, and sleeps
 * until something is due. Everything sent goes through Push, which also records and counts it. The
 * market, the schedules and the recordings have no lock: they belong to the loop thread until Stop
 * has joined it, while counters and flags are shared as atomics.
 */
#include "sim/serve/SimServer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/market/TruthWriter.h"
#include "sim/serve/Clock.h"
#include "sim/serve/FpgaRegisters.h"
#include "sim/serve/SimCard.h"
#include "sim/wire/GarbageFrames.h"

namespace sim {

namespace {

constexpr int64_t POLL_NS = 200000;        // registers are looked at this often
constexpr int64_t MAX_LAG_NS = 100000000;  // further behind than this, the schedule restarts
constexpr int UNPACED_BATCH = 256;         // changes per turn at rate 0
// Ends a catch-up after this many changes, so the loop gets back to the switches and the stop
// flag.
constexpr int MAX_PER_TURN = 4096;

}  // namespace

SimServer::SimServer(SimConfig config) : m_config(std::move(config)), m_rng(m_config.seed ^ 0xC0FFEEull) {}

SimServer::~SimServer() { Stop(); }

// Works once per object: a second call is refused while the thread exists and after Stop, but a
// failed call may be repeated.
bool SimServer::Start(std::string* error) {
    if (m_thread.joinable() || m_stopped) {
        *error = "the simulator was already started";
        return false;
    }
    const std::string bad = m_config.Check();
    if (!bad.empty()) {
        *error = bad;
        return false;
    }
    m_market = std::make_unique<Market>(m_config.seed, m_config.instruments);
    m_events = std::make_unique<EventGenerator>(*m_market, m_config.seed);
    m_exchanges.clear();
    // An exchange is listed once however many of its feeds are served, and WriteTruth covers just
    // the listed ones.
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (Feed f : m_config.feeds) {
            if (FeedExchange(f) == e) {
                // The first served feed of an exchange names its frames' topic.
                m_events->SetExchange(e, true, static_cast<uint16_t>(m_config.feedSettings.Topic(f)));
                m_exchanges.push_back(e);
                break;
            }
        }
    }
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
        m_faults[k] = FaultCounter(m_config.faults[k]);
    }

    if (!m_config.recordDir.empty()) {
        if (mkdir(m_config.recordDir.c_str(), 0775) != 0 && errno != EEXIST) {
            *error = "cannot create " + m_config.recordDir + ": " + std::strerror(errno);
            return false;
        }
        m_record[reg::PORT_DECODE] = PcapWriter::Open(m_config.recordDir + "/port0.pcap", LINKTYPE_USER0, error);
        if (!m_record[reg::PORT_DECODE]) return false;
        m_record[reg::PORT_ORIG] = PcapWriter::Open(m_config.recordDir + "/port1.pcap", LINKTYPE_ETHERNET, error);
        if (!m_record[reg::PORT_ORIG]) return false;
    }

    // Created last, so a bad setting or an unwritable recording fails before a card appears.
    m_card = CreateSimCard(m_config.device, error);
    if (!m_card) return false;

    // Set before the thread exists: Loop clears the flag when it ends, and a later store could
    // overwrite that.
    m_running.store(true);
    m_thread = std::thread([this] { Loop(); });
    return true;
}

// Needed for the final truth file even when the duration has run out, since an ended loop leaves
// its thread joinable. Later calls, the destructor's included, return at once.
void SimServer::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    m_stop.store(true);
    // After the join the loop no longer touches the market or the recordings, which WriteTruth and
    // the resets below rely on.
    m_thread.join();
    m_stopped = true;
    if (!m_config.truthPath.empty()) {
        WriteTruth();
    }
    for (auto& r : m_record) {
        r.reset();
    }
}

SimStats SimServer::Stats() const {
    SimStats s;
    s.port0Frames = m_counters.port0Frames.load();
    s.port1Frames = m_counters.port1Frames.load();
    s.changes = m_counters.changes.load();
    s.roundsStarted = m_counters.roundsStarted.load();
    s.roundsCompleted = m_counters.roundsCompleted.load();
    s.roundsCut = m_counters.roundsCut.load();
    s.truthWrites = m_counters.truthWrites.load();
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
        s.faults[k] = m_counters.faults[k].load();
    }
    return s;
}

std::string SimServer::TruthError() const {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_truthError;
}

void SimServer::Loop() {
    const int64_t start = MonoNs();
    const int64_t end = m_config.duration > 0 ? start + SecondsToNs(m_config.duration) : INT64_MAX;
    m_lastStatus = start;
    m_lastRoundEnd = start;
    while (!m_stop.load(std::memory_order_relaxed)) {
        const int64_t now = MonoNs();
        if (now >= end) {
            break;
        }
        const bool on512 = m_card->ReadRegister(reg::ORIG_DATA_SW) != 0;
        const bool on513 = m_card->ReadRegister(reg::DECODE_SW) != 0;
        Snapshot(now, on512);
        Incremental(now, on513);
        // The exchange clears the request as it reads it, so several requests before this turn
        // give one file. No change is applied while the file is written, because this thread is
        // the one that makes them.
        if (m_truthRequested.exchange(false) && !m_config.truthPath.empty()) {
            WriteTruth();
        }
        if (m_config.status > 0 && now - m_lastStatus >= SecondsToNs(m_config.status)) {
            PrintStatus(now, on512, on513);
        }

        // Sleeps to the earliest of poll, next burst, next due change and end. With 513 on at rate
        // 0 the wake time is now, so there is no sleep; at rate 10000 the changes are 100 us apart
        // and wake the loop before the 200 us poll.
        int64_t wake = now + POLL_NS;
        if (m_round) wake = std::min(wake, m_nextBurst);
        if (on513 && m_events->AnyEnabled()) wake = m_config.rate > 0 ? std::min(wake, m_nextDue) : now;
        wake = std::min(wake, end);
        if (wake > now) {
            SleepUntil(wake);
        }
    }
    m_running.store(false);
}

// A round starts when the switch goes from off to on, or when resnapshot seconds have passed since
// the last round ended. Switching off forgets that wait, so the next switch-on starts a round at
// once.
void SimServer::Snapshot(int64_t now, bool on) {
    if (!on) {
        if (m_round) {
            // The image forwards nothing while the switch is off: the rest of the round is lost.
            m_round.reset();
            m_counters.roundsCut.fetch_add(1);
            m_lastRoundEnd = now;
        }
        m_on512 = false;
        return;
    }
    if (!m_on512 || (!m_round && now - m_lastRoundEnd >= SecondsToNs(m_config.resnapshot))) {
        StartRound(now);
    }
    m_on512 = true;
    if (m_round && now >= m_nextBurst) {
        m_burst.clear();
        m_round->Take(static_cast<size_t>(m_config.burst), &m_burst);
        for (const auto& f : m_burst) {
            Push(reg::PORT_ORIG, f);
        }
        // Counted from the start of this turn, so time spent pushing shortens the pause.
        m_nextBurst = now + static_cast<int64_t>(m_config.burstPauseUs) * 1000;
        if (m_round->Done()) {
            m_round.reset();
            m_counters.roundsCompleted.fetch_add(1);
            m_lastRoundEnd = now;
        }
    }
}

void SimServer::StartRound(int64_t now) {
    ++m_roundNo;
    RoundFaults rf;
    auto due = [this](FaultKind k) {
        if (!m_faults[static_cast<size_t>(k)].Due()) return false;
        Fault(k);
        return true;
    };
    rf.reorder = due(FaultKind::Reorder);
    rf.duplicate = due(FaultKind::Duplicate);
    rf.retransmit = due(FaultKind::Retransmit);
    rf.rst = due(FaultKind::Rst);
    rf.badSnapshot = due(FaultKind::BadSnapshot);
    rf.short1 = due(FaultKind::Short1);
    rf.garbage1 = due(FaultKind::Garbage1);
    RoundNetwork net;
    net.mss = m_config.mss;
    m_round = SnapshotRound::Build(*m_market, m_config.feeds, m_config.feedSettings, m_roundNo, rf, net, m_rng);
    m_counters.roundsStarted.fetch_add(1);
    m_nextBurst = now;
}

void SimServer::Incremental(int64_t now, bool on) {
    if (!on) {
        m_on513 = false;
        return;
    }
    if (!m_on513) {
        m_on513 = true;
        // The schedule starts now, so time spent with the switch off leaves no backlog.
        m_nextDue = now;
    }
    if (!m_events->AnyEnabled()) {
        return;
    }
    if (m_config.rate <= 0) {
        for (int i = 0; i < UNPACED_BATCH; ++i) {
            SendChange();
        }
        return;
    }
    // Rate 2000 gives 500000 ns. The floor of 1 keeps m_nextDue moving for rates above 1e9, where
    // the division truncates to 0.
    const int64_t period = std::max<int64_t>(1, static_cast<int64_t>(1e9 / m_config.rate));
    if (now - m_nextDue > MAX_LAG_NS) {
        m_nextDue = now;
    }
    // Catches up on missed slots: 1 ms late at a 500 us period sends three changes, for the slots
    // 1 ms ago, 500 us ago and now.
    for (int sent = 0; m_nextDue <= now && sent < MAX_PER_TURN; ++sent) {
        SendChange();
        m_nextDue += period;
    }
}

// Short and random frames are extras ahead of the change. A crossing takes the place of the
// change, and a gap draws one without sending it. When no crossing can be made, the ordinary
// change goes out instead and no crossing is counted.
void SimServer::SendChange() {
    if (m_faults[static_cast<size_t>(FaultKind::Short0)].Due()) {
        Push(reg::PORT_DECODE, GarbageFrames::ShortDecode(m_rng));
        Fault(FaultKind::Short0);
    }
    if (m_faults[static_cast<size_t>(FaultKind::Garbage0)].Due()) {
        Push(reg::PORT_DECODE, GarbageFrames::GarbageDecode(m_rng, m_config.feedSettings));
        Fault(FaultKind::Garbage0);
    }
    if (m_faults[static_cast<size_t>(FaultKind::Crossed)].Due()) {
        if (std::optional<MarketChange> c = m_events->Crossing()) {
            Push(reg::PORT_DECODE, c->frame);
            Fault(FaultKind::Crossed);
            m_counters.changes.fetch_add(1);
            // The instrument's next frame follows at once, so a reader that refused the
            // crossing frame sees the hole in the change numbers.
            m_forced = std::make_pair(c->exchange, c->instNo);
            return;
        }
    }
    const MarketChange c = m_forced ? m_events->NextOn(m_forced->first, m_forced->second) : m_events->Next();
    // Cleared before the gap test, which may set it again.
    m_forced.reset();
    m_counters.changes.fetch_add(1);
    if (m_faults[static_cast<size_t>(FaultKind::Gap)].Due()) {
        Fault(FaultKind::Gap);
        // The next ordinary change comes from the same instrument, so the missing change number
        // shows early.
        m_forced = std::make_pair(c.exchange, c.instNo);
        return;
    }
    Push(reg::PORT_DECODE, c.frame);
}

void SimServer::Fault(FaultKind k) {
    m_faults[static_cast<size_t>(k)].Mark();
    m_counters.faults[static_cast<size_t>(k)].fetch_add(1);
}

// The recording gets the same bytes in the same order as the card; its slot is null when nothing
// is recorded. port also indexes m_record, so it must be one of the two port constants.
void SimServer::Push(int port, const std::vector<uint8_t>& frame) {
    m_card->Push(port, frame.data(), frame.size());
    if (m_record[static_cast<size_t>(port)]) {
        m_record[static_cast<size_t>(port)]->Write(frame.data(), frame.size());
    }
    (port == reg::PORT_DECODE ? m_counters.port0Frames : m_counters.port1Frames)
        .fetch_add(1, std::memory_order_relaxed);
}

void SimServer::WriteTruth() {
    std::string error;
    // Flushed first, so the recordings on disk reach as far as the truth file.
    for (auto& r : m_record) {
        if (r) r->Flush();
    }
    if (TruthWriter::Write(*m_market, m_exchanges, m_config.truthPath, &error)) {
        m_counters.truthWrites.fetch_add(1);
        error.clear();
    } else {
        std::fprintf(stderr, "exanic-sim: %s\n", error.c_str());
    }
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_truthError = error;
}

void SimServer::PrintStatus(int64_t now, bool on512, bool on513) {
    const SimStats s = Stats();
    const double secs = static_cast<double>(now - m_lastStatus) / 1e9;
    // Mean since the last status line: 10000 frames in 5 s print as 2000.
    const double rate = secs > 0 ? static_cast<double>(s.port0Frames - m_port0AtStatus) / secs : 0.0;
    std::string faults;
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
        if (s.faults[k] > 0) {
            faults += std::string(faults.empty() ? "" : ", ") + FaultName(static_cast<FaultKind>(k)) + " " +
                      std::to_string(s.faults[k]);
        }
    }
    std::fprintf(stderr,
                 "exanic-sim: feeds %s | 512 %s, 513 %s | port0 %.0f frames/s, %llu in all | port1 %llu frames | "
                 "snapshots %llu served, %llu completed | faults %s\n",
                 FeedListText(m_config.feeds).c_str(), on512 ? "on" : "off", on513 ? "on" : "off", rate,
                 static_cast<unsigned long long>(s.port0Frames), static_cast<unsigned long long>(s.port1Frames),
                 static_cast<unsigned long long>(s.roundsStarted), static_cast<unsigned long long>(s.roundsCompleted),
                 faults.empty() ? "none" : faults.c_str());
    m_lastStatus = now;
    m_port0AtStatus = s.port0Frames;
}

}  // namespace sim
