// Draws mdtop's views into a canvas: three status lines and a notice line on top, then
// the table of instruments, one instrument's book, or the keys; a footer at the bottom.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Canvas.h"
#include "FeedMonitor.h"
#include "ViewState.h"

namespace mdtop {

// Screen rows above and below the table's rows (status, notice, header; footer).
constexpr int kRowsAbove = 5;
constexpr int kRowsBelow = 1;
constexpr int kMinWidth = 40;
constexpr int kMinHeight = 10;

// How many table rows fit on a screen `height` rows high.
size_t PageRows(int height);

// A price or an amount as shown: two decimals.
std::string FormatPrice(double value);
// Seconds as 1h02m03s, 2m03s or 45s.
// The book's time of day: update_time (HHMMSS) and its milliseconds as "09:31:38.986".
std::string FormatBookTime(uint32_t hhmmss, uint32_t millis);
std::string FormatUptime(double seconds);

void Render(const FeedMonitor& monitor, const ViewState& view, const std::vector<const InstrumentRow*>& rows,
            Canvas& canvas);

}  // namespace mdtop
