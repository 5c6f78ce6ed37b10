// Return codes and book constants shared by every component.
#pragma once

#include <cmath>
#include <cstdint>

constexpr int32_t RET_OK = 0;           // success; for a decoder: nothing to publish
constexpr int32_t RET_FAILED = -1;      // failure; from an incremental decoder: book lost, resnapshot
constexpr int32_t RET_TO_CALLBACK = 1;  // a record changed and must be published

constexpr uint32_t BID_PX_LEVEL = 5;  // exchange book depth; records have room for 10
constexpr uint32_t ASK_PX_LEVEL = 5;
constexpr uint32_t MAX_PX_LEVEL = 10;

// A level is empty when its price is within +-EMPTY_PRICE_EPSILON of 0 and its volume is not positive.
constexpr double EMPTY_PRICE_EPSILON = 0.00001;

// Volume first: filled levels, the common case, are decided without touching the price.
inline bool IsEmptyLevel(double price, int32_t volume) { return volume <= 0 && std::fabs(price) < EMPTY_PRICE_EPSILON; }

#if defined(__GNUC__)
#define MD_LIKELY(x) __builtin_expect(!!(x), 1)
#define MD_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define MD_LIKELY(x) (x)
#define MD_UNLIKELY(x) (x)
#endif
