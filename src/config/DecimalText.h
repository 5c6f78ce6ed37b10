// Decimal conversion of configuration text, as the C library's atoi reads it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

// Optional leading white space, an optional sign, then decimal digits up to the
// first other character; no digits give 0 ("12abc" is 12, "0x10" is 0).
//
// Values beyond the range of int are well defined: the text is read with strtol
// (64-bit, clamped to LONG_MIN..LONG_MAX on overflow) and the low 32 bits of that
// are kept, two's complement. This is what glibc's atoi does in practice, so
// "4294967297" gives 1 and "99999999999999999999" (clamped) gives -1. Callers
// narrow the result further to their field's width the same way.
inline int32_t DecimalToInt(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}
