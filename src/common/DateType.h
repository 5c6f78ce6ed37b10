// Constants of the whole tree.
#pragma once

#include <cstdint>

constexpr char DIRECTION_BUY = '0';
constexpr char DIRECTION_SELL = '1';
constexpr uint32_t MAX_LOST_BUF_SIZE = 500;  // early segments one TCP session may hold
constexpr uint32_t MAX_SESSION_CNT = 65536;  // session entries, one per TCP destination port
