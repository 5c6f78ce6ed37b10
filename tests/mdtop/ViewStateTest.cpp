// Keys: what each key sequence leaves the view in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ViewState.h"

using namespace mdtop;

namespace {

// Feeds key codes to ViewState without a terminal and checks the state they leave. HandleKey
// applies one key; Settle then fits selection and scroll to the row list it is given, so a change
// of rows takes effect there. The case tables go through Play, which alternates the two on one
// fixed list, while the later tests also call them directly to swap the list between steps. Rows
// are slot numbers in display order, so a row's index and its slot differ.
const std::vector<uint32_t> kRows = {7, 3, 20479, 12, 5, 9, 1, 20470};
// Eight rows on pages of three leave 8 - 3 = 5 as the largest scroll.
constexpr size_t kPage = 3;

// Plays `keys` on a settled view as the program does: settle, key, settle.
ViewState Play(const std::vector<int>& keys, ViewState view = ViewState{}) {
    // The first Settle selects the top row, slot 7, so that the first key already finds a
    // selection.
    view.Settle(kRows, kPage);
    for (int key : keys) {
        view.HandleKey(key, kRows, kPage);
        view.Settle(kRows, kPage);
    }
    return view;
}

std::vector<int> Keys(const std::string& text) { return std::vector<int>(text.begin(), text.end()); }

}  // namespace

TEST(MdtopKeys, ModesFilterSortAndQuit) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        Mode mode;
        std::string filter;
        bool editing;
        SortKey sort;
        bool quit;
    };
    // Play passes the full list whatever the filter says, so what is checked is the filter's text,
    // not which rows it leaves. Of the 20 letters a to t the first 15 stay, up to o. After i and a
    // the sort is back at its start value, as after two s.
    const Case cases[] = {
        {"nothing", {}, Mode::Table, "", false, SortKey::Activity, false},
        {"q quits", Keys("q"), Mode::Table, "", false, SortKey::Activity, true},
        {"s toggles the sort", Keys("s"), Mode::Table, "", false, SortKey::Id, false},
        {"s twice", Keys("ss"), Mode::Table, "", false, SortKey::Activity, false},
        {"i and a", Keys("ia"), Mode::Table, "", false, SortKey::Activity, false},
        {"typing a filter", Keys("/cu"), Mode::Table, "cu", true, SortKey::Activity, false},
        {"Enter keeps it", Keys("/cu\n"), Mode::Table, "cu", false, SortKey::Activity, false},
        {"in the filter q and s are text", Keys("/sq"), Mode::Table, "sq", true, SortKey::Activity, false},
        {"Backspace", {'/', 'c', 'u', 'x', kKeyBackspace}, Mode::Table, "cu", true, SortKey::Activity, false},
        {"Backspace on empty", {'/', kKeyBackspace, kKeyBackspace}, Mode::Table, "", true, SortKey::Activity, false},
        {"Esc clears", {'/', 'c', 'u', kKeyEscape}, Mode::Table, "", false, SortKey::Activity, false},
        {"Esc in the table clears",
         {'/', 'c', 'u', '\n', kKeyEscape},
         Mode::Table,
         "",
         false,
         SortKey::Activity,
         false},
        {"blanks are not text", Keys("/c u"), Mode::Table, "cu", true, SortKey::Activity, false},
        {"at most 15 characters", Keys("/abcdefghijklmnopqrst"), Mode::Table, "abcdefghijklmno", true,
         SortKey::Activity, false},
        {"Enter opens the book", Keys("\n"), Mode::Book, "", false, SortKey::Activity, false},
        {"Esc goes back", {'\n', kKeyEscape}, Mode::Table, "", false, SortKey::Activity, false},
        {"so does Left", {'\n', kKeyLeft}, Mode::Table, "", false, SortKey::Activity, false},
        {"s does nothing in the book", Keys("\ns"), Mode::Book, "", false, SortKey::Activity, false},
        {"q quits the book", Keys("\nq"), Mode::Book, "", false, SortKey::Activity, true},
        {"help", Keys("?"), Mode::Help, "", false, SortKey::Activity, false},
        {"any key leaves help", Keys("?x"), Mode::Table, "", false, SortKey::Activity, false},
        {"help from the book returns there", Keys("\n?x"), Mode::Book, "", false, SortKey::Activity, false},
        {"q in help quits", Keys("?q"), Mode::Help, "", false, SortKey::Activity, true},
        {"a resize changes nothing", {kKeyResize, kKeyNone}, Mode::Table, "", false, SortKey::Activity, false},
    };
    for (const Case& c : cases) {
        const ViewState v = Play(c.keys);
        EXPECT_EQ(v.mode, c.mode) << c.name;
        EXPECT_EQ(v.filter, c.filter) << c.name;
        EXPECT_EQ(v.editingFilter, c.editing) << c.name;
        EXPECT_EQ(v.sort, c.sort) << c.name;
        // Quitting is only a flag: q in the book or in help leaves the mode as it was.
        EXPECT_EQ(v.quit, c.quit) << c.name;
    }
}

TEST(MdtopKeys, SelectionMovesAndStaysOnThePage) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        uint32_t selected;
        size_t scroll;
    };
    // Paging moves by 3 - 1 = 2 rows: twice from index 0 gives index 4, slot 5, and scroll 4 - 3 +
    // 1 = 2 puts it on the page's last line. Page up from the end goes from index 7 to 5, slot 9,
    // which is on the page already, so scroll stays 5.
    const Case cases[] = {
        {"first row at start", {}, 7, 0},
        {"down", {kKeyDown}, 3, 0},
        {"down thrice scrolls", {kKeyDown, kKeyDown, kKeyDown}, 12, 1},
        {"up at the top stays", {kKeyUp, kKeyUp}, 7, 0},
        {"end", {kKeyEnd}, 20470, 5},
        {"end then down stays", {kKeyEnd, kKeyDown}, 20470, 5},
        {"page down moves a page less one", {kKeyPageDown}, 20479, 0},
        {"page down twice", {kKeyPageDown, kKeyPageDown}, 5, 2},
        {"home", {kKeyEnd, kKeyHome}, 7, 0},
        {"page up", {kKeyEnd, kKeyPageUp}, 9, 5},
        {"moves in the book too", {'\n', kKeyDown}, 3, 0},
    };
    for (const Case& c : cases) {
        const ViewState v = Play(c.keys);
        EXPECT_TRUE(v.hasSelection) << c.name;
        EXPECT_EQ(v.selectedSlot, c.selected) << c.name;
        EXPECT_EQ(v.scroll, c.scroll) << c.name;
    }
}

TEST(MdtopKeys, SelectionFollowsTheInstrumentWhenRowsMoveAndFallsBackWhenItGoes) {
    ViewState v = Play({kKeyDown, kKeyDown});  // slot 20479, row 2
    ASSERT_EQ(v.selectedSlot, 20479u);
    const std::vector<uint32_t> resorted = {20479, 7, 3};
    // The selection holds on to the slot, not the row index: 20479 goes from index 2 to 0.
    v.Settle(resorted, kPage);
    EXPECT_EQ(v.selectedSlot, 20479u);
    EXPECT_EQ(v.SelectedIndex(resorted), 0u);

    const std::vector<uint32_t> filtered = {9, 1};
    v.Settle(filtered, kPage);
    EXPECT_EQ(v.selectedSlot, 9u);
    EXPECT_EQ(v.scroll, 0u);

    // No rows: Enter opens nothing.
    v.HandleKey(kKeyEnter, {}, kPage);
    // The view was not settled on the empty list and still has slot 9 selected; the lack of rows
    // alone keeps Enter from opening the book.
    EXPECT_EQ(v.mode, Mode::Table);
    ViewState empty;
    empty.Settle({}, kPage);
    empty.HandleKey(kKeyEnter, {}, kPage);
    EXPECT_EQ(empty.mode, Mode::Table);
    EXPECT_FALSE(empty.hasSelection);
}

// A new order starts at its top: after s the first rows of the new order are on the screen and
// the first is selected, however far down the old selection was.
TEST(MdtopKeys, ANewSortOrderShowsItsTopRows) {
    ViewState v;
    std::vector<uint32_t> byActivity, byId;
    for (uint32_t slot = 0; slot < 40; ++slot) {
        byActivity.push_back(39 - slot);
        byId.push_back(slot);
    }
    const size_t page = 10;
    v.Settle(byActivity, page);
    // No Settle between the five steps: HandleKey moves the selection itself, from slot 39 to 39 -
    // 5 = 34.
    for (int i = 0; i < 5; ++i) v.HandleKey(kKeyDown, byActivity, page);  // slot 34, on the first page
    v.Settle(byActivity, page);
    ASSERT_EQ(v.selectedSlot, 34u);
    v.HandleKey('s', byActivity, page);
    // Following slot 34 as usual would end at index 34 with scroll 34 - 10 + 1 = 25; the change of
    // sort overrides that at this Settle.
    v.Settle(byId, page);  // slot 34 is far down the order by id
    EXPECT_EQ(v.sort, SortKey::Id);
    EXPECT_EQ(v.scroll, 0u);
    EXPECT_EQ(v.selectedSlot, 0u);
    v.HandleKey('i', byId, page);  // the order it has already: nothing moves
    v.HandleKey(kKeyDown, byId, page);
    v.Settle(byId, page);
    // Had i asked for the top again, this Settle would have gone back to slot 0.
    EXPECT_EQ(v.selectedSlot, 1u);
    v.HandleKey('i', byId, page);
    v.Settle(byId, page);
    EXPECT_EQ(v.selectedSlot, 1u);
}
