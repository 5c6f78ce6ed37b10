// Little-endian wire reads from a position the caller has bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename T>
inline T ReadLe(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // x86-64 is little-endian: the bytes are the value
    return v;
}

// Reads member `field` of the packed wire record `Record` whose first byte is at `p`:
// type and offset both come from the record's declaration, so a read cannot drift
// from the layout. Same single memcpy as ReadLe; array members do not compile.
#define MD_READ_FIELD(Record, field, p) \
    ReadLe<decltype(Record::field)>(static_cast<const char*>(static_cast<const void*>(p)) + offsetof(Record, field))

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
