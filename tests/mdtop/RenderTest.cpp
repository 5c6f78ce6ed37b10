// What the screen shows: status lines, the table, a book, help; at 80x24 and other sizes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "FakeFeedSource.h"
#include "Records.h"
#include "Render.h"
#include "mdfeed/mdshm.h"

using namespace mdtop;
using mdtop_test::FakeFeedSource;
using mdtop_test::Record;

namespace {

// Draws chosen feed states on a canvas in memory and compares the lines and their styles with
// exact text, so no terminal or publisher is needed. Data goes from the scripted source through
// the monitor, which takes it in at Start and Refresh, to Render, which draws it as the view state
// asks. A test therefore sets the source before the first drawing, or calls Refresh after changing
// it. Times are plain numbers passed in by the test, so nothing here depends on the clock.
instrument BookRecord() {
    instrument r = Record("cu2409", 23289, 72010);
    r.volume = 323811;
    r.turnover = 22521577550;
    r.open_interest = 191690;
    r.update_time = 93012;
    r.update_milli_sec = 7;
    r.bid_totvol = 13770;
    r.ask_totvol = 14676;
    r.bid_totamount = 953451775;
    r.ask_totamount = 1024629650.5;
    r.highest_price = 72220;
    r.lowest_price = 71680;
    const double bids[] = {72000, 71990, 71980};
    const double asks[] = {72020, 72030, 72040, 72050, 72060};
    for (int k = 0; k < 3; ++k) {
        r.bid_px[k] = bids[k];
        r.bid_vol[k] = 18 + k;
    }
    for (int k = 0; k < 5; ++k) {
        r.ask_px[k] = asks[k];
        r.ask_vol[k] = 5 + k;
    }
    return r;
}

// Gives each test a live feed with two SHFE instruments and one INE instrument. The monitor is not
// started yet, so a test can still change the source before its first Draw.
class MdtopRender : public testing::Test {
protected:
    void SetUp() override {
        m_source.status.shfeCount = 2;
        m_source.status.ineCount = 1;
        m_source.status.epoch = 3;
        // 3723 s are 3600 + 2 * 60 + 3, drawn as 1h02m03s.
        m_source.status.uptimeSeconds = 3723;
        m_source.status.counters.recoveries = 1;
        m_source.status.counters.ringLaps = 2;
        m_source.status.counters.lastSnapshotSeconds = 0.352;
        m_source.status.counters.snapshotPhases = 2;
        m_source.status.counters.framesReceived = 5000;
        m_source.status.counters.published = 4990;
        m_source.status.counters.undone = 4;
        m_source.records[0] = BookRecord();
        m_source.records[1] = Record("al2409", 40, 19505);
        // Record sets no exchange, so it is the slot that makes this one INE while slots 0 and 1
        // are SHFE.
        m_source.records[20479] = Record("sc2409TAS", 9, -1.5);
    }
    // Goes through one screen update: rows filtered and sorted, the view settled on them, then the
    // drawing. Only the first call reads the source. Later calls draw what the monitor holds, so a
    // changed source needs a Refresh first.
    Canvas Draw(int width, int height) {
        if (!m_started) {
            m_monitor.Start(0);
            m_started = true;
        }
        const auto rows = m_monitor.Table().Rows(m_view.filter, m_view.sort);
        std::vector<uint32_t> slots;
        for (const InstrumentRow* row : rows) slots.push_back(row->slot);
        // Settled before drawing, with the slots in the order of the rows and the page size of
        // this height, so that selection and scrolling fit the rows about to be shown.
        m_view.Settle(slots, PageRows(height));
        Canvas canvas(width, height);
        Render(m_monitor, m_view, rows, canvas);
        return canvas;
    }
    // Gives the first line that begins with the text, or -1 when there is none.
    static int FindLine(const Canvas& c, const std::string& start) {
        for (int y = 0; y < c.Height(); ++y) {
            if (c.Line(y).rfind(start, 0) == 0) return y;
        }
        return -1;
    }

    FakeFeedSource m_source;
    // Declared after m_source, because members are built in this order and the monitor is
    // constructed from the source.
    FeedMonitor m_monitor{m_source};
    ViewState m_view;
    bool m_started = false;
};

}  // namespace

TEST_F(MdtopRender, StatusLinesAndTableAt80x24) {
    // Sorting by id fixes the order of the rows: al2409, cu2409, sc2409TAS.
    m_view.sort = SortKey::Id;
    const Canvas c = Draw(80, 24);
    EXPECT_EQ(c.Line(0), "mdtop  LIVE  epoch 3  up 1h02m03s  pid 100  SHFE 2  INE 1");
    EXPECT_EQ(c.StyleOf(0), Style::Good);
    EXPECT_EQ(c.Line(1), "updates/s 0  recoveries 1  ring laps 2  last snapshot 0.352 s  snapshots 2");
    EXPECT_EQ(c.Line(2), "frames 5000  published 4990  stale 0  unsubscribed 0  undone 4  dropped 0");
    EXPECT_EQ(c.Line(3), "");
    EXPECT_EQ(c.Line(4), "EXCH ID                   LAST       BID  BVOL       ASK  AVOL   CHANGE  UPD/S");
    EXPECT_EQ(c.StyleOf(4), Style::Header);
    // This record has only a last price. Its levels have neither price nor volume and are drawn as
    // dashes.
    EXPECT_EQ(c.Line(5), "SHFE al2409           19505.00         -     -         -     -       40      0");
    EXPECT_EQ(c.Line(6), "SHFE cu2409           72010.00  72000.00    18  72020.00     5    23289      0");
    // A negative price is a value like any other and keeps its sign.
    EXPECT_EQ(c.Line(7), "INE  sc2409TAS           -1.50         -     -         -     -        9      0");
    // The first row is selected before any key has been pressed.
    EXPECT_EQ(c.StyleOf(5), Style::Selected);
    EXPECT_EQ(c.StyleOf(6), Style::Normal);
    EXPECT_EQ(c.Line(23), "3 shown  sort id  / filter  s sort  Enter book  ? keys  q quit");
    EXPECT_EQ(c.StyleOf(23), Style::Footer);
}

// The handler's latency of the last seconds ends the first line where the tape has any.
TEST_F(MdtopRender, TheFirstLineEndsWithTheHandlersLatency) {
    // 1.25 is exact in binary and the tie goes to the even digit, giving 1.2, while 37.4 is shown
    // without decimals as 37. The 812 does not appear in the line. The canvas is 120 wide because
    // the whole line does not fit in 80 columns.
    m_source.status.latency = LatencyFigures{812, 1.25, 37.4, 412.0};
    const Canvas c = Draw(120, 24);
    EXPECT_EQ(c.Line(0),
              "mdtop  LIVE  epoch 3  up 1h02m03s  pid 100  SHFE 2  INE 1  latency p50 1.2 p99 37 max 412 us");
}

// A publisher playing history back: said first, with its window, speed and progress, in words
// none of the handler's phases use, and never in the live state's colour.
TEST_F(MdtopRender, APlaybackIsMarkedWithItsWindowSpeedAndProgress) {
    FeedStatus& s = m_source.status;
    s.playback = true;
    s.playbackFromNs = 1799110800000000000ull;  // 2027-01-05 09:00:00 in Shanghai
    s.playbackToNs = s.playbackFromNs + 3600000000000ull;
    // 754 s are 12 min 34 s, so the playback stands at 09:12:34 in a window from 09:00:00 to
    // 10:00:00.
    s.playbackAtNs = s.playbackFromNs + 754000000000ull;
    // Thousandths of the normal speed: 10000 is drawn as 10x, and the 0 set further down as max.
    s.playbackSpeedMilli = 10000;
    const Canvas c = Draw(120, 24);
    EXPECT_EQ(
        c.Line(0),
        "mdtop  HISTORY PLAYBACK playing  at 01-05 09:12:34  speed 10x  window 01-05 09:00:00 - 10:00:00  pid 100");
    // The handler state is still Live here, so it is the playback flag that decides the colour.
    EXPECT_EQ(c.StyleOf(0), Style::Warning);
    EXPECT_EQ(c.Line(0).find("LIVE"), std::string::npos);
    EXPECT_EQ(c.Line(0).find("REPLAY"), std::string::npos);
    s.state = HandlerState::Stopped;
    s.playbackEnd = MDSHM_PLAYBACK_CUT;
    // s refers to the source's status, and the monitor takes the change in only at this Refresh.
    m_monitor.Refresh(1);
    EXPECT_EQ(Draw(100, 24).Line(0).rfind("mdtop  HISTORY PLAYBACK CUT SHORT  at 01-05 09:12:34", 0), 0u);
    s.playbackEnd = MDSHM_PLAYBACK_COMPLETE;
    s.playbackSpeedMilli = 0;
    m_monitor.Refresh(2);
    const std::string ended = Draw(100, 24).Line(0);
    EXPECT_NE(ended.find("HISTORY PLAYBACK ended"), std::string::npos) << ended;
    EXPECT_NE(ended.find("speed max"), std::string::npos) << ended;
}

// A remote feed: the subscriber's figures and each source's health, never the publisher's pid
// and counters, which it cannot know.
TEST_F(MdtopRender, ARemoteFeedShowsItsSourcesNotThePublishersCounters) {
    m_source.remote = true;
    // Clears the pid and counters that SetUp filled in, as a remote feed has none to offer.
    m_source.status.writerPid = 0;
    m_source.status.counters = FeedCounters{};
    m_source.status.uptimeSeconds = 75;
    RemoteStatus& r = m_source.status.remote;
    r.present = true;
    r.delivered = 5120;
    r.snapshots = 3;
    r.resyncs = 1;
    r.gaps = 1;
    r.duplicates = 5000;
    // One of the two sources is live. That keeps the first line in the good style, while the line
    // with the sources turns to a warning.
    r.sources = {{"A", "live", 812, 0, 0, 0}, {"B", "gone", 0, 1, 1, 0}};
    const Canvas c = Draw(100, 24);
    EXPECT_EQ(c.Line(0), "mdtop  LIVE  remote, 2 sources, 1 live  up 1m15s  SHFE 2  INE 1");
    EXPECT_EQ(c.StyleOf(0), Style::Good);
    EXPECT_EQ(c.Line(1), "updates/s 0  delivered 5120  snapshots 3  resyncs 1  gaps 1  duplicates 5000  divergences 0");
    EXPECT_EQ(c.Line(2), "A live 812 msg/s gaps 0 resyncs 0 div 0  |  B gone 0 msg/s gaps 1 resyncs 1 div 0");
    EXPECT_EQ(c.StyleOf(2), Style::Warning) << "a source is not live";
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(c.Line(y).find("pid"), std::string::npos) << c.Line(y);
        EXPECT_EQ(c.Line(y).find("frames"), std::string::npos) << c.Line(y);
    }
    r.divergences = 2;
    // Set both in the total and at the source that had them. The style checked below is that of
    // the line with the totals.
    r.sources[1].divergences = 2;
    m_monitor.Refresh(1);
    const Canvas d = Draw(100, 24);
    EXPECT_EQ(d.StyleOf(1), Style::Warning) << "a divergence stands out";
}

TEST(MdtopRenderRemote, WhileNoSourceIsLiveNothingOfAPublisherIsShown) {
    FakeFeedSource source;
    source.remote = true;
    source.attachResult = {AttachOutcome::NoPublisher, "synchronising with tcp://a:7570 and tcp://b:7570"};
    FeedMonitor monitor(source);
    // Attaching fails, so the monitor must not read the status or a record: the fake source fails
    // the test if it does.
    monitor.Start(0);
    ViewState view;
    Canvas c(100, 24);
    Render(monitor, view, monitor.Table().Rows(view.filter, view.sort), c);
    EXPECT_EQ(c.Line(0), "mdtop  NO LIVE SOURCE  remote");
    EXPECT_EQ(c.Line(1), "");
    EXPECT_EQ(c.Line(2), "");
    // The reason given by the source is placed unchanged between the opening words and the closing
    // ones.
    EXPECT_EQ(c.Line(3), "no live source: synchronising with tcp://a:7570 and tcp://b:7570; waiting for one");
}

TEST_F(MdtopRender, BookShowsFiveLevelsTradeStatisticsAndOrderTotals) {
    m_view.sort = SortKey::Id;
    // The canvas is not needed. The call starts the monitor and settles the view, so that a row is
    // selected before the keys arrive.
    Draw(80, 24);
    // The slots are in id order: al2409 is in slot 1, cu2409 in slot 0 and sc2409TAS in slot
    // 20479. Down moves from the first to cu2409, and Enter opens its book.
    m_view.HandleKey(kKeyDown, {1, 0, 20479}, PageRows(24));
    m_view.HandleKey(kKeyEnter, {1, 0, 20479}, PageRows(24));
    ASSERT_EQ(m_view.mode, Mode::Book);
    // The update time 93012 with 7 ms must come out as 09:30:12.007, with the leading zeros put
    // back. Only three bid levels were filled, so bid levels 4 and 5 are dashes beside real asks.
    const Canvas c = Draw(80, 24);
    const std::vector<std::string> expected = {
        "SHFE cu2409  number 0  slot 0  change 23289  time 09:30:12.007  upd/s 0",
        "",
        "last 72010.00  volume 323811  open interest 191690.00",
        "turnover 22521577550.00  highest 72220.00  lowest 71680.00",
        "",
        "LEVEL      BID VOL      BID PRICE  |      ASK PRICE      ASK VOL",
        "    1           18       72000.00  |       72020.00            5",
        "    2           19       71990.00  |       72030.00            6",
        "    3           20       71980.00  |       72040.00            7",
        "    4            -              -  |       72050.00            8",
        "    5            -              -  |       72060.00            9",
        "",
        "bid orders  volume 13770  amount 953451775.00",
        "ask orders  volume 14676  amount 1024629650.50",
    };
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(c.Line(4 + static_cast<int>(i)), expected[i]) << i;
    EXPECT_EQ(c.Line(23).substr(0, 8), "Esc back");
}

TEST_F(MdtopRender, EverySizeFitsAndTheTableFillsTheRowsThereAre) {
    // Overwrites slots 0 and 1 and adds 38 more. With the INE record from SetUp this makes the 41
    // shown.
    for (uint32_t i = 0; i < 40; ++i) m_source.records[i] = Record("rb" + std::to_string(2400 + i), 1);
    m_source.status.shfeCount = 40;
    struct Size {
        int width, height;
        int tableRows;  // rows of instruments shown
    };
    // Six lines are not table rows, so 24 lines show 18, 12 show 6 and 10 show 4. At 50 lines
    // there is room for 44, but only 41 instruments exist.
    for (const Size& s : {Size{80, 24, 18}, Size{132, 50, 41}, Size{40, 10, 4}, Size{100, 12, 6}}) {
        // A fresh view for each size, so that selection and scrolling do not carry over.
        m_view = ViewState{};
        const Canvas c = Draw(s.width, s.height);
        int shown = 0;
        for (int y = 0; y < c.Height(); ++y) {
            EXPECT_LE(c.Line(y).size(), static_cast<size_t>(s.width)) << s.width << "x" << s.height << " line " << y;
            if (c.Line(y).rfind("SHFE ", 0) == 0 || c.Line(y).rfind("INE  ", 0) == 0) ++shown;
        }
        EXPECT_EQ(shown, s.tableRows) << s.width << "x" << s.height;
        EXPECT_EQ(c.Line(s.height - 1).substr(0, 9), "41 shown ") << s.width << "x" << s.height;
    }
    // Too small: the message whole, over the lines the width needs.
    const struct {
        int width, height;
        std::vector<std::string> lines;
    } small[] = {
        {39, 24, {"mdtop: the terminal is 39x24, at least", "40x10 is needed"}},
        {80, 9, {"mdtop: the terminal is 80x9, at least 40x10 is needed"}},
        {30, 8, {"mdtop: the terminal is 30x8,", "at least 40x10 is needed"}},
        {12, 6, {"mdtop: the", "terminal is", "12x6, at", "least 40x10", "is needed"}},
    };
    // 39x24 is one column short of the minimum and 80x9 one line short. The message breaks between
    // words: at 39 columns the first line takes 38 characters, and 40x10 moves to the next.
    for (const auto& s : small) {
        const Canvas c = Draw(s.width, s.height);
        for (size_t i = 0; i < s.lines.size(); ++i) EXPECT_EQ(c.Line(static_cast<int>(i)), s.lines[i]) << s.width;
    }
    // A canvas of no size must be drawn without touching any line.
    EXPECT_EQ(Draw(0, 0).Height(), 0);
}

TEST_F(MdtopRender, SaysPlainlyWhenNoPublisherRuns) {
    // Set before the first Draw, so the monitor finds no publisher at its very start.
    m_source.attachResult = {AttachOutcome::NoPublisher, "no table segment for key file /k/e"};
    const Canvas c = Draw(80, 24);
    EXPECT_EQ(c.Line(0), "mdtop  NO PUBLISHER");
    EXPECT_EQ(c.StyleOf(0), Style::Alert);
    EXPECT_EQ(c.Line(3), "no publisher running: no table segment for key file /k/e; waiting for one");
    EXPECT_EQ(c.StyleOf(3), Style::Alert);
    EXPECT_EQ(c.Line(5), "no instrument in the table");

    m_source.attachResult = {AttachOutcome::Attached, ""};
    m_source.status.state = HandlerState::Stopped;
    m_monitor.Refresh(1);
    const Canvas stopped = Draw(80, 24);
    // The source still reports an uptime of 3723 s, but a stopped publisher is shown with a dash
    // instead.
    EXPECT_EQ(stopped.Line(0), "mdtop  STOPPED  epoch 3  up -  pid 100  SHFE 2  INE 1");
    EXPECT_EQ(stopped.Line(3), "no publisher running: pid 100 stopped, heartbeat 0.0 s ago; last data shown");
    EXPECT_EQ(FindLine(stopped, "SHFE cu2409"), 5) << "its last data stays";

    // Its segments removed: waiting again, said the same way as at the start.
    m_source.attachResult = {AttachOutcome::NoPublisher, "no table segment for key file /k/e"};
    // Once the retry time has passed, the monitor leaves the stopped feed and attaches again. That
    // now fails, so the old data goes as well.
    m_monitor.Refresh(1 + FeedMonitor::kRetrySeconds);
    // Only the feed that had been attached is detached. The failed attach at the start adds
    // nothing to the count.
    EXPECT_EQ(m_source.detaches, 1);
    const Canvas removed = Draw(80, 24);
    EXPECT_EQ(removed.Line(0), "mdtop  NO PUBLISHER");
    EXPECT_EQ(removed.Line(3), "no publisher running: no table segment for key file /k/e; waiting for one");
}

TEST_F(MdtopRender, FilterPromptAndEmptyResult) {
    // The slash opens the prompt and each z is added to the filter, which already applies while it
    // is being typed.
    for (int key : {'/', 'z', 'z'}) m_view.HandleKey(key, {}, 18);
    const Canvas c = Draw(80, 24);
    EXPECT_EQ(c.Line(5), "no instrument id starts with \"zz\"");
    EXPECT_EQ(c.Line(23), "filter: zz_   Enter keep  Esc clear");
    m_view.HandleKey(kKeyEnter, {}, 18);
    // Enter closes the prompt but keeps the filter, which the footer now names next to the count
    // and the sort order.
    EXPECT_EQ(Draw(80, 24).Line(23), "0 shown  filter zz  sort activity  / filter  s sort  Enter book  ? keys  q quit");
}

TEST_F(MdtopRender, HelpListsTheKeys) {
    m_view.HandleKey('?', {}, 18);
    const Canvas c = Draw(80, 24);
    const std::string text = c.Text();
    // The single letters are searched with spaces around them, so that a letter inside a word does
    // not count as the key.
    for (const char* key : {"Enter", "Esc", "/", " s ", " q ", " ? "}) {
        EXPECT_NE(text.find(key), std::string::npos) << key;
    }
    // The help replaces the table, while the status stays on the first line.
    EXPECT_EQ(c.Line(0).substr(0, 11), "mdtop  LIVE");
}

TEST(MdtopFormat, PricesAndUptimes) {
    EXPECT_EQ(FormatPrice(600.1), "600.10");
    EXPECT_EQ(FormatPrice(-120), "-120.00");
    EXPECT_EQ(FormatPrice(560.02), "560.02");
    // Infinity has no sensible digits and is shown as a question mark.
    EXPECT_EQ(FormatPrice(1.0 / 0.0), "?");
    EXPECT_EQ(FormatUptime(0), "0s");
    // Fractions of a second are cut off, not rounded, so 59.9 does not become a minute. From 60 s
    // on, the units after the first are padded to two digits.
    EXPECT_EQ(FormatUptime(59.9), "59s");
    EXPECT_EQ(FormatUptime(60), "1m00s");
    EXPECT_EQ(FormatUptime(3723), "1h02m03s");
    // A negative uptime is shown as zero.
    EXPECT_EQ(FormatUptime(-5), "0s");
}
