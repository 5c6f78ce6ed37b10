/*
 * Turns keys into changes of mode, filter, order and selection, for the drawing code to read. The
 * selection is a slot and not a row number, so it stays on its instrument when the rows are
 * reordered. HandleKey moves the selection without scrolling after it, so Settle has to run with
 * the current rows before they are drawn.
 */
#include "ViewState.h"

#include <algorithm>

namespace mdtop {

// Returns the number of rows when nothing is selected or the slot is not among them; callers must
// test for that before indexing.
size_t ViewState::SelectedIndex(const std::vector<uint32_t>& rows) const {
    if (!hasSelection) return rows.size();
    return static_cast<size_t>(std::find(rows.begin(), rows.end(), selectedSlot) - rows.begin());
}

void ViewState::Settle(const std::vector<uint32_t>& rows, size_t pageRows) {
    // The selection is kept, so the instrument is selected again if it returns.
    if (rows.empty()) {
        scroll = 0;
        return;
    }
    size_t index = SelectedIndex(rows);
    if (index == rows.size()) {
        index = 0;
        hasSelection = true;
        selectedSlot = rows[0];
    }
    if (pageRows == 0) pageRows = 1;
    // Scrolls no further than needed: with 18 rows a page, scroll 0 and index 30, scroll becomes
    // 13 and the page shows rows 13 to 30. The last step closes the gap left when the list gets
    // shorter.
    if (index < scroll) scroll = index;
    if (index >= scroll + pageRows) scroll = index + 1 - pageRows;
    if (scroll + pageRows > rows.size()) scroll = rows.size() > pageRows ? rows.size() - pageRows : 0;
}

void ViewState::_Move(const std::vector<uint32_t>& rows, long delta) {
    if (rows.empty()) return;
    size_t index = SelectedIndex(rows);
    if (index == rows.size()) index = 0;
    const long last = static_cast<long>(rows.size()) - 1;
    // Signed, since the sum can fall below 0; the clamp also lets Home and End pass the whole row
    // count as the step.
    const long target = std::clamp(static_cast<long>(index) + delta, 0L, last);
    hasSelection = true;
    selectedSlot = rows[static_cast<size_t>(target)];
}

void ViewState::_Sort(SortKey key) {
    // A new order starts at its top: the selection goes to the first row, rather than the
    // view following the instrument selected before down the new order.
    if (key != sort) {
        // With no selection, Settle picks the first row of the new order.
        hasSelection = false;
        scroll = 0;
    }
    sort = key;
}

void ViewState::_HandleFilterKey(int key) {
    switch (key) {
        case kKeyEnter: editingFilter = false; return;
        case kKeyEscape:
            filter.clear();
            editingFilter = false;
            return;
        case kKeyBackspace:
        case '\b':
            if (!filter.empty()) filter.pop_back();
            return;
        default:
            // Ids are printable ASCII without blanks.
            if (key > ' ' && key < 127 && filter.size() < kMaxFilterLength) filter.push_back(static_cast<char>(key));
            return;
    }
}

void ViewState::HandleKey(int key, const std::vector<uint32_t>& rows, size_t pageRows) {
    if (key == kKeyNone || key == kKeyResize) return;
    // Help and filter typing come first because they take keys that mean something else later:
    // while typing, "q" and "s" are text.
    if (mode == Mode::Help) {
        if (key == 'q') {
            quit = true;
        } else {
            mode = beforeHelp;
        }
        return;
    }
    if (mode == Mode::Table && editingFilter) {
        _HandleFilterKey(key);
        scroll = 0;
        return;
    }
    // One row less than a page, so a row of the old page stays in view.
    const long page = static_cast<long>(pageRows > 1 ? pageRows - 1 : 1);
    switch (key) {
        case 'q': quit = true; return;
        case '?':
        case 'h':
            beforeHelp = mode;
            mode = Mode::Help;
            return;
        case kKeyUp: _Move(rows, -1); return;
        case kKeyDown: _Move(rows, 1); return;
        case kKeyPageUp: _Move(rows, -page); return;
        case kKeyPageDown: _Move(rows, page); return;
        case kKeyHome: _Move(rows, -static_cast<long>(rows.size())); return;
        case kKeyEnd: _Move(rows, static_cast<long>(rows.size())); return;
        default: break;
    }
    if (mode == Mode::Book) {
        if (key == kKeyEscape || key == kKeyBackspace || key == '\b' || key == kKeyLeft || key == 'b') {
            mode = Mode::Table;
        }
        return;
    }
    switch (key) {
        case '/': editingFilter = true; return;
        case kKeyEscape: filter.clear(); return;
        case 's': _Sort(sort == SortKey::Activity ? SortKey::Id : SortKey::Activity); return;
        case 'a': _Sort(SortKey::Activity); return;
        case 'i': _Sort(SortKey::Id); return;
        case kKeyEnter:
        case kKeyRight:
            // The book opens only on an instrument among the current rows.
            if (SelectedIndex(rows) < rows.size()) mode = Mode::Book;
            return;
        default: return;
    }
}

}  // namespace mdtop
