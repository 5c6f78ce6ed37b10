// The slot rule of the instrument table: SHFE number n lives in slot n,
// INE number n in slot 20479 - n. Numbers outside an exchange's range have no slot.
#pragma once

#include <cstdint>

#include "mdfeed/commonheader.h"

enum class EExchange : uint16_t { SHFE = 0, INE = 1 };  // value = instrument::type

constexpr int64_t SHFE_MAX_INST_NO = 16383;
constexpr int64_t INE_MAX_INST_NO = 4095;
constexpr int32_t SHFE_INST_LIMIT = 16384;
constexpr int32_t INE_INST_LIMIT = 4096;
constexpr uint32_t INST_SLOT_CNT = MDFEED_INSTRUMENT_SLOTS;
constexpr uint32_t INE_TOP_SLOT = INST_SLOT_CNT - 1;

// True and the slot in `slot` when `instNo` is a valid number of `exchange`.
constexpr bool InstSlot(EExchange exchange, int64_t instNo, uint32_t& slot) {
    if (exchange == EExchange::SHFE) {
        if (instNo < 0 || instNo > SHFE_MAX_INST_NO) return false;
        slot = static_cast<uint32_t>(instNo);
        return true;
    }
    if (instNo < 0 || instNo > INE_MAX_INST_NO) return false;
    slot = INE_TOP_SLOT - static_cast<uint32_t>(instNo);
    return true;
}
