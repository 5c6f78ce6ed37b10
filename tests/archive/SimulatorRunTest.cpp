// The queries of docs/history.md against a real simulator run: exanic-sim serves a market,
// mdpublisher decodes it, mdarchive archives it into this test's own ClickHouse server.
// The simulator's market is deterministic from its seed, so the test steps a second copy of
// it through the same changes (checked against the truth file the run wrote) and knows
// every state each instrument had and its exchange time. Every archived row must be one of
// those states at its time; each query's answer must be what the archived states say it
// is (the rows a query sees are the archived ones: a row may hold a later state than its
// ring entry when the archiver lagged, see docs/history.md); and where the answer is a
// final state it must be the truth file's. The simulator leaves out one change's frame, so
// the run has a hole and a table written out after it, as the book query must handle; and
// a third of the rows are inserted twice, as a batch resent after a crash is.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ArchiveTestSupport.h"
#include "SimulatedMarketRun.h"
#include "TradingDay.h"
#include "sim/market/EventGenerator.h"
#include "sim/market/Market.h"
#include "sim/market/TruthWriter.h"
#include "sim/tool/TruthTable.h"
#include "support/ClickHouseServer.h"
#include "support/Process.h"

using namespace archive_test;

namespace {

constexpr uint64_t kSeed = 4242;
constexpr int kInstruments = 24;
// The simulated exchange clock starts at 09:30:00.000 and moves 1 ms per change: this many
// changes take it past 09:31, so the bars have a minute boundary to cross.
constexpr uint64_t kRingEntries = 63500;
// One change's frame left out: mdpublisher sees the hole, takes a fresh snapshot and
// rebuilds its table, which the archiver writes out whole (the book after a hole).
constexpr uint64_t kGapAt = 40000;
constexpr int64_t kOffsetSec = 8 * 3600;  // the exchange clock, UTC+8
constexpr uint64_t kMsNs = 1000000ull;

// One state an instrument had, as the truth computes it.
struct State {
    uint32_t clockMs = 0;  // exchange time of the change that made it, ms of the day
    double last = 0, turnover = 0, openInterest = 0, highest = 0, lowest = 0;
    uint32_t volume = 0;
    double bidPx[5] = {}, askPx[5] = {};
    int32_t bidVol[5] = {}, askVol[5] = {};
};

State StateOf(const sim::Instrument& inst) {
    State s;
    s.clockMs = inst.state.updateMs;
    s.last = inst.LastPrice();
    s.turnover = inst.state.turnover;
    s.openInterest = inst.state.openInterest;
    s.highest = inst.HighestPrice();
    s.lowest = inst.LowestPrice();
    s.volume = inst.state.volume;
    for (size_t k = 0; k < sim::VISIBLE_DEPTH; ++k) {
        const sim::BookSide& bids = inst.Book(sim::Side::Bid);
        const sim::BookSide& asks = inst.Book(sim::Side::Ask);
        if (k < bids.Depth()) {
            s.bidPx[k] = inst.Price(bids.At(k).offset);
            s.bidVol[k] = bids.At(k).volume;
        }
        if (k < asks.Depth()) {
            s.askPx[k] = inst.Price(asks.At(k).offset);
            s.askVol[k] = asks.At(k).volume;
        }
    }
    return s;
}

using StateKey = std::pair<std::string, uint32_t>;  // inst_id, change number

// The market of the run stepped again from its seed: every state of every instrument, until
// it has made as many changes as the truth file counts. Returns the market as it ends.
std::unique_ptr<sim::Market> Regenerate(const sim::TruthTable& truth, std::map<StateKey, State>* states,
                                        std::map<std::string, std::vector<uint32_t>>* changes) {
    auto market = std::make_unique<sim::Market>(kSeed, kInstruments);
    sim::EventGenerator events(*market, kSeed);
    events.SetExchange(sim::Exchange::SHFE, true, 1000);
    events.SetExchange(sim::Exchange::INE, true, 5000);
    uint64_t target = 0, made = 0;
    for (const sim::TruthTable::Record& r : truth.Records()) {
        target += std::strtoull(sim::TruthTable::Value(r, "change_no").c_str(), nullptr, 10);
    }
    for (sim::Exchange e : {sim::Exchange::SHFE, sim::Exchange::INE}) {
        for (const sim::Instrument& inst : market->Instruments(e)) {
            (*states)[{inst.spec.id, inst.state.changeNo}] = StateOf(inst);
            made += inst.state.changeNo;
        }
    }
    bool forced = false;
    sim::Exchange forcedExchange = sim::Exchange::SHFE;
    int32_t forcedNo = 0;
    for (uint64_t n = 1; made < target; ++n) {
        // As the simulator plays a gap: change kGapAt is made but not sent, and the next
        // change is on the same instrument.
        const sim::MarketChange c = forced ? events.NextOn(forcedExchange, forcedNo) : events.Next();
        forced = n == kGapAt;
        forcedExchange = c.exchange;
        forcedNo = c.instNo;
        const sim::Instrument* inst = market->Find(c.exchange, c.instNo);
        (*states)[{inst->spec.id, inst->state.changeNo}] = StateOf(*inst);
        (*changes)[inst->spec.id].push_back(inst->state.changeNo);
        ++made;
    }
    return market;
}

// An archived row: where it came from and the state it holds.
struct Row {
    uint64_t runId = 0, seq = 0, exchangeNs = 0, recvNs = 0;
    uint32_t source = 0, tradingDay = 0, changeNo = 0;
    std::string inst;
    State state;
    // The order every documented query uses.
    std::tuple<uint64_t, uint64_t, uint64_t> Order() const { return {exchangeNs, recvNs, seq}; }
};

const char kRowColumns[] =
    "run_id, seq, source, inst_id, exchange_ns, recv_ns, trading_day, change_no, last_px, volume, turnover, "
    "open_interest, highest_price, lowest_price, bid1_price, bid1_volume, bid2_price, bid2_volume, bid3_price, "
    "bid3_volume, bid4_price, bid4_volume, bid5_price, bid5_volume, ask1_price, ask1_volume, ask2_price, ask2_volume, "
    "ask3_price, ask3_volume, ask4_price, ask4_volume, ask5_price, ask5_volume";

double D(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

Row ParseRow(const std::vector<std::string>& f) {
    Row r;
    r.runId = ToU64(f[0]);
    r.seq = ToU64(f[1]);
    r.source = static_cast<uint32_t>(ToU64(f[2]));
    r.inst = f[3];
    r.exchangeNs = ToU64(f[4]);
    r.recvNs = ToU64(f[5]);
    r.tradingDay = static_cast<uint32_t>(ToU64(f[6]));
    r.changeNo = static_cast<uint32_t>(ToU64(f[7]));
    State& s = r.state;
    s.last = D(f[8]);
    s.volume = static_cast<uint32_t>(ToU64(f[9]));
    s.turnover = D(f[10]);
    s.openInterest = D(f[11]);
    s.highest = D(f[12]);
    s.lowest = D(f[13]);
    for (int k = 0; k < 5; ++k) {
        s.bidPx[k] = D(f[14 + 2 * k]);
        s.bidVol[k] = static_cast<int32_t>(std::strtol(f[15 + 2 * k].c_str(), nullptr, 10));
        s.askPx[k] = D(f[24 + 2 * k]);
        s.askVol[k] = static_cast<int32_t>(std::strtol(f[25 + 2 * k].c_str(), nullptr, 10));
    }
    return r;
}

// "" when the book and statistics are equal, else what differs.
std::string Differences(const State& got, const State& want) {
    std::ostringstream out;
    out.precision(17);
    auto real = [&](const char* what, double a, double b) {
        if (!(a == b)) out << what << " " << a << " != " << b << "; ";
    };
    real("last_px", got.last, want.last);
    real("turnover", got.turnover, want.turnover);
    real("open_interest", got.openInterest, want.openInterest);
    real("highest_price", got.highest, want.highest);
    real("lowest_price", got.lowest, want.lowest);
    if (got.volume != want.volume) out << "volume " << got.volume << " != " << want.volume << "; ";
    for (int k = 0; k < 5; ++k) {
        real(("bid" + std::to_string(k + 1) + "_price").c_str(), got.bidPx[k], want.bidPx[k]);
        real(("ask" + std::to_string(k + 1) + "_price").c_str(), got.askPx[k], want.askPx[k]);
        if (got.bidVol[k] != want.bidVol[k] || got.askVol[k] != want.askVol[k]) out << "level " << k + 1 << " volume; ";
    }
    return out.str();
}

// The exchange's calendar day as the page defines it: the day the exchange clock (UTC+8)
// shows at `realNs`, moved by one when the update time is more than 12 hours from that
// clock. Returns the day's midnight (exchange clock) in seconds since the epoch.
int64_t ExchangeMidnight(uint64_t realNs, uint32_t updateMs) {
    const int64_t local = static_cast<int64_t>(realNs / 1000000000ull) + kOffsetSec;
    int64_t day = local / 86400;
    const int64_t clock = local - day * 86400, tod = updateMs / 1000;
    if (tod - clock > 43200) --day;
    if (clock - tod > 43200) ++day;
    return day * 86400 - kOffsetSec;
}

// The exchanges' trading day (docs/history.md) of a change at `clockMs` on the day of that
// midnight.
uint32_t TradingDay(int64_t midnightUtc, uint32_t clockMs) {
    return mdarchive::CivilFromDays(
        mdarchive::TradingDayOf((midnightUtc + kOffsetSec) / 86400, clockMs / 1000, nullptr));
}

class ArchivedSimulatorRun : public testing::Test {
protected:
    std::vector<std::vector<std::string>> Run(const std::string& name, const std::map<std::string, std::string>& v) {
        return m_run.Run(name, v);
    }
    uint64_t Scalar(const std::string& sql) { return m_run.Scalar(sql); }

    SimulatedMarketRun m_run{"archive-sim"};
    ClickHouseServer& m_server = m_run.Server();
};

}  // namespace

TEST_F(ArchivedSimulatorRun, DocumentedQueriesAgreeWithTheSimulatorsTruth) {
    // 1. The run: the simulator, the archiver, the publisher.
    ASSERT_TRUE(m_run.Play({"--seed", std::to_string(kSeed), "--instruments", std::to_string(kInstruments), "--rate",
                            "5000", "--fault-gap", "1/" + std::to_string(kGapAt)},
                           {}, kRingEntries));
    const std::string truthPath = m_run.TruthPath();
    std::string error;

    // 2. The truth: the file the run wrote, and the market stepped again to the same end.
    sim::TruthTable truth;
    ASSERT_TRUE(truth.ReadFile(truthPath, &error)) << error;
    std::map<StateKey, State> states;
    std::map<std::string, std::vector<uint32_t>> changes;
    const std::unique_ptr<sim::Market> market = Regenerate(truth, &states, &changes);
    ASSERT_EQ(sim::TruthWriter::Text(*market, {sim::Exchange::SHFE, sim::Exchange::INE}),
              ChildProcess::Slurp(truthPath))
        << "the market stepped again from the seed ends as the run's truth file";

    // 3. The archive whole, and the programs stopped.
    ASSERT_TRUE(m_run.AwaitArchive(*market));
    const uint64_t runId = m_run.RunId();
    EXPECT_TRUE(m_run.Stop());
    EXPECT_GE(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind = 'gap'"), 1u) << "the simulator's gap";
    EXPECT_EQ(Scalar("SELECT count() FROM mdfeed.events FINAL WHERE kind IN ('spool_loss', 'rejected')"), 0u)
        << "nothing lost on the way to the database";

    // 4. The archived rows, read without FINAL and each kept once. Every one is a state the
    //    truth knows, at the exchange time the truth gives it.
    std::vector<Row> rows;
    {
        std::set<std::tuple<uint64_t, uint64_t, uint32_t, std::string>> seen;
        for (const auto& f : ParseTsv(m_server.Query(std::string("SELECT ") + kRowColumns + " FROM mdfeed.ticks"))) {
            ASSERT_EQ(f.size(), 34u);
            Row r = ParseRow(f);
            if (seen.insert({r.runId, r.seq, r.source, r.inst}).second) rows.push_back(r);
        }
    }
    ASSERT_GT(rows.size(), kRingEntries / 2);
    // The day of the run's updates (a second day only if the run straddled the exchange
    // clock's 12-hour turn, which a run of seconds does not).
    const int64_t midnight = ExchangeMidnight(rows.front().recvNs, sim::Market::OPENING_CLOCK_MS);
    const uint32_t day = TradingDay(midnight, sim::Market::OPENING_CLOCK_MS);
    auto nsOf = [&](uint32_t clockMs) { return static_cast<uint64_t>(midnight) * 1000000000ull + clockMs * kMsNs; };
    size_t unknown = 0;
    for (Row& r : rows) {
        const auto it = states.find({r.inst, r.changeNo});
        const std::string diff = it == states.end() ? "no such state" : Differences(r.state, it->second);
        // The exchange time by the page's rule, from the row's receive time. A record the
        // publisher took from a snapshot and that has not changed since holds the update's
        // milliseconds but no HHMMSS (mdpublisher fills update_time from incremental frames
        // only): written out whole, it is dated 00:00:00 plus those milliseconds.
        bool timed = false;
        uint64_t wantNs = 0;
        uint32_t wantDay = 0;
        if (it != states.end()) {
            for (uint32_t clockMs : {it->second.clockMs, r.source == 1 ? it->second.clockMs % 1000 : ~0u}) {
                if (clockMs == ~0u) continue;
                const int64_t rowMidnight = ExchangeMidnight(r.recvNs, clockMs);
                wantNs = static_cast<uint64_t>(rowMidnight) * 1000000000ull + clockMs * kMsNs;
                wantDay = TradingDay(rowMidnight, clockMs);
                timed = r.exchangeNs == wantNs && r.tradingDay == wantDay;
                if (timed) break;
            }
        }
        if ((!diff.empty() || !timed || r.runId != runId) && ++unknown <= 5) {
            ADD_FAILURE() << r.inst << " change " << r.changeNo << " at seq " << r.seq << " (source " << r.source
                          << "): " << diff
                          << (timed ? ""
                                    : " exchange_ns " + std::to_string(r.exchangeNs) + " trading_day " +
                                          std::to_string(r.tradingDay) + ", the truth's " + std::to_string(wantNs) +
                                          " " + std::to_string(wantDay));
        }
        if (it != states.end()) r.state = it->second;  // from here on, the truth's values
    }
    ASSERT_EQ(unknown, 0u) << "archived rows that are no state of the truth";
    // How many states the archive lacks: the archiver copied a later one, or the hole (informative).
    size_t missed = 0, made = 0;
    {
        std::set<StateKey> archived;
        uint64_t firstUpdate = ~0ull;
        for (const Row& r : rows) {
            archived.insert({r.inst, r.changeNo});
            if (r.source == 0) firstUpdate = std::min(firstUpdate, r.exchangeNs);
        }
        for (const auto& [inst, list] : changes) {
            for (uint32_t c : list) {
                if (nsOf(states[{inst, c}].clockMs) < firstUpdate) continue;
                ++made;
                missed += !archived.count({inst, c});
            }
        }
    }
    RecordProperty("truth_states_not_archived", std::to_string(missed) + " of " + std::to_string(made));
    const uint64_t cleared = Scalar("SELECT sum(lost) FROM mdfeed.events FINAL WHERE kind = 'cleared'");
    RecordProperty("ring_positions_cleared_before_copied", std::to_string(cleared));
    // Snapshot states written out before their instrument changed (dated before the first change).
    const size_t snapshotStates = static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const Row& r) {
        return r.source == 1 && r.exchangeNs <= nsOf(sim::Market::OPENING_CLOCK_MS);
    }));
    std::printf(
        "archived run: %zu truth states of %zu not archived, %llu ring positions cleared before copied, %zu "
        "snapshot states written out\n",
        missed, made, static_cast<unsigned long long>(cleared), snapshotStates);

    // Batches sent twice (a crash mid-insert) leave copies until a merge folds them: the
    // queries read with FINAL, so copies of a third of the rows must change no answer. The
    // server's merges are stopped first, or one could fold the copies before they are read.
    ASSERT_EQ(m_server.Query("SYSTEM STOP MERGES mdfeed.ticks"), "");
    ASSERT_EQ(m_server.Query("INSERT INTO mdfeed.ticks SELECT * FROM mdfeed.ticks WHERE seq % 3 = 0"), "");
    ASSERT_GT(Scalar("SELECT count() FROM mdfeed.ticks"), Scalar("SELECT count() FROM mdfeed.ticks FINAL"));

    // The busiest instrument (a future) and its archived updates in the documented order.
    std::map<std::string, size_t> perInstrument;
    for (const Row& r : rows) perInstrument[r.inst] += r.source == 0;
    const std::string inst =
        std::max_element(perInstrument.begin(), perInstrument.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    std::vector<const Row*> updates;
    for (const Row& r : rows) {
        if (r.inst == inst && r.source == 0) updates.push_back(&r);
    }
    std::sort(updates.begin(), updates.end(), [](const Row* a, const Row* b) { return a->Order() < b->Order(); });
    ASSERT_GT(updates.size(), 200u) << inst;
    const uint64_t minuteBoundary = nsOf(sim::Market::OPENING_CLOCK_MS + 60000);
    ASSERT_GT(updates.back()->exchangeNs, minuteBoundary) << "the run crossed 09:31";
    const std::string quoted = "'" + inst + "'";

    {
        SCOPED_TRACE("ticks of " + inst);
        // Bounds on update times of the instrument: the first is in, the last is out.
        const uint64_t from = updates[updates.size() / 4]->exchangeNs;
        const uint64_t to = updates[updates.size() * 3 / 4]->exchangeNs;
        std::vector<const Row*> expected;
        for (const Row* r : updates) {
            if (r->exchangeNs >= from && r->exchangeNs < to) expected.push_back(r);
        }
        const auto got =
            Run("ticks", {{"inst_id", quoted}, {"from_ns", std::to_string(from)}, {"to_ns", std::to_string(to)}});
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const Row& want = *expected[i];
            SCOPED_TRACE("row " + std::to_string(i));
            EXPECT_EQ(ToU64(got[i][0]), want.exchangeNs);
            EXPECT_EQ(ToU64(got[i][1]), want.recvNs);
            EXPECT_EQ(ToU64(got[i][3]), want.seq);
            EXPECT_EQ(got[i][4], inst);
            EXPECT_EQ(ToU64(got[i][5]), want.changeNo);
            EXPECT_EQ(D(got[i][6]), want.state.last);
            EXPECT_EQ(ToU64(got[i][7]), want.state.volume);
            EXPECT_EQ(D(got[i][8]), want.state.turnover);
            EXPECT_EQ(D(got[i][10]), want.state.bidPx[0]);
            EXPECT_EQ(D(got[i][13]), want.state.askVol[0]);
            // The truth's change numbers rise with the exchange time.
            if (i > 0) {
                EXPECT_GE(ToU64(got[i][5]), ToU64(got[i - 1][5]));
            }
        }
    }

    // The book at a time: for each instrument the last archived state at or before it.
    // The instrument's first update received after the last table the archiver wrote out
    // (the one after the hole): from there on, the rows received last are not the latest in
    // exchange time, since records rebuilt from a snapshot are dated 00:00:00.
    uint64_t afterHole = 0;
    {
        uint64_t lastDump = 0, dumpRecv = 0;
        for (const Row& r : rows) lastDump = r.source == 1 ? std::max(lastDump, r.seq) : lastDump;
        for (const Row& r : rows)
            dumpRecv = r.source == 1 && r.seq == lastDump ? std::max(dumpRecv, r.recvNs) : dumpRecv;
        for (const Row* r : updates) {
            if (r->recvNs > dumpRecv) {
                afterHole = r->exchangeNs;
                break;
            }
        }
        ASSERT_NE(afterHole, 0u) << "updates after the last table written out";
    }
    struct BookCase {
        const char* what;
        uint64_t at;
    };
    // The snapshot's states are archived where the archiver wrote the rebuilt table out
    // before those instruments changed; one stalled past every first change (a loaded
    // machine) wrote none, and the first archived state stands in for them.
    uint64_t firstArchived = ~0ull;
    for (const Row& r : rows) firstArchived = std::min(firstArchived, r.exchangeNs);
    const bool snapshotArchived = snapshotStates > 0;
    const std::vector<BookCase> bookCases = {
        {snapshotArchived ? "before the first change (the snapshot's states)" : "at the first archived state",
         snapshotArchived ? nsOf(sim::Market::OPENING_CLOCK_MS) : firstArchived},
        {"at an update", updates[updates.size() / 3]->exchangeNs},
        {"1 ns before that update", updates[updates.size() / 3]->exchangeNs - 1},
        {"just after the hole's table was written out", afterHole},
        {"at the end", updates.back()->exchangeNs + 3600 * 1000 * kMsNs},
    };
    for (const BookCase& c : bookCases) {
        SCOPED_TRACE(std::string("book ") + c.what);
        std::map<std::string, const Row*> last;
        for (const Row& r : rows) {
            if (r.exchangeNs > c.at) continue;
            const Row*& l = last[r.inst];
            if (l == nullptr || std::make_tuple(r.exchangeNs, r.recvNs, r.seq) > l->Order()) l = &r;
        }
        const auto got = Run("book", {{"at_ns", std::to_string(c.at)}});
        ASSERT_EQ(got.size(), last.size());
        ASSERT_FALSE(got.empty());
        for (const auto& g : got) {
            SCOPED_TRACE(g[0]);
            ASSERT_EQ(g.size(), 27u);
            ASSERT_TRUE(last.count(g[0]));
            const Row& want = *last[g[0]];
            EXPECT_EQ(ToU64(g[1]), want.exchangeNs);
            EXPECT_EQ(ToU64(g[2]), want.changeNo);
            State s;
            s.last = D(g[3]);
            s.volume = static_cast<uint32_t>(ToU64(g[4]));
            s.turnover = D(g[5]);
            s.openInterest = D(g[6]);
            s.highest = want.state.highest;
            s.lowest = want.state.lowest;
            for (int k = 0; k < 5; ++k) {
                s.bidPx[k] = D(g[7 + 2 * k]);
                s.bidVol[k] = static_cast<int32_t>(ToU64(g[8 + 2 * k]));
                s.askPx[k] = D(g[17 + 2 * k]);
                s.askVol[k] = static_cast<int32_t>(ToU64(g[18 + 2 * k]));
            }
            EXPECT_EQ(Differences(s, want.state), "");
            if (c.at > updates.back()->exchangeNs) {
                // Every instrument ends as the truth file says.
                const sim::TruthTable::Record* t = nullptr;
                for (const sim::TruthTable::Record& rec : truth.Records()) t = rec.id == g[0] ? &rec : t;
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(ToU64(g[2]), ToU64(sim::TruthTable::Value(*t, "change_no")));
                EXPECT_EQ(D(g[3]), D(sim::TruthTable::Value(*t, "last_px")));
                EXPECT_EQ(ToU64(g[4]), ToU64(sim::TruthTable::Value(*t, "volume")));
                EXPECT_EQ(D(g[5]), D(sim::TruthTable::Value(*t, "turnover")));
                EXPECT_EQ(D(g[7]), D(sim::TruthTable::Value(*t, "bid_px1")));
                EXPECT_EQ(D(g[17]), D(sim::TruthTable::Value(*t, "ask_px1")));
                EXPECT_EQ(D(g[26]), D(sim::TruthTable::Value(*t, "ask_vol5")));
            }
        }
        if (c.at > updates.back()->exchangeNs) {
            EXPECT_EQ(got.size(), truth.Records().size());
        }
    }

    {
        SCOPED_TRACE("bars of " + inst);
        // From an update in the first minute to one in the second: a first bar counted from
        // the range's first row, then a bar counted from the first bar's close.
        // Both bounds next to a trade, so that a row more or less at either end shows in the
        // volumes: the row after `first` and the row at `end` each change the day's volume.
        const Row* first = nullptr;
        const Row* end = nullptr;
        for (size_t i = 1; i + 1 < updates.size(); ++i) {
            const Row* r = updates[i];
            if (first == nullptr && r->exchangeNs >= minuteBoundary - 20000 * kMsNs &&
                updates[i + 1]->state.volume != r->state.volume && updates[i + 1]->exchangeNs > r->exchangeNs) {
                first = r;
            }
            if (end == nullptr && r->exchangeNs > minuteBoundary + 1000 * kMsNs &&
                updates[i - 1]->state.volume != r->state.volume && updates[i - 1]->exchangeNs < r->exchangeNs) {
                end = r;
            }
        }
        ASSERT_NE(first, nullptr);
        ASSERT_NE(end, nullptr);
        struct Bar {
            double open = 0, high = -1e300, low = 1e300, close = 0, turnover = 0;
            int64_t volume = 0;
        };
        std::map<uint64_t, Bar> bars;
        const Row* previous = nullptr;
        for (const Row* r : updates) {
            if (r->exchangeNs < first->exchangeNs || r->exchangeNs >= end->exchangeNs) continue;
            const uint64_t minute = r->exchangeNs / (60000 * kMsNs) * 60000 * kMsNs;
            const bool opens = bars.count(minute) == 0;
            Bar& b = bars[minute];
            if (opens) b.open = r->state.last;
            b.high = std::max(b.high, r->state.last);
            b.low = std::min(b.low, r->state.last);
            b.close = r->state.last;
            if (previous != nullptr) {
                b.volume += static_cast<int64_t>(r->state.volume) - static_cast<int64_t>(previous->state.volume);
                b.turnover += r->state.turnover - previous->state.turnover;
            }
            previous = r;
        }
        ASSERT_EQ(bars.size(), 2u);
        const auto got = Run("bars", {{"inst_id", quoted},
                                      {"from_ns", std::to_string(first->exchangeNs)},
                                      {"to_ns", std::to_string(end->exchangeNs)}});
        ASSERT_EQ(got.size(), bars.size());
        size_t i = 0;
        for (const auto& [minute, b] : bars) {
            SCOPED_TRACE("minute " + std::to_string(i));
            const auto& g = got[i++];
            EXPECT_EQ(ToU64(g[0]), minute);
            EXPECT_EQ(D(g[1]), b.open);
            EXPECT_EQ(D(g[2]), b.high);
            EXPECT_EQ(D(g[3]), b.low);
            EXPECT_EQ(D(g[4]), b.close);
            EXPECT_EQ(std::strtoll(g[5].c_str(), nullptr, 10), b.volume);
            EXPECT_NEAR(D(g[6]), b.turnover, 1e-9 * std::max(1.0, std::fabs(b.turnover)));
        }
        EXPECT_GT(bars.begin()->second.volume + bars.rbegin()->second.volume, 0) << "trades in the bars";
    }

    {
        SCOPED_TRACE("daily summary");
        std::map<std::string, std::vector<const Row*>> byInst;
        for (const Row& r : rows) {
            if (r.source == 0) byInst[r.inst].push_back(&r);
        }
        const auto got = Run("daily", {{"day", std::to_string(day)}});
        ASSERT_EQ(got.size(), byInst.size());
        for (const auto& g : got) {
            SCOPED_TRACE(g[1]);
            ASSERT_EQ(g.size(), 12u);
            ASSERT_TRUE(byInst.count(g[1]));
            std::vector<const Row*>& its = byInst[g[1]];
            std::sort(its.begin(), its.end(), [](const Row* a, const Row* b) { return a->Order() < b->Order(); });
            double high = -1e300, low = 1e300;
            for (const Row* r : its) {
                high = std::max(high, r->state.last);
                low = std::min(low, r->state.last);
            }
            // The day ends as the truth file says.
            const sim::TruthTable::Record* t = nullptr;
            for (const sim::TruthTable::Record& rec : truth.Records()) t = rec.id == g[1] ? &rec : t;
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(ToU64(g[0]), day);
            EXPECT_EQ(D(g[2]), its.front()->state.last);
            EXPECT_EQ(D(g[3]), high);
            EXPECT_EQ(D(g[4]), low);
            EXPECT_EQ(D(g[5]), D(sim::TruthTable::Value(*t, "last_px")));
            EXPECT_EQ(D(g[6]), D(sim::TruthTable::Value(*t, "highest_price")));
            EXPECT_EQ(D(g[7]), D(sim::TruthTable::Value(*t, "lowest_price")));
            EXPECT_EQ(ToU64(g[8]), ToU64(sim::TruthTable::Value(*t, "volume")));
            EXPECT_EQ(D(g[9]), D(sim::TruthTable::Value(*t, "turnover")));
            EXPECT_EQ(D(g[10]), D(sim::TruthTable::Value(*t, "open_interest")));
            EXPECT_EQ(ToU64(g[11]), its.size()) << "updates, each archived position once";
        }
    }
}
