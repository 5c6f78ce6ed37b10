// Moves the market one change at a time: adds, modifies and deletes of price levels,
// trades and order statistics, each on one instrument, each taking the instrument's next
// change number and giving exactly one decode-port frame. A reader that applies the frame
// to the instrument's previous state gets its new state, books and statistics alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/market/Market.h"
#include "sim/market/MarketChange.h"
#include "sim/market/Rng.h"

namespace sim {

class EventGenerator {
public:
    EventGenerator(Market& market, uint64_t seed);

    // Which exchanges move and the topic id of their frames; all are off at the start.
    void SetExchange(Exchange e, bool enabled, uint16_t topicId);
    bool AnyEnabled() const;

    // A random change on a random instrument of an enabled exchange. Needs AnyEnabled().
    // When the clock passes Market::NEW_DAY_CLOCK_MS a new trading day begins: the next
    // changes are, one per instrument that traded, a deal summary taking its volume and
    // turnover back (to 0, or the rounding remainder of the decoded sum), the last price
    // and open interest kept; the day's highest and lowest start again at its next trade.
    MarketChange Next();
    // A random change on this instrument (of any exchange); its new-day change while that
    // is still to come.
    MarketChange NextOn(Exchange e, int32_t no);
    // A frame that would leave the book of an enabled exchange's instrument crossed (its
    // best bid at its best ask). It takes the instrument's next change number but the
    // model does not apply it. Never a TAS instrument, whose book the host does not check;
    // none while new-day changes are still to come.
    std::optional<MarketChange> Crossing();

    // HHMMSS of an exchange time in ms of the day, as the frames carry it.
    static uint32_t SnapTime(uint32_t clockMs);

private:
    struct Stat {
        bool touched = false;
        int32_t volume = 0;
        int64_t offsetSum = 0;
    };
    struct Parts {
        std::array<std::vector<PriceLevel>, 2> before;
        bool deal = false;
        int32_t volumeChange = 0;
        int64_t turnoverOffset = 0;
        int64_t oiChange = 0;
        std::optional<int32_t> high;
        std::optional<int32_t> low;
        std::array<Stat, 2> stat;
    };

    Instrument& Pick();
    MarketChange Apply(Instrument& inst);
    EventKind Choose(const Instrument& inst, Side side);
    bool DoAdd(Instrument& inst, Side side, Parts& parts);
    bool DoModify(Instrument& inst, Side side, Parts& parts);
    bool DoDelete(Instrument& inst, Side side, Parts& parts);
    bool DoTrade(Instrument& inst, Side aggressor, Parts& parts);
    void DoStatistics(Instrument& inst, Side side, Parts& parts);
    size_t PickLevel(const BookSide& book);
    MarketChange Finish(Instrument& inst, EventKind kind, Parts& parts);
    void Rebuild();
    // Queues the new-day changes when the next tick passes the new day's time.
    void BeginDayIfDue();
    MarketChange NewDay(Instrument& inst);

    Market& m_market;
    Rng m_rng;
    std::array<bool, EXCHANGE_COUNT> m_enabled{};
    std::array<uint16_t, EXCHANGE_COUNT> m_topic{};
    std::vector<Instrument*> m_weighted;  // futures several times, for a busier futures market
    std::vector<Instrument*> m_newDay;    // still to get their new-day change, the last first
};

}  // namespace sim
