// The Internet checksum (RFC 1071): 16-bit one's-complement sum of big-endian words,
// an odd last byte padded with zero, carries folded, result complemented.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Adds `len` bytes to a running sum; chain calls to cover a pseudo-header and a segment.
// Every call but the last must cover an even number of bytes.
uint32_t InternetSum(const uint8_t* data, size_t len, uint32_t sum = 0);
// Folds a running sum and complements it: the value stored (big-endian) in the header.
uint16_t InternetChecksumFinish(uint32_t sum);
uint16_t InternetChecksum(const uint8_t* data, size_t len);

}  // namespace sim
