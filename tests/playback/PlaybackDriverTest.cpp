// The driver between a source and the publication path: the state at `from` first, then the
// changes in the source's order; after a hole the whole-table rows that differ, and no change
// older than them; slots by exchange; a failing source cut short with nothing invented.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "RecorderCsv.h"
#include "playback/Playback.h"
#include "playback/PlaybackSource.h"

namespace {

struct Published {
    char kind;  // 'S' a state at from, 'C' a change
    std::string id;
    uint32_t changeNo;
    uint32_t slot;
    bool operator==(const Published& o) const {
        return kind == o.kind && id == o.id && changeNo == o.changeNo && slot == o.slot;
    }
};

std::ostream& operator<<(std::ostream& os, const Published& p) {
    return os << p.kind << " " << p.id << " #" << p.changeNo << " @" << p.slot;
}

class RecordingSink : public PlaybackSink {
public:
    void Begin(uint64_t, uint64_t, uint64_t) override { began = true; }
    void BeginStates() override { inStates = true; }
    void State(const instrument& rec, uint32_t slot) override {
        EXPECT_TRUE(inStates);
        out.push_back({'S', reinterpret_cast<const char*>(rec.inst_id), rec.change_no, slot});
    }
    void EndStates() override { inStates = false; }
    void Change(const instrument& rec, uint32_t slot, uint64_t) override {
        EXPECT_FALSE(inStates);
        out.push_back({'C', reinterpret_cast<const char*>(rec.inst_id), rec.change_no, slot});
    }
    void Counts(int32_t s, int32_t i) override {
        shfe = s;
        ine = i;
    }
    void Progress(uint64_t) override {}
    void Idle() override {}
    void End(bool c) override {
        ended = true;
        complete = c;
    }
    std::vector<Published> out;
    bool began = false, inStates = false, ended = false, complete = false;
    int32_t shfe = 0, ine = 0;
};

PlaybackRow Row(uint64_t run, uint64_t seq, uint8_t source, uint16_t type, const char* id, uint32_t changeNo,
                uint16_t slot = kPlaybackNoSlot) {
    PlaybackRow r;
    memset(&r.rec, 0, sizeof r.rec);
    strncpy(reinterpret_cast<char*>(r.rec.inst_id), id, 15);
    r.rec.type = type;
    r.rec.change_no = changeNo;
    r.runId = run;
    r.seq = seq;
    r.source = source;
    r.exchangeNs = 1000 + seq;
    r.slot = slot;
    return r;
}

// A source of rows and holes given in order; `failAfter` rows, then an error.
class ScriptedSource : public PlaybackSource {
public:
    struct Item {
        bool hole;
        PlaybackRow row;
    };
    bool Open(std::string&) override { return true; }
    bool Instruments(std::vector<std::string>& ids, std::string&) override {
        for (const Item& i : items) ids.push_back(reinterpret_cast<const char*>(i.row.rec.inst_id));
        return true;
    }
    bool StartStates(std::vector<PlaybackRow>& rows, std::string&) override {
        rows = states;
        return true;
    }
    Next Read(PlaybackRow& row, std::string& text) override {
        if (at == failAt) {
            text = "the server went away";
            return Next::Error;
        }
        if (at >= items.size()) return Next::End;
        const Item& i = items[at++];
        if (i.hole) {
            text = "event lap";
            return Next::Hole;
        }
        row = i.row;
        return Next::Row;
    }
    std::string Describe() const override { return "a script"; }

    std::vector<PlaybackRow> states;
    std::vector<Item> items;
    size_t at = 0;
    size_t failAt = SIZE_MAX;
};

PlaybackSettings AllAtFullSpeed() {
    PlaybackSettings s;
    s.all = true;
    s.speed = 0;
    return s;
}

TEST(HistoryPlaybackDriver, StatesThenChangesHolesRestoreFromTheDumpAndSlotsGoByExchange) {
    ScriptedSource src;
    src.states = {Row(1, 0, 1, 0, "au2506", 7), Row(1, 0, 0, 1, "sc2505", 40)};
    src.items = {
        {false, Row(1, 1, 1, 0, "au2506", 7)},  // a dump with no hole before it: not published
        {false, Row(1, 2, 0, 0, "au2506", 8)},
        {false, Row(1, 3, 0, 0, "cu2501", 100)},  // first seen here: the next SHFE slot
        {true, {}},                               // the archive lost changes here
        {false, Row(1, 9, 1, 0, "au2506", 11)},   // the dump after it: au2506 moved on, published
        {false, Row(1, 9, 1, 0, "cu2501", 100)},  // unchanged: not published
        {false, Row(1, 9, 1, 1, "sc2505", 41)},   // moved on: published
        {false, Row(1, 9, 0, 0, "au2506", 11)},   // a change the dump already holds: not again
        {false, Row(1, 10, 0, 0, "au2506", 12)},
        {false, Row(1, 11, 1, 0, "au2506", 13)},  // a dump after changes, no hole: not published
        {false, Row(2, 0, 1, 1, "sc2505", 50)},   // a new publisher run: its dump is the state
        {false, Row(2, 1, 0, 1, "sc2505", 51)},
        {false, Row(2, 2, 0, 0, "ag2506", 3, 77)},  // the archived slot where the row has one
    };
    RecordingSink sink;
    int keep = 1;
    ASSERT_EQ(RunPlayback(AllAtFullSpeed(), src, sink, &keep), 0);
    const std::vector<Published> expected = {
        {'S', "au2506", 7, 0},      {'S', "sc2505", 40, 20479}, {'C', "au2506", 8, 0},  {'C', "cu2501", 100, 1},
        {'C', "au2506", 11, 0},     {'C', "sc2505", 41, 20479}, {'C', "au2506", 12, 0}, {'C', "sc2505", 50, 20479},
        {'C', "sc2505", 51, 20479}, {'C', "ag2506", 3, 77},
    };
    EXPECT_EQ(sink.out, expected);
    EXPECT_TRUE(sink.began && sink.ended && sink.complete);
    EXPECT_EQ(sink.shfe, 78);
    EXPECT_EQ(sink.ine, 1);
}

TEST(HistoryPlaybackDriver, AFailingSourceIsCutShortAndAStopIsNotComplete) {
    ScriptedSource src;
    src.items = {{false, Row(1, 1, 0, 0, "cu2501", 1)},
                 {false, Row(1, 2, 0, 0, "cu2501", 2)},
                 {false, Row(1, 3, 0, 0, "cu2501", 3)}};
    src.failAt = 2;
    RecordingSink sink;
    int keep = 1;
    EXPECT_EQ(RunPlayback(AllAtFullSpeed(), src, sink, &keep), -1);
    EXPECT_EQ(sink.out.size(), 2u);
    EXPECT_TRUE(sink.ended);
    EXPECT_FALSE(sink.complete);

    ScriptedSource stopped;
    stopped.items = src.items;
    RecordingSink sink2;
    keep = 0;
    EXPECT_EQ(RunPlayback(AllAtFullSpeed(), stopped, sink2, &keep), 0);
    EXPECT_TRUE(sink2.out.empty());
    EXPECT_TRUE(sink2.ended);
    EXPECT_FALSE(sink2.complete);
}

TEST(HistoryPlaybackDriver, InstsFilterAndUnknownEntriesRefuse) {
    ScriptedSource src;
    src.items = {{false, Row(1, 1, 0, 0, "cu2501", 1)}, {false, Row(1, 2, 0, 0, "au2506", 1)}};
    PlaybackSettings s = AllAtFullSpeed();
    s.all = false;
    s.insts = {"au"};
    RecordingSink sink;
    int keep = 1;
    ASSERT_EQ(RunPlayback(s, src, sink, &keep), 0);
    EXPECT_EQ(sink.out, (std::vector<Published>{{'C', "au2506", 1, 0}}));

    ScriptedSource again;
    again.items = src.items;
    s.insts = {"au", "zn2501"};
    RecordingSink none;
    EXPECT_EQ(RunPlayback(s, again, none, &keep), -1);
    EXPECT_TRUE(none.out.empty());
    EXPECT_FALSE(none.began);
}

// The CSV source: the day from the file's name, the state at `from` (last line at or before
// it), the window's changes, and the night past midnight on the next day.
TEST(HistoryPlaybackCsv, WindowStateAndNightPastMidnight) {
    const std::string path = "exanic_md_20270104_205959-" + std::to_string(getpid()) + ".csv";
    {
        std::ofstream f(path);
        f << MDFEED_RECORDER_CSV_HEADER;
        const char* tail =
            ",1.00,1,1.00,1.00,1,1.00,0,0.00,0,0.00,0,0.00,0,0.00,1,2.00,0,0.00,0,0.00,0,0.00,0,0.00,"
            "1,1.00,1,2.00,2.00,1.00\n";
        f << "0,cu2501,230000,0,1" << tail << "0,cu2501,235959,500,2" << tail << "1,sc2505,235959,900,5" << tail
          << "0,cu2501,000001,0,3" << tail << "1,sc2505,010000,0,6" << tail;
    }
    PlaybackSettings s = AllAtFullSpeed();
    s.source = PlaybackSettings::Source::Csv;
    s.csvFiles = {path};
    ASSERT_TRUE(ParseExchangeTime("2027-01-04 23:59:59.600", 480, s.fromNs));
    ASSERT_TRUE(ParseExchangeTime("2027-01-05 00:30:00", 480, s.toNs));
    RecordingSink sink;
    int keep = 1;
    ASSERT_EQ(RunPlayback(s, sink, &keep), 0);
    const std::vector<Published> expected = {{'S', "cu2501", 2, 0}, {'C', "sc2505", 5, 20479}, {'C', "cu2501", 3, 0}};
    EXPECT_EQ(sink.out, expected);
    unlink(path.c_str());
}

}  // namespace
