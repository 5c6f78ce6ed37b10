// What the user looks at and how keys change it: the table or one instrument's book,
// the sort order, the id filter, the selected instrument and its scroll position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "InstrumentTable.h"

namespace mdtop {

// Keys as mdtop sees them; printable characters are their own codes.
enum Key : int {
    kKeyNone = -1,
    kKeyEnter = '\n',
    kKeyEscape = 27,
    kKeyBackspace = 127,
    kKeyUp = 0x1000,
    kKeyDown,
    kKeyLeft,
    kKeyRight,
    kKeyPageUp,
    kKeyPageDown,
    kKeyHome,
    kKeyEnd,
    kKeyResize,
};

enum class Mode { Table, Book, Help };

constexpr size_t kMaxFilterLength = 15;  // an id has at most 15 characters

struct ViewState {
    Mode mode = Mode::Table;
    Mode beforeHelp = Mode::Table;
    SortKey sort = SortKey::Activity;
    std::string filter;
    bool editingFilter = false;
    bool hasSelection = false;
    uint32_t selectedSlot = 0;  // the selection follows the instrument when rows move
    size_t scroll = 0;          // first row shown
    bool quit = false;

    // Applies one key. `rows` are the slots of the table's rows as shown now, `pageRows`
    // how many fit on the screen.
    void HandleKey(int key, const std::vector<uint32_t>& rows, size_t pageRows);
    // Keeps the selection on a row that exists (the first when it vanished) and inside the
    // visible page; call before drawing the table.
    void Settle(const std::vector<uint32_t>& rows, size_t pageRows);
    // Index of the selected row in `rows`, or rows.size() when none.
    size_t SelectedIndex(const std::vector<uint32_t>& rows) const;

private:
    void _Move(const std::vector<uint32_t>& rows, long delta);
    void _HandleFilterKey(int key);
    void _Sort(SortKey key);
};

}  // namespace mdtop
