// The whole MDQP stream of one feed's snapshot: an opening message with the feed's topic,
// the definitions, each instrument's deal summary, price levels and order totals, and a
// last message with the packet number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/wire/MdqpFields.h"

namespace sim {

struct BookLevel {
    double price = 0.0;
    int32_t volume = 0;
};

// One instrument as the snapshot describes it. The instrument number of the deal summary,
// the levels and the order totals is always the definition's `no`.
struct SnapshotInstrument {
    InstInfo def;
    std::optional<DealInfo> deal;
    std::vector<BookLevel> bids;  // best first
    std::vector<BookLevel> asks;  // best first
    std::optional<OrderStatis> statis;
};

struct SnapshotOptions {
    int32_t snapNo = 1;
    int32_t requestId = 0;
    int32_t packetNo = 1;
    // Fields are batched into messages of at most this many bytes (header included); one
    // instrument's data is never split, so a larger instrument gets a message of its own.
    size_t maxMessageBytes = 4000;
};

class SnapshotStream {
public:
    // Least size of the opening message: a segment carrying it alone opens a snapshot.
    static constexpr size_t OPENING_MIN_BYTES = 45;

    // Messages in order: opening (flag 0x11, SnapField, two skipped fields), definition
    // messages, data messages, and the last message (flag 0x01, PacketNoField).
    // Throws std::length_error when one instrument's data would not fit a message.
    static std::vector<std::vector<uint8_t>> Messages(int16_t topicId,
                                                      const std::vector<SnapshotInstrument>& instruments,
                                                      const SnapshotOptions& options = {});
    // The same messages joined into one byte stream.
    static std::vector<uint8_t> Bytes(int16_t topicId, const std::vector<SnapshotInstrument>& instruments,
                                      const SnapshotOptions& options = {});

    static std::vector<uint8_t> OpeningMessage(int16_t topicId, int32_t snapNo, int32_t requestId = 0);
};

}  // namespace sim
