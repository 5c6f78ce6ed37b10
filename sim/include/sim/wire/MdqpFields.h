// Inputs of the MDQP encoder: field ids, header values and one plain struct per record.
// The structs describe values only; the encoder writes each member at its wire offset.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

namespace mdqp {
inline constexpr uint8_t FLAG_NORMAL = 0x11;
inline constexpr uint8_t FLAG_LAST = 0x01;
inline constexpr int8_t TYPE_ID = 0x32;
inline constexpr size_t HEADER_SIZE = 8;
inline constexpr size_t FIELD_HEADER_SIZE = 4;

inline constexpr uint16_t FID_IGNORED_31 = 0x0031;
inline constexpr uint16_t FID_IGNORED_32 = 0x0032;
inline constexpr uint16_t FID_INST_INFO = 0x0101;
inline constexpr uint16_t FID_DEAL_INFO = 0x0102;
inline constexpr uint16_t FID_PRICE_DETAIL = 0x0103;
inline constexpr uint16_t FID_ORDER_STATIS = 0x0104;
inline constexpr uint16_t FID_SNAP = 0x1001;
inline constexpr uint16_t FID_IGNORED_1002 = 0x1002;
inline constexpr uint16_t FID_IGNORED_1003 = 0x1003;
inline constexpr uint16_t FID_PACKET_NO = 0x1004;

inline constexpr uint16_t SNAP_SIZE = 6;
inline constexpr uint16_t PACKET_NO_SIZE = 4;
inline constexpr uint16_t INST_INFO_SIZE = 112;
inline constexpr uint16_t DEAL_INFO_SIZE = 154;
inline constexpr uint16_t PRICE_DETAIL_SIZE = 17;
inline constexpr uint16_t ORDER_STATIS_SIZE = 28;

inline constexpr char DIR_BID = '0';
inline constexpr char DIR_ASK = '1';

// The exchange's "no value" for a price.
inline constexpr double NO_VALUE = DBL_MAX;
}  // namespace mdqp

// Instrument definition (0x0101).
struct InstInfo {
    std::string id;  // written into char[31]; 31 characters or more leave no terminator
    int32_t no = 0;
    double tick = 1.0;
    double codec = 0.0;
    int32_t multi = 1;
    std::string underlying;
    char productClass = '1';
    double strikePrice = mdqp::NO_VALUE;
    char optionsType = 0;
    double underlyingMultiple = 1.0;
    int32_t isTrading = 1;
    std::string currency = "CNY";
};

// Deal summary (0x0102). Fields the exchange leaves empty default to its "no value".
struct DealInfo {
    int32_t instNo = 0;
    double lastPrice = 0.0;
    int32_t volume = 0;
    double turnover = 0.0;
    double openInterest = 0.0;
    double highestPrice = 0.0;
    double lowestPrice = 0.0;
    double openPrice = mdqp::NO_VALUE;
    double closePrice = mdqp::NO_VALUE;
    double settlementPrice = mdqp::NO_VALUE;
    double upperLimitPrice = mdqp::NO_VALUE;
    double lowerLimitPrice = mdqp::NO_VALUE;
    double preSettlementPrice = mdqp::NO_VALUE;
    double preClosePrice = mdqp::NO_VALUE;
    double preOpenInterest = 0.0;
    double preDelta = mdqp::NO_VALUE;
    double currDelta = mdqp::NO_VALUE;
    std::string actionDay = "20240102";
    std::string updateTime = "09:30:00";
    int32_t updateMillisec = 0;
    int32_t changeNo = 0;
};

// One price level of one side (0x0103).
struct PriceDetail {
    int32_t instNo = 0;
    char direction = mdqp::DIR_BID;
    double price = 0.0;
    int32_t volume = 0;
};

// Order totals of both sides (0x0104).
struct OrderStatis {
    int32_t instNo = 0;
    int32_t bidTotVol = 0;
    double bidTotAmount = 0.0;
    int32_t askTotVol = 0;
    double askTotAmount = 0.0;
};

}  // namespace sim
