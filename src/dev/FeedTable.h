// The four feeds and the two exchanges they belong to, as data: what differs between SHFE
// and INE (slot rule, registers, counters) and between a feed's 2ps and 4ps form
// (switch, lines, topic id) is looked up here instead of written out in branch pairs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/InstSlot.h"
#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/UEnableMask.h"
#include "mdfeed/commonheader.h"

// The feed a TCP session carries. Clearing bit 1 gives the exchange: 0 SHFE, else INE.
enum EMdqpDataType : int32_t {
    // "UNKNOW" is contract (docs/contract.md).
    MDQP_DATA_TYPE_UNKNOW = -1,
    SHFE_2PS = 0,
    INE_2PS = 1,
    SHFE_4PS = 2,
    INE_4PS = 3,
};
constexpr int32_t MDQP_FEED_CNT = 4;

constexpr int32_t SHFE_CNT_WARN = 12800;  // 80 % of the SHFE range
constexpr int32_t INE_CNT_WARN = 3200;    // 80 % of the INE range

// One exchange: its numbers, its registers on the card and its counters in the table.
struct ExchangeDesc {
    const char* name;  // "shfe", "ine": as the log texts spell it
    int64_t maxInstNo;
    int32_t instLimit;  // instrument numbers, and entries of the card's subscription table
    int32_t cntWarn;
    uint32_t ipA, portA, ipB, portB;  // multicast line registers
    uint32_t addrWr, dataWr;          // subscription table registers
    int32_t share_t::*instCnt;
    int32_t share_t::*pktNo;
};

// Indexed by EExchange.
constexpr ExchangeDesc EXCHANGES[2] = {
    {"shfe", SHFE_MAX_INST_NO, SHFE_INST_LIMIT, SHFE_CNT_WARN, EXANIC_FPGA_SHFE_IP_A, EXANIC_FPGA_SHFE_PORT_A,
     EXANIC_FPGA_SHFE_IP_B, EXANIC_FPGA_SHFE_PORT_B, EXANIC_FPGA_SHFE_ADDR_WR, EXANIC_FPGA_SHFE_DATA_WR,
     &share_t::shfe_inst_cnt, &share_t::shfe_pktno},
    {"ine", INE_MAX_INST_NO, INE_INST_LIMIT, INE_CNT_WARN, EXANIC_FPGA_INE_IP_A, EXANIC_FPGA_INE_PORT_A,
     EXANIC_FPGA_INE_IP_B, EXANIC_FPGA_INE_PORT_B, EXANIC_FPGA_INE_ADDR_WR, EXANIC_FPGA_INE_DATA_WR,
     &share_t::ine_inst_cnt, &share_t::ine_pktno},
};

constexpr const ExchangeDesc& ExchangeInfo(EExchange exchange) { return EXCHANGES[static_cast<uint16_t>(exchange)]; }

// One feed: its exchange, its bit in the enabled and finished masks, and its settings.
struct FeedDesc {
    const char* name;  // "shfe2ps": as the log texts spell it
    EExchange exchange;
    uint8_t maskBit;
    bool ExanicMdConfigData::*enabled;
    std::string ExanicMdConfigData::*ipA;
    std::string ExanicMdConfigData::*ipB;
    int16_t ExanicMdConfigData::*topicId;
};

// Indexed by EMdqpDataType.
constexpr FeedDesc FEEDS[MDQP_FEED_CNT] = {
    {"shfe2ps", EExchange::SHFE, ENABLE_MASK_SHFE2PS, &ExanicMdConfigData::shfe2ps, &ExanicMdConfigData::shfe2ps_ip_a,
     &ExanicMdConfigData::shfe2ps_ip_b, &ExanicMdConfigData::shfe2ps_topic_id},
    {"ine2ps", EExchange::INE, ENABLE_MASK_INE2PS, &ExanicMdConfigData::ine2ps, &ExanicMdConfigData::ine2ps_ip_a,
     &ExanicMdConfigData::ine2ps_ip_b, &ExanicMdConfigData::ine2ps_topic_id},
    {"shfe4ps", EExchange::SHFE, ENABLE_MASK_SHFE4PS, &ExanicMdConfigData::shfe4ps, &ExanicMdConfigData::shfe4ps_ip_a,
     &ExanicMdConfigData::shfe4ps_ip_b, &ExanicMdConfigData::shfe4ps_topic_id},
    {"ine4ps", EExchange::INE, ENABLE_MASK_INE4PS, &ExanicMdConfigData::ine4ps, &ExanicMdConfigData::ine4ps_ip_a,
     &ExanicMdConfigData::ine4ps_ip_b, &ExanicMdConfigData::ine4ps_topic_id},
};

constexpr bool IsFeed(EMdqpDataType type) { return type >= SHFE_2PS && type <= INE_4PS; }
constexpr const FeedDesc& FeedInfo(EMdqpDataType type) { return FEEDS[type]; }

// Per exchange, the feed that wins when both of its feeds are switched on comes first.
constexpr EMdqpDataType FEEDS_BY_PRECEDENCE[2][2] = {{SHFE_4PS, SHFE_2PS}, {INE_4PS, INE_2PS}};
// The order in which a decoded frame's topic id is matched: SHFE's ids first.
constexpr EMdqpDataType FEEDS_BY_TOPIC[MDQP_FEED_CNT] = {SHFE_2PS, SHFE_4PS, INE_2PS, INE_4PS};

// The exchange of the feed whose topic id is `topic`, every feed's id compared whether it is
// switched on or not, in FEEDS_BY_TOPIC's order; false when no feed has it. Unrolled at
// compile time: four compares of configuration fields, as written out by hand.
inline bool ExchangeOfTopic(const ExanicMdConfigData& cfg, int32_t topic, EExchange& exchange) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return (
            (topic == cfg.*FEEDS[FEEDS_BY_TOPIC[I]].topicId && (exchange = FEEDS[FEEDS_BY_TOPIC[I]].exchange, true)) ||
            ...);
    }
    (std::make_index_sequence<MDQP_FEED_CNT>{});
}
// The order in which a snapshot connection's opening topic id is matched.
constexpr EMdqpDataType FEEDS_BY_SNAPSHOT_TOPIC[MDQP_FEED_CNT] = {INE_2PS, SHFE_2PS, SHFE_4PS, INE_4PS};

constexpr bool FeedsAgreeWithTheirTypes() {
    for (int32_t t = 0; t < MDQP_FEED_CNT; ++t) {
        if ((FEEDS[t].exchange == EExchange::SHFE) != ((t & ~2) == 0)) return false;
    }
    return true;
}
static_assert(FeedsAgreeWithTheirTypes(), "a feed's type names its exchange");
