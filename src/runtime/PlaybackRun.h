// The driver's playback hook: a configuration naming history instead of a card.
#pragma once

#include "mdfeed/commonheader.h"

class Publisher;

// RET_OK or RET_FAILED after a playback when the file names one; kNoPlayback otherwise.
constexpr int kNoPlayback = 1;
int PlayHistoryIfConfigured(const char* configfile, Publisher& publisher, share_t* table, const int* keepRunning);
