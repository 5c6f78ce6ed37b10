// Decode-port frames: the FPGA's decoded form of one incremental (MIRP) message
// for one instrument. Little-endian, packed; a frame is a DecodeHeader, one
// MarketDataIncreField and then field records back to back.
#pragma once

#include <cstddef>
#include <cstdint>

using FieldIDType = uint16_t;

// The id is the only thing that tells one record from the next: records carry no length, so a
// reader takes the id, picks the matching struct and steps on by that struct's size. After an
// unknown id the start of the next record cannot be found.
constexpr FieldIDType MIRP_FIELD_INCRE = 0x0003;
constexpr FieldIDType MIRP_FIELD_PRICE_CHANGE = 0x1001;
constexpr FieldIDType MIRP_FIELD_DEAL_SUMMARY = 0x1002;
constexpr FieldIDType MIRP_FIELD_HIGHEST_PRICE = 0x1011;
constexpr FieldIDType MIRP_FIELD_LOWEST_PRICE = 0x1012;
constexpr FieldIDType MIRP_FIELD_BUY_STATICS = 0x1019;
constexpr FieldIDType MIRP_FIELD_SELL_STATICS = 0x101a;

constexpr uint8_t MD_ENTRY_TYPE_BID = 0;
constexpr uint8_t MD_ENTRY_TYPE_ASK = 1;
constexpr uint8_t MD_EVENT_TYPE_ADD = 1;
constexpr uint8_t MD_EVENT_TYPE_MODIFY = 2;
constexpr uint8_t MD_EVENT_TYPE_DEL = 3;

#pragma pack(push, 1)
// The id every field record starts with.
struct MirpFieldHead {
    FieldIDType fieldID;
};

// The recorder test builds a frame with 93001 and 250, and they come out unchanged in the CSV
// columns update_time and update_milli_sec.
struct DecodeHeader {
    uint16_t topicID;
    uint16_t snapMillisec;
    uint32_t snapTime;
    int32_t packetNo;
};

// Begins with an id like the field records, but has a fixed place right behind the header: in the
// frame, instrumentNo is at byte 14 and changeNo at byte 18.
struct MarketDataIncreField {
    FieldIDType fieldID;
    uint32_t instrumentNo;
    uint32_t changeNo;
    uint16_t reserved;
};

// Levels count from 1, and the price is a signed number of ticks from the instrument's codec. In
// the recorder test, side 0, level 1, offset -1, volume 7 and event 2 give bid1 a volume of 7 at
// 69990.00, with tick 10 and codec 70000.
struct PriceChangeField {
    FieldIDType fieldID;
    uint8_t mdEntryType;
    uint8_t priceLevel;
    int32_t priceOffset;
    uint32_t volume;
    uint8_t eventType;
    uint8_t reserved1;
    uint16_t reserved2;
};

// The 64-bit members lie at bytes 10 and 18, which are not multiples of 8, so read them by value
// through the packed struct and not through a plain int64_t pointer.
struct DealSummaryField {
    FieldIDType fieldID;
    int32_t lastPriceOffset;
    int32_t volumeChange;
    int64_t turnoverOffset;
    int64_t openInterestChange;
    uint16_t reserved1;
    uint32_t reserved2;
};

struct HighestPriceField {
    FieldIDType fieldID;
    int32_t highPriceOffset;
    uint16_t reserved;
};

struct LowestPriceField {
    FieldIDType fieldID;
    int32_t lowPriceOffset;
    uint16_t reserved;
};

// "Statics": the exchange's record names, kept (docs/contract.md).
struct BuyStaticsField {
    FieldIDType fieldID;
    int32_t bidVolumeChange;
    int64_t bidAmountOffset;
    uint16_t reserved;
};

struct SellStaticsField {
    FieldIDType fieldID;
    int32_t askVolumeChange;
    int64_t askAmountOffset;
    uint16_t reserved;
};
#pragma pack(pop)

// Where the first field record starts: 12 + 12 = 24. A frame with one price change, one deal
// summary and one lowest price is 24 + 16 + 32 + 8 = 80 bytes long.
constexpr uint32_t MIRP_FIELDS_OFFSET = sizeof(DecodeHeader) + sizeof(MarketDataIncreField);

static_assert(sizeof(MirpFieldHead) == 2);
static_assert(sizeof(DecodeHeader) == 12);
static_assert(offsetof(DecodeHeader, snapMillisec) == 2 && offsetof(DecodeHeader, snapTime) == 4 &&
              offsetof(DecodeHeader, packetNo) == 8);
static_assert(sizeof(MarketDataIncreField) == 12);
static_assert(offsetof(MarketDataIncreField, instrumentNo) == 2 && offsetof(MarketDataIncreField, changeNo) == 6 &&
              offsetof(MarketDataIncreField, reserved) == 10);
static_assert(MIRP_FIELDS_OFFSET == 24);
static_assert(sizeof(PriceChangeField) == 16);
static_assert(offsetof(PriceChangeField, mdEntryType) == 2 && offsetof(PriceChangeField, priceLevel) == 3 &&
              offsetof(PriceChangeField, priceOffset) == 4 && offsetof(PriceChangeField, volume) == 8 &&
              offsetof(PriceChangeField, eventType) == 12 && offsetof(PriceChangeField, reserved2) == 14);
static_assert(sizeof(DealSummaryField) == 32);
static_assert(offsetof(DealSummaryField, lastPriceOffset) == 2 && offsetof(DealSummaryField, volumeChange) == 6 &&
              offsetof(DealSummaryField, turnoverOffset) == 10 &&
              offsetof(DealSummaryField, openInterestChange) == 18 && offsetof(DealSummaryField, reserved1) == 26 &&
              offsetof(DealSummaryField, reserved2) == 28);
static_assert(sizeof(HighestPriceField) == 8 && offsetof(HighestPriceField, highPriceOffset) == 2);
static_assert(sizeof(LowestPriceField) == 8 && offsetof(LowestPriceField, lowPriceOffset) == 2);
static_assert(sizeof(BuyStaticsField) == 16 && offsetof(BuyStaticsField, bidVolumeChange) == 2 &&
              offsetof(BuyStaticsField, bidAmountOffset) == 6 && offsetof(BuyStaticsField, reserved) == 14);
static_assert(sizeof(SellStaticsField) == 16 && offsetof(SellStaticsField, askVolumeChange) == 2 &&
              offsetof(SellStaticsField, askAmountOffset) == 6 && offsetof(SellStaticsField, reserved) == 14);
