#include "sim/serve/ServedCard.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sim/serve/FpgaRegisters.h"
#include "sim/serve/SimCard.h"
#include "sim/wire/GarbageFrames.h"

namespace sim {

namespace {

// A ring of 128-byte chunks, 120 payload bytes each: the filler that overruns it is this
// many of the largest frames, twice round the ring.
constexpr size_t RING_CHUNKS = vcard::VirtualCard::kRingSize / 128;
constexpr size_t FILLER_CHUNKS = (vcard::VirtualCard::kMaxFrame + 119) / 120;
constexpr size_t OVERRUN_FRAMES = 2 * ((RING_CHUNKS + FILLER_CHUNKS - 1) / FILLER_CHUNKS) + 1;

}  // namespace

ServedCard::ServedCard(const SimConfig& config, const std::string& device, size_t index)
    : m_config(config), m_device(device), m_rng(config.seed ^ 0xC0FFEEull ^ (index * 0x9E3779B97F4A7C15ull)) {
    m_network.mss = config.mss;
    m_network.clientIp = Ipv4(10, 2, 0, static_cast<uint8_t>(2 + index % 250));
    const FaultPlan plan = config.PlanOf(device);
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
        m_faults[k] = FaultCounter(plan[k]);
    }
}

bool ServedCard::Open(const std::string& recordDir, std::string* error) {
    if (!recordDir.empty()) {
        if (mkdir(recordDir.c_str(), 0775) != 0 && errno != EEXIST) {
            *error = "cannot create " + recordDir + ": " + std::strerror(errno);
            return false;
        }
        m_record[reg::PORT_DECODE] = PcapWriter::Open(recordDir + "/port0.pcap", LINKTYPE_USER0, error);
        if (!m_record[reg::PORT_DECODE]) return false;
        m_record[reg::PORT_ORIG] = PcapWriter::Open(recordDir + "/port1.pcap", LINKTYPE_ETHERNET, error);
        if (!m_record[reg::PORT_ORIG]) return false;
    }
    m_card = CreateSimCard(m_device, error);
    return m_card != nullptr;
}

bool ServedCard::Switch512() const { return m_card->ReadRegister(reg::ORIG_DATA_SW) != 0; }
bool ServedCard::Switch513() const { return m_card->ReadRegister(reg::DECODE_SW) != 0; }

void ServedCard::Snapshot(const Market& market, int64_t now, bool on) {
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
    if (!m_on512 || (!m_round && now - m_lastRoundEnd >= static_cast<int64_t>(m_config.resnapshot * 1e9))) {
        StartRound(market, now);
    }
    m_on512 = true;
    if (m_round && now >= m_nextBurst) {
        m_burst.clear();
        m_round->Take(static_cast<size_t>(m_config.burst), &m_burst);
        for (const auto& f : m_burst) {
            Push(reg::PORT_ORIG, f);
        }
        m_nextBurst = now + static_cast<int64_t>(m_config.burstPauseUs) * 1000;
        if (m_round->Done()) {
            m_round.reset();
            m_counters.roundsCompleted.fetch_add(1);
            m_lastRoundEnd = now;
        }
    }
}

std::optional<int64_t> ServedCard::NextBurst() const {
    if (!m_round) return std::nullopt;
    return m_nextBurst;
}

void ServedCard::StartRound(const Market& market, int64_t now) {
    ++m_roundNo;
    RoundFaults rf;
    rf.reorder = Due(FaultKind::Reorder);
    rf.duplicate = Due(FaultKind::Duplicate);
    rf.retransmit = Due(FaultKind::Retransmit);
    rf.rst = Due(FaultKind::Rst);
    rf.badSnapshot = Due(FaultKind::BadSnapshot);
    rf.short1 = Due(FaultKind::Short1);
    rf.garbage1 = Due(FaultKind::Garbage1);
    m_round = SnapshotRound::Build(market, m_config.feeds, m_config.feedSettings, m_roundNo, rf, m_network, m_rng);
    m_counters.roundsStarted.fetch_add(1);
    m_nextBurst = now;
}

void ServedCard::BeforeChange() {
    if (Due(FaultKind::Short0)) {
        Push(reg::PORT_DECODE, GarbageFrames::ShortDecode(m_rng));
    }
    if (Due(FaultKind::Garbage0)) {
        Push(reg::PORT_DECODE, GarbageFrames::GarbageDecode(m_rng, m_config.feedSettings));
    }
}

bool ServedCard::Deliver(const MarketChange& change) {
    if (Due(FaultKind::Gap)) {
        return true;
    }
    if (Due(FaultKind::Overrun)) {
        Overrun();
        return true;
    }
    Push(reg::PORT_DECODE, change.frame);
    return false;
}

void ServedCard::Send(const std::vector<uint8_t>& frame, FaultKind counted) {
    Push(reg::PORT_DECODE, frame);
    m_counters.faults[static_cast<size_t>(counted)].fetch_add(1);
}

// The ring goes twice round under frames of no use to the host, pushed back to back: a
// reader that does not keep pace with a copy loop is lapped, and the change in hand is
// lost with the ring's contents.
void ServedCard::Overrun() {
    const std::vector<uint8_t> filler =
        GarbageFrames::Filler(m_rng, m_config.feedSettings, vcard::VirtualCard::kMaxFrame);
    for (size_t i = 0; i < OVERRUN_FRAMES; ++i) {
        Push(reg::PORT_DECODE, filler);
    }
}

// Counts one opportunity of the fault; when it is due it is injected and counted.
bool ServedCard::Due(FaultKind k) {
    FaultCounter& counter = m_faults[static_cast<size_t>(k)];
    if (!counter.Due()) return false;
    counter.Mark();
    m_counters.faults[static_cast<size_t>(k)].fetch_add(1);
    return true;
}

void ServedCard::Push(int port, const std::vector<uint8_t>& frame) {
    m_card->Push(port, frame.data(), frame.size());
    if (m_record[static_cast<size_t>(port)]) {
        m_record[static_cast<size_t>(port)]->Write(frame.data(), frame.size());
    }
    (port == reg::PORT_DECODE ? m_counters.port0Frames : m_counters.port1Frames)
        .fetch_add(1, std::memory_order_relaxed);
}

void ServedCard::FlushRecording() {
    for (auto& r : m_record) {
        if (r) r->Flush();
    }
}

void ServedCard::CloseRecording() {
    for (auto& r : m_record) {
        r.reset();
    }
}

SimStats ServedCard::Stats(uint64_t changes) const {
    SimStats s;
    s.port0Frames = m_counters.port0Frames.load();
    s.port1Frames = m_counters.port1Frames.load();
    s.changes = changes;
    s.roundsStarted = m_counters.roundsStarted.load();
    s.roundsCompleted = m_counters.roundsCompleted.load();
    s.roundsCut = m_counters.roundsCut.load();
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
        s.faults[k] = m_counters.faults[k].load();
    }
    return s;
}

std::string ServedCard::StatusText(double seconds) {
    const SimStats s = Stats(0);
    const double rate = seconds > 0 ? static_cast<double>(s.port0Frames - m_port0AtStatus) / seconds : 0.0;
    m_port0AtStatus = s.port0Frames;
    std::string faults;
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
        if (s.faults[k] > 0) {
            faults += std::string(faults.empty() ? "" : ", ") + FaultName(static_cast<FaultKind>(k)) + " " +
                      std::to_string(s.faults[k]);
        }
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "512 %s, 513 %s | port0 %.0f frames/s, %llu in all | port1 %llu frames | snapshots %llu served, %llu "
                  "completed | faults %s",
                  Switch512() ? "on" : "off", Switch513() ? "on" : "off", rate,
                  static_cast<unsigned long long>(s.port0Frames), static_cast<unsigned long long>(s.port1Frames),
                  static_cast<unsigned long long>(s.roundsStarted), static_cast<unsigned long long>(s.roundsCompleted),
                  faults.empty() ? "none" : faults.c_str());
    return text;
}

}  // namespace sim
