// Basic vocabulary of the simulated market: exchanges, instrument kinds, book sides and
// price levels kept as tick offsets from the instrument's codec price.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

enum class Exchange : uint8_t { SHFE = 0, INE = 1 };
inline constexpr int EXCHANGE_COUNT = 2;

enum class InstKind : uint8_t { Future, Option, Spread, Tas };

// The values are the decode port's mdEntryType.
enum class Side : uint8_t { Bid = 0, Ask = 1 };

inline constexpr size_t MODEL_DEPTH = 10;   // levels the model keeps per side
inline constexpr size_t VISIBLE_DEPTH = 5;  // levels the exchange publishes

// Highest instrument numbers of each exchange and the size of the host's table.
inline constexpr int32_t SHFE_MAX_NO = 16383;
inline constexpr int32_t INE_MAX_NO = 4095;
inline constexpr uint32_t TABLE_SLOTS = 20480;

struct PriceLevel {
    int32_t offset = 0;  // ticks from the codec price
    int32_t volume = 0;
    bool operator==(const PriceLevel&) const = default;
};

inline const char* ExchangeName(Exchange e) { return e == Exchange::SHFE ? "SHFE" : "INE"; }

inline Side Opposite(Side s) { return s == Side::Bid ? Side::Ask : Side::Bid; }

// The host's slot of an exchange's instrument number: SHFE n in slot n, INE n in 20479 - n.
inline uint32_t SlotOf(Exchange e, int32_t no) {
    return e == Exchange::SHFE ? static_cast<uint32_t>(no) : TABLE_SLOTS - 1 - static_cast<uint32_t>(no);
}

}  // namespace sim
