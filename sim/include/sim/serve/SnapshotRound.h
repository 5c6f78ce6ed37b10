// One round of the snapshot service: for each served feed a new TCP connection from its
// own client port, mirrored frame by frame as the card would see it (handshake, the
// opening message in a segment of its own, the rest of the feed's snapshot cut at the
// MSS, client acknowledgements, FIN), optionally spoiled by faults. The market is read
// once, when the round is built: the round is a consistent picture of that moment.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/market/Market.h"
#include "sim/market/Rng.h"
#include "sim/serve/Feeds.h"
#include "sim/wire/TcpFrame.h"

namespace sim {

struct RoundFaults {
    bool reorder = false;      // three data segments of each connection arrive in reverse order
    bool duplicate = false;    // a data segment of each connection arrives twice in a row
    bool retransmit = false;   // a data segment of each connection arrives again a few frames later
    bool rst = false;          // one connection ends part way with RST+ACK carrying data
    bool badSnapshot = false;  // one crossed book in each feed's snapshot
    bool short1 = false;       // one frame shorter than an IP header among the frames
    bool garbage1 = false;     // one frame that is no snapshot data among the frames
};

struct RoundNetwork {
    uint32_t shfeServerIp = Ipv4(10, 1, 1, 1);
    uint32_t ineServerIp = Ipv4(10, 1, 2, 1);
    uint32_t clientIp = Ipv4(10, 2, 0, 2);
    uint16_t clientPortBase = 40000;  // round r, feed i: base + (4r + i) % 20000
    uint16_t mss = 1448;
};

class SnapshotRound {
public:
    using Frame = std::vector<uint8_t>;

    static SnapshotRound Build(const Market& market, const std::vector<Feed>& feeds, const FeedSettings& settings,
                               uint32_t roundNo, const RoundFaults& faults, const RoundNetwork& network, Rng& rng);

    bool Done() const;
    size_t Remaining() const;
    // Up to `max` frames in the order they go out: the connections take turns, a few
    // frames each.
    void Take(size_t max, std::vector<Frame>* out);

    const std::vector<uint16_t>& ClientPorts() const { return m_clientPorts; }

private:
    std::vector<std::deque<Frame>> m_queues;  // by feed, in the order of `feeds`
    std::vector<uint16_t> m_clientPorts;
    size_t m_turn = 0;
    size_t m_takenInTurn = 0;
};

}  // namespace sim
