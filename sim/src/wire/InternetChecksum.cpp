/*
 * Computes the 16-bit ones' complement checksum used by IP and TCP, with a running sum that can be
 * carried across several pieces of data.
 */
#include "sim/wire/InternetChecksum.h"

namespace sim {

uint32_t InternetSum(const uint8_t* data, size_t len, uint32_t sum) {
    size_t i = 0;
    for (; i + 1 < len; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    // An odd last byte is the high half of a zero-padded word, so only the final piece may have
    // odd length.
    if (i < len) {
        sum += static_cast<uint32_t>(data[i] << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

uint16_t InternetChecksumFinish(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

uint16_t InternetChecksum(const uint8_t* data, size_t len) { return InternetChecksumFinish(InternetSum(data, len)); }

}  // namespace sim
