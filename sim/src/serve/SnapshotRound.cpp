/*
 * Prepares one snapshot round as ready frames and hands them out in portions. Build makes a
 * complete TCP conversation for each feed, from handshake to close, cuts it with a reset if asked,
 * encodes it, moves or copies encoded frames for the other faults and puts the result in a queue
 * per feed. Take then drains the queues in turn until Done. The market is read in Build alone, so
 * changes made while a round is being taken do not alter it.
 */
#include "sim/serve/SnapshotRound.h"

#include <algorithm>

#include "sim/market/MarketSnapshot.h"
#include "sim/wire/GarbageFrames.h"
#include "sim/wire/MdqpBuilder.h"
#include "sim/wire/SnapshotStream.h"
#include "sim/wire/TcpStreamBuilder.h"

namespace sim {

namespace {

constexpr size_t FRAMES_PER_TURN = 8;
constexpr size_t CLIENT_ACK_EVERY = 4;
constexpr size_t RST_DATA_BYTES = 64;

// A frame whose TCP fields can still be changed, which CutWithRst needs. The faults that just move
// or copy whole frames work on Encoded instead.
struct Seg {
    TcpFrame frame;
    bool data = false;  // a data segment after the opening one: fair game for faults
};

struct Encoded {
    std::vector<uint8_t> bytes;
    bool data = false;
};

// The positions go stale with an insertion, so each fault calls this anew.
std::vector<size_t> DataIndexes(const std::vector<Encoded>& frames) {
    std::vector<size_t> d;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].data) {
            d.push_back(i);
        }
    }
    return d;
}

// Builds handshake, opening message, data and close in that order. CutWithRst counts on the
// opening message being at index 3.
std::vector<Seg> Connection(const Market& market, Feed feed, const FeedSettings& settings, uint32_t roundNo,
                            bool badSnapshot, const RoundNetwork& net, uint16_t clientPort, Rng& rng) {
    const Exchange e = FeedExchange(feed);
    SnapshotOptions options;
    options.snapNo = static_cast<int32_t>(roundNo);
    options.requestId = static_cast<int32_t>(roundNo);
    options.packetNo = market.PacketNo(e);
    const std::vector<std::vector<uint8_t>> messages =
        SnapshotStream::Messages(settings.Topic(feed), MarketSnapshot::Instruments(market, e, badSnapshot), options);

    TcpEndpoints ep;
    ep.serverIp = e == Exchange::SHFE ? net.shfeServerIp : net.ineServerIp;
    ep.serverPort = settings.SnapPort(feed);
    ep.clientIp = net.clientIp;
    ep.clientPort = clientPort;
    TcpStreamBuilder b(ep, static_cast<uint32_t>(rng.Next()), static_cast<uint32_t>(rng.Next()), net.mss);
    const uint32_t tsval = static_cast<uint32_t>(rng.Next());
    b.Template().tcpOptions = TcpFrame::TimestampOption(tsval, tsval - 1000);

    std::vector<Seg> segs;
    segs.push_back({b.ClientFrame({}, tcpflag::SYN), false});
    segs.push_back({b.NextFrame({}, tcpflag::SYN | tcpflag::ACK), false});
    segs.push_back({b.ClientFrame({}, tcpflag::ACK), false});
    // The first message travels alone and unmarked, so no fault moves, repeats or drops it.
    segs.push_back({b.NextFrame(messages.front(), tcpflag::ACK | tcpflag::PSH), false});

    std::vector<std::vector<uint8_t>> rest(messages.begin() + 1, messages.end());
    const std::vector<uint8_t> stream = ConcatMessages(rest);
    const size_t mss = b.Mss();
    size_t count = 0;
    // Cuts the joined messages by size, not at message borders: 3000 bytes at 1448 give 1448, 1448
    // and 104. The last piece carries PSH.
    for (size_t at = 0; at < stream.size(); at += mss) {
        const size_t n = std::min(mss, stream.size() - at);
        const bool last = at + n == stream.size();
        std::vector<uint8_t> piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                   stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        segs.push_back({b.NextFrame(piece, last ? (tcpflag::ACK | tcpflag::PSH) : tcpflag::ACK), true});
        // Ten pieces are acknowledged after the 4th, the 8th and the 10th.
        if (++count % CLIENT_ACK_EVERY == 0 || last) {
            segs.push_back({b.ClientFrame({}, tcpflag::ACK), false});
        }
    }
    segs.push_back({b.NextFrame({}, tcpflag::FIN | tcpflag::ACK), false});
    segs.push_back({b.ClientFrame({}, tcpflag::FIN | tcpflag::ACK), false});
    return segs;
}

// Ends the connection at a data segment (not the first or the last) with a reset that
// carries the beginning of that segment's data.
void CutWithRst(std::vector<Seg>& segs, Rng& rng) {
    std::vector<size_t> d;
    for (size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].data) {
            d.push_back(i);
        }
    }
    if (d.size() < 3) {
        // Too short to cut in the middle: reset right after the opening segment.
        size_t opening = 3;
        TcpFrame rst = segs[opening].frame;
        // Places the reset right behind the opening data: sequence number 5000 with 200 bytes
        // becomes 5200.
        rst.seq += static_cast<uint32_t>(rst.payload.size());
        rst.payload.assign(8, 0x11);
        rst.flags = tcpflag::RST | tcpflag::ACK;
        segs.resize(opening + 1);
        segs.push_back({rst, false});
        return;
    }
    // Both bounds are included: of five data segments, index 1, 2 or 3 is chosen.
    const size_t k = d[static_cast<size_t>(rng.Uniform(1, static_cast<int64_t>(d.size()) - 2))];
    TcpFrame rst = segs[k].frame;
    rst.flags = tcpflag::RST | tcpflag::ACK;
    rst.payload.resize(std::min(rst.payload.size(), RST_DATA_BYTES));
    // Drops the chosen segment and all behind it, the close included. The reset takes its place,
    // unmarked so that the later faults do not pick it.
    segs.resize(k);
    segs.push_back({rst, false});
}

// Swaps two data segments with one between them, so 1 2 3 arrives as 3 2 1. Two segments trade
// places; with fewer nothing happens.
void Reorder(std::vector<Encoded>& frames, Rng& rng) {
    const std::vector<size_t> d = DataIndexes(frames);
    if (d.size() < 3) {
        if (d.size() == 2) {
            std::swap(frames[d[0]], frames[d[1]]);
        }
        return;
    }
    const size_t j = static_cast<size_t>(rng.Uniform(0, static_cast<int64_t>(d.size()) - 3));
    std::swap(frames[d[j]], frames[d[j + 2]]);
}

void Duplicate(std::vector<Encoded>& frames, Rng& rng) {
    const std::vector<size_t> d = DataIndexes(frames);
    if (d.empty()) {
        return;
    }
    const size_t i = d[static_cast<size_t>(rng.Uniform(0, static_cast<int64_t>(d.size()) - 1))];
    Encoded copy = frames[i];
    frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(i + 1), copy);
}

// Repeats a segment behind the one five data segments later, or behind the last: of ten, index 2
// is repeated after index 7, and index 7 after index 9. The last is not a source, so another data
// segment lies between original and copy.
void Retransmit(std::vector<Encoded>& frames, Rng& rng) {
    const std::vector<size_t> d = DataIndexes(frames);
    if (d.size() < 2) {
        return;
    }
    const size_t j = static_cast<size_t>(rng.Uniform(0, static_cast<int64_t>(d.size()) - 2));
    const size_t later = d[std::min(j + 5, d.size() - 1)];
    Encoded copy = frames[d[j]];
    frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(later + 1), copy);
}

}  // namespace

SnapshotRound SnapshotRound::Build(const Market& market, const std::vector<Feed>& feeds, const FeedSettings& settings,
                                   uint32_t roundNo, const RoundFaults& faults, const RoundNetwork& network, Rng& rng) {
    SnapshotRound round;
    const size_t rstFeed =
        feeds.empty() ? 0 : static_cast<size_t>(rng.Uniform(0, static_cast<int64_t>(feeds.size()) - 1));
    for (size_t i = 0; i < feeds.size(); ++i) {
        // Each round moves on by FEED_COUNT ports, so connections of neighbouring rounds differ;
        // the offset wraps at 20000. The product is 64 bits wide, so a large round number does not
        // overflow it.
        const uint16_t port =
            static_cast<uint16_t>(network.clientPortBase + (static_cast<uint64_t>(roundNo) * FEED_COUNT + i) % 20000);
        std::vector<Seg> segs = Connection(market, feeds[i], settings, roundNo, faults.badSnapshot, network, port, rng);
        if (faults.rst && i == rstFeed) {
            CutWithRst(segs, rng);
        }
        std::vector<Encoded> frames;
        frames.reserve(segs.size() + 2);
        for (const Seg& s : segs) {
            frames.push_back({s.frame.Encode(), s.data});
        }
        if (faults.reorder) Reorder(frames, rng);
        if (faults.duplicate) Duplicate(frames, rng);
        if (faults.retransmit) Retransmit(frames, rng);

        std::deque<Frame> q;
        for (Encoded& f : frames) {
            q.push_back(std::move(f.bytes));
        }
        round.m_queues.push_back(std::move(q));
        round.m_clientPorts.push_back(port);
    }
    // Puts a frame anywhere in a random queue, the end included. There must be a queue, which both
    // callers check.
    auto slip = [&](Frame frame) {
        std::deque<Frame>& q =
            round.m_queues[static_cast<size_t>(rng.Uniform(0, static_cast<int64_t>(round.m_queues.size()) - 1))];
        const size_t at = static_cast<size_t>(rng.Uniform(0, static_cast<int64_t>(q.size())));
        q.insert(q.begin() + static_cast<std::ptrdiff_t>(at), std::move(frame));
    };
    if (faults.short1 && !round.m_queues.empty()) {
        slip(GarbageFrames::ShortMirror(rng));
    }
    if (faults.garbage1 && !round.m_queues.empty()) {
        slip(GarbageFrames::GarbageMirror(rng, settings));
    }
    return round;
}

bool SnapshotRound::Done() const { return Remaining() == 0; }

size_t SnapshotRound::Remaining() const {
    size_t n = 0;
    for (const auto& q : m_queues) {
        n += q.size();
    }
    return n;
}

// Appends up to max frames, eight from a queue before the next has its turn. The position survives
// between calls: with two long queues and max 12 it takes 8 and 4, and the next call begins with 4
// more of the second. The Done test ends the loop once the queues are empty and keeps the modulo
// from seeing zero queues.
void SnapshotRound::Take(size_t max, std::vector<Frame>* out) {
    while (max > 0 && !Done()) {
        std::deque<Frame>& q = m_queues[m_turn];
        if (q.empty() || m_takenInTurn >= FRAMES_PER_TURN) {
            m_turn = (m_turn + 1) % m_queues.size();
            m_takenInTurn = 0;
            continue;
        }
        out->push_back(std::move(q.front()));
        q.pop_front();
        ++m_takenInTurn;
        --max;
    }
}

}  // namespace sim
