#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/WireRead.h"
#include "tcp/MdqpRecords.h"
#include "udp/MirpRecords.h"

// A field read takes its type from the record: the signed one-byte type_id of an MDQP
// header reads as signed, the unsigned flag beside it as unsigned.
TEST(WireRead, FieldTypeComesFromTheRecord) {
    const char header[sizeof(MdqpHeader)] = {'\x91', '\xb2', '\x10', '\x00', '\xff', '\xff', '\xff', '\xff'};
    static_assert(std::is_same_v<decltype(MD_READ_FIELD(MdqpHeader, type_id, header)), int8_t>);
    static_assert(std::is_same_v<decltype(MD_READ_FIELD(MdqpHeader, flag, header)), uint8_t>);
    static_assert(std::is_same_v<decltype(MD_READ_FIELD(DealSummaryField, turnoverOffset, header)), int64_t>);
    EXPECT_EQ(MD_READ_FIELD(MdqpHeader, type_id, header), -78);
    EXPECT_EQ(MD_READ_FIELD(MdqpHeader, flag, header), 0x91);
    EXPECT_EQ(MD_READ_FIELD(MdqpHeader, length, header), 16);
    EXPECT_EQ(MD_READ_FIELD(MdqpHeader, request_id, header), -1);
}

// Reads at every misalignment of the record, with the exact record size after it (ASan
// reports a read past the copy), return the bytes at the member's offset.
TEST(WireRead, UnalignedReadsAtTheMemberOffset) {
    DealSummaryField rec{};
    rec.fieldID = MIRP_FIELD_DEAL_SUMMARY;
    rec.lastPriceOffset = -3;
    rec.volumeChange = 7;
    rec.turnoverOffset = -1234567890123ll;
    rec.openInterestChange = 9876543210ll;
    for (size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        std::vector<uint8_t> buf(shift + sizeof rec);
        memcpy(buf.data() + shift, &rec, sizeof rec);
        const uint8_t* p = buf.data() + shift;
        EXPECT_EQ(MD_READ_FIELD(MirpFieldHead, fieldID, p), MIRP_FIELD_DEAL_SUMMARY);
        EXPECT_EQ(MD_READ_FIELD(DealSummaryField, lastPriceOffset, p), -3);
        EXPECT_EQ(MD_READ_FIELD(DealSummaryField, volumeChange, p), 7);
        EXPECT_EQ(MD_READ_FIELD(DealSummaryField, turnoverOffset, p), -1234567890123ll);
        EXPECT_EQ(MD_READ_FIELD(DealSummaryField, openInterestChange, p), 9876543210ll);
    }
}
