// The exchange clock's day and time from HHMMSS and the host's receive time, the names the
// archive accepts for its database and tables, and the schema text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ArchiveSchema.h"

using namespace mdarchive;

namespace {

constexpr uint64_t kSec = 1000000000ull;
// 2026-12-15 00:00:00 UTC.
constexpr uint64_t kDay = 1797292800ull;

}  // namespace

TEST(ExchangeTime, DayAndTimeFollowTheExchangeClock) {
    struct Case {
        const char* what;
        uint32_t updateTime;
        uint16_t milli;
        uint64_t recvNs;
        int offsetMinutes;
        uint32_t day;
        uint64_t ns;
    };
    const std::vector<Case> cases = {
        // 09:30:00.500 in UTC+8 is 01:30:00.500 UTC on the same day.
        {"morning session", 93000, 500, (kDay + 3600 + 1800) * kSec + 600000000, 480, 20261215,
         (kDay + 3600 + 1800) * kSec + 500000000},
        // The host receives at 23:59:59.999 exchange time an update stamped 00:00:00.010
        // of the next day: the update belongs to the next day.
        {"update just past midnight", 0, 10, (kDay + 16 * 3600 - 1) * kSec + 999000000, 480, 20261216,
         (kDay + 16 * 3600) * kSec + 10000000},
        // Received just after midnight, stamped just before: the day before, whose night
        // session belongs to the next trading day.
        {"update just before midnight", 235959, 990, (kDay + 16 * 3600) * kSec + 5000000, 480, 20261216,
         (kDay + 16 * 3600 - 1) * kSec + 990000000},
        {"utc clock", 120000, 0, (kDay + 12 * 3600 + 3) * kSec, 0, 20261215, (kDay + 12 * 3600) * kSec},
        // Night session 21:00 exchange time = 13:00 UTC, dated the next trading day.
        {"night session", 210000, 0, (kDay + 13 * 3600) * kSec, 480, 20261216, (kDay + 13 * 3600) * kSec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExchangeTime t = ExchangeTimeOf(c.updateTime, c.milli, c.recvNs, c.offsetMinutes);
        EXPECT_EQ(t.tradingDay, c.day);
        EXPECT_EQ(t.ns, c.ns);
    }
}

TEST(ArchiveNames, OnlyPlainIdentifiersAreAccepted) {
    struct Case {
        std::string name;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"mdfeed", true},
        {"ticks_2026", true},
        {"_t", true},
        {"", false},
        {"1ticks", false},
        {"ticks;DROP", false},
        {"a`b", false},
        {"db.table", false},
        {"ticks ", false},
        {std::string(65, 'a'), false},
        {std::string(64, 'a'), true},
        {"tick's", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidIdentifier(c.name), c.ok) << "'" << c.name << "'";
}

TEST(ArchiveSchema, TheTextCreatesBothTablesWithEveryColumn) {
    Names names;
    names.database = "history";
    const std::string text = SchemaText(names);
    EXPECT_NE(text.find("CREATE DATABASE IF NOT EXISTS `history`"), std::string::npos) << text;
    for (Table table : {Table::Ticks, Table::Events}) {
        const std::string sql = CreateTableSql(names, table);
        EXPECT_NE(text.find(sql), std::string::npos);
        EXPECT_NE(sql.find("ReplacingMergeTree"), std::string::npos);
        EXPECT_NE(sql.find("PARTITION BY intDiv("), std::string::npos);
        for (const Column& c : ColumnsOf(table)) {
            EXPECT_NE(sql.find("    " + c.name + " " + TypeName(c.type)), std::string::npos) << c.name;
        }
    }
    // The ticks' sorting key holds a row's whole identity: a resent batch folds into one copy.
    EXPECT_NE(CreateTableSql(names, Table::Ticks).find("ORDER BY (inst_id, exchange_ns, run_id, seq, source)"),
              std::string::npos);
}

// Rows cut to a table's first columns: each row loses exactly its trailing columns (the
// string's length read, not assumed); rows that end early, anywhere, are refused.
TEST(ArchiveSchema, RowsAreCutToTheColumnsATableHasAndShortRowsRefused) {
    std::string full, want;
    std::vector<size_t> fullEnds, wantEnds;  // where each row ends
    for (const char* id : {"cu2501", "", "sc2502ab1234567"}) {
        instrument rec{};
        std::memcpy(rec.inst_id, id, std::strlen(id));
        rec.change_no = 7;
        TickMeta meta;
        meta.slot = 3;
        meta.cardRecvNs = 99;
        const size_t before = full.size();
        AppendTick(full, rec, meta);
        want.append(full, before, full.size() - before - 10);  // slot (2 bytes), card_recv_ns (8)
        fullEnds.push_back(full.size());
        wantEnds.push_back(want.size());
    }
    const size_t all = TickColumns().size();
    EXPECT_EQ(OriginalColumns(Table::Ticks), all - 2);
    EXPECT_EQ(OriginalColumns(Table::Events), EventColumns().size());
    std::string cut, error;
    ASSERT_TRUE(NarrowRows(Table::Ticks, full, all, all - 2, &cut, &error)) << error;
    EXPECT_EQ(cut, want);
    ASSERT_TRUE(NarrowRows(Table::Ticks, full, all, 2, &cut, &error)) << error;
    EXPECT_EQ(cut.size(), 3u * 16) << "run_id and seq of each row";
    // Cut short anywhere: whole only at the end of a row.
    for (size_t size = 1; size < full.size(); ++size) {
        SCOPED_TRACE("first " + std::to_string(size) + " bytes");
        size_t rows = 0;
        while (rows < fullEnds.size() && fullEnds[rows] < size) ++rows;
        const bool atRowEnd = rows < fullEnds.size() && fullEnds[rows] == size;
        const bool whole = NarrowRows(Table::Ticks, full.substr(0, size), all, all - 2, &cut, &error);
        ASSERT_EQ(whole, atRowEnd) << error;
        if (whole) {
            EXPECT_EQ(cut, want.substr(0, wantEnds[rows]));
        } else {
            EXPECT_NE(error.find("ends before its"), std::string::npos) << error;
        }
    }
    EXPECT_FALSE(NarrowRows(Table::Ticks, full, all, all, &cut, &error)) << "nothing to cut";
    EXPECT_EQ(ColumnListSql(Table::Events, 3), "(run_id, seq, event_ns)");
}
