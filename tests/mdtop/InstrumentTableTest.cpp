// The table model: slots to exchanges, per-instrument rates, filtering and sorting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstrumentTable.h"
#include "Records.h"

using namespace mdtop;
using mdtop_test::Record;

namespace {

// Feeds made-up records into a table at times the tests choose, so rates come out as exact numbers
// and nothing has to wait. A rate needs two updates of the same slot; Rows then filters and orders
// what Update stored, and Ids turns the row pointers into strings that can be compared with an
// expected order. The slot rules are checked on their own, without a table.
std::vector<std::string> Ids(const std::vector<const InstrumentRow*>& rows) {
    std::vector<std::string> ids;
    for (const InstrumentRow* row : rows) ids.emplace_back(IdOf(row->record));
    return ids;
}

}  // namespace

TEST(MdtopSlots, ExchangeAndNumberFollowTheSlotRule) {
    struct Case {
        uint32_t slot;
        const char* exchange;
        uint32_t number;
    };
    // Up to 16383 the number is the slot itself. From 16384 on it counts down from the top: 20479
    // - 16384 = 4095, and 20479 - 20470 = 9.
    for (const Case& c : {Case{0, "SHFE", 0}, Case{16383, "SHFE", 16383}, Case{16384, "INE", 4095},
                          Case{20479, "INE", 0}, Case{20470, "INE", 9}}) {
        EXPECT_STREQ(ExchangeOfSlot(c.slot), c.exchange) << c.slot;
        EXPECT_EQ(InstrumentNumberOfSlot(c.slot), c.number) << c.slot;
    }
}

TEST(MdtopSlots, IdStopsAtFifteenCharactersAndBlankMeansNotSubscribed) {
    instrument r = Record("", 0);
    memset(r.inst_id, 'x', sizeof r.inst_id);  // no NUL at all
    // With no terminator in the array, the length has to come from a fixed bound and not from a
    // search for NUL.
    EXPECT_EQ(IdOf(r).size(), 15u);
    EXPECT_TRUE(IsSubscribed(r));
    EXPECT_FALSE(IsSubscribed(Record("", 1)));
    // A leading blank is enough to count as not subscribed, whatever follows it.
    EXPECT_FALSE(IsSubscribed(Record(" cu2409", 1)));
}

TEST(MdtopTable, RateIsChangesPerSecondSmoothedAndRestartsWhenTheBookIsRebuilt) {
    struct Step {
        const char* id;
        uint32_t changeNo;
        double at;
        double rate;  // expected after the step
    };
    // Weight 1/2 for the newest interval.
    const Step steps[] = {
        {"cu2409", 100, 0.0, 0},                             // first sight: no rate yet
        {"cu2409", 110, 1.0, 5},                             // 10/s -> 0.5*10
        {"cu2409", 130, 2.0, 12.5},                          // 20/s -> 0.5*20 + 0.5*5
        {"cu2409", 130, 2.5, 6.25},                          // quiet half second
        {"cu2409", 7, 3.0, 0},                               // change number went back: a new snapshot
        {"cu2409", 17, 4.0, 5},     {"al2409", 50, 5.0, 0},  // another instrument in the slot
    };
    InstrumentTable table;
    // All steps go to slot 3 of one table, so each expected rate builds on the step before. The
    // quiet step gives 0.5*0 + 0.5*12.5 = 6.25, and the last one must not count the move from 17
    // to 50 as changes, because the id differs.
    for (const Step& s : steps) {
        table.Update(3, Record(s.id, s.changeNo), s.at);
        const InstrumentRow* row = table.Find(3);
        ASSERT_NE(row, nullptr);
        EXPECT_DOUBLE_EQ(row->updatesPerSecond, s.rate) << s.id << " " << s.changeNo << " at " << s.at;
        EXPECT_EQ(row->record.change_no, s.changeNo);
    }
    EXPECT_EQ(table.Size(), 1u);
}

TEST(MdtopTable, FilterByIdPrefixIgnoringCaseAndSortByActivityOrId) {
    InstrumentTable table;
    struct Inst {
        uint32_t slot;
        const char* id;
        uint32_t delta;  // changes in the second second
    };
    const Inst insts[] = {
        {0, "cu2409", 5}, {1, "al2409", 50}, {2, "cu2410", 50}, {20479, "sc2409", 20}, {20478, "cu2409C72000", 0}};
    // The first pass at 0 only sets the base; the second, a second later, gives each row half its
    // delta as a rate, so 50 becomes 25 and the order by delta is kept.
    for (const Inst& i : insts) table.Update(i.slot, Record(i.id, 1), 0);
    for (const Inst& i : insts) table.Update(i.slot, Record(i.id, 1 + i.delta), 1);

    struct Case {
        const char* prefix;
        SortKey key;
        std::vector<std::string> ids;
    };
    // The option cu2409C72000 sits in an INE slot, so by id it comes after cu2410, although the
    // text alone would put it before.
    const Case cases[] = {
        // Most active first; equal rates keep slot order.
        {"", SortKey::Activity, {"al2409", "cu2410", "sc2409", "cu2409", "cu2409C72000"}},
        // SHFE before INE, each by id.
        {"", SortKey::Id, {"al2409", "cu2409", "cu2410", "cu2409C72000", "sc2409"}},
        {"cu", SortKey::Id, {"cu2409", "cu2410", "cu2409C72000"}},
        {"CU24", SortKey::Activity, {"cu2410", "cu2409", "cu2409C72000"}},
        {"cu2409", SortKey::Id, {"cu2409", "cu2409C72000"}},
        {"cu2409c", SortKey::Id, {"cu2409C72000"}},
        {"zz", SortKey::Id, {}},
        {"cu2409C720001", SortKey::Id, {}},  // longer than the id
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ids(table.Rows(c.prefix, c.key)), c.ids) << "prefix [" << c.prefix << "]";
    }
}

TEST(MdtopTable, RetainDropsSlotsNoLongerInUse) {
    InstrumentTable table;
    for (uint32_t slot : {0u, 1u, 2u, 20479u}) table.Update(slot, Record("x" + std::to_string(slot), 1), 0);
    // The list names the slots to keep, not those to drop.
    table.Retain({1, 20479});
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_EQ(table.Find(0), nullptr);
    EXPECT_NE(table.Find(1), nullptr);
    EXPECT_EQ(table.Find(2), nullptr);
    EXPECT_NE(table.Find(20479), nullptr);
}
