// The exchange clock set anywhere in the day, going round at midnight, and the new trading
// day at 20:00: one change per instrument that traded takes its volume and turnover back,
// a reader applying the frames keeps the model's state, and the day's highest and lowest
// start again with its first trade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "ModelMatch.h"
#include "RefMdqp.h"
#include "sim/market/EventGenerator.h"
#include "sim/market/Market.h"
#include "sim/market/MarketSnapshot.h"
#include "sim/wire/SnapshotStream.h"
#include "support/RefMirp.h"

using namespace simtest;
using sim::Exchange;

namespace {

constexpr uint16_t kShfeTopic = 1000;
constexpr uint16_t kIneTopic = 5000;
constexpr uint32_t kDayMs = 86400000;

std::map<Exchange, std::map<int32_t, RefRecord>> SnapshotState(const sim::Market& m) {
    std::map<Exchange, std::map<int32_t, RefRecord>> out;
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        out[e] = RefReadSnapshot(sim::SnapshotStream::Bytes(1, sim::MarketSnapshot::Instruments(m, e))).records;
    }
    return out;
}

// Whether a frame carries a field (the fields after the 24-byte header).
bool HasField(const std::vector<uint8_t>& frame, uint16_t wanted) {
    for (size_t at = 24; at + 8 <= frame.size();) {
        const uint16_t id = static_cast<uint16_t>(frame[at] | frame[at + 1] << 8);
        if (id == wanted) return true;
        at += id == 0x1001 || id == 0x1019 || id == 0x101a ? 16 : id == 0x1002 ? 32 : 8;
    }
    return false;
}

}  // namespace

TEST(NewTradingDay, TheClockPassingEightPmTakesEveryTradedCounterBack) {
    // 19:58:20 and a second a change: 20:00 after 100 changes, midnight, then 20:00 again.
    sim::Market market(11, 12);
    market.SetClock((19 * 3600 + 58 * 60 + 20) * 1000, 1000);
    auto state = SnapshotState(market);
    sim::EventGenerator gen(market, 11);
    gen.SetExchange(Exchange::SHFE, true, kShfeTopic);
    gen.SetExchange(Exchange::INE, true, kIneTopic);

    struct NewDay {
        uint32_t clockMs;
        std::vector<std::pair<Exchange, int32_t>> instruments;  // in the order of their changes
    };
    std::vector<NewDay> days;
    std::map<std::pair<Exchange, int32_t>, bool> tradedSinceNewDay;
    uint32_t previousClock = market.ClockMs();
    bool wrapped = false;
    for (int i = 0; i < 90000; ++i) {
        // The volumes a new day takes back: every instrument that traded.
        std::vector<std::pair<Exchange, int32_t>> traded;
        for (Exchange e : {Exchange::SHFE, Exchange::INE})
            for (const sim::Instrument& inst : market.Instruments(e))
                if (inst.state.volume != 0) traded.emplace_back(e, inst.spec.no);
        const sim::MarketChange c = gen.Next();
        const sim::Instrument& inst = *market.Find(c.exchange, c.instNo);
        RefRecord& r = state[c.exchange].at(c.instNo);
        const double turnoverBefore = r.turnover;
        ASSERT_EQ(RefApply(r, c.frame.data(), c.frame.size()), RefResult::Applied) << "change " << i;
        ASSERT_TRUE(RecordMatches(r, inst)) << "after change " << i << " (" << sim::EventKindName(c.kind) << ")";
        ASSERT_EQ(r.updateTime, sim::EventGenerator::SnapTime(market.ClockMs()));
        ASSERT_LT(r.updateTime, 240000u);

        const uint32_t clock = market.ClockMs();
        ASSERT_EQ(clock, (previousClock + 1000) % kDayMs) << "a second a change, round at midnight";
        wrapped = wrapped || clock < previousClock;
        const bool passedEightPm =
            previousClock < sim::Market::NEW_DAY_CLOCK_MS && clock >= sim::Market::NEW_DAY_CLOCK_MS;
        previousClock = clock;
        if (passedEightPm) {
            ASSERT_EQ(c.kind, sim::EventKind::NewDay) << "the first change at " << clock;
            days.push_back({clock, {}});
            ASSERT_GT(traded.size(), 1u);
            for (auto& [key, t] : tradedSinceNewDay) t = false;
            // The new day's changes come first, SHFE's then INE's, each instrument's in turn;
            // the fault that crosses a book waits until they are out.
            EXPECT_FALSE(gen.Crossing().has_value());
            days.back().instruments.emplace_back(c.exchange, c.instNo);
            for (size_t k = 1; k < traded.size(); ++k) {
                const sim::MarketChange n = gen.Next();
                ASSERT_EQ(n.kind, sim::EventKind::NewDay);
                RefRecord& nr = state[n.exchange].at(n.instNo);
                ASSERT_EQ(RefApply(nr, n.frame.data(), n.frame.size()), RefResult::Applied);
                ASSERT_TRUE(RecordMatches(nr, *market.Find(n.exchange, n.instNo)));
                days.back().instruments.emplace_back(n.exchange, n.instNo);
            }
            EXPECT_EQ(days.back().instruments, traded);
            previousClock = market.ClockMs();
        }
        if (c.kind == sim::EventKind::NewDay) {
            EXPECT_TRUE(passedEightPm) << "a new day's change only as the clock passes 20:00, not at " << clock;
            EXPECT_EQ(inst.state.volume, 0u);
            EXPECT_LE(std::fabs(inst.state.turnover), 1e-9 * std::fabs(turnoverBefore)) << "turnover taken back";
            EXPECT_FALSE(HasField(c.frame, 0x1011) || HasField(c.frame, 0x1012));
        }
        if (c.kind == sim::EventKind::Trade && !days.empty()) {
            bool& t = tradedSinceNewDay[{c.exchange, c.instNo}];
            // The day's first trade sets its highest and lowest, whatever the day before had.
            if (!t) {
                EXPECT_TRUE(HasField(c.frame, 0x1011) && HasField(c.frame, 0x1012)) << inst.spec.id;
                EXPECT_LE(r.lowest, r.lastPx);
                EXPECT_GE(r.highest, r.lastPx);
            }
            t = true;
        }
    }
    EXPECT_TRUE(wrapped) << "the clock went past midnight";
    ASSERT_EQ(days.size(), 2u) << "20:00 on both days, and only then";
    EXPECT_EQ(days[0].clockMs, sim::Market::NEW_DAY_CLOCK_MS);
    for (Exchange e : {Exchange::SHFE, Exchange::INE})
        for (const sim::Instrument& inst : market.Instruments(e))
            EXPECT_TRUE(RecordMatches(state[e].at(inst.spec.no), inst)) << "at the end";
}

TEST(NewTradingDay, AnInstrumentForcedToChangeGetsItsNewDayFirst) {
    // As after a dropped frame: the instrument's next change follows at once, and when that
    // is its new day's, the new day's it is (and it is not repeated).
    sim::Market market(5, 4);
    market.SetClock(sim::Market::NEW_DAY_CLOCK_MS - 50, 1);
    sim::EventGenerator gen(market, 5);
    gen.SetExchange(Exchange::SHFE, true, kShfeTopic);
    gen.SetExchange(Exchange::INE, true, kIneTopic);
    sim::MarketChange last;
    for (int i = 0; i < 49; ++i) last = gen.Next();
    ASSERT_LT(market.ClockMs(), sim::Market::NEW_DAY_CLOCK_MS);
    const sim::Instrument* traded = nullptr;
    for (const sim::Instrument& inst : market.Instruments(Exchange::INE))
        if (inst.state.volume != 0) traded = &inst;
    ASSERT_NE(traded, nullptr) << "an INE instrument traded before 20:00";
    const sim::MarketChange forced = gen.NextOn(Exchange::INE, traded->spec.no);
    EXPECT_EQ(forced.kind, sim::EventKind::NewDay);
    EXPECT_EQ(traded->state.volume, 0u);
    for (int i = 0; i < 20; ++i) {
        const sim::MarketChange c = gen.Next();
        if (c.kind != sim::EventKind::NewDay) break;
        EXPECT_FALSE(c.exchange == Exchange::INE && c.instNo == traded->spec.no) << "its new day once";
    }
}
