/*
 * Makes frames that a reader should refuse: too short, of an unknown topic, or not snapshot data.
 * All content and sizes are drawn from the caller's Rng, so the same generator state and settings
 * give the same frame, and adding or moving a draw changes the frames that follow.
 */
#include "sim/wire/GarbageFrames.h"

#include <algorithm>

#include "sim/wire/TcpFrame.h"

namespace sim {

namespace {

std::vector<uint8_t> Random(Rng& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(rng.Next());
    }
    return v;
}

bool IsTopic(uint16_t t, const FeedSettings& s) {
    for (int16_t topic : s.topic) {
        // A topic above 32767 is held as a negative int16_t, so it matches only through the cast:
        // 40000 is held as -25536.
        if (static_cast<int32_t>(t) == static_cast<int32_t>(topic) || t == static_cast<uint16_t>(topic)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<uint8_t> GarbageFrames::ShortDecode(Rng& rng) {
    return Random(rng, static_cast<size_t>(rng.Uniform(1, 23)));
}

std::vector<uint8_t> GarbageFrames::GarbageDecode(Rng& rng, const FeedSettings& settings) {
    return Filler(rng, settings, static_cast<size_t>(rng.Uniform(24, 200)));
}

std::vector<uint8_t> GarbageFrames::Filler(Rng& rng, const FeedSettings& settings, size_t size) {
    // At least 2 bytes, because the topic is written over the first two below; a size of 0 or 1
    // therefore gives a 2-byte frame.
    std::vector<uint8_t> f = Random(rng, std::max<size_t>(size, 2));
    uint16_t topic;
    // Random bytes could hit a configured topic by chance, so the draw is repeated until it does
    // not.
    do {
        topic = static_cast<uint16_t>(rng.Next());
    } while (IsTopic(topic, settings));
    f[0] = static_cast<uint8_t>(topic);
    f[1] = static_cast<uint8_t>(topic >> 8);
    return f;
}

std::vector<uint8_t> GarbageFrames::ShortMirror(Rng& rng) {
    // An Ethernet header of 14 bytes and an IP header of 20 make 34, so 33 bytes always fall
    // short.
    return Random(rng, static_cast<size_t>(rng.Uniform(1, 33)));
}

std::vector<uint8_t> GarbageFrames::GarbageMirror(Rng& rng, const FeedSettings& settings) {
    TcpFrame f;
    f.srcIp = Ipv4(10, 9, 9, 9);
    f.dstIp = Ipv4(10, 2, 0, 2);
    f.seq = static_cast<uint32_t>(rng.Next());
    f.payload = Random(rng, static_cast<size_t>(rng.Uniform(1, 600)));
    switch (rng.Uniform(0, 2)) {
        case 0: {
            // ICMP, UDP and GRE, none of them TCP.
            static constexpr uint8_t PROTOCOLS[] = {1, 17, 47};
            f.ipProtocol = PROTOCOLS[rng.Uniform(0, 2)];
            f.srcPort = 5353;
            f.dstPort = 5353;
            break;
        }
        case 1:
            f.srcPort = 443;
            f.dstPort = static_cast<uint16_t>(rng.Uniform(50000, 60000));
            break;
        default:
            // The source port is that of a real snapshot server, so the wrong TCP checksum is what
            // marks this frame as bad.
            f.srcPort = rng.Percent(50) ? settings.snapPort2ps : settings.snapPort4ps;
            f.dstPort = static_cast<uint16_t>(rng.Uniform(60001, 65000));
            f.badTcpChecksum = true;
            break;
    }
    return f.Encode();
}

}  // namespace sim
