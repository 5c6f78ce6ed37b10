// Register map of the feed-handling FPGA image (indexes into the devkit window).
#pragma once

#include <cstdint>

constexpr uint32_t EXANIC_FPGA_CONFIG_OFFSET = 0;   // defined, not used
constexpr uint32_t EXANIC_FPGA_INE_OFFSET = 4096;   // defined, not used
constexpr uint32_t EXANIC_FPGA_SHFE_OFFSET = 8192;  // defined, not used

constexpr uint32_t EXANIC_FPGA_VERSION = 1;
constexpr uint32_t EXANIC_FPGA_DATA = 2;
constexpr uint32_t EXANIC_FPGA_RESET = 5;
constexpr uint32_t EXANIC_FPGA_SNAP_TIME = 12;
constexpr uint32_t EXANIC_FPGA_SHFE_IP_A = 16;
constexpr uint32_t EXANIC_FPGA_INE_IP_A = 17;
constexpr uint32_t EXANIC_FPGA_SHFE_PORT_A = 18;
constexpr uint32_t EXANIC_FPGA_INE_PORT_A = 19;
constexpr uint32_t EXANIC_FPGA_SHFE_IP_B = 20;
constexpr uint32_t EXANIC_FPGA_INE_IP_B = 21;
constexpr uint32_t EXANIC_FPGA_SHFE_PORT_B = 22;
constexpr uint32_t EXANIC_FPGA_INE_PORT_B = 23;
constexpr uint32_t EXANIC_FPGA_ORIG_DATA_SW = 512;
constexpr uint32_t EXANIC_FPGA_DECODE_SW = 513;
constexpr uint32_t EXANIC_FPGA_ALL_INE_SW = 514;
constexpr uint32_t EXANIC_FPGA_ALL_SHFE_SW = 515;
constexpr uint32_t EXANIC_FPGA_START_PKT_NO = 528;
constexpr uint32_t EXANIC_FPGA_SPLIT_ALL_FIELD = 1398;
constexpr uint32_t EXANIC_FPGA_SHFE_ADDR_WR = 1792;
constexpr uint32_t EXANIC_FPGA_SHFE_DATA_WR = 1793;
constexpr uint32_t EXANIC_FPGA_SHFE_ADDR_RD = 1794;  // not accessed
constexpr uint32_t EXANIC_FPGA_SHFE_DATA_RD = 1795;  // not accessed
constexpr uint32_t EXANIC_FPGA_INE_ADDR_WR = 1796;
constexpr uint32_t EXANIC_FPGA_INE_DATA_WR = 1797;
constexpr uint32_t EXANIC_FPGA_INE_ADDR_RD = 1798;  // not accessed
constexpr uint32_t EXANIC_FPGA_INE_DATA_RD = 1799;  // not accessed

// Highest register index the host touches; a register window must hold more than this.
constexpr uint32_t EXANIC_FPGA_MAX_REG = EXANIC_FPGA_INE_DATA_RD;

constexpr int EXANIC_RECV_PORT_DECODE = 0;  // decoded incremental frames
constexpr int EXANIC_RECV_PORT_ORIG = 1;    // mirrored snapshot TCP frames
constexpr uint32_t RECV_BUF_SIZE = 2048;    // largest frame received
