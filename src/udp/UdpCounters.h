// What the incremental channel has seen since its run started. Written only by the
// driver thread; readers elsewhere copy it and accept a value that is a frame old.
#pragma once

#include <cstdint>

struct UdpCounters {
    uint64_t framesReceived = 0;  // usable frames taken from the decode port (cached or live)
    uint64_t dropped = 0;         // frames dropped as short, over-long, truncated, aborted or corrupt
    uint64_t ringLaps = 0;        // the card's ring overran this reader (frames lost)
    uint64_t stale = 0;           // change number already applied
    uint64_t notSubscribed = 0;   // no instrument in the slot, or an option while options are off
    uint64_t undone = 0;          // frames undone by the book check
};
