// The driver's playback hook: a configuration naming history instead of a card.
#pragma once

#include "mdfeed/commonheader.h"
#include "playback/PlaybackSettings.h"

class Publisher;

// Before anything else of a run: kNoPlayback for a card's configuration (or a caller that
// stopped already); RET_OK with `settings` read for a playback; RET_FAILED after one ERROR
// line naming a playback setting that cannot work.
constexpr int kNoPlayback = 1;
int PreparePlayback(const char* configfile, const int* keepRunning, PlaybackSettings& settings);
// The playback, once the publisher holds its table: RET_OK or RET_FAILED.
int PlayHistory(const PlaybackSettings& settings, Publisher& publisher, share_t* table, const int* keepRunning);
