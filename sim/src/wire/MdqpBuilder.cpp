/*
 * Assembles one MDQP message in little-endian order. The field methods append to m_body in call
 * order, each field as id, size and data, and return the builder so that calls can be chained.
 * Build then puts the 8-byte header in front and leaves the body as it is, so it can be called
 * again. The typed methods go through Field, which measures its data, while FieldSized, Raw and
 * Length let a caller produce messages whose stated sizes or framing do not fit their content.
 */
#include "sim/wire/MdqpBuilder.h"

#include <stdexcept>

#include "ByteWriter.h"

namespace sim {

MdqpBuilder::MdqpBuilder(uint8_t flag, int32_t requestId, int8_t typeId)
    : m_flag(flag), m_typeId(typeId), m_requestId(requestId) {}

// declaredSize is written as given and not compared with the data. A field takes 4 bytes plus its
// data, so the 6 bytes of a Snap record add 10 to the body.
MdqpBuilder& MdqpBuilder::FieldSized(uint16_t fieldId, uint16_t declaredSize, const std::vector<uint8_t>& data) {
    ByteWriter w(m_body);
    w.Le<uint16_t>(fieldId);
    w.Le<uint16_t>(declaredSize);
    w.Bytes(data);
    return *this;
}

MdqpBuilder& MdqpBuilder::Field(uint16_t fieldId, const std::vector<uint8_t>& data) {
    // The size field has 16 bits; without this check 65536 bytes would be declared as 0.
    if (data.size() > UINT16_MAX) {
        throw std::length_error("MDQP field data over 65535 bytes");
    }
    return FieldSized(fieldId, static_cast<uint16_t>(data.size()), data);
}

// Appends the bytes without id or size, so the caller provides any field framing itself.
MdqpBuilder& MdqpBuilder::Raw(const std::vector<uint8_t>& bytes) {
    ByteWriter(m_body).Bytes(bytes);
    return *this;
}

MdqpBuilder& MdqpBuilder::Snap(int16_t topicId, int32_t snapNo) {
    return Field(mdqp::FID_SNAP, SnapRecord(topicId, snapNo));
}

MdqpBuilder& MdqpBuilder::PacketNo(int32_t packetNo) {
    std::vector<uint8_t> data;
    ByteWriter(data).Le<int32_t>(packetNo);
    return Field(mdqp::FID_PACKET_NO, data);
}

MdqpBuilder& MdqpBuilder::Inst(const InstInfo& inst) { return Field(mdqp::FID_INST_INFO, InstRecord(inst)); }
MdqpBuilder& MdqpBuilder::Deal(const DealInfo& deal) { return Field(mdqp::FID_DEAL_INFO, DealRecord(deal)); }
MdqpBuilder& MdqpBuilder::Level(const PriceDetail& level) { return Field(mdqp::FID_PRICE_DETAIL, LevelRecord(level)); }
MdqpBuilder& MdqpBuilder::Level(int32_t instNo, char direction, double price, int32_t volume) {
    return Level(PriceDetail{instNo, direction, price, volume});
}
MdqpBuilder& MdqpBuilder::Statis(const OrderStatis& statis) {
    return Field(mdqp::FID_ORDER_STATIS, StatisRecord(statis));
}

MdqpBuilder& MdqpBuilder::Ignored(uint16_t fieldId, uint16_t size) {
    std::vector<uint8_t> filler(size);
    for (uint16_t i = 0; i < size; ++i) {
        // The filler repeats 0xA0 to 0xAF: 18 bytes run through the pattern once and end with
        // 0xA0, 0xA1.
        filler[i] = static_cast<uint8_t>(0xA0 + i % 16);
    }
    return Field(fieldId, filler);
}

// Replaces only the length stated in the header; the body is still written in full. The value
// stays set for later calls of Build.
MdqpBuilder& MdqpBuilder::Length(uint16_t length) {
    m_length = length;
    return *this;
}

std::vector<uint8_t> MdqpBuilder::Build() const {
    // The limit applies only when the length is taken from the body. A length set by hand is
    // written as it is, so no size has to fit into 16 bits.
    if (!m_length && m_body.size() > UINT16_MAX) {
        throw std::length_error("MDQP message body over 65535 bytes");
    }
    std::vector<uint8_t> out;
    out.reserve(Size());
    ByteWriter w(out);
    w.Le<uint8_t>(m_flag);
    w.Le<int8_t>(m_typeId);
    w.Le<uint16_t>(m_length ? *m_length : static_cast<uint16_t>(m_body.size()));
    w.Le<int32_t>(m_requestId);
    w.Bytes(m_body);
    return out;
}

std::vector<uint8_t> MdqpBuilder::SnapRecord(int16_t topicId, int32_t snapNo) {
    std::vector<uint8_t> data;
    ByteWriter w(data);
    w.Le<int16_t>(topicId);
    w.Le<int32_t>(snapNo);
    return data;
}

std::vector<uint8_t> MdqpBuilder::InstRecord(const InstInfo& inst) {
    std::vector<uint8_t> data;
    data.reserve(mdqp::INST_INFO_SIZE);
    ByteWriter w(data);
    // The fields are packed without padding, and the order of these calls is the layout; the
    // numbers on the right are byte offsets. Chars writes exactly its width, so two texts of 31
    // put productClass at 62. The record ends at 108 + 4 = 112 bytes.
    w.Chars(inst.id, 31);                   // 0
    w.Chars(inst.underlying, 31);           // 31
    w.Le<char>(inst.productClass);          // 62
    w.Le<double>(inst.strikePrice);         // 63
    w.Le<char>(inst.optionsType);           // 71
    w.Le<int32_t>(inst.multi);              // 72
    w.Le<double>(inst.underlyingMultiple);  // 76
    w.Le<int32_t>(inst.isTrading);          // 84
    w.Chars(inst.currency, 4);              // 88
    w.Le<double>(inst.tick);                // 92
    w.Le<double>(inst.codec);               // 100
    w.Le<int32_t>(inst.no);                 // 108
    return data;
}

std::vector<uint8_t> MdqpBuilder::DealRecord(const DealInfo& deal) {
    std::vector<uint8_t> data;
    data.reserve(mdqp::DEAL_INFO_SIZE);
    ByteWriter w(data);
    // Packed as in InstRecord, so adding or moving a call shifts all offsets after it. The two
    // 9-byte texts lead from 128 to 146, and the record ends at 154 bytes.
    w.Le<int32_t>(deal.instNo);             // 0
    w.Le<double>(deal.lastPrice);           // 4
    w.Le<int32_t>(deal.volume);             // 12
    w.Le<double>(deal.turnover);            // 16
    w.Le<double>(deal.openInterest);        // 24
    w.Le<double>(deal.highestPrice);        // 32
    w.Le<double>(deal.lowestPrice);         // 40
    w.Le<double>(deal.openPrice);           // 48
    w.Le<double>(deal.closePrice);          // 56
    w.Le<double>(deal.settlementPrice);     // 64
    w.Le<double>(deal.upperLimitPrice);     // 72
    w.Le<double>(deal.lowerLimitPrice);     // 80
    w.Le<double>(deal.preSettlementPrice);  // 88
    w.Le<double>(deal.preClosePrice);       // 96
    w.Le<double>(deal.preOpenInterest);     // 104
    w.Le<double>(deal.preDelta);            // 112
    w.Le<double>(deal.currDelta);           // 120
    w.Chars(deal.actionDay, 9);             // 128
    w.Chars(deal.updateTime, 9);            // 137
    w.Le<int32_t>(deal.updateMillisec);     // 146
    w.Le<int32_t>(deal.changeNo);           // 150
    return data;
}

std::vector<uint8_t> MdqpBuilder::LevelRecord(const PriceDetail& level) {
    std::vector<uint8_t> data;
    ByteWriter w(data);
    // One byte of direction puts the price at the unaligned offset 5; the record has 13 + 4 = 17
    // bytes.
    w.Le<int32_t>(level.instNo);  // 0
    w.Le<char>(level.direction);  // 4
    w.Le<double>(level.price);    // 5
    w.Le<int32_t>(level.volume);  // 13
    return data;
}

std::vector<uint8_t> MdqpBuilder::StatisRecord(const OrderStatis& statis) {
    std::vector<uint8_t> data;
    ByteWriter w(data);
    // Each side is a 4-byte volume followed by an 8-byte amount, 28 bytes in all with the
    // instrument number.
    w.Le<int32_t>(statis.instNo);       // 0
    w.Le<int32_t>(statis.bidTotVol);    // 4
    w.Le<double>(statis.bidTotAmount);  // 8
    w.Le<int32_t>(statis.askTotVol);    // 16
    w.Le<double>(statis.askTotAmount);  // 20
    return data;
}

// Joins the messages in order with nothing between them, so a reader can find the borders only
// through each message's own length field. An empty list gives an empty result.
std::vector<uint8_t> ConcatMessages(const std::vector<std::vector<uint8_t>>& messages) {
    std::vector<uint8_t> out;
    for (const auto& m : messages) {
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

}  // namespace sim
