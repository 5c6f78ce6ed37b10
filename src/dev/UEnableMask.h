// Feed bit set: which feeds are enabled, or which have finished their snapshot.
#pragma once

#include <atomic>
#include <cstdint>

union UEnableMask {
    uint8_t mask;
    struct {
        uint8_t shfe2ps : 1;  // 0x01
        uint8_t shfe4ps : 1;  // 0x02
        uint8_t ine2ps : 1;   // 0x04
        uint8_t ine4ps : 1;   // 0x08
        uint8_t reserved : 4;
    };
};
static_assert(sizeof(UEnableMask) == 1);

constexpr uint8_t ENABLE_MASK_SHFE2PS = 0x01;
constexpr uint8_t ENABLE_MASK_SHFE4PS = 0x02;
constexpr uint8_t ENABLE_MASK_INE2PS = 0x04;
constexpr uint8_t ENABLE_MASK_INE4PS = 0x08;

// The finished mask is shared between the snapshot threads: every access is an atomic byte.
inline uint8_t LoadMask(UEnableMask& m) { return std::atomic_ref<uint8_t>(m.mask).load(std::memory_order_seq_cst); }
inline void StoreMask(UEnableMask& m, uint8_t value) {
    std::atomic_ref<uint8_t>(m.mask).store(value, std::memory_order_seq_cst);
}
inline void SetMaskBits(UEnableMask& m, uint8_t bits) {
    std::atomic_ref<uint8_t>(m.mask).fetch_or(bits, std::memory_order_seq_cst);
}
