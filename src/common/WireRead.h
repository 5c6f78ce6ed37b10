// Little-endian wire reads from a position the caller has bounds-checked.
#pragma once

#include <cstdint>
#include <cstring>

template <typename T>
inline T ReadLe(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // x86-64 is little-endian: the bytes are the value
    return v;
}

inline uint16_t ReadBe16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap16(v);
}

inline uint32_t ReadBe32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}
