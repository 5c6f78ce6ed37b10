/*
 * Drives the terminal through ncurses: a canvas is painted row by row in one style a row, and
 * curses key codes are translated into the Key values ViewState handles. Size, drawing and key
 * reading rest on curses globals such as LINES and COLS, so they need a successful Open first.
 * Open also decides once whether colours are used, and Draw follows that choice.
 */
#include "Terminal.h"

#include <curses.h>

#include <cstdlib>

#include "ViewState.h"

namespace mdtop {

namespace {

// Starts at 1 because curses reserves pair 0 for the default colours.
enum Pair : short { kPairGood = 1, kPairWarning, kPairAlert, kPairBid, kPairAsk, kPairTitle };

// Without colour, Alert gains an underline to stand apart from Good and Warning, which are both
// just bold.
attr_t AttrOf(Style style, bool colour) {
    switch (style) {
        case Style::Normal: return A_NORMAL;
        case Style::Title: return A_BOLD | (colour ? COLOR_PAIR(kPairTitle) : 0);
        case Style::Header: return A_REVERSE;
        case Style::Selected: return A_REVERSE | A_BOLD;
        case Style::Footer: return A_REVERSE;
        case Style::Good: return colour ? COLOR_PAIR(kPairGood) | A_BOLD : A_BOLD;
        case Style::Warning: return colour ? COLOR_PAIR(kPairWarning) | A_BOLD : A_BOLD;
        case Style::Alert: return colour ? COLOR_PAIR(kPairAlert) | A_BOLD : A_BOLD | A_UNDERLINE;
        case Style::Bid: return colour ? COLOR_PAIR(kPairBid) : A_NORMAL;
        case Style::Ask: return colour ? COLOR_PAIR(kPairAsk) : A_NORMAL;
    }
    return A_NORMAL;
}

bool FullWidth(Style style) { return style == Style::Header || style == Style::Selected || style == Style::Footer; }

}  // namespace

bool NoColorRequested() {
    const char* value = getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

bool Terminal::Open() {
    // A second newterm would overwrite m_screen and leak the first screen.
    if (m_open) return true;
    // newterm, unlike initscr, returns instead of ending the process on an unknown terminal.
    m_screen = newterm(nullptr, stdout, stdin);
    if (m_screen == nullptr) return false;
    set_term(m_screen);
    m_open = true;
    // cbreak delivers keys without waiting for Enter but, unlike raw, still lets Ctrl-C raise
    // SIGINT.
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    // Escape is also the first byte of the arrow keys' sequences; curses waits this many
    // milliseconds for the rest before reporting a lone Escape.
    set_escdelay(25);
    m_colour = !NoColorRequested() && has_colors();
    if (m_colour) {
        start_color();
        // Needed for the -1 below, which stands for the terminal's own background.
        use_default_colors();
        init_pair(kPairGood, COLOR_GREEN, -1);
        init_pair(kPairWarning, COLOR_YELLOW, -1);
        init_pair(kPairAlert, COLOR_RED, -1);
        init_pair(kPairBid, COLOR_GREEN, -1);
        init_pair(kPairAsk, COLOR_RED, -1);
        init_pair(kPairTitle, COLOR_CYAN, -1);
    }
    return true;
}

void Terminal::Close() {
    // Run closes the terminal itself and the destructor calls this again, so a second call must do
    // nothing.
    if (!m_open) return;
    endwin();
    delscreen(m_screen);
    m_screen = nullptr;
    m_open = false;
}

int Terminal::Width() const { return COLS; }
int Terminal::Height() const { return LINES; }

void Terminal::Draw(const Canvas& canvas) {
    // erase, unlike clear, does not force a full repaint, so refresh sends only the cells that
    // changed.
    erase();
    for (int row = 0; row < canvas.Height() && row < LINES; ++row) {
        const Style style = canvas.StyleOf(row);
        attrset(AttrOf(style, m_colour));
        const std::string& line = canvas.Line(row);
        mvaddnstr(row, 0, line.c_str(), COLS);
        if (FullWidth(style)) {
            // The text colours only the cells it covers. A 60-character line on an 80-column
            // screen gets blanks in columns 60 to 79, so the bar reaches the edge.
            for (int x = static_cast<int>(line.size()); x < COLS; ++x) mvaddch(row, x, ' ');
        }
    }
    attrset(A_NORMAL);
    refresh();
}

int Terminal::ReadKey(int timeoutMs) {
    timeout(timeoutMs);
    const int ch = getch();
    switch (ch) {
        case ERR: return kKeyNone;
        case KEY_UP: return kKeyUp;
        case KEY_DOWN: return kKeyDown;
        case KEY_LEFT: return kKeyLeft;
        case KEY_RIGHT: return kKeyRight;
        case KEY_PPAGE: return kKeyPageUp;
        case KEY_NPAGE: return kKeyPageDown;
        case KEY_HOME: return kKeyHome;
        case KEY_END: return kKeyEnd;
        case KEY_RESIZE: return kKeyResize;
        case KEY_ENTER:
        case '\r':
        case '\n': return kKeyEnter;
        case KEY_BACKSPACE:
        case 8:
        case 127: return kKeyBackspace;
        // Characters keep their own codes. Unmapped curses keys pass too, but KEY_MAX (0777) lies
        // below 0x1000, where mdtop's arrow and paging keys start.
        default: return ch;
    }
}

}  // namespace mdtop
