// The registers of the feed-handling image that the simulator reads or presets.
#pragma once

#include <cstdint>

namespace sim::reg {

inline constexpr uint32_t VERSION = 1;
inline constexpr uint32_t DATE = 2;
inline constexpr uint32_t ORIG_DATA_SW = 512;  // port 1 (mirrored snapshot frames) on/off
inline constexpr uint32_t DECODE_SW = 513;     // port 0 (decoded incremental frames) on/off

inline constexpr uint32_t SIM_VERSION = 0x00010000;
inline constexpr uint32_t SIM_DATE = 0x20240601;

inline constexpr int PORT_DECODE = 0;
inline constexpr int PORT_ORIG = 1;

}  // namespace sim::reg
