#include "sim/market/InstrumentFactory.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace sim {

namespace {

struct Product {
    const char* code;
    double price;
    double tick;
    int32_t multi;
    double limitPct;
    double optionTick;
};

constexpr Product SHFE_PRODUCTS[] = {
    {"cu", 72000, 10, 5, 0.07, 1},       {"al", 19500, 5, 5, 0.06, 1},   {"zn", 23000, 5, 5, 0.07, 1},
    {"pb", 16800, 5, 5, 0.07, 1},        {"ni", 130000, 10, 1, 0.10, 2}, {"sn", 260000, 10, 1, 0.10, 2},
    {"au", 560, 0.02, 1000, 0.06, 0.02}, {"ag", 7500, 1, 15, 0.07, 0.5}, {"rb", 3600, 1, 10, 0.06, 0.5},
    {"hc", 3700, 1, 10, 0.06, 0.5},      {"ss", 14000, 5, 5, 0.06, 1},   {"bu", 3500, 1, 10, 0.08, 0.5},
    {"ru", 14500, 5, 10, 0.07, 1},       {"fu", 3400, 1, 10, 0.08, 0.5}, {"sp", 6000, 2, 10, 0.06, 1},
    {"ao", 3800, 1, 20, 0.07, 0.5},      {"br", 13000, 5, 5, 0.07, 1},   {"wr", 3900, 1, 10, 0.06, 0.5},
};
constexpr Product INE_PRODUCTS[] = {
    {"sc", 600, 0.1, 1000, 0.08, 0.05}, {"lu", 4200, 1, 10, 0.08, 0.5},   {"nr", 12500, 5, 10, 0.07, 1},
    {"bc", 64000, 10, 5, 0.07, 1},      {"ec", 1800, 0.1, 50, 0.18, 0.1},
};
constexpr const char* MONTHS[] = {"2409", "2410", "2411", "2412", "2501", "2502",
                                  "2503", "2504", "2505", "2506", "2507", "2508"};
// Must equal the number of entries in MONTHS: month draws run up to MONTH_COUNT - 1 and index the
// array directly.
constexpr int MONTH_COUNT = 12;

template <size_t N>
constexpr size_t Count(const Product (&)[N]) {
    return N;
}

// Rounds to the nearest whole number of ticks: 72003 with tick 10 becomes 7200 ticks, so 72000.
double OnTick(double price, double tick) { return static_cast<double>(std::llround(price / tick)) * tick; }

// 1, 2 or 5 times a power of ten, at least 1.
double NiceStep(double raw) {
    // p ends as the largest power of ten not above raw. For 1800 it is 1000 and the step is 1000;
    // for 90 it is 10 and the step is 50.
    double p = 1;
    while (p * 10 <= raw) {
        p *= 10;
    }
    if (raw >= 5 * p) return 5 * p;
    if (raw >= 2 * p) return 2 * p;
    return p;
}

class Builder {
public:
    Builder(Exchange exchange, Rng& rng) : m_exchange(exchange), m_rng(rng) {
        if (exchange == Exchange::SHFE) {
            m_products = SHFE_PRODUCTS;
            m_productCount = Count(SHFE_PRODUCTS);
        } else {
            m_products = INE_PRODUCTS;
            m_productCount = Count(INE_PRODUCTS);
        }
    }

    Instrument Make(int32_t no) {
        const int64_t roll = m_rng.Uniform(0, 99);
        // Number 0 is a future whatever the roll. The others come out at 55% futures, 30% options
        // and 15% spreads before the adjustments below.
        InstKind kind = no == 0     ? InstKind::Future
                        : roll < 55 ? InstKind::Future
                        : roll < 85 ? InstKind::Option
                                    : InstKind::Spread;
        if (m_exchange == Exchange::INE && no == 3) {
            kind = InstKind::Tas;
        }
        // Futures have one id per product and month, 18 * 12 = 216 for SHFE and 5 * 12 = 60 for
        // INE. Once they are used up, another future can't get a new id.
        if (kind == InstKind::Future && m_futureIds.size() >= m_productCount * MONTH_COUNT) {
            kind = InstKind::Option;
        }
        Instrument inst;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            // Starts each attempt from defaults. A spread that is retried as an option would
            // otherwise keep limitsOnWire = false, which MakeOption doesn't set back.
            inst = Instrument{};
            inst.spec.exchange = m_exchange;
            inst.spec.no = no;
            switch (kind) {
                case InstKind::Future: MakeFuture(inst.spec); break;
                case InstKind::Option: MakeOption(inst.spec); break;
                case InstKind::Spread: MakeSpread(inst.spec); break;
                case InstKind::Tas: MakeTas(inst.spec); break;
            }
            // insert reports false for an id already handed out, which sends the loop round again
            // with fresh draws.
            if (m_ids.insert(inst.spec.id).second) {
                break;
            }
            if (kind == InstKind::Future || kind == InstKind::Spread) {
                kind = InstKind::Option;  // options never run out of strikes
            }
        }
        // Tests the final kind, so a future that was turned into an option on a retry doesn't
        // count towards the cap above.
        if (kind == InstKind::Future) {
            m_futureIds.insert(inst.spec.id);
        }
        InstrumentFactory::InitState(inst, m_rng);
        return inst;
    }

private:
    const Product& AnyProduct() { return m_products[m_rng.Uniform(0, static_cast<int64_t>(m_productCount) - 1)]; }

    // Moves the table price by a random share and puts it on a tick. A Unit() of 0.75 gives +1.5%,
    // so cu goes from 72000 to 73080.
    double FutureCodec(const Product& p) { return OnTick(p.price * (1.0 + (m_rng.Unit() - 0.5) * 0.06), p.tick); }

    void MakeFuture(InstrumentSpec& s) {
        const Product& p = AnyProduct();
        s.kind = InstKind::Future;
        s.id = std::string(p.code) + MONTHS[m_rng.Uniform(0, MONTH_COUNT - 1)];
        s.tick = p.tick;
        s.codec = FutureCodec(p);
        s.multi = p.multi;
        // Limit distance in whole ticks, rounded down: 72000 * 0.07 / 10 gives 504 either way. The
        // floor of 20 leaves room for a book when the percentage yields very few ticks.
        const int32_t limit = std::max<int32_t>(20, static_cast<int32_t>(std::floor(s.codec * p.limitPct / p.tick)));
        s.lowerOffset = -limit;
        s.upperOffset = limit;
        s.productClass = '1';
    }

    void MakeOption(InstrumentSpec& s) {
        const Product& p = AnyProduct();
        const std::string underlying = std::string(p.code) + MONTHS[m_rng.Uniform(0, MONTH_COUNT - 1)];
        const double f = FutureCodec(p);
        const double step = NiceStep(p.price * 0.025);
        // Picks a strike up to four steps either side of the step nearest to f. With f = 72000 and
        // step 1000 the range is 68000 to 76000.
        const double strike = (std::round(f / step) + static_cast<double>(m_rng.Uniform(-4, 4))) * step;
        const bool call = m_rng.Percent(50);
        const double intrinsic = std::max(0.0, call ? f - strike : strike - f);
        // Intrinsic value plus a time value of a few percent of f. A put struck at 74000 with f =
        // 72000 and a Unit() of 0.5 costs 2000 + 1440 = 3440.
        const double premium = intrinsic + f * 0.02 * (0.5 + m_rng.Unit());
        s.kind = InstKind::Option;
        s.id = underlying + (call ? "C" : "P") + std::to_string(static_cast<long long>(strike));
        s.underlying = underlying;
        s.tick = p.optionTick;
        // With a codec of 0 the offsets below are the premium itself in ticks. codecOnWire = false
        // makes MarketSnapshot::Describe send NO_VALUE in its place.
        s.codec = 0.0;
        s.codecOnWire = false;
        s.multi = p.multi;
        const int32_t premiumTicks = std::max<int32_t>(30, static_cast<int32_t>(std::llround(premium / p.optionTick)));
        // Starting at 1 keeps a premium of zero outside the limits.
        s.lowerOffset = 1;
        // The room above the premium comes from the future's limit, not the option's own price:
        // 3440 + 5040 = 8480 ticks in the example above.
        s.upperOffset = premiumTicks + static_cast<int32_t>(std::floor(f * p.limitPct / p.optionTick));
        s.refOffset = premiumTicks;
        s.strike = strike;
        s.optionsType = call ? '1' : '2';
        s.productClass = '2';
    }

    void MakeSpread(InstrumentSpec& s) {
        const Product& p = AnyProduct();
        // Stops one short of the last month because the second leg is MONTHS[m + 1].
        const int64_t m = m_rng.Uniform(0, MONTH_COUNT - 2);
        s.kind = InstKind::Spread;
        s.id = std::string(p.code) + MONTHS[m] + "-" + MONTHS[m + 1];
        s.underlying = std::string(p.code) + MONTHS[m];
        s.tick = p.tick;
        s.codec = 0.0;
        s.multi = p.multi;
        // The range straddles zero because a spread is a price difference and may be negative.
        // FillSide steps over the level whose price is zero.
        s.lowerOffset = -200;
        s.upperOffset = 200;
        // Keeps the limits out of the published deal record; they still bound the generated book
        // and last price.
        s.limitsOnWire = false;
        s.productClass = '3';
    }

    void MakeTas(InstrumentSpec& s) {
        const Product& p = m_products[0];
        s.kind = InstKind::Tas;
        s.id = std::string(p.code) + MONTHS[0] + "TAS";
        s.underlying = std::string(p.code) + MONTHS[0];
        s.tick = p.tick;
        s.codec = FutureCodec(p);
        s.multi = p.multi;
        s.lowerOffset = -50;
        s.upperOffset = 50;
        s.productClass = '1';
    }

    Exchange m_exchange;
    Rng& m_rng;
    const Product* m_products = nullptr;
    size_t m_productCount = 0;
    std::set<std::string> m_ids;
    std::set<std::string> m_futureIds;
};

// Fills one side from its best price outwards, `depth` levels `gap` ticks apart or more.
void FillSide(Instrument& inst, Side side, int32_t best, int64_t depth, Rng& rng) {
    BookSide& book = inst.Book(side);
    const int32_t dir = side == Side::Bid ? -1 : 1;
    int32_t off = best;
    // A side may end up shallower than depth: it stops at the price limit, and guard bounds the
    // number of steps.
    for (int guard = 0; static_cast<int64_t>(book.Depth()) < depth && guard < 200; ++guard) {
        if (!inst.InLimits(off)) {
            break;
        }
        if (inst.UsableLevelPrice(off)) {
            book.Insert(PriceLevel{off, static_cast<int32_t>(rng.Uniform(1, 80))});
            off += dir * static_cast<int32_t>(rng.Uniform(1, 3));
        } else {
            // An unusable price moves the walk one tick further out without using up a level.
            off += dir;
        }
    }
}

int64_t SideDepth(Rng& rng) {
    // One side in ten or so is thin, with 1 to 4 levels asked for, so that partly filled books
    // occur as well.
    return rng.Percent(10) ? rng.Uniform(1, 4) : rng.Uniform(5, static_cast<int64_t>(MODEL_DEPTH));
}

}  // namespace

void InstrumentFactory::InitState(Instrument& inst, Rng& rng) {
    InstrumentSpec& s = inst.spec;
    InstrumentState& st = inst.state;
    st = InstrumentState{};

    int32_t center = 0;
    switch (s.kind) {
        case InstKind::Future: center = static_cast<int32_t>(rng.Uniform(s.lowerOffset / 5, s.upperOffset / 5)); break;
        case InstKind::Option: center = s.refOffset; break;
        case InstKind::Spread: center = static_cast<int32_t>(rng.Uniform(-30, 30)); break;
        case InstKind::Tas: center = static_cast<int32_t>(rng.Uniform(-5, 5)); break;
    }
    const int32_t bestBid = center - static_cast<int32_t>(rng.Uniform(0, 1));
    const int32_t bestAsk = bestBid + static_cast<int32_t>(rng.Uniform(1, 3));
    FillSide(inst, Side::Bid, bestBid, SideDepth(rng), rng);
    FillSide(inst, Side::Ask, bestAsk, SideDepth(rng), rng);

    for (Side side : {Side::Bid, Side::Ask}) {
        const BookSide& book = inst.Book(side);
        const int32_t hidden = static_cast<int32_t>(rng.Uniform(0, 400));
        inst.Hidden(side) = hidden;
        double amount = 0.0;
        for (size_t i = 0; i < book.Depth(); ++i) {
            const PriceLevel& l = book.At(i);
            amount += inst.Amount(l.volume, static_cast<int64_t>(l.volume) * l.offset);
        }
        const int32_t deep = (book.Empty() ? center : book.Deepest().offset) + (side == Side::Bid ? -3 : 3);
        amount += inst.Amount(hidden, static_cast<int64_t>(hidden) * deep);
        inst.TotVol(side) = static_cast<int32_t>(book.TotalVolume()) + hidden;
        inst.TotAmount(side) = amount;
    }

    st.traded = rng.Percent(s.kind == InstKind::Option ? 50 : 85);
    if (st.traded) {
        st.lastOffset =
            std::clamp<int32_t>(center + static_cast<int32_t>(rng.Uniform(-3, 3)), s.lowerOffset, s.upperOffset);
        st.highOffset = std::min<int32_t>(s.upperOffset, st.lastOffset + static_cast<int32_t>(rng.Uniform(0, 40)));
        st.lowOffset = std::max<int32_t>(s.lowerOffset, st.lastOffset - static_cast<int32_t>(rng.Uniform(0, 40)));
        st.volume = static_cast<uint32_t>(rng.Uniform(1, 300000));
        st.turnoverOffsets = static_cast<int64_t>(st.volume) * st.lastOffset;
        st.turnover = inst.Amount(static_cast<int32_t>(st.volume), st.turnoverOffsets);
        st.tradedToday = true;
        st.openInterest = static_cast<double>(rng.Uniform(100, 400000));
    } else {
        st.openInterest = static_cast<double>(rng.Uniform(0, 50));
    }
    st.changeNo = static_cast<uint32_t>(rng.Uniform(1, 20000));
    st.updateMs = 9u * 3600u * 1000u + static_cast<uint32_t>(rng.Uniform(0, 1800000));
}

std::vector<Instrument> InstrumentFactory::Build(Exchange exchange, int count, Rng& rng) {
    Builder builder(exchange, rng);
    std::vector<Instrument> out;
    // A negative count would become a huge size_t here; it is treated as zero, and the loop then
    // adds nothing.
    out.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int32_t no = 0; no < count; ++no) {
        out.push_back(builder.Make(no));
    }
    return out;
}

}  // namespace sim
