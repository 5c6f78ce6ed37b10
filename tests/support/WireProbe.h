// Reads values back out of built bytes by hand, byte by byte, so the tests check the
// builders against the wire layout and not against the builders' own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline uint64_t Le(const Bytes& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
    }
    return v;
}
inline uint64_t Be(const Bytes& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v = (v << 8) | b.at(at + i);
    }
    return v;
}
inline uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>(Le(b, at, 2)); }
inline int16_t I16(const Bytes& b, size_t at) { return static_cast<int16_t>(Le(b, at, 2)); }
inline int32_t I32(const Bytes& b, size_t at) { return static_cast<int32_t>(Le(b, at, 4)); }
inline double F64(const Bytes& b, size_t at) {
    const uint64_t bits = Le(b, at, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
// Text of a char[width] up to its first NUL.
inline std::string Chars(const Bytes& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = 0; i < width && b.at(at + i) != 0; ++i) {
        s.push_back(static_cast<char>(b.at(at + i)));
    }
    return s;
}
inline Bytes Slice(const Bytes& b, size_t at, size_t n) {
    if (at + n > b.size()) {
        return {};
    }
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace simtest
