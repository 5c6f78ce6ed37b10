// The book check of the incremental decoder on levels 1 to 5 of a record, as bit masks
// computed with SSE2 two levels at a time: bids must fall, asks must rise, empty levels
// (the IsEmptyLevel rule) are skipped, and the best bid must lie below the best ask.
// Shared by the decoder and the benchmark that weighs it against a scalar loop. Forced
// inline: left to the compiler, the decoder's two builds call one out-of-line copy per frame.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "common/BaseDataType.h"

// Bit k set when level k+1 of a side is empty (the IsEmptyLevel rule), for the five
// exchange levels, computed two levels at a time.
[[gnu::always_inline]] inline uint32_t EmptyLevels(const double* px, const int32_t* vol) {
    const __m128i vols = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vol));
    const uint32_t noVolume =
        static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(1), vols)))) |
        (static_cast<uint32_t>(vol[4] <= 0) << 4);
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128d eps = _mm_set1_pd(EMPTY_PRICE_EPSILON);
    const uint32_t zero01 =
        static_cast<uint32_t>(_mm_movemask_pd(_mm_cmplt_pd(_mm_and_pd(_mm_loadu_pd(px), absMask), eps)));
    const uint32_t zero23 =
        static_cast<uint32_t>(_mm_movemask_pd(_mm_cmplt_pd(_mm_and_pd(_mm_loadu_pd(px + 2), absMask), eps)));
    const uint32_t zero4 = static_cast<uint32_t>(std::fabs(px[4]) < EMPTY_PRICE_EPSILON);
    return noVolume & (zero01 | (zero23 << 2) | (zero4 << 4));
}

// Bit j set when levels j+1 and j+2 are both filled and so must be compared.
[[gnu::always_inline]] inline uint32_t FilledPairs(uint32_t emptyLevels) {
    return ~(emptyLevels | (emptyLevels >> 1)) & 0xFu;
}

// Bit j set when the price of level j+1 is <= (bids) or >= (asks) that of level j+2.
[[gnu::always_inline]] inline uint32_t BidsNotFalling(const double* px) {
    const uint32_t low = static_cast<uint32_t>(_mm_movemask_pd(_mm_cmple_pd(_mm_loadu_pd(px), _mm_loadu_pd(px + 1))));
    const uint32_t high =
        static_cast<uint32_t>(_mm_movemask_pd(_mm_cmple_pd(_mm_loadu_pd(px + 2), _mm_loadu_pd(px + 3))));
    return low | (high << 2);
}
[[gnu::always_inline]] inline uint32_t AsksNotRising(const double* px) {
    const uint32_t low = static_cast<uint32_t>(_mm_movemask_pd(_mm_cmpge_pd(_mm_loadu_pd(px), _mm_loadu_pd(px + 1))));
    const uint32_t high =
        static_cast<uint32_t>(_mm_movemask_pd(_mm_cmpge_pd(_mm_loadu_pd(px + 2), _mm_loadu_pd(px + 3))));
    return low | (high << 2);
}

// Which rule a record breaks, the first in the order bids, asks, crossed.
enum class BookFault { None, Bids, Asks, Crossed };

struct BookVerdict {
    uint32_t badBids;  // bit j: levels j+1 and j+2 of the bids are out of order
    uint32_t badAsks;
    bool crossed;

    BookFault Fault() const {
        return badBids != 0   ? BookFault::Bids
               : badAsks != 0 ? BookFault::Asks
               : crossed      ? BookFault::Crossed
                              : BookFault::None;
    }
};

// True when levels 1 to 5 of both sides all have a positive volume: then no level is empty
// (an empty level has none), every pair is compared and the best levels are both filled.
// Books of traded instruments nearly always are, so the check takes the short way for them.
[[gnu::always_inline]] inline bool AllLevelsHaveVolume(const int32_t* bidVol, const int32_t* askVol) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i positive =
        _mm_and_si128(_mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bidVol)), zero),
                      _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(askVol)), zero));
    return (_mm_movemask_ps(_mm_castsi128_ps(positive)) == 0xF) & (bidVol[4] > 0) & (askVol[4] > 0);
}

// True when levels 1 to 5 compared as if all were filled have falling bids, rising asks and
// the best bid below the best ask: what CheckBook's short way decides for a full book. Then
// CheckBook finds no fault in any book, full or not (an empty level only takes comparisons
// out), so no volume needs reading. Decided in vector registers with one branch; false
// only means CheckBook must look.
[[gnu::always_inline]] inline bool BookClearlyInOrder(const double* bidPx, const double* askPx) {
    // Prices in 8-byte loads, the size the frame wrote them in: a wider load over a store
    // still in flight waits for it to reach the cache. The empty asm keeps the compiler from
    // joining the two halves into one 16-byte load.
    const auto pair = [](const double* px) {
        __m128d low = _mm_load_sd(px);
        asm("" : "+x"(low));
        return _mm_loadh_pd(low, px + 1);
    };
    const __m128d bid01 = pair(bidPx), bid12 = pair(bidPx + 1), bid23 = pair(bidPx + 2), bid34 = pair(bidPx + 3);
    const __m128d ask01 = pair(askPx), ask12 = pair(askPx + 1), ask23 = pair(askPx + 2), ask34 = pair(askPx + 3);
    const __m128d bidsNotFalling = _mm_or_pd(_mm_cmple_pd(bid01, bid12), _mm_cmple_pd(bid23, bid34));
    const __m128d asksNotRising = _mm_or_pd(_mm_cmpge_pd(ask01, ask12), _mm_cmpge_pd(ask23, ask34));
    // Crossed: ask1 <= bid1, lane 0 only. Lane 1 would compare the second levels, which a
    // book with a NaN best level can have crossed and still be in order.
    const __m128d crossed =
        _mm_and_pd(_mm_cmple_pd(ask01, bid01), _mm_castsi128_pd(_mm_set_epi64x(0, static_cast<int64_t>(~0ull))));
    const __m128d faults = _mm_or_pd(_mm_or_pd(bidsNotFalling, asksNotRising), crossed);
    return _mm_movemask_pd(faults) == 0;
}

[[gnu::always_inline]] inline BookVerdict CheckBook(const double* bidPx, const int32_t* bidVol, const double* askPx,
                                                    const int32_t* askVol) {
    if (MD_LIKELY(AllLevelsHaveVolume(bidVol, askVol))) {
        return BookVerdict{BidsNotFalling(bidPx), AsksNotRising(askPx), bidPx[0] >= askPx[0]};
    }
    const uint32_t emptyBids = EmptyLevels(bidPx, bidVol);
    const uint32_t emptyAsks = EmptyLevels(askPx, askVol);
    return BookVerdict{BidsNotFalling(bidPx) & FilledPairs(emptyBids), AsksNotRising(askPx) & FilledPairs(emptyAsks),
                       ((emptyBids | emptyAsks) & 1u) == 0 && bidPx[0] >= askPx[0]};
}
