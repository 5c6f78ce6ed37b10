// Where a playback's records come from: an archive or recorder files, read in the archive's
// order (seq order within a publisher run, runs in order; file order for CSV files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mdfeed/commonheader.h"
#include "playback/PlaybackSettings.h"

constexpr uint16_t kPlaybackNoSlot = 65535;

struct PlaybackRow {
    instrument rec;
    uint64_t runId = 0;
    uint64_t seq = 0;
    uint64_t exchangeNs = 0;
    uint64_t cardRecvNs = 0;  // the card's receive time where the archive holds it, else 0
    uint8_t source = 0;       // 0 a change; 1 a whole-table row (written after a hole)
    uint16_t slot = kPlaybackNoSlot;
};

class PlaybackSource {
public:
    enum class Next { Row, Hole, End, Error };

    virtual ~PlaybackSource() = default;
    // Opens and checks the source; false with one line naming the setting or position.
    virtual bool Open(std::string& error) = 0;
    // The instruments of the window (the day before `from` included), for the insts check.
    virtual bool Instruments(std::vector<std::string>& ids, std::string& error) = 0;
    // Each instrument's state at `from`, by instrument id.
    virtual bool StartStates(std::vector<PlaybackRow>& rows, std::string& error) = 0;
    // The changes after `from`, one at a time. Hole: `text` says what the archive lost
    // before the next row; Error: `text` says why the source failed.
    virtual Next Read(PlaybackRow& row, std::string& text) = 0;
    // Changes the window holds (an estimate where duplicates are not folded yet), 0: unknown.
    virtual uint64_t Expected() const { return 0; }
    // What the source is, for the log.
    virtual std::string Describe() const = 0;
};

std::unique_ptr<PlaybackSource> MakeCsvSource(const PlaybackSettings& settings);
std::unique_ptr<PlaybackSource> MakeClickHouseSource(const PlaybackSettings& settings, const int* keepRunning);
// The query of the window's changes, as the ClickHouse source streams it (FORMAT Native).
// `sources`: "0, 1" the live feed's rows, "2, 3" those of an archived playback.
std::string ClickHouseWindowSql(const PlaybackSettings& settings, bool hasSlot, bool hasCardRecv,
                                const std::string& sources = "0, 1");
