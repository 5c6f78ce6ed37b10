// The decoder's book check (levels 1 to 5: bids falling, asks rising, not crossed, empty
// levels skipped) three ways: the SSE form (udp/BookCheck.h), the same behind the one-branch
// price test the decoder runs first, and a plain scalar loop. All run over the same mix of
// books and must give the same verdicts; the figures say whether each form earns its place.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/BaseDataType.h"
#include "mdfeed/commonheader.h"
#include "udp/BookCheck.h"

namespace {

// Verdict: 0 sound, 1 bids out of order, 2 asks out of order, 3 crossed (first in that order).
inline int CheckSse(const instrument& inst) {
    return static_cast<int>(CheckBook(inst.bid_px, inst.bid_vol, inst.ask_px, inst.ask_vol).Fault());
}

// The decoder's order: the prices alone first; the full check only when they do not settle it.
inline int CheckShortWayFirst(const instrument& inst) {
    return BookClearlyInOrder(inst.bid_px, inst.ask_px) ? 0 : CheckSse(inst);
}

// ---- The scalar form: one pass over the pairs, stopping at the first bad one. ----

inline int CheckScalar(const instrument& inst) {
    bool filled[2][BID_PX_LEVEL];
    for (uint32_t k = 0; k < BID_PX_LEVEL; ++k) {
        filled[0][k] = !IsEmptyLevel(inst.bid_px[k], inst.bid_vol[k]);
        filled[1][k] = !IsEmptyLevel(inst.ask_px[k], inst.ask_vol[k]);
    }
    for (uint32_t j = 0; j + 1 < BID_PX_LEVEL; ++j) {
        if (filled[0][j] && filled[0][j + 1] && inst.bid_px[j] <= inst.bid_px[j + 1]) return 1;
    }
    for (uint32_t j = 0; j + 1 < ASK_PX_LEVEL; ++j) {
        if (filled[1][j] && filled[1][j + 1] && inst.ask_px[j] >= inst.ask_px[j + 1]) return 2;
    }
    if (filled[0][0] && filled[1][0] && inst.bid_px[0] >= inst.ask_px[0]) return 3;
    return 0;
}

// 512 books (in cache, as the decoder's book is): sound five-level books but for
// `badPercent` of them, which get holes, out-of-order or crossed levels.
std::vector<instrument> Books(int badPercent) {
    std::mt19937 rng(14);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<instrument> books(512);
    for (instrument& b : books) {
        b = instrument{};
        const double mid = 70000.0 + 10.0 * pick(-50, 50);
        for (uint32_t k = 0; k < BID_PX_LEVEL; ++k) {
            b.bid_px[k] = mid - 10.0 * (k + 1);
            b.ask_px[k] = mid + 10.0 * (k + 1);
            b.bid_vol[k] = pick(1, 50);
            b.ask_vol[k] = pick(1, 50);
        }
        if (pick(0, 99) >= badPercent) continue;
        const int kind = pick(0, 3);
        const uint32_t k = static_cast<uint32_t>(pick(0, 3));
        if (kind == 0) {
            b.bid_px[k + 1] = 0.0;  // hole
            b.bid_vol[k + 1] = 0;
        } else if (kind == 1) {
            b.bid_px[k + 1] = b.bid_px[k];
        } else if (kind == 2) {
            b.ask_px[k + 1] = b.ask_px[k] - 10.0;
        } else {
            b.ask_px[0] = b.bid_px[0];
        }
    }
    return books;
}

template <int (*Check)(const instrument&)>
void BM_BookCheck(benchmark::State& state) {
    const std::vector<instrument> books = Books(static_cast<int>(state.range(0)));
    for (const instrument& b : books) {
        if (CheckSse(b) != CheckScalar(b) || CheckShortWayFirst(b) != CheckScalar(b)) {
            state.SkipWithError("the two forms disagree on a book");
            return;
        }
    }
    size_t i = 0;
    int bad = 0;
    for (auto _ : state) {
        bad += Check(books[i]) != 0;
        i = (i + 1) & (books.size() - 1);
        benchmark::DoNotOptimize(bad);
    }
    state.counters["bad_share"] = static_cast<double>(bad) / static_cast<double>(state.iterations());
}

void BM_BookCheckSse(benchmark::State& state) { BM_BookCheck<CheckSse>(state); }
void BM_BookCheckShortWayFirst(benchmark::State& state) { BM_BookCheck<CheckShortWayFirst>(state); }
void BM_BookCheckScalar(benchmark::State& state) { BM_BookCheck<CheckScalar>(state); }
// Argument: percent of books that are not sound (holes count, though a hole is allowed).
BENCHMARK(BM_BookCheckSse)->Arg(0)->Arg(10)->Arg(50);
BENCHMARK(BM_BookCheckShortWayFirst)->Arg(0)->Arg(10)->Arg(50);
BENCHMARK(BM_BookCheckScalar)->Arg(0)->Arg(10)->Arg(50);

}  // namespace
