// The holes rows lost to the spool leave: consecutive lost batches of one run and one cause
// make one hole, bounded by their ring positions; a new run or another cause opens another;
// a kept batch closes them, and each becomes one spool_loss event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SpoolLoss.h"

using namespace mdarchive;

namespace {

// Feeds hand-built batches to a SpoolLoss and checks the holes it keeps. The helper here fills in
// just the fields that hole-keeping is tested on, and dumpRows counts those among rows that belong
// to a table dump. Losses go in first, Close ends the open hole, EventsOfClosed turns closed holes
// into a batch of events, and ForgetClosed then drops them. The tests follow that order, because
// events asked for after ForgetClosed would have no hole to tell of.
Batch Lost(Table table, uint64_t run, uint64_t first, uint64_t end, uint32_t rows, uint32_t dumpRows = 0) {
    Batch b;
    b.table = table;
    b.runId = run;
    b.firstSeq = first;
    b.endSeq = end;
    b.rows = rows;
    b.dumpRows = dumpRows;
    return b;
}

}  // namespace

TEST(SpoolLoss, LostBatchesMakeHolesNamedByTheirPositions) {
    constexpr auto kFull = LossCause::SpoolFull;
    constexpr auto kUnwritable = LossCause::SpoolUnwritable;
    struct Step {
        Batch batch;
        LossCause cause;
    };
    // A tick batch adds rows less dumpRows to updates and dumpRows to dumps, so the dump batch
    // with 64 of 64 adds 0 updates; an events batch adds its rows to events.
    struct Expected {
        uint64_t run, first, end, updates, dumps, events;
        LossCause cause;
    };
    struct Case {
        const char* what;
        std::vector<Step> lost;
        bool ticksLost;
        std::vector<Expected> holes;
    };
    // Batches need not arrive in position order: in the first case the events batch opens the hole
    // at 100 and the tick batch from 40 pulls its start back, giving 40 to 180 with 60 + 80 = 140
    // updates.
    const std::vector<Case> cases = {
        {"consecutive batches, events among them",
         {{Lost(Table::Events, 1, 100, 100, 2), kFull},
          {Lost(Table::Ticks, 1, 40, 100, 60), kFull},
          {Lost(Table::Ticks, 1, 100, 180, 80), kFull}},
         true,
         {{1, 40, 180, 140, 0, 2, kFull}}},
        {"a table dump among the updates",
         {{Lost(Table::Ticks, 1, 10, 20, 10), kFull}, {Lost(Table::Ticks, 1, 20, 20, 64, 64), kFull}},
         true,
         {{1, 10, 20, 10, 64, 0, kFull}}},
        {"a new publisher run opens a new hole",
         {{Lost(Table::Ticks, 1, 500, 600, 100), kFull}, {Lost(Table::Ticks, 2, 0, 30, 30), kFull}},
         true,
         {{1, 500, 600, 100, 0, 0, kFull}, {2, 0, 30, 30, 0, 0, kFull}}},
        {"the folder went read-only while the spool was full",
         {{Lost(Table::Ticks, 3, 0, 50, 50), kFull}, {Lost(Table::Ticks, 3, 50, 70, 20), kUnwritable}},
         true,
         {{3, 0, 50, 50, 0, 0, kFull}, {3, 50, 70, 20, 0, 0, kUnwritable}}},
        {"events alone", {{Lost(Table::Events, 4, 9, 9, 1), kUnwritable}}, false, {{4, 9, 9, 0, 0, 1, kUnwritable}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpoolLoss loss;
        for (const Step& s : c.lost) loss.Lost(s.batch, s.cause, "why");
        // A new run or cause closed the hole before it; the last stays open.
        EXPECT_EQ(loss.HasClosed(), c.holes.size() > 1);
        EXPECT_TRUE(loss.HasOpen());
        // Close tells whether tick rows were lost, so a hole of events alone gives false.
        EXPECT_EQ(loss.Close(), c.ticksLost);
        ASSERT_EQ(loss.Holes().size(), c.holes.size());
        for (size_t i = 0; i < c.holes.size(); ++i) {
            const Hole& h = loss.Holes()[i];
            const Expected& e = c.holes[i];
            EXPECT_EQ(h.runId, e.run);
            EXPECT_EQ(h.firstSeq, e.first);
            EXPECT_EQ(h.endSeq, e.end);
            EXPECT_EQ(h.updateRows, e.updates);
            EXPECT_EQ(h.dumpRows, e.dumps);
            EXPECT_EQ(h.eventRows, e.events);
            EXPECT_EQ(h.cause, e.cause);
            const std::string text = h.Describe();
            // The end is exclusive: 40 to 180 covers 140 positions.
            EXPECT_NE(text.find("ring positions " + std::to_string(e.first) + " to " + std::to_string(e.end)),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(e.cause == kFull ? "full spool" : "cannot be written"), std::string::npos) << text;
        }
        const Batch events = loss.EventsOfClosed(123);
        EXPECT_EQ(events.table, Table::Events);
        EXPECT_EQ(events.rows, c.holes.size());
        loss.ForgetClosed();
        EXPECT_TRUE(loss.Holes().empty());
        EXPECT_FALSE(loss.HasOpen());
    }
}

TEST(SpoolLoss, AKeptBatchClosesTheHoleAndTheNextLossOpensAnother) {
    SpoolLoss loss;
    // Same run and cause as the later loss, so the Close between them is what splits the holes.
    loss.Lost(Lost(Table::Ticks, 1, 0, 10, 10), LossCause::SpoolFull, "why");
    EXPECT_TRUE(loss.Close());
    EXPECT_FALSE(loss.Close()) << "nothing lost since";
    loss.Lost(Lost(Table::Ticks, 1, 20, 30, 10), LossCause::SpoolFull, "why");
    ASSERT_EQ(loss.Holes().size(), 2u) << "a kept batch between them: two holes";
    EXPECT_TRUE(loss.HasClosed());
    EXPECT_TRUE(loss.HasOpen());
    EXPECT_EQ(loss.EventsOfClosed(1).rows, 1u) << "only the closed one goes on record";
    loss.ForgetClosed();
    ASSERT_EQ(loss.Holes().size(), 1u);
    // ForgetClosed must leave the open hole, from 20, or its loss would never become an event.
    EXPECT_EQ(loss.Holes()[0].firstSeq, 20u);
}
