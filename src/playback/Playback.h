// A playback: history published through the live publication path instead of a card's
// frames. vela_recv runs it when the configuration names a playback source.
#pragma once

#include <cstdint>

#include "mdfeed/commonheader.h"
#include "playback/PlaybackSettings.h"

// The publication path, as each build of the driver has it (callback, or shared memory).
class PlaybackSink {
public:
    virtual ~PlaybackSink() = default;
    // The run is a playback of this window, at this speed (x 1000; 0 as fast as taken).
    virtual void Begin(uint64_t fromNs, uint64_t toNs, uint64_t speedMilli) = 0;
    // The table is rebuilt from whole states, as a snapshot phase rebuilds it.
    virtual void BeginStates() = 0;
    virtual void State(const instrument& rec, uint32_t slot) = 0;
    virtual void EndStates() = 0;
    // One change, published as the live path publishes it; recvNs the card's receive time
    // the archive holds for it (0: none), for the tape.
    virtual void Change(const instrument& rec, uint32_t slot, uint64_t recvNs) = 0;
    // Instruments registered per exchange (the table's counters).
    virtual void Counts(int32_t shfe, int32_t ine) = 0;
    // How far the window has been played (exchange time of the last change).
    virtual void Progress(uint64_t atNs) = 0;
    // While waiting for a change's time: readers see the writer alive.
    virtual void Idle() = 0;
    // The window ended: complete, or cut short.
    virtual void End(bool complete) = 0;
};

// Plays the configured window into `sink` until its end (0) or a stop (0, said as cut short),
// or until the source fails (-1, after one ERROR line naming the setting or the position).
int RunPlayback(const PlaybackSettings& settings, PlaybackSink& sink, const int* keepRunning);
// The same with a source of the caller's (a test's).
class PlaybackSource;
int RunPlayback(const PlaybackSettings& settings, PlaybackSource& source, PlaybackSink& sink, const int* keepRunning);
