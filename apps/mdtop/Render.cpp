/*
 * Turns the monitor's status, the view state and the list of rows into text put at fixed canvas
 * rows; the monitor, view and rows are read and not changed. Render is the entry: on a canvas that
 * is too small it puts a message and stops, otherwise it draws the status on rows 0 to 3 and then
 * the view that the mode names. The rows are drawn in the order given, so filtering and sorting
 * must be done before the call. Nearly all text goes through Printf, whose fixed buffer limits
 * each formatted piece.
 */
#include "Render.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "mdfeed/mdshm.h"

namespace mdtop {

namespace {

// Declared apart from its definition to carry the format attribute, with which the compiler checks
// the arguments against the format string at each call.
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...) {
    // A longer result is cut to 511 characters: vsnprintf stays within the buffer and ends it with
    // a null. Text that may grow past that, such as the list of sources, has to be joined from
    // several calls.
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Rates under 10 keep one decimal, so that a slow instrument is told from an idle one: 0.3 gives
// "0.3", 0 gives "0" and 42.4 gives "42".
std::string FormatRate(double perSecond) {
    return perSecond >= 10 || perSecond == 0 ? Printf("%.0f", perSecond) : Printf("%.1f", perSecond);
}

// A time of the exchanges' clock (Shanghai, UTC+8), from ns since the epoch: "MM-DD HH:MM:SS".
std::string ExchangeClock(uint64_t ns) {
    // The eight hours are added by hand and the sum is split as UTC, so the time zone of the host
    // has no influence. 0 ns gives "01-01 08:00:00".
    const time_t sec = static_cast<time_t>(ns / 1000000000ull) + 8 * 3600;
    struct tm t;
    gmtime_r(&sec, &t);
    return Printf("%02d-%02d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// An empty level (no price, no volume) shows as "-".
bool EmptyLevel(double px, int32_t vol) { return px > -0.00001 && px < 0.00001 && vol <= 0; }

// Price and volume are judged together, so both cells of a level show "-" or neither does. A zero
// price with a volume of 3 is still shown as "0.00" and "3".
std::string LevelPrice(double px, int32_t vol) { return EmptyLevel(px, vol) ? "-" : FormatPrice(px); }
std::string LevelVolume(double px, int32_t vol) { return EmptyLevel(px, vol) ? "-" : std::to_string(vol); }

// The link is tested before the state: once the link is lost, the last state read may still say
// Live and must not be shown as good.
Style StateStyle(const FeedMonitor& monitor) {
    if (monitor.GetLink() != Link::Live) return Style::Alert;
    return monitor.Status().state == HandlerState::Live ? Style::Good : Style::Warning;
}

// A remote feed: what the subscriber knows (its sources' health and figures), not the
// publisher's pid and counters, which stay on the card's host.
void RenderRemoteStatus(const FeedMonitor& monitor, Canvas& canvas) {
    const FeedStatus& s = monitor.Status();
    const RemoteStatus& r = s.remote;
    // Without a live source there are no figures worth showing, so rows 1 and 2 are not written
    // and the notice gives the reason.
    if (monitor.GetLink() == Link::Waiting) {
        canvas.Put(0, "mdtop  NO LIVE SOURCE  remote", Style::Alert);
        canvas.Put(3, monitor.Notice(), Style::Alert);
        return;
    }
    // Counts the sources whose health text is exactly "live". The count is shown on row 0 and,
    // when it is below the number of sources, turns row 2 into a warning.
    size_t live = 0;
    for (const RemoteSourceStatus& src : r.sources) live += src.health == "live";
    const bool gone = monitor.GetLink() == Link::Gone;
    const std::string uptime = FormatUptime(s.uptimeSeconds);
    canvas.Put(0,
               Printf("mdtop  %s  remote, %zu source%s, %zu live  up %s  SHFE %d  INE %d",
                      gone ? "STOPPED" : StateName(s.state), r.sources.size(), r.sources.size() == 1 ? "" : "s", live,
                      uptime.c_str(), s.shfeCount, s.ineCount),
               StateStyle(monitor));
    canvas.Put(1,
               Printf("updates/s %s  delivered %llu  snapshots %llu  resyncs %llu  gaps %llu  duplicates %llu  "
                      "divergences %llu",
                      FormatRate(monitor.UpdatesPerSecond()).c_str(), static_cast<unsigned long long>(r.delivered),
                      static_cast<unsigned long long>(r.snapshots), static_cast<unsigned long long>(r.resyncs),
                      static_cast<unsigned long long>(r.gaps), static_cast<unsigned long long>(r.duplicates),
                      static_cast<unsigned long long>(r.divergences)),
               r.divergences > 0 ? Style::Warning : Style::Normal);
    // Joined as a string, source by source, so that Printf's limit applies to one source's part
    // and not to the whole line.
    std::string line;
    for (const RemoteSourceStatus& src : r.sources) {
        if (!line.empty()) line += "  |  ";
        line += Printf("%s %s %s msg/s gaps %llu resyncs %llu div %llu", src.name.c_str(), src.health.c_str(),
                       FormatRate(src.messagesPerSecond).c_str(), static_cast<unsigned long long>(src.gaps),
                       static_cast<unsigned long long>(src.resyncs), static_cast<unsigned long long>(src.divergences));
    }
    canvas.Put(2, line, live < r.sources.size() ? Style::Warning : Style::Normal);
    // The notice is a warning while the link is live and an alert otherwise; the local status
    // colours its notice by the same rule.
    canvas.Put(3, monitor.Notice(), monitor.GetLink() == Link::Live ? Style::Warning : Style::Alert);
}

// The handler's latency of the last seconds, receive to publication, where the tape has any.
std::string LatencyText(const LatencyFigures& f) {
    // An empty text adds nothing to the status line, so a publisher without a tape shows no
    // latency at all rather than zeros.
    if (f.samples == 0) return "";
    const auto us = [](double v) { return v < 10 ? Printf("%.1f", v) : Printf("%.0f", v); };
    return "  latency p50 " + us(f.p50Us) + " p99 " + us(f.p99Us) + " max " + us(f.maxUs) + " us";
}

// The cases are tested in order: a remote feed has its own layout, a missing publisher comes
// before whatever the status holds, and playback comes before the normal line, so that history is
// not taken for the live market. The last three of them share the counters and the notice on rows
// 1 to 3.
void RenderStatus(const FeedMonitor& monitor, Canvas& canvas) {
    const FeedStatus& s = monitor.Status();
    const FeedCounters& c = s.counters;
    if (monitor.Remote()) return RenderRemoteStatus(monitor, canvas);
    if (monitor.GetLink() == Link::Waiting) {
        canvas.Put(0, "mdtop  NO PUBLISHER", Style::Alert);
    } else if (s.playback) {
        // History, never the live market: said before anything else, in words the handler's
        // own phases (REPLAY among them) never use.
        const char* how = s.state == HandlerState::Stopped
                              ? (s.playbackEnd == MDSHM_PLAYBACK_COMPLETE ? "ended" : "CUT SHORT")
                              : "playing";
        // The speed is in thousandths, with 0 for no limit: 2500 gives "2.5x" and 1000 gives "1x".
        const std::string speed =
            s.playbackSpeedMilli == 0 ? "max" : Printf("%gx", static_cast<double>(s.playbackSpeedMilli) / 1000);
        const std::string at = ExchangeClock(s.playbackAtNs);
        const std::string from = ExchangeClock(s.playbackFromNs);
        // The largest value marks a window without an end. Its text "end" does not match a date,
        // so the step below leaves it whole.
        std::string to = s.playbackToNs == UINT64_MAX ? "end" : ExchangeClock(s.playbackToNs);
        // The first six characters are the date and its blank, "MM-DD ". From "03-14 09:00:00" to
        // "03-14 15:00:00", the end is shortened to "15:00:00"; with another date it stays whole.
        if (to.compare(0, 6, from, 0, 6) == 0) to.erase(0, 6);  // the same day: its time only
        // Most telling first: narrow terminals cut the end of the line.
        canvas.Put(0,
                   Printf("mdtop  HISTORY PLAYBACK %s  at %s  speed %s  window %s - %s  pid %lld", how, at.c_str(),
                          speed.c_str(), from.c_str(), to.c_str(), static_cast<long long>(s.writerPid)),
                   Style::Warning);
    } else {
        const bool gone = monitor.GetLink() == Link::Gone;
        // The uptime is worked out from the current clock and the writer's start, so it would go
        // on growing after the publisher stopped; a dash is shown instead.
        const std::string uptime = gone ? "-" : FormatUptime(s.uptimeSeconds);
        canvas.Put(0,
                   Printf("mdtop  %s  epoch %llu  up %s  pid %lld  SHFE %d  INE %d",
                          gone ? "STOPPED" : StateName(s.state), static_cast<unsigned long long>(s.epoch),
                          uptime.c_str(), static_cast<long long>(s.writerPid), s.shfeCount, s.ineCount) +
                       LatencyText(s.latency),
                   StateStyle(monitor));
    }
    canvas.Put(1, Printf("updates/s %s  recoveries %llu  ring laps %llu  last snapshot %.3f s  snapshots %llu",
                         FormatRate(monitor.UpdatesPerSecond()).c_str(), static_cast<unsigned long long>(c.recoveries),
                         static_cast<unsigned long long>(c.ringLaps), c.lastSnapshotSeconds,
                         static_cast<unsigned long long>(c.snapshotPhases)));
    canvas.Put(2,
               Printf("frames %llu  published %llu  stale %llu  unsubscribed %llu  undone %llu  dropped %llu",
                      static_cast<unsigned long long>(c.framesReceived), static_cast<unsigned long long>(c.published),
                      static_cast<unsigned long long>(c.stale), static_cast<unsigned long long>(c.notSubscribed),
                      static_cast<unsigned long long>(c.undone), static_cast<unsigned long long>(c.dropped)));
    canvas.Put(3, monitor.Notice(), monitor.GetLink() == Link::Live ? Style::Warning : Style::Alert);
}

// Used for the header and the rows alike, so that the columns line up: the widths and blanks add
// up to 78 characters. They are minimum widths, and a longer value pushes the cells after it to
// the right instead of being cut.
std::string TableLine(const char* exch, const std::string& id, const std::string& last, const std::string& bid,
                      const std::string& bidVol, const std::string& ask, const std::string& askVol,
                      const std::string& change, const std::string& rate) {
    return Printf("%-4s %-15s %9s %9s %5s %9s %5s %8s %6s", exch, id.c_str(), last.c_str(), bid.c_str(), bidVol.c_str(),
                  ask.c_str(), askVol.c_str(), change.c_str(), rate.c_str());
}

void RenderTable(const ViewState& view, const std::vector<const InstrumentRow*>& rows, Canvas& canvas) {
    canvas.Put(kRowsAbove - 1, TableLine("EXCH", "ID", "LAST", "BID", "BVOL", "ASK", "AVOL", "CHANGE", "UPD/S"),
               Style::Header);
    // On a canvas 24 rows high the page is 18: the header is on row 4, the instruments on rows 5
    // to 22 and the footer on row 23.
    const size_t page = PageRows(canvas.Height());
    std::vector<uint32_t> slots;
    for (const InstrumentRow* row : rows) slots.push_back(row->slot);
    // The selection is kept as a slot and has to be found again among these rows. When it is not
    // there the index equals the number of rows, which no drawn row reaches, so none is
    // highlighted.
    const size_t selected = view.SelectedIndex(slots);
    // Both limits are needed: the page ends the loop on a long list, the number of rows on a short
    // one. The scroll position is used as it stands; ViewState::Settle is what keeps the selected
    // row inside the page.
    for (size_t i = 0; i < page && view.scroll + i < rows.size(); ++i) {
        const InstrumentRow& row = *rows[view.scroll + i];
        const instrument& r = row.record;
        canvas.Put(kRowsAbove + static_cast<int>(i),
                   TableLine(ExchangeOfSlot(row.slot), std::string(IdOf(r)), FormatPrice(r.last_px),
                             LevelPrice(r.bid_px[0], r.bid_vol[0]), LevelVolume(r.bid_px[0], r.bid_vol[0]),
                             LevelPrice(r.ask_px[0], r.ask_vol[0]), LevelVolume(r.ask_px[0], r.ask_vol[0]),
                             std::to_string(r.change_no), FormatRate(row.updatesPerSecond)),
                   view.scroll + i == selected ? Style::Selected : Style::Normal);
    }
    // Tells a table without instruments from a filter that matches none, since the second is
    // mended by clearing the filter.
    if (rows.empty()) {
        canvas.Put(kRowsAbove, view.filter.empty() ? "no instrument in the table"
                                                   : "no instrument id starts with \"" + view.filter + "\"");
    }
    const char* sort = view.sort == SortKey::Activity ? "activity" : "id";
    if (view.editingFilter) {
        canvas.Put(canvas.Height() - 1, "filter: " + view.filter + "_   Enter keep  Esc clear", Style::Footer);
    } else {
        const std::string filter = view.filter.empty() ? "" : "filter " + view.filter + "  ";
        // The number counts the rows that passed the filter, including those scrolled out of
        // sight.
        canvas.Put(canvas.Height() - 1,
                   Printf("%zu shown  %ssort %s  / filter  s sort  Enter book  ? keys  q quit", rows.size(),
                          filter.c_str(), sort),
                   Style::Footer);
    }
}

void RenderBook(const ViewState& view, const std::vector<const InstrumentRow*>& rows, const FeedMonitor& monitor,
                Canvas& canvas) {
    // Looked up in the monitor's table and not in the rows, so the book stays open when the filter
    // or the order of the list changes. The slot may have left the table since it was selected,
    // hence the null case below.
    const InstrumentRow* row = view.hasSelection ? monitor.Table().Find(view.selectedSlot) : nullptr;
    canvas.Put(canvas.Height() - 1, "Esc back  Up/Down other instrument  ? keys  q quit", Style::Footer);
    if (row == nullptr) {
        canvas.Put(kRowsAbove, "the instrument is not in the table any more");
        return;
    }
    (void)rows;
    const instrument& r = row->record;
    // The counter y places the lines one after another: title on row 4, prices on 6 and 7, level
    // header on 9, the five levels on 10 to 14 and the order totals on 16 and 17. A line added in
    // between moves all that follow.
    int y = kRowsAbove - 1;
    canvas.Put(
        y++,
        Printf("%s %s  number %u  slot %u  change %u  time %s  upd/s %s", ExchangeOfSlot(row->slot),
               std::string(IdOf(r)).c_str(), InstrumentNumberOfSlot(row->slot), row->slot, r.change_no,
               FormatBookTime(r.update_time, r.update_milli_sec).c_str(), FormatRate(row->updatesPerSecond).c_str()),
        Style::Title);
    ++y;
    canvas.Put(y++, Printf("last %s  volume %u  open interest %s", FormatPrice(r.last_px).c_str(), r.volume,
                           FormatPrice(r.open_interest).c_str()));
    canvas.Put(y++, Printf("turnover %s  highest %s  lowest %s", FormatPrice(r.turnover).c_str(),
                           FormatPrice(r.highest_price).c_str(), FormatPrice(r.lowest_price).c_str()));
    ++y;
    canvas.Put(y++, Printf("%5s %12s %14s  | %14s %12s", "LEVEL", "BID VOL", "BID PRICE", "ASK PRICE", "ASK VOL"),
               Style::Header);
    // The record's levels count from 0 and the screen's from 1. Bid and ask are judged apart, so
    // one side of a level can show "-" beside a filled one.
    for (int k = 0; k < 5; ++k) {
        canvas.Put(y++,
                   Printf("%5d %12s %14s  | %14s %12s", k + 1, LevelVolume(r.bid_px[k], r.bid_vol[k]).c_str(),
                          LevelPrice(r.bid_px[k], r.bid_vol[k]).c_str(), LevelPrice(r.ask_px[k], r.ask_vol[k]).c_str(),
                          LevelVolume(r.ask_px[k], r.ask_vol[k]).c_str()));
    }
    ++y;
    canvas.Put(y++, Printf("bid orders  volume %d  amount %s", r.bid_totvol, FormatPrice(r.bid_totamount).c_str()),
               Style::Bid);
    canvas.Put(y++, Printf("ask orders  volume %d  amount %s", r.ask_totvol, FormatPrice(r.ask_totamount).c_str()),
               Style::Ask);
}

void RenderHelp(Canvas& canvas) {
    static const char* const kLines[] = {
        "keys",
        "  Up Down PgUp PgDn Home End   select an instrument",
        "  Enter                        open its five-level book",
        "  Esc (in the book)            back to the table",
        "  /                            filter: type the start of an id,",
        "                               Enter keeps it, Esc clears it",
        "  s                            sort by activity or by id (a, i)",
        "  ?                            this help; any key leaves it",
        "  q                            quit",
    };
    // Starts on the row of the table's header, and the first line gets the header style because of
    // that position; the heading must stay first in the array.
    int y = kRowsAbove - 1;
    for (const char* line : kLines) {
        canvas.Put(y, line, y == kRowsAbove - 1 ? Style::Header : Style::Normal);
        ++y;
    }
    canvas.Put(canvas.Height() - 1, "any key: back  q quit", Style::Footer);
}

// `text` cut at blanks into lines of at most `width` characters (a longer word is cut).
std::vector<std::string> WrapWords(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    // With a width of 0 the loop that cuts long words would remove nothing and never end.
    if (width == 0) return lines;
    std::string line;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(' ', begin);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(begin, end - begin);
        // Steps over the blank. After the last word this is one past the end of the text, which
        // ends the loop.
        begin = end + 1;
        // What was gathered goes out first, to keep the order. At width 3, "abcdefg" gives the
        // lines "abc" and "def", and "g" goes on as an ordinary word. A piece of exactly the width
        // is left for the code below, so no empty piece arises.
        while (word.size() > width) {
            if (!line.empty()) lines.push_back(line);
            line.clear();
            lines.push_back(word.substr(0, width));
            word.erase(0, width);
        }
        if (line.empty()) {
            // The 1 stands for the blank between the words. At width 12, "the terminal is 30x8"
            // gives "the terminal", exactly 12 long, and then "is 30x8".
            line = word;
        } else if (line.size() + 1 + word.size() <= width) {
            line += " " + word;
        } else {
            lines.push_back(line);
            line = word;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

// The difference is taken as a signed number and checked before the cast: a screen lower than the
// fixed rows would otherwise give a huge page instead of 0.
size_t PageRows(int height) {
    const int rows = height - kRowsAbove - kRowsBelow;
    return rows > 0 ? static_cast<size_t>(rows) : 0;
}

std::string FormatPrice(double value) {
    // Not-a-number and the infinities show as "?"; finite values are printed in full, however
    // large.
    if (!std::isfinite(value)) return "?";
    return Printf("%.2f", value);
}

std::string FormatBookTime(uint32_t hhmmss, uint32_t millis) {
    // 93138 with 986 ms splits into 9, 31 and 38 and gives "09:31:38.986". The remainders hold
    // each field to its width even when the input is not a valid time.
    return Printf("%02u:%02u:%02u.%03u", hhmmss / 10000 % 100, hhmmss / 100 % 100, hhmmss % 100, millis % 1000);
}

std::string FormatUptime(double seconds) {
    // Negative and not-a-number inputs both fail the comparison and count as 0, and fractions are
    // dropped. 3723.9 gives 1 hour, 2 minutes and 3 seconds, shown as "1h02m03s".
    const long long total = seconds > 0 ? static_cast<long long>(seconds) : 0;
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0) return Printf("%lldh%02lldm%02llds", h, m, s);
    if (m > 0) return Printf("%lldm%02llds", m, s);
    return Printf("%llds", s);
}

void Render(const FeedMonitor& monitor, const ViewState& view, const std::vector<const InstrumentRow*>& rows,
            Canvas& canvas) {
    // Tested before anything is drawn, because the views place their lines at fixed rows and count
    // on the minimum size.
    if (canvas.Width() < kMinWidth || canvas.Height() < kMinHeight) {
        // Said whole, over as many lines as the width needs.
        const std::string message = Printf("mdtop: the terminal is %dx%d, at least %dx%d is needed", canvas.Width(),
                                           canvas.Height(), kMinWidth, kMinHeight);
        int row = 0;
        for (const std::string& line : WrapWords(message, static_cast<size_t>(canvas.Width()))) {
            canvas.Put(row++, line, Style::Alert);
        }
        return;
    }
    RenderStatus(monitor, canvas);
    switch (view.mode) {
        case Mode::Table: RenderTable(view, rows, canvas); break;
        case Mode::Book: RenderBook(view, rows, monitor, canvas); break;
        case Mode::Help: RenderHelp(canvas); break;
    }
}

}  // namespace mdtop
