// Frames that are no data: too short for their port, or random bytes that a host must
// recognise as not its own and drop.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/market/Rng.h"
#include "sim/serve/Feeds.h"

namespace sim {

class GarbageFrames {
public:
    // 1 to 23 bytes: shorter than a decode-port frame's header.
    static std::vector<uint8_t> ShortDecode(Rng& rng);
    // 24 to 200 random bytes whose topic id is none of the configured ones.
    static std::vector<uint8_t> GarbageDecode(Rng& rng, const FeedSettings& settings);
    // `size` random bytes whose topic id is none of the configured ones: what fills a ring
    // that overruns its host.
    static std::vector<uint8_t> Filler(Rng& rng, const FeedSettings& settings, size_t size);
    // 1 to 33 bytes: shorter than an Ethernet and IPv4 header.
    static std::vector<uint8_t> ShortMirror(Rng& rng);
    // One of: an IP packet of another protocol, TCP from a port that is no snapshot port,
    // or TCP from a snapshot port with a wrong checksum.
    static std::vector<uint8_t> GarbageMirror(Rng& rng, const FeedSettings& settings);
};

}  // namespace sim
