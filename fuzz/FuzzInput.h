// Reading a fuzzer's input as a sequence of fixed-size values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Takes the next sizeof(T) bytes into out; false (and nothing taken) when fewer remain.
template <typename T>
bool Take(const uint8_t*& p, const uint8_t* end, T& out) {
    if (static_cast<size_t>(end - p) < sizeof(T)) return false;
    memcpy(&out, p, sizeof(T));
    p += sizeof(T);
    return true;
}

// The next value, zero-padded when fewer than sizeof(T) bytes remain.
template <typename T>
T TakeOrZero(const uint8_t*& p, const uint8_t* end) {
    T v{};
    const size_t n = static_cast<size_t>(end - p) < sizeof(T) ? static_cast<size_t>(end - p) : sizeof(T);
    memcpy(&v, p, n);
    p += n;
    return v;
}
