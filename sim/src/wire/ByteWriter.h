// Appends values to a byte vector at explicit byte order, one byte at a time, so the
// encoding never depends on the host's struct layout or endianness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sim {

class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : m_out(out) {}

    template <typename T>
    void Le(T value) {
        const uint64_t raw = Raw(value);
        for (size_t i = 0; i < sizeof(T); ++i) {
            m_out.push_back(static_cast<uint8_t>(raw >> (8 * i)));
        }
    }

    template <typename T>
    void Be(T value) {
        const uint64_t raw = Raw(value);
        for (size_t i = sizeof(T); i > 0; --i) {
            m_out.push_back(static_cast<uint8_t>(raw >> (8 * (i - 1))));
        }
    }

    // Exactly `width` bytes: the text cut to fit, the rest NUL. A text of `width` or
    // more characters fills the array with no terminator, as a careless sender would.
    void Chars(std::string_view text, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            m_out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
        }
    }

    void Bytes(const std::vector<uint8_t>& bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }
    void Zeros(size_t count) { m_out.insert(m_out.end(), count, 0); }

private:
    template <typename T>
    static uint64_t Raw(T value) {
        static_assert(std::is_arithmetic_v<T> && sizeof(T) <= 8);
        if constexpr (std::is_floating_point_v<T>) {
            static_assert(sizeof(T) == 8, "doubles only");
            uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        } else {
            using U = std::make_unsigned_t<T>;
            return static_cast<U>(value);
        }
    }

    std::vector<uint8_t>& m_out;
};

// Overwrites bytes already written, for length and checksum fields filled in late.
inline void PokeLe16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out.at(at) = static_cast<uint8_t>(value);
    out.at(at + 1) = static_cast<uint8_t>(value >> 8);
}
inline void PokeBe16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out.at(at) = static_cast<uint8_t>(value >> 8);
    out.at(at + 1) = static_cast<uint8_t>(value);
}

}  // namespace sim
