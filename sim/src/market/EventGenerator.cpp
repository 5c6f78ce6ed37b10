#include "sim/market/EventGenerator.h"

#include <algorithm>
#include <stdexcept>

#include "sim/market/BookDiff.h"
#include "sim/wire/MirpFrameBuilder.h"

namespace sim {

namespace {

// Bid must be 0 and Ask 1: the statistics and the saved books are indexed this way, and the same
// value goes on the wire as the entry type.
size_t Idx(Side s) { return static_cast<size_t>(s); }
size_t Idx(Exchange e) { return static_cast<size_t>(e); }

// Ticks away from the touch: down for bids, up for asks.
int32_t Away(Side s) { return s == Side::Bid ? -1 : 1; }

// Adds as unsigned so that a total running past the int32 range wraps instead of overflowing:
// 2147483647 + 1 gives -2147483648.
int32_t Wrap32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

EventGenerator::EventGenerator(Market& market, uint64_t seed) : m_market(market), m_rng(seed ^ 0x5EEDF00Dull) {}

void EventGenerator::SetExchange(Exchange e, bool enabled, uint16_t topicId) {
    m_enabled[Idx(e)] = enabled;
    m_topic[Idx(e)] = topicId;
    Rebuild();
}

// An enabled exchange without instruments does not count, since the list stays empty.
bool EventGenerator::AnyEnabled() const { return !m_weighted.empty(); }

// The list holds pointers to the market's own instruments, so these must stay in place until the
// next rebuild. A future is entered four times and anything else once: with one future and four
// others, the future gets half of the picks.
void EventGenerator::Rebuild() {
    m_weighted.clear();
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        if (!m_enabled[Idx(e)]) {
            continue;
        }
        for (Instrument& inst : m_market.Instruments(e)) {
            const int weight = inst.spec.kind == InstKind::Future ? 4 : 1;
            for (int k = 0; k < weight; ++k) {
                m_weighted.push_back(&inst);
            }
        }
    }
}

// Packs the time of day as decimal HHMMSS. 34200123 ms is 34200 s, giving 9 * 10000 + 30 * 100 + 0
// = 93000; the remaining 123 ms travel in their own header field.
uint32_t EventGenerator::SnapTime(uint32_t clockMs) {
    const uint32_t s = clockMs / 1000;
    return (s / 3600) * 10000 + (s / 60 % 60) * 100 + s % 60;
}

Instrument& EventGenerator::Pick() {
    if (m_weighted.empty()) {
        throw std::logic_error("no exchange enabled");
    }
    return *m_weighted[static_cast<size_t>(m_rng.Uniform(0, static_cast<int64_t>(m_weighted.size()) - 1))];
}

void EventGenerator::BeginDayIfDue() {
    if (!m_newDay.empty() || !m_market.NextTickStartsDay()) {
        return;
    }
    for (Exchange e : {Exchange::INE, Exchange::SHFE}) {
        if (!m_enabled[Idx(e)]) {
            continue;
        }
        std::vector<Instrument>& all = m_market.Instruments(e);
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->state.volume != 0 || it->state.turnoverOffsets != 0) {
                m_newDay.push_back(&*it);
            }
        }
    }
}

MarketChange EventGenerator::Next() {
    BeginDayIfDue();
    if (!m_newDay.empty()) {
        Instrument* inst = m_newDay.back();
        m_newDay.pop_back();
        return NewDay(*inst);
    }
    return Apply(Pick());
}

MarketChange EventGenerator::NextOn(Exchange e, int32_t no) {
    Instrument* inst = m_market.Find(e, no);
    if (inst == nullptr) {
        throw std::out_of_range("no such instrument");
    }
    BeginDayIfDue();
    const auto pending = std::find(m_newDay.begin(), m_newDay.end(), inst);
    if (pending != m_newDay.end()) {
        m_newDay.erase(pending);
        return NewDay(*inst);
    }
    return Apply(*inst);
}

MarketChange EventGenerator::NewDay(Instrument& inst) {
    // The frame's deltas are what the model applies, so the truth stays the decoder's sum.
    Parts parts;
    parts.before[0] = inst.state.bids.Visible();
    parts.before[1] = inst.state.asks.Visible();
    parts.deal = true;
    parts.volumeChange = -static_cast<int32_t>(inst.state.volume);
    parts.turnoverOffset = -inst.state.turnoverOffsets;
    inst.state.tradedToday = false;
    return Finish(inst, EventKind::NewDay, parts);
}

EventKind EventGenerator::Choose(const Instrument& inst, Side side) {
    // A thin side is filled up first, so that deletes and trades have levels to work on.
    if (inst.Book(side).Depth() < 3) {
        return EventKind::AddLevel;
    }
    // Shares: 25% add, 30% modify, 15% delete, 20% trade, 10% statistics.
    const int64_t r = m_rng.Uniform(0, 99);
    if (r < 25) return EventKind::AddLevel;
    if (r < 55) return EventKind::ModifyLevel;
    if (r < 70) return EventKind::DeleteLevel;
    if (r < 90) return EventKind::Trade;
    return EventKind::Statistics;
}

MarketChange EventGenerator::Apply(Instrument& inst) {
    Parts parts;
    // Must be taken before any action touches the book; Finish derives the price records from
    // these copies.
    parts.before[0] = inst.state.bids.Visible();
    parts.before[1] = inst.state.asks.Visible();
    const Side side = m_rng.Percent(50) ? Side::Bid : Side::Ask;
    EventKind kind = Choose(inst, side);
    bool done = false;
    switch (kind) {
        case EventKind::AddLevel: done = DoAdd(inst, side, parts); break;
        case EventKind::ModifyLevel: done = DoModify(inst, side, parts); break;
        case EventKind::DeleteLevel: done = DoDelete(inst, side, parts); break;
        case EventKind::Trade: done = DoTrade(inst, side, parts); break;
        default: break;
    }
    // An add, delete or trade that was not possible becomes a modify on the same side. That fails
    // only on an empty side, and then statistics, which need no levels, take over, so every call
    // yields a change.
    if (!done && kind != EventKind::Statistics && kind != EventKind::ModifyLevel) {
        kind = EventKind::ModifyLevel;
        done = DoModify(inst, side, parts);
    }
    if (!done) {
        kind = EventKind::Statistics;
        DoStatistics(inst, side, parts);
    }
    return Finish(inst, kind, parts);
}

// The book must not be empty. The 30% drawn over the full depth can hit a level outside the
// visible part, which changes the order totals without any price record.
size_t EventGenerator::PickLevel(const BookSide& book) {
    const size_t visible = std::min(book.Depth(), VISIBLE_DEPTH);
    const size_t n = m_rng.Percent(70) ? visible : book.Depth();
    return static_cast<size_t>(m_rng.Uniform(0, static_cast<int64_t>(n) - 1));
}

bool EventGenerator::DoAdd(Instrument& inst, Side side, Parts& parts) {
    BookSide& book = inst.Book(side);
    const BookSide& opp = inst.Book(Opposite(side));
    const int32_t away = Away(side);
    for (int attempt = 0; attempt < 6; ++attempt) {
        int32_t off;
        if (!opp.Empty()) {
            // Measured from the opposite best, so the new level cannot cross: with a best ask of
            // 105, a bid lands on 93 to 104.
            off = opp.Best().offset + away * static_cast<int32_t>(m_rng.Uniform(1, 12));
        } else if (!book.Empty()) {
            // With no opposite side there is nothing to cross, so the price may improve the best
            // by up to two ticks.
            off = book.Best().offset + away * static_cast<int32_t>(m_rng.Uniform(-2, 8));
        } else {
            const int32_t ref = inst.state.traded ? inst.state.lastOffset : inst.spec.refOffset;
            off = ref + away * static_cast<int32_t>(m_rng.Uniform(1, 6));
        }
        // InsertPosition refuses a price already present or too deep for a full book, which is
        // also what Insert requires; another price is then drawn.
        if (!inst.UsableLevelPrice(off) || !book.InsertPosition(off)) {
            continue;
        }
        const int32_t volume = static_cast<int32_t>(m_rng.Uniform(1, 60));
        if (std::optional<PriceLevel> dropped = book.Insert(PriceLevel{off, volume})) {
            inst.Hidden(side) += dropped->volume;  // still resting, only beyond the model's depth
        }
        Stat& st = parts.stat[Idx(side)];
        st.touched = true;
        st.volume += volume;
        st.offsetSum += static_cast<int64_t>(volume) * off;
        return true;
    }
    return false;
}

bool EventGenerator::DoModify(Instrument& inst, Side side, Parts& parts) {
    BookSide& book = inst.Book(side);
    if (book.Empty()) {
        return false;
    }
    const size_t i = PickLevel(book);
    const PriceLevel old = book.At(i);
    int32_t volume = static_cast<int32_t>(m_rng.Uniform(1, 100));
    // An equal volume would be no change at all, so it moves by one: 50 becomes 51, and 100
    // becomes 99 to stay in range.
    if (volume == old.volume) {
        volume = old.volume == 100 ? 99 : old.volume + 1;
    }
    book.SetVolume(i, volume);
    Stat& st = parts.stat[Idx(side)];
    st.touched = true;
    // Totals carry signed differences: going from 30 to 20 lots at offset 5 adds -10 to the volume
    // and -50 to the offset sum.
    st.volume += volume - old.volume;
    st.offsetSum += static_cast<int64_t>(volume - old.volume) * old.offset;
    return true;
}

bool EventGenerator::DoDelete(Instrument& inst, Side side, Parts& parts) {
    BookSide& book = inst.Book(side);
    // Deleting never leaves a side with fewer than three levels.
    if (book.Depth() <= 3) {
        return false;
    }
    const size_t i = PickLevel(book);
    const PriceLevel gone = book.At(i);
    book.Erase(i);
    Stat& st = parts.stat[Idx(side)];
    st.touched = true;
    st.volume -= gone.volume;
    st.offsetSum -= static_cast<int64_t>(gone.volume) * gone.offset;
    return true;
}

bool EventGenerator::DoTrade(Instrument& inst, Side aggressor, Parts& parts) {
    const Side resting = Opposite(aggressor);
    BookSide& book = inst.Book(resting);
    if (book.Depth() < 2) {
        return false;
    }
    const int64_t r = m_rng.Uniform(0, 99);
    size_t whole = r < 70 ? 0 : r < 90 ? 1 : 2;
    whole = std::min(whole, book.Depth() - 1);

    std::vector<PriceLevel> fills;
    for (size_t k = 0; k < whole; ++k) {
        fills.push_back(book.At(0));
        book.Erase(0);
    }
    const PriceLevel best = book.At(0);
    bool partial = best.volume > 1 && (whole == 0 || m_rng.Percent(60));
    if (partial) {
        const int32_t q = static_cast<int32_t>(m_rng.Uniform(1, best.volume - 1));
        fills.push_back(PriceLevel{best.offset, q});
        book.SetVolume(0, best.volume - q);
    } else if (whole == 0) {
        fills.push_back(best);  // a best level of one lot goes whole; another level remains
        book.Erase(0);
    }

    int32_t volume = 0;
    int64_t offsetSum = 0;
    int32_t hi = fills.front().offset;
    int32_t lo = fills.front().offset;
    for (const PriceLevel& f : fills) {
        volume += f.volume;
        offsetSum += static_cast<int64_t>(f.volume) * f.offset;
        hi = std::max(hi, f.offset);
        lo = std::min(lo, f.offset);
    }
    Stat& st = parts.stat[Idx(resting)];
    st.touched = true;
    st.volume -= volume;
    st.offsetSum -= offsetSum;

    InstrumentState& s = inst.state;
    parts.deal = true;
    parts.volumeChange = volume;
    parts.turnoverOffset = offsetSum;
    int64_t oi = m_rng.Uniform(-volume, volume);
    if (static_cast<double>(oi) + s.openInterest < 0) {
        oi = 0;
    }
    parts.oiChange = oi;
    if (!s.tradedToday || hi > s.highOffset) {
        s.highOffset = hi;
        parts.high = hi;
    }
    if (!s.tradedToday || lo < s.lowOffset) {
        s.lowOffset = lo;
        parts.low = lo;
    }
    s.traded = true;
    s.tradedToday = true;
    s.lastOffset = fills.back().offset;

    // What the aggressor did not fill may rest at the last price, which whole fills have
    // cleared from the other side.
    BookSide& own = inst.Book(aggressor);
    if (!partial && m_rng.Percent(40) && own.InsertPosition(s.lastOffset)) {
        const int32_t rest = static_cast<int32_t>(m_rng.Uniform(1, 30));
        if (std::optional<PriceLevel> dropped = own.Insert(PriceLevel{s.lastOffset, rest})) {
            inst.Hidden(aggressor) += dropped->volume;
        }
        Stat& mine = parts.stat[Idx(aggressor)];
        mine.touched = true;
        mine.volume += rest;
        mine.offsetSum += static_cast<int64_t>(rest) * s.lastOffset;
    }
    return true;
}

void EventGenerator::DoStatistics(Instrument& inst, Side side, Parts& parts) {
    const BookSide& book = inst.Book(side);
    const int32_t hidden = inst.Hidden(side);
    // The lower bound keeps the hidden volume from going negative: with 5 hidden lots the change
    // is drawn from -5 to 20.
    int32_t change = static_cast<int32_t>(m_rng.Uniform(-std::min(20, hidden), 20));
    if (change == 0) {
        change = 1;
    }
    int32_t deep =
        book.Empty() ? (inst.state.traded ? inst.state.lastOffset : inst.spec.refOffset) : book.Deepest().offset;
    // The price lies beyond the deepest modelled level, so only totals change and no price record
    // follows.
    deep += Away(side) * static_cast<int32_t>(m_rng.Uniform(1, 10));
    inst.Hidden(side) += change;
    Stat& st = parts.stat[Idx(side)];
    st.touched = true;
    st.volume += change;
    st.offsetSum += static_cast<int64_t>(change) * deep;
}

MarketChange EventGenerator::Finish(Instrument& inst, EventKind kind, Parts& parts) {
    InstrumentState& s = inst.state;
    const Exchange e = inst.spec.exchange;
    m_market.Tick();
    ++s.changeNo;
    s.updateMs = m_market.ClockMs();

    if (parts.deal) {
        s.volume += static_cast<uint32_t>(parts.volumeChange);
        s.turnover = s.turnover + inst.Amount(parts.volumeChange, parts.turnoverOffset);
        s.turnoverOffsets += parts.turnoverOffset;
        s.openInterest = s.openInterest + static_cast<double>(parts.oiChange);
    }
    for (Side side : {Side::Bid, Side::Ask}) {
        const Stat& st = parts.stat[Idx(side)];
        if (st.touched) {
            inst.TotVol(side) = Wrap32(inst.TotVol(side), st.volume);
            inst.TotAmount(side) = inst.TotAmount(side) + inst.Amount(st.volume, st.offsetSum);
        }
    }

    const uint32_t clock = m_market.ClockMs();
    MirpFrameBuilder b(m_topic[Idx(e)], static_cast<uint32_t>(inst.spec.no), s.changeNo, SnapTime(clock),
                       static_cast<uint16_t>(clock % 1000), m_market.NextPacketNo(e));
    if (parts.deal) {
        b.DealSummary(s.lastOffset, parts.volumeChange, parts.turnoverOffset, parts.oiChange);
    }
    for (Side side : {Side::Bid, Side::Ask}) {
        for (const PriceOp& op : BookDiff::Ops(parts.before[Idx(side)], inst.Book(side).Visible())) {
            b.PriceChange(static_cast<uint8_t>(side), op.level, op.offset, static_cast<uint32_t>(op.volume), op.event);
        }
    }
    if (parts.high) {
        b.HighestPrice(*parts.high);
    }
    if (parts.low) {
        b.LowestPrice(*parts.low);
    }
    if (parts.stat[0].touched) {
        b.BuyStatics(parts.stat[0].volume, parts.stat[0].offsetSum);
    }
    if (parts.stat[1].touched) {
        b.SellStatics(parts.stat[1].volume, parts.stat[1].offsetSum);
    }

    MarketChange c;
    c.exchange = e;
    c.instNo = inst.spec.no;
    c.changeNo = s.changeNo;
    c.kind = kind;
    c.frame = b.Bytes();
    return c;
}

std::optional<MarketChange> EventGenerator::Crossing() {
    BeginDayIfDue();
    if (!m_newDay.empty()) {
        return std::nullopt;
    }
    auto eligible = [](const Instrument* i) { return !i->IsTas() && !i->state.asks.Empty(); };
    Instrument* inst = nullptr;
    for (int attempt = 0; attempt < 64 && !m_weighted.empty(); ++attempt) {
        Instrument& candidate = Pick();
        if (eligible(&candidate)) {
            inst = &candidate;
            break;
        }
    }
    for (size_t i = 0; inst == nullptr && i < m_weighted.size(); ++i) {
        if (eligible(m_weighted[i])) {
            inst = m_weighted[i];
        }
    }
    if (inst == nullptr) {
        return std::nullopt;
    }
    const Exchange e = inst->spec.exchange;
    m_market.Tick();
    ++inst->state.changeNo;
    const uint32_t clock = m_market.ClockMs();
    MirpFrameBuilder b(m_topic[Idx(e)], static_cast<uint32_t>(inst->spec.no), inst->state.changeNo, SnapTime(clock),
                       static_cast<uint16_t>(clock % 1000), m_market.NextPacketNo(e));
    b.PriceChange(static_cast<uint8_t>(Side::Bid), 1, inst->state.asks.Best().offset,
                  static_cast<uint32_t>(m_rng.Uniform(1, 20)), EVENT_ADD);

    MarketChange c;
    c.exchange = e;
    c.instNo = inst->spec.no;
    c.changeNo = inst->state.changeNo;
    c.kind = EventKind::Crossing;
    c.applied = false;
    c.frame = b.Bytes();
    return c;
}

}  // namespace sim
