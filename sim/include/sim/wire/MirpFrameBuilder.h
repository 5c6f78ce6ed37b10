// Builds decode-port frames (the FPGA's decoded incremental messages) byte by byte,
// little-endian, at the wire offsets, independently of the decoder's own records.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {

// Lays out one frame in a single growing byte vector: the constructor writes a 24-byte header, and
// each record call appends behind whatever is already there. Call order is therefore wire order,
// and the record methods return the builder itself so that calls can be chained. Typed values go
// through one helper whose explicit template argument fixes their width on the wire. Values are
// not checked, so odd ids, levels or event types go out as given.
class MirpFrameBuilder {
public:
    // Header and the instrument's 0x0003 field; `fieldID` may be changed to build odd frames.
    MirpFrameBuilder(uint16_t topicID, uint32_t instrumentNo, uint32_t changeNo, uint32_t snapTime = 0,
                     uint16_t snapMillisec = 0, int32_t packetNo = 0, uint16_t fieldID = 0x0003) {
        Put<uint16_t>(topicID);
        // The wire has snapMillisec before snapTime, the reverse of the parameter order.
        Put<uint16_t>(snapMillisec);
        Put<uint32_t>(snapTime);
        Put<int32_t>(packetNo);
        Put<uint16_t>(fieldID);
        Put<uint32_t>(instrumentNo);
        Put<uint32_t>(changeNo);
        Put<uint16_t>(0);
    }

    // eventType: 1 add, 2 modify, 3 delete; entryType: 0 bid, 1 ask.
    MirpFrameBuilder& PriceChange(uint8_t entryType, uint8_t priceLevel, int32_t priceOffset, uint32_t volume,
                                  uint8_t eventType) {
        Put<uint16_t>(0x1001);
        Put<uint8_t>(entryType);
        Put<uint8_t>(priceLevel);
        Put<int32_t>(priceOffset);
        Put<uint32_t>(volume);
        Put<uint8_t>(eventType);
        // Zero filler: the record is 2+1+1+4+4+1+1+2 = 16 bytes long.
        Put<uint8_t>(0);
        Put<uint16_t>(0);
        return *this;
    }
    MirpFrameBuilder& DealSummary(int32_t lastPriceOffset, int32_t volumeChange, int64_t turnoverOffset,
                                  int64_t openInterestChange) {
        Put<uint16_t>(0x1002);
        Put<int32_t>(lastPriceOffset);
        Put<int32_t>(volumeChange);
        Put<int64_t>(turnoverOffset);
        Put<int64_t>(openInterestChange);
        // Six zero bytes complete 32 bytes. The header and all typed records are multiples of 8
        // bytes long, so only Raw can break that.
        Put<uint16_t>(0);
        Put<uint32_t>(0);
        return *this;
    }
    MirpFrameBuilder& HighestPrice(int32_t offset) { return PriceField(0x1011, offset); }
    MirpFrameBuilder& LowestPrice(int32_t offset) { return PriceField(0x1012, offset); }
    MirpFrameBuilder& BuyStatics(int32_t volumeChange, int64_t amountOffset) {
        return Statics(0x1019, volumeChange, amountOffset);
    }
    MirpFrameBuilder& SellStatics(int32_t volumeChange, int64_t amountOffset) {
        return Statics(0x101a, volumeChange, amountOffset);
    }
    // Arbitrary bytes, for unknown or truncated records.
    MirpFrameBuilder& Raw(const std::vector<uint8_t>& bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }

    // The reference follows later record calls and ends with the builder; copy it to keep a frame.
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<char> Chars() const { return std::vector<char>(m_bytes.begin(), m_bytes.end()); }
    uint32_t Size() const { return static_cast<uint32_t>(m_bytes.size()); }

private:
    // T must be named at the call, as a literal would otherwise be written as a 4-byte int.
    // Put<uint16_t>(0x1001) appends 01 10.
    template <typename T>
    void Put(T value) {
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));  // x86-64: little-endian already
        m_bytes.insert(m_bytes.end(), raw, raw + sizeof(T));
    }
    MirpFrameBuilder& PriceField(uint16_t id, int32_t offset) {
        Put<uint16_t>(id);
        Put<int32_t>(offset);
        Put<uint16_t>(0);
        return *this;
    }
    MirpFrameBuilder& Statics(uint16_t id, int32_t volumeChange, int64_t amountOffset) {
        Put<uint16_t>(id);
        Put<int32_t>(volumeChange);
        Put<int64_t>(amountOffset);
        Put<uint16_t>(0);
        return *this;
    }

    std::vector<uint8_t> m_bytes;
};

}  // namespace sim
