// Encodes one MDQP message (8-byte header, then field records) byte by byte at the wire
// offsets, little-endian, packed, independently of any decoder's own record structs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/wire/MdqpFields.h"

namespace sim {

class MdqpBuilder {
public:
    explicit MdqpBuilder(uint8_t flag = mdqp::FLAG_NORMAL, int32_t requestId = 0, int8_t typeId = mdqp::TYPE_ID);

    MdqpBuilder& Snap(int16_t topicId, int32_t snapNo);
    MdqpBuilder& PacketNo(int32_t packetNo);
    MdqpBuilder& Inst(const InstInfo& inst);
    MdqpBuilder& Deal(const DealInfo& deal);
    MdqpBuilder& Level(const PriceDetail& level);
    MdqpBuilder& Level(int32_t instNo, char direction, double price, int32_t volume);
    MdqpBuilder& Statis(const OrderStatis& statis);

    // A field the decoder skips: 0x0031, 0x0032, 0x1002 or 0x1003, `size` filler bytes.
    MdqpBuilder& Ignored(uint16_t fieldId, uint16_t size = 0);
    // Any id with any data; field_size is the data's size.
    MdqpBuilder& Field(uint16_t fieldId, const std::vector<uint8_t>& data);
    // Any id with any data and a declared field_size that need not match the data.
    MdqpBuilder& FieldSized(uint16_t fieldId, uint16_t declaredSize, const std::vector<uint8_t>& data);
    // Bytes with no field header at all.
    MdqpBuilder& Raw(const std::vector<uint8_t>& bytes);

    // Writes `length` into the header instead of the true size of the fields.
    MdqpBuilder& Length(uint16_t length);

    size_t Size() const { return mdqp::HEADER_SIZE + m_body.size(); }
    size_t BodySize() const { return m_body.size(); }
    bool Empty() const { return m_body.empty(); }

    // The whole message. Throws std::length_error when the fields exceed 65535 bytes
    // and no length was forced.
    std::vector<uint8_t> Build() const;

    // Field data alone (no field header), for odd fields built from a real record.
    static std::vector<uint8_t> InstRecord(const InstInfo& inst);
    static std::vector<uint8_t> DealRecord(const DealInfo& deal);
    static std::vector<uint8_t> LevelRecord(const PriceDetail& level);
    static std::vector<uint8_t> StatisRecord(const OrderStatis& statis);
    static std::vector<uint8_t> SnapRecord(int16_t topicId, int32_t snapNo);

    // Size on the wire of a field with `dataSize` bytes of data.
    static constexpr size_t FieldWireSize(size_t dataSize) { return mdqp::FIELD_HEADER_SIZE + dataSize; }

private:
    uint8_t m_flag;
    int8_t m_typeId;
    int32_t m_requestId;
    std::optional<uint16_t> m_length;
    std::vector<uint8_t> m_body;
};

// Joins whole messages into one byte stream, in order.
std::vector<uint8_t> ConcatMessages(const std::vector<std::vector<uint8_t>>& messages);

}  // namespace sim
