/*
 * Builds messages with MdqpBuilder and reads them back byte by byte at literal offsets, so a
 * member that moves, grows or changes byte order fails a check. A message is an 8-byte header
 * (flag, type, 16-bit length, 32-bit request id) followed by fields, each with a 2-byte id, a
 * 2-byte size and its data. The layout tests put one field in a message and take it apart with
 * OnlyField. The others cover the header, forced or false lengths, the size limit and the joining
 * of messages.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/wire/MdqpBuilder.h"
#include "support/WireProbe.h"

using namespace simtest;
using sim::MdqpBuilder;
namespace mdqp = sim::mdqp;

namespace {

// One field's header read back from a message holding that field alone.
struct OneField {
    uint16_t id;
    uint16_t size;
    Bytes data;
};
// Skips the 8-byte message header and takes the id at 8 and the size at 10. The message must hold
// at least 12 bytes, or the unsigned subtraction wraps.
OneField OnlyField(const Bytes& msg) {
    OneField f{U16(msg, 8), U16(msg, 10), {}};
    // Data is everything up to the end of the message, not `size` bytes, so the tests can check
    // the declared size and the real length separately.
    f.data = Slice(msg, 12, msg.size() - 12);
    return f;
}

}  // namespace

TEST(MdqpBuilder, HeaderCarriesFlagTypeLengthAndRequestId) {
    struct Case {
        uint8_t flag;
        int32_t requestId;
        size_t fieldBytes;  // filler of one ignored field
    };
    // The filler of 301 gives a length of 305, or 0x0131, which needs both length bytes. The
    // request ids cover a negative number and one whose four bytes all differ.
    const Case cases[] = {{mdqp::FLAG_NORMAL, 7, 0}, {mdqp::FLAG_LAST, -2, 20}, {mdqp::FLAG_NORMAL, 0x01020304, 301}};
    for (const Case& c : cases) {
        const Bytes msg = MdqpBuilder(c.flag, c.requestId).Ignored(0x1002, static_cast<uint16_t>(c.fieldBytes)).Build();
        ASSERT_EQ(msg.size(), 8 + 4 + c.fieldBytes);
        EXPECT_EQ(msg[0], c.flag);
        EXPECT_EQ(msg[1], 0x32);
        EXPECT_EQ(U16(msg, 2), 4 + c.fieldBytes) << "length counts the bytes after the header";
        EXPECT_EQ(I32(msg, 4), c.requestId);
    }
    // With no fields the message is the bare header: length 0, and a request id that defaults to
    // 0.
    const Bytes empty = MdqpBuilder(mdqp::FLAG_LAST).Build();
    EXPECT_EQ(empty, (Bytes{0x01, 0x32, 0, 0, 0, 0, 0, 0}));
}

TEST(MdqpBuilder, LengthIsLittleEndianAboveOneByte) {
    // The field's own 4-byte header counts towards the length, so a filler of 0x1234 - 4 makes it
    // exactly 0x1234.
    const Bytes msg = MdqpBuilder().Ignored(0x0031, 0x1234 - 4).Build();
    EXPECT_EQ(msg[2], 0x34);
    EXPECT_EQ(msg[3], 0x12);
}

TEST(MdqpBuilder, ForcedLengthAndOtherTypeIdAreWrittenAsGiven) {
    // The packet number field takes 8 bytes, 4 of header and 4 of value. Length(3) changes the
    // number written but cuts nothing, so the message is still 8 + 8 = 16 bytes.
    const Bytes msg = MdqpBuilder(0x11, 0, 0x33).PacketNo(1).Length(3).Build();
    EXPECT_EQ(msg[1], 0x33);
    EXPECT_EQ(U16(msg, 2), 3);
    EXPECT_EQ(msg.size(), 16u);
}

TEST(MdqpBuilder, OversizedBodyIsRefused) {
    MdqpBuilder b;
    // Each field takes 6604 bytes with its header, so ten make 66040, past what the 16-bit length
    // can hold. Adding them is accepted; the refusal comes from Build.
    for (int i = 0; i < 10; ++i) {
        b.Ignored(0x1003, 6600);
    }
    EXPECT_GT(b.BodySize(), 65535u);
    EXPECT_THROW(b.Build(), std::length_error);
}

TEST(MdqpBuilder, SmallFieldsAtTheirOffsets) {
    {
        const OneField f = OnlyField(MdqpBuilder().Snap(-3, 0x0A0B0C0D).Build());
        EXPECT_EQ(f.id, 0x1001);
        EXPECT_EQ(f.size, 6);
        // The size is asserted before any offset is read, so a short field ends the test instead
        // of being read past its end.
        ASSERT_EQ(f.data.size(), 6u);
        EXPECT_EQ(I16(f.data, 0), -3);
        EXPECT_EQ(I32(f.data, 2), 0x0A0B0C0D);
    }
    {
        const OneField f = OnlyField(MdqpBuilder().PacketNo(-77).Build());
        EXPECT_EQ(f.id, 0x1004);
        EXPECT_EQ(f.size, 4);
        ASSERT_EQ(f.data.size(), 4u);
        EXPECT_EQ(I32(f.data, 0), -77);
    }
    {
        // Members are packed without padding: 4 + 1 + 8 + 4 = 17, which puts the price at the odd
        // offset 5.
        const OneField f = OnlyField(MdqpBuilder().Level(16383, '1', 4321.5, 0x01020304).Build());
        EXPECT_EQ(f.id, 0x0103);
        EXPECT_EQ(f.size, 17);
        ASSERT_EQ(f.data.size(), 17u);
        EXPECT_EQ(I32(f.data, 0), 16383);
        EXPECT_EQ(f.data[4], '1');
        EXPECT_EQ(F64(f.data, 5), 4321.5);
        EXPECT_EQ(I32(f.data, 13), 0x01020304);
    }
    {
        // Packed again: the last double sits at 20, where natural alignment would move it to 24
        // and make the record 32 bytes long.
        const OneField f = OnlyField(MdqpBuilder().Statis({12, 34, 5678.25, 90, -1.5}).Build());
        EXPECT_EQ(f.id, 0x0104);
        EXPECT_EQ(f.size, 28);
        ASSERT_EQ(f.data.size(), 28u);
        EXPECT_EQ(I32(f.data, 0), 12);
        EXPECT_EQ(I32(f.data, 4), 34);
        EXPECT_EQ(F64(f.data, 8), 5678.25);
        EXPECT_EQ(I32(f.data, 16), 90);
        EXPECT_EQ(F64(f.data, 20), -1.5);
    }
}

// The wire order differs from the order of assignment here: the underlying follows the id, and the
// instrument number comes last. Every member gets its own value, so two swapped members show up.
TEST(MdqpBuilder, InstInfoEveryMemberAtItsOffset) {
    sim::InstInfo inst;
    inst.id = "cu2409C72000";
    inst.no = 4095;
    inst.tick = 0.5;
    inst.codec = 71234.125;
    inst.multi = 5;
    inst.underlying = "cu2409";
    inst.productClass = '2';
    inst.strikePrice = 72000.0;
    inst.optionsType = '1';
    inst.underlyingMultiple = 2.5;
    inst.isTrading = 0x11223344;
    inst.currency = "USD";
    const OneField f = OnlyField(MdqpBuilder().Inst(inst).Build());
    EXPECT_EQ(f.id, 0x0101);
    EXPECT_EQ(f.size, 112);
    ASSERT_EQ(f.data.size(), 112u);
    EXPECT_EQ(Chars(f.data, 0, 31), "cu2409C72000");
    // Byte 30 is the last of the 31-byte id array; an id shorter than the array leaves it zero.
    EXPECT_EQ(f.data[30], 0);
    EXPECT_EQ(Chars(f.data, 31, 31), "cu2409");
    EXPECT_EQ(f.data[62], '2');
    EXPECT_EQ(F64(f.data, 63), 72000.0);
    EXPECT_EQ(f.data[71], '1');
    EXPECT_EQ(I32(f.data, 72), 5);
    EXPECT_EQ(F64(f.data, 76), 2.5);
    EXPECT_EQ(I32(f.data, 84), 0x11223344);
    EXPECT_EQ(Chars(f.data, 88, 4), "USD");
    EXPECT_EQ(F64(f.data, 92), 0.5);
    EXPECT_EQ(F64(f.data, 100), 71234.125);
    EXPECT_EQ(I32(f.data, 108), 4095);
}

TEST(MdqpBuilder, OverlongInstIdFillsItsArrayWithoutTerminator) {
    sim::InstInfo inst;
    inst.id = std::string(40, 'x');
    // InstRecord gives the bare 112-byte record without message or field header, so offsets count
    // from 0. Of the 40 characters 31 are kept, in bytes 0 to 30, and a reader must stop at the
    // array's end as no zero marks it.
    const Bytes data = MdqpBuilder::InstRecord(inst);
    ASSERT_EQ(data.size(), 112u);
    EXPECT_EQ(data[30], 'x');
    EXPECT_EQ(data[31], 0) << "the overlong id is cut, not spilled into the next member";
}

TEST(MdqpBuilder, DealInfoEveryMemberAtItsOffset) {
    sim::DealInfo d;
    d.instNo = 16000;
    // The values count up in wire order, so a wrong one tells which member was read in its place.
    d.lastPrice = 101.0;
    d.volume = 102;
    d.turnover = 103.0;
    d.openInterest = 104.0;
    d.highestPrice = 105.0;
    d.lowestPrice = 106.0;
    d.openPrice = 107.0;
    d.closePrice = 108.0;
    d.settlementPrice = 109.0;
    d.upperLimitPrice = 110.0;
    d.lowerLimitPrice = 111.0;
    d.preSettlementPrice = 112.0;
    d.preClosePrice = 113.0;
    d.preOpenInterest = 114.0;
    d.preDelta = 115.0;
    d.currDelta = DBL_MAX;
    d.actionDay = "20240611";
    d.updateTime = "21:00:01";
    d.updateMillisec = 500;
    d.changeNo = 0x7FFFFFFE;
    const OneField f = OnlyField(MdqpBuilder().Deal(d).Build());
    EXPECT_EQ(f.id, 0x0102);
    EXPECT_EQ(f.size, 154);
    ASSERT_EQ(f.data.size(), 154u);
    EXPECT_EQ(I32(f.data, 0), 16000);
    EXPECT_EQ(F64(f.data, 4), 101.0);
    EXPECT_EQ(I32(f.data, 12), 102);
    // Fourteen doubles in a row from offset 16: entry i lies at 16 + 8 * i and holds 103 + i, so
    // the settlement price, 109, is at 64. The last entry breaks the pattern with DBL_MAX, which
    // must come through exactly.
    const struct {
        size_t offset;
        double value;
    } doubles[] = {{16, 103.0}, {24, 104.0}, {32, 105.0}, {40, 106.0}, {48, 107.0},  {56, 108.0},  {64, 109.0},
                   {72, 110.0}, {80, 111.0}, {88, 112.0}, {96, 113.0}, {104, 114.0}, {112, 115.0}, {120, DBL_MAX}};
    for (const auto& c : doubles) {
        EXPECT_EQ(F64(f.data, c.offset), c.value) << "offset " << c.offset;
    }
    // Eight characters and a terminator fill each 9-byte array, so the integers after them start
    // at the unaligned offset 146.
    EXPECT_EQ(Chars(f.data, 128, 9), "20240611");
    EXPECT_EQ(Chars(f.data, 137, 9), "21:00:01");
    EXPECT_EQ(I32(f.data, 146), 500);
    EXPECT_EQ(I32(f.data, 150), 0x7FFFFFFE);
}

TEST(MdqpBuilder, RawFieldsIgnoredIdsAndLyingSizes) {
    const Bytes data{1, 2, 3};
    const Bytes msg = MdqpBuilder()
                          .Field(0x7777, data)
                          .FieldSized(0x0101, 50, data)
                          .Ignored(0x0031)
                          .Ignored(0x0032, 2)
                          .Raw({0xEE})
                          .Build();
    // The fields start at 8, 15, 22 and 26, and the raw byte is at 32. The false size of 50 moves
    // nothing, because positions and the message length follow the bytes really appended.
    ASSERT_EQ(msg.size(), 8u + 7 + 7 + 4 + 6 + 1);
    EXPECT_EQ(U16(msg, 2), msg.size() - 8);
    EXPECT_EQ(U16(msg, 8), 0x7777);
    EXPECT_EQ(U16(msg, 10), 3);
    EXPECT_EQ(Slice(msg, 12, 3), data);
    EXPECT_EQ(U16(msg, 15), 0x0101);
    EXPECT_EQ(U16(msg, 17), 50) << "declared size kept although only 3 bytes follow";
    EXPECT_EQ(U16(msg, 22), 0x0031);
    EXPECT_EQ(U16(msg, 24), 0);
    EXPECT_EQ(U16(msg, 26), 0x0032);
    EXPECT_EQ(U16(msg, 28), 2);
    EXPECT_EQ(msg.back(), 0xEE);
}

TEST(MdqpBuilder, ConcatKeepsMessagesInOrder) {
    const Bytes a = MdqpBuilder().Snap(1, 2).Build();
    const Bytes b = MdqpBuilder(mdqp::FLAG_LAST).Build();
    // Messages are joined with no separator or padding, so a reader finds the next one by the
    // length in each header.
    const Bytes s = sim::ConcatMessages({a, b});
    ASSERT_EQ(s.size(), a.size() + b.size());
    EXPECT_EQ(Slice(s, 0, a.size()), a);
    EXPECT_EQ(Slice(s, a.size(), b.size()), b);
}
