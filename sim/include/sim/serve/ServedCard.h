// One card the serve loop plays on. Its host reaches the exchange on its own: the snapshot
// service follows this card's register 512 (its own rounds and TCP connections, of the
// market as it stands when the round starts), the incremental frames reach it while its
// register 513 is on, and its faults follow a plan of its own. The market and its changes
// are the server's, the same for every card.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/market/Market.h"
#include "sim/market/MarketChange.h"
#include "sim/market/Rng.h"
#include "sim/serve/FaultPlan.h"
#include "sim/serve/SimConfig.h"
#include "sim/serve/SimStats.h"
#include "sim/serve/SnapshotRound.h"
#include "sim/wire/PcapFile.h"
#include "vcard/VirtualCard.h"

namespace sim {

class ServedCard {
public:
    // `index` is the card's place among the served ones: it sets the random source of the
    // card's faults and connections (card 0 keeps the one a single card always had) and
    // its host's address in the mirrored connections.
    ServedCard(const SimConfig& config, const std::string& device, size_t index);
    ServedCard(const ServedCard&) = delete;
    ServedCard& operator=(const ServedCard&) = delete;

    // Opens the recording (into `recordDir`, "" none) and creates the card, replacing one
    // of that name. False with one line in *error otherwise.
    bool Open(const std::string& recordDir, std::string* error);

    const std::string& Device() const { return m_device; }
    bool Switch512() const;
    bool Switch513() const;

    // The snapshot service of this card at one turn of the loop, 512 standing as `on`.
    void Snapshot(const Market& market, int64_t now, bool on);
    // A round is going out: when its next burst is due.
    std::optional<int64_t> NextBurst() const;

    // One opportunity of the incremental faults: the frames this card's plan adds before a
    // change (short and garbage frames).
    void BeforeChange();
    // The frame of one change, unless this card's plan loses it (a dropped frame, an
    // overrun): true when lost, so that the instrument changes again at once.
    bool Deliver(const MarketChange& change);
    // A frame that reaches the card as it is (an exchange-wide fault's).
    void Send(const std::vector<uint8_t>& frame, FaultKind counted);

    void FlushRecording();
    void CloseRecording();
    SimStats Stats(uint64_t changes) const;
    // "512 on, 513 on | port0 ... | faults ...": the card's part of a status line.
    std::string StatusText(double seconds);

private:
    void StartRound(const Market& market, int64_t now);
    void Push(int port, const std::vector<uint8_t>& frame);
    bool Due(FaultKind k);
    void Overrun();

    const SimConfig& m_config;
    std::string m_device;
    Rng m_rng;
    RoundNetwork m_network;
    std::array<FaultCounter, FAULT_KIND_COUNT> m_faults;
    std::unique_ptr<vcard::VirtualCard> m_card;
    std::array<std::unique_ptr<PcapWriter>, 2> m_record;

    // Loop state (loop thread only).
    std::optional<SnapshotRound> m_round;
    uint32_t m_roundNo = 0;
    bool m_on512 = false;
    int64_t m_lastRoundEnd = 0;
    int64_t m_nextBurst = 0;
    uint64_t m_port0AtStatus = 0;
    std::vector<std::vector<uint8_t>> m_burst;

    struct Counters {
        std::atomic<uint64_t> port0Frames{0}, port1Frames{0};
        std::atomic<uint64_t> roundsStarted{0}, roundsCompleted{0}, roundsCut{0};
        std::array<std::atomic<uint64_t>, FAULT_KIND_COUNT> faults{};
    } m_counters;
};

}  // namespace sim
