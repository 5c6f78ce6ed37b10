// The link to the publisher: waiting for one, noticing it stop, die or restart (and
// attaching again), keeping the last whole copy of a record that is being rewritten.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeFeedSource.h"
#include "FeedMonitor.h"
#include "Records.h"

using namespace mdtop;
using mdtop_test::FakeFeedSource;
using mdtop_test::Record;

namespace {

// Two SHFE instruments (slots 0, 1) and one INE (slot 20479).
void FillMarket(FakeFeedSource& source, uint32_t changeNo) {
    // INE slots are filled from the top down, so an ineCount of 1 covers slot 20479 and nothing
    // else.
    source.status.shfeCount = 2;
    source.status.ineCount = 1;
    source.records[0] = Record("cu2409", changeNo, 72010);
    source.records[1] = Record("al2409", changeNo, 19505);
    source.records[20479] = Record("sc2409", changeNo, 600.1);
}

}  // namespace

TEST(MdtopMonitor, WaitsForAPublisherThenShowsItsTable) {
    FakeFeedSource source;
    // The reason text given here must come back inside the notice, between the fixed opening and
    // "waiting for one".
    source.attachResult = {AttachOutcome::NoPublisher, "no table segment for key file /k/e"};
    FeedMonitor monitor(source);
    EXPECT_EQ(monitor.Start(0).outcome, AttachOutcome::NoPublisher);
    EXPECT_EQ(monitor.GetLink(), Link::Waiting);
    EXPECT_EQ(monitor.Notice(), "no publisher running: no table segment for key file /k/e; waiting for one");

    // Attempts are spaced by the retry interval.
    monitor.Refresh(0.5);
    // Start at 0 was the first attempt; half a second later is too soon for another, a full second
    // is not.
    EXPECT_EQ(source.attaches, 1);
    monitor.Refresh(1.0);
    EXPECT_EQ(source.attaches, 2);
    EXPECT_EQ(monitor.Table().Size(), 0u);

    FillMarket(source, 10);
    source.attachResult = {AttachOutcome::Attached, ""};
    monitor.Refresh(2.0);
    // One Refresh both attaches and reads the table, so the link, the cleared notice and the three
    // rows are all checked without a further call.
    EXPECT_EQ(source.attaches, 3);
    EXPECT_EQ(monitor.GetLink(), Link::Live);
    EXPECT_EQ(monitor.Notice(), "");
    EXPECT_EQ(monitor.Table().Size(), 3u);
    ASSERT_NE(monitor.Table().Find(20479), nullptr);
    EXPECT_EQ(monitor.Table().Find(20479)->record.last_px, 600.1);
}

// Each case takes a fresh source and monitor, attaches while the publisher is alive, and only then
// sets the state and heartbeat age, so what is tested is the change from a live link.
TEST(MdtopMonitor, TellsWhenThePublisherStopsOrFallsSilentAndKeepsItsLastData) {
    struct Case {
        HandlerState state;
        double heartbeatAge;
        Link link;
        const char* notice;
    };
    // Age decides first: 1.9 s still counts as alive and 2.5 s does not, and a Snapshot state does
    // not help a heartbeat 30 s old. Stopped means gone even with a beat only 0.2 s old, and the
    // notice then says "stopped" where the others say "silent".
    const Case cases[] = {
        {HandlerState::Live, 0.05, Link::Live, ""},
        {HandlerState::Live, 1.9, Link::Live, ""},
        {HandlerState::Live, 2.5, Link::Gone, "no publisher running: pid 100 silent, heartbeat 2.5 s ago"},
        {HandlerState::Stopped, 0.2, Link::Gone, "no publisher running: pid 100 stopped, heartbeat 0.2 s ago"},
        {HandlerState::Snapshot, 30, Link::Gone, "no publisher running: pid 100 silent, heartbeat 30.0 s ago"},
    };
    for (const Case& c : cases) {
        FakeFeedSource source;
        FillMarket(source, 10);
        FeedMonitor monitor(source);
        ASSERT_EQ(monitor.Start(0).outcome, AttachOutcome::Attached);
        source.status.state = c.state;
        source.status.heartbeatAgeSeconds = c.heartbeatAge;
        source.records[0] = Record("cu2409", 11, 72020);
        monitor.Refresh(1);
        EXPECT_EQ(monitor.GetLink(), c.link) << c.heartbeatAge;
        // An empty expected text would match the start of any notice, so this case compares the
        // whole string; the others compare a prefix and leave the rest of the notice free.
        if (c.notice[0] == '\0') {
            EXPECT_EQ(monitor.Notice(), "") << c.heartbeatAge;
        } else {
            EXPECT_EQ(monitor.Notice().substr(0, strlen(c.notice)), c.notice) << c.heartbeatAge;
        }
        EXPECT_EQ(monitor.Table().Size(), 3u) << "the last picture stays";
        // A publisher that is gone must not leave its last rate on show.
        if (c.link == Link::Gone) {
            EXPECT_EQ(monitor.UpdatesPerSecond(), 0);
        }
    }
}

TEST(MdtopMonitor, ARestartedPublisherIsAttachedAfreshAndItsTableReadAgain) {
    FakeFeedSource source;
    FillMarket(source, 10);
    FeedMonitor monitor(source);
    ASSERT_EQ(monitor.Start(0).outcome, AttachOutcome::Attached);
    // Start saw a count of 0, so this refresh has a real rate, which the restart below must then
    // bring to 0.
    source.status.counters.published = 1000;
    monitor.Refresh(1);
    ASSERT_EQ(monitor.Table().Size(), 3u);

    // A new process: pid, start and epoch change; its table has one instrument so far.
    source.status.writerPid = 200;
    // The published count falls from 1000 to 5 as well; a difference taken across the two
    // publishers would be meaningless.
    source.status.writerStart = 2000;
    source.status.epoch = 7;
    source.status.counters.published = 5;
    source.status.shfeCount = 1;
    source.status.ineCount = 0;
    source.status.state = HandlerState::Snapshot;
    source.records[0] = Record("cu2409", 3, 72000);
    monitor.Refresh(2);
    EXPECT_EQ(monitor.Table().Size(), 3u) << "the last picture stays while the new one starts";
    EXPECT_EQ(monitor.UpdatesPerSecond(), 0) << "no rate across two publishers";
    source.status.state = HandlerState::Live;
    monitor.Refresh(2.5);
    // Two refreshes have passed since the pid changed, yet there is one detach and one further
    // attach: the restart is handled once and not again when the state turns Live.
    EXPECT_EQ(source.detaches, 1);
    EXPECT_EQ(source.attaches, 2);
    EXPECT_EQ(monitor.GetLink(), Link::Live);
    EXPECT_EQ(monitor.Notice(), "publisher restarted (pid 100 -> pid 200, epoch 7); reattached");
    // The rows in slots 1 and 20479 came from the old publisher and lie beyond the new counts, so
    // they go with the first read of the new table.
    EXPECT_EQ(monitor.Table().Size(), 1u);
    EXPECT_EQ(monitor.Table().Find(0)->record.change_no, 3u);

    // The notice is of a past event: it goes after a while.
    monitor.Refresh(2 + FeedMonitor::kNoticeSeconds + 0.1);
    // The time runs from the refresh at 2, where the new pid was first seen; counted from 2.5, the
    // notice would still be up here.
    EXPECT_EQ(monitor.Notice(), "");
}

// Steps through three refreshes: the old publisher silent, a new pid with no beat of its own, then
// a beat. The restart may be told only at the third, since until then nothing shows that the new
// process is alive.
TEST(MdtopMonitor, ARestartSeenBeforeTheNewPublisherBeatsIsToldOnceItIsAlive) {
    FakeFeedSource source;
    FillMarket(source, 10);
    FeedMonitor monitor(source);
    ASSERT_EQ(monitor.Start(0).outcome, AttachOutcome::Attached);
    // Killed: its heartbeat ages.
    source.status.heartbeatAgeSeconds = 3;
    monitor.Refresh(1);
    ASSERT_EQ(monitor.GetLink(), Link::Gone);
    // The next one has written its pid but not yet its heartbeat.
    source.status.writerPid = 200;
    source.status.writerStart = 2000;
    source.status.state = HandlerState::Starting;
    monitor.Refresh(3);
    // The heartbeat age is still the 3 s left by the killed publisher, so a new pid alone does not
    // make the link live.
    EXPECT_EQ(monitor.GetLink(), Link::Gone);
    // The 34 characters end inside "silent", which leaves the heartbeat age out of the comparison.
    EXPECT_EQ(monitor.Notice().substr(0, 34), "no publisher running: pid 200 sile");
    // Its snapshot phase begins (a new epoch) as its heartbeat starts.
    source.status.epoch = 2;
    source.status.state = HandlerState::Snapshot;
    source.status.heartbeatAgeSeconds = 0.01;
    monitor.Refresh(4);
    EXPECT_EQ(monitor.GetLink(), Link::Live);
    // The text says epoch 1 although the header now holds 2: it keeps the epoch read at 3, when
    // the new pid was first seen. The step to epoch 2 must not replace it with the new epoch
    // notice.
    EXPECT_EQ(monitor.Notice(), "publisher restarted (pid 100 -> pid 200, epoch 1); reattached");
    // Here the display time counts from 4, when the notice first appeared, and not from 3, when
    // the pid changed. It is up just before the limit and gone exactly at it.
    monitor.Refresh(4 + FeedMonitor::kNoticeSeconds - 0.1);
    EXPECT_EQ(monitor.Notice(), "publisher restarted (pid 100 -> pid 200, epoch 1); reattached");
    monitor.Refresh(4 + FeedMonitor::kNoticeSeconds);
    EXPECT_EQ(monitor.Notice(), "");
}

// Pid and start time stay as they were; those tell a new process from a new run of the same one,
// so only the notice changes.
TEST(MdtopMonitor, ANewEpochOfTheSamePublisherIsNoticedWithoutReattaching) {
    FakeFeedSource source;
    FillMarket(source, 10);
    FeedMonitor monitor(source);
    ASSERT_EQ(monitor.Start(0).outcome, AttachOutcome::Attached);
    source.status.epoch = 2;
    source.status.counters.snapshotPhases = 2;
    source.status.counters.recoveries = 1;
    monitor.Refresh(1);
    // The single attach is the one made by Start.
    EXPECT_EQ(source.attaches, 1);
    EXPECT_EQ(monitor.Notice(), "new run epoch 2 (snapshot phases 2, recoveries 1)");
}

TEST(MdtopMonitor, UpdatesPerSecondComeFromThePublishedCounter) {
    FakeFeedSource source;
    FillMarket(source, 10);
    FeedMonitor monitor(source);
    // Set before Start, so that 100 is the base of the first difference and not counted as
    // updates.
    source.status.counters.published = 100;
    ASSERT_EQ(monitor.Start(0).outcome, AttachOutcome::Attached);
    source.status.counters.published = 1100;
    monitor.Refresh(0.5);
    // 1100 - 100 = 1000 updates in 0.5 s gives 2000 per second.
    EXPECT_DOUBLE_EQ(monitor.UpdatesPerSecond(), 2000);
    monitor.Refresh(1.0);
    // No smoothing here, unlike the rate of a single row: one quiet interval brings it straight to
    // 0, where a half weight would leave 1000.
    EXPECT_DOUBLE_EQ(monitor.UpdatesPerSecond(), 0);
}

TEST(MdtopMonitor, ARecordWithoutAWholeCopyKeepsItsLastWholeCopy) {
    FakeFeedSource source;
    FillMarket(source, 10);
    FeedMonitor monitor(source);
    ASSERT_EQ(monitor.Start(0).outcome, AttachOutcome::Attached);
    source.records[0] = Record("cu2409", 11, 72030);
    source.records[1] = Record("al2409", 11, 19510);
    // Both records have changed but only slot 0 is held back, so slot 1 shows that one busy record
    // does not stop the others from being read.
    source.busy = {0};
    monitor.Refresh(1);
    EXPECT_EQ(monitor.TornLastRefresh(), 1u);
    ASSERT_NE(monitor.Table().Find(0), nullptr) << "a busy record stays listed";
    EXPECT_EQ(monitor.Table().Find(0)->record.change_no, 10u);
    EXPECT_EQ(monitor.Table().Find(0)->record.last_px, 72010);
    EXPECT_EQ(monitor.Table().Find(1)->record.change_no, 11u);
    source.busy.clear();
    monitor.Refresh(2);
    EXPECT_EQ(monitor.Table().Find(0)->record.last_px, 72030);
}

TEST(MdtopMonitor, WhileTheTableIsRebuiltTheLastPictureStays) {
    FakeFeedSource source;
    FillMarket(source, 10);
    FeedMonitor monitor(source);
    ASSERT_EQ(monitor.Start(0).outcome, AttachOutcome::Attached);
    // One monitor goes through all three states in turn, so the picture has to survive several
    // refreshes and not just the first.
    for (HandlerState state : {HandlerState::Starting, HandlerState::Snapshot, HandlerState::Unknown}) {
        source.status.state = state;
        source.status.shfeCount = 0;  // cleared
        source.status.ineCount = 0;
        source.records.clear();
        const int copies = source.copies;
        monitor.Refresh(1);
        // The fake counts a copy before it looks at the slot, so an equal count proves that not
        // even a failing read was tried.
        EXPECT_EQ(source.copies, copies) << StateName(state) << ": no record is read";
        EXPECT_EQ(monitor.Table().Size(), 3u) << StateName(state);
    }
    source.status.state = HandlerState::Replay;
    FillMarket(source, 20);
    // FillMarket sets the counts to 2 and 1, so they have to be lowered after it. Slots 1 and
    // 20479 still hold records in the source; the counts alone put them out of use.
    source.status.shfeCount = 1;
    source.status.ineCount = 0;
    monitor.Refresh(2);
    EXPECT_EQ(monitor.Table().Size(), 1u) << "slots out of use are dropped once the table is whole";
    EXPECT_EQ(monitor.Table().Find(0)->record.change_no, 20u);
}

TEST(MdtopMonitor, UnsubscribedSlotsAndCountsBeyondTheTableAreNotListed) {
    FakeFeedSource source;
    FillMarket(source, 10);
    // Inside the count but with a blank id, so the slot is read and then left out.
    source.records[1] = Record("", 0);
    source.status.shfeCount = 100000;  // clamped to the SHFE range
    source.status.ineCount = -5;
    FeedMonitor monitor(source);
    ASSERT_EQ(monitor.Start(0).outcome, AttachOutcome::Attached);
    // Only slot 0 is left: slot 1 has no id, the slots after it read as zero bytes, and slot 20479
    // is not reached with a negative count.
    EXPECT_EQ(monitor.Table().Size(), 1u);
    // Slots 0 to 16383 are tried once each, and the negative INE count adds none.
    EXPECT_EQ(source.copies, 16384);
}
