// MDQP snapshot messages as they travel in the exchanges' snapshot TCP streams.
// Little-endian, packed: a message is an MdqpHeader followed by `length` bytes of
// fields, each a FieldHeader and `field_size` bytes of data.
#pragma once

#include <cstddef>
#include <cstdint>

// Describes the bytes of the snapshot stream as constants and packed structs that are laid
// directly over received data. The reassembly code judges a message start by flag and type_id,
// finds its end from length, and walks FieldHeader records to reach the SnapField that names the
// topic. Packing removes the padding a compiler would insert, so many numbers sit at unaligned
// offsets; the reassembly code reads them through MD_READ_FIELD. The assertions at the end stop
// the build if a layout drifts from the expected offsets.
constexpr uint8_t MDQP_FLAG_LAST = 0x01;    // last message of a snapshot
constexpr uint8_t MDQP_FLAG_MIDDLE = 0x11;  // every other message, the opening one included
// The one bit in which the two flags differ: 0x11 without it is 0x01.
constexpr uint8_t MDQP_FLAG_MORE_BIT = 0x10;
// Signed like type_id, so a raw byte is cast to int8_t before it is compared.
constexpr int8_t MDQP_TYPE_ID = 0x32;

constexpr uint16_t MDQP_FIELD_IGNORED_31 = 0x0031;
constexpr uint16_t MDQP_FIELD_IGNORED_32 = 0x0032;
constexpr uint16_t MDQP_FIELD_INST_INFO = 0x0101;
constexpr uint16_t MDQP_FIELD_DEAL_INFO = 0x0102;
constexpr uint16_t MDQP_FIELD_PRICE_DETAIL = 0x0103;
constexpr uint16_t MDQP_FIELD_ORDER_STATIS = 0x0104;
// Recognised together with a field_size equal to sizeof(SnapField).
constexpr uint16_t MDQP_FIELD_SNAP = 0x1001;
constexpr uint16_t MDQP_FIELD_IGNORED_1002 = 0x1002;
constexpr uint16_t MDQP_FIELD_IGNORED_1003 = 0x1003;
constexpr uint16_t MDQP_FIELD_PACKET_NO = 0x1004;

#pragma pack(push, 1)
struct MdqpHeader {
    uint8_t flag;
    int8_t type_id;
    // A length of 592 means 600 bytes on the wire. The sum can exceed 16 bits, so it is computed
    // in int32_t.
    uint16_t length;  // bytes after the header
    int32_t request_id;
};

// Precedes each field. The next one starts sizeof(FieldHeader) + field_size bytes further on.
struct FieldHeader {
    uint16_t field_id;
    uint16_t field_size;  // bytes of data after this header
};

// Ties a connection to a feed: _BindSession compares topic_id with the configured topics, while
// snap_no is only logged there.
struct SnapField {
    int16_t topic_id;
    int32_t snap_no;
};

struct PacketNoField {
    int32_t packet_no;
};

// The two ids and product_class take 31 + 31 + 1 bytes, which puts strike_price at the odd offset
// 63.
struct InstInfoField {
    char inst_id[31];
    char underlying_inst_id[31];
    char product_class;
    double strike_price;
    char options_type;
    int32_t volume_multiple;
    double underlying_multiple;
    int32_t is_trading;
    char currency_id[4];
    double price_tick;
    double codec_price;
    // Comes last in this record, whereas the other records that carry an inst_no start with it.
    int32_t inst_no;
};

struct DealInfoField {
    int32_t inst_no;
    double last_price;
    int32_t volume;
    double turnover;
    double open_interest;
    double highest_price;
    double lowest_price;
    double open_price;
    double close_price;
    double settlement_price;
    double upper_limit_price;
    double lower_limit_price;
    double pre_settlement_price;
    double pre_close_price;
    double pre_open_interest;
    double pre_delta;
    double curr_delta;
    // The two 9-byte texts run from 128 to 145, so update_mill_sec starts at 146.
    char action_day[9];
    char update_time[9];
    int32_t update_mill_sec;
    int32_t change_no;
};

// One price on one side of one instrument. The record carries no level number.
struct PriceDetailField {
    int32_t inst_no;
    char direction;  // DIRECTION_BUY or DIRECTION_SELL
    double price;
    int32_t volume;
};

// Total volume and amount for both sides of one instrument, bid first.
struct OrderStatisField {
    int32_t inst_no;
    int32_t bid_totvol;
    double bid_totamount;
    int32_t ask_totvol;
    double ask_totamount;
};
#pragma pack(pop)

// A changed, added or reordered member fails here at compile time instead of shifting every later
// value read from the stream.
static_assert(sizeof(MdqpHeader) == 8);
static_assert(offsetof(MdqpHeader, flag) == 0 && offsetof(MdqpHeader, type_id) == 1 &&
              offsetof(MdqpHeader, length) == 2 && offsetof(MdqpHeader, request_id) == 4);
static_assert(sizeof(FieldHeader) == 4);
static_assert(offsetof(FieldHeader, field_id) == 0 && offsetof(FieldHeader, field_size) == 2);
// Without packing, snap_no would move to offset 4 and the size to 8.
static_assert(sizeof(SnapField) == 6);
static_assert(offsetof(SnapField, topic_id) == 0 && offsetof(SnapField, snap_no) == 2);
static_assert(sizeof(PacketNoField) == 4 && offsetof(PacketNoField, packet_no) == 0);
static_assert(sizeof(InstInfoField) == 112);
static_assert(offsetof(InstInfoField, inst_id) == 0 && offsetof(InstInfoField, underlying_inst_id) == 31 &&
              offsetof(InstInfoField, product_class) == 62 && offsetof(InstInfoField, strike_price) == 63 &&
              offsetof(InstInfoField, options_type) == 71 && offsetof(InstInfoField, volume_multiple) == 72 &&
              offsetof(InstInfoField, underlying_multiple) == 76 && offsetof(InstInfoField, is_trading) == 84 &&
              offsetof(InstInfoField, currency_id) == 88 && offsetof(InstInfoField, price_tick) == 92 &&
              offsetof(InstInfoField, codec_price) == 100 && offsetof(InstInfoField, inst_no) == 108);
static_assert(sizeof(DealInfoField) == 154);
static_assert(offsetof(DealInfoField, inst_no) == 0 && offsetof(DealInfoField, last_price) == 4 &&
              offsetof(DealInfoField, volume) == 12 && offsetof(DealInfoField, turnover) == 16 &&
              offsetof(DealInfoField, open_interest) == 24 && offsetof(DealInfoField, highest_price) == 32 &&
              offsetof(DealInfoField, lowest_price) == 40 && offsetof(DealInfoField, open_price) == 48 &&
              offsetof(DealInfoField, close_price) == 56 && offsetof(DealInfoField, settlement_price) == 64 &&
              offsetof(DealInfoField, upper_limit_price) == 72 && offsetof(DealInfoField, lower_limit_price) == 80 &&
              offsetof(DealInfoField, pre_settlement_price) == 88 && offsetof(DealInfoField, pre_close_price) == 96 &&
              offsetof(DealInfoField, pre_open_interest) == 104 && offsetof(DealInfoField, pre_delta) == 112 &&
              offsetof(DealInfoField, curr_delta) == 120 && offsetof(DealInfoField, action_day) == 128 &&
              offsetof(DealInfoField, update_time) == 137 && offsetof(DealInfoField, update_mill_sec) == 146 &&
              offsetof(DealInfoField, change_no) == 150);
// 4 + 1 + 8 + 4 bytes; natural alignment would make it 24.
static_assert(sizeof(PriceDetailField) == 17);
static_assert(offsetof(PriceDetailField, inst_no) == 0 && offsetof(PriceDetailField, direction) == 4 &&
              offsetof(PriceDetailField, price) == 5 && offsetof(PriceDetailField, volume) == 13);
// 4 + 4 + 8 + 4 + 8 bytes; natural alignment would pad ask_totamount to offset 24 and the size to
// 32.
static_assert(sizeof(OrderStatisField) == 28);
static_assert(offsetof(OrderStatisField, inst_no) == 0 && offsetof(OrderStatisField, bid_totvol) == 4 &&
              offsetof(OrderStatisField, bid_totamount) == 8 && offsetof(OrderStatisField, ask_totvol) == 16 &&
              offsetof(OrderStatisField, ask_totamount) == 20);
