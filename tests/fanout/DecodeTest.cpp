// The subscriber's message decoding: every well-formed kind passes with its entries intact,
// and every malformed frame is refused with the reason, without reading past it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "WireBuilder.h"
#include "mdfeed/subscriber.hpp"

using fanout_test::Record;
using fanout_test::Wire;
using mdfeed::DecodeError;
using mdfeed::DecodeFanoutMessage;
using mdfeed::FanoutMessage;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the value's bytes over whatever stands at offset, which need not be aligned. There is no
// bounds check, so offset plus sizeof(T) must stay within b. Callers name T because it sets how
// many bytes change: a plain 0 would deduce int and overwrite the field after a 16-bit one.
template <typename T>
void Poke(Bytes& b, size_t offset, T value) {
    memcpy(b.data() + offset, &value, sizeof value);
}

}  // namespace

TEST(FanoutDecode, WellFormedMessagesKeepTheirEntries) {
    Wire w;
    const Bytes update =
        w.Message(MDFANOUT_KIND_UPDATE, 5, 0, {{0, Record(0, 1.5)}, {20479, Record(20479, 2.5)}, {7, Record(7, 3.5)}});
    FanoutMessage m;
    ASSERT_EQ(DecodeFanoutMessage(update.data(), update.size(), &m), DecodeError::None);
    EXPECT_EQ(m.header.seq, 5u);
    EXPECT_EQ(m.header.fanout_run, w.fanoutRun);
    // Stops the test here on a mismatch, because the loop below reads entries 0 to 2 and must not
    // ask for one the message lacks.
    ASSERT_EQ(m.header.count, 3u);
    // The slots are deliberately not ascending: entries have to come back in the order sent, not
    // sorted by slot.
    const uint32_t wantSlots[] = {0, 20479, 7};
    const double wantPx[] = {1.5, 2.5, 3.5};
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t slot;
        instrument rec;
        m.Entry(i, &slot, &rec);
        EXPECT_EQ(slot, wantSlots[i]);
        EXPECT_EQ(rec.last_px, wantPx[i]);
        const instrument want = Record(wantSlots[i], wantPx[i]);
        // Compares every byte, padding included, so a field that no other line checks cannot
        // change unnoticed.
        EXPECT_EQ(memcmp(&rec, &want, sizeof rec), 0);
    }
    // The entries need no alignment: the same frame one byte further into a buffer.
    Bytes shifted(update.size() + 1);
    memcpy(shifted.data() + 1, update.data(), update.size());
    ASSERT_EQ(DecodeFanoutMessage(shifted.data() + 1, update.size(), &m), DecodeError::None);
    uint32_t slot;
    instrument rec;
    m.Entry(1, &slot, &rec);
    EXPECT_EQ(slot, 20479u);

    // These kinds are valid with no entries at all, whereas an update needs at least one. Since m
    // is reused, the kind check also shows that each decode replaces the previous header.
    for (uint16_t kind : {MDFANOUT_KIND_HEARTBEAT, MDFANOUT_KIND_SNAPSHOT_REQUEST, MDFANOUT_KIND_SNAPSHOT}) {
        const Bytes b = w.Message(kind, 9, 4);
        EXPECT_EQ(DecodeFanoutMessage(b.data(), b.size(), &m), DecodeError::None) << kind;
        EXPECT_EQ(m.header.kind, kind);
    }
    // For an event the third argument is the event code, and an unlisted one such as 77 is refused
    // below. For an update the same argument carries the upper half of the receive time.
    const Bytes event = w.Message(MDFANOUT_KIND_EVENT, 6, MDFANOUT_EVENT_LAPPED);
    EXPECT_EQ(DecodeFanoutMessage(event.data(), event.size(), &m), DecodeError::None);
}

// The receive times: an update's halves (the message's upper, each entry's lower) make the
// whole stamp only under the flag; a version-2 reply holds them whole, beside its block.
TEST(FanoutDecode, ReceiveTimesComeOutWhole) {
    Wire w;
    // The low halves cover the extremes: a zero half must still give a full stamp, and an all-ones
    // half must not spill into the upper one. The second entry, for example, comes to
    // 0x18A2B3C4FFFFFFFF.
    const uint64_t high = 0x18A2B3C4ull, lows[] = {0x00000000u, 0xFFFFFFFFu, 0x12345678u};
    std::vector<std::pair<uint32_t, instrument>> records = {{1, Record(1, 1)}, {2, Record(2, 2)}, {3, Record(3, 3)}};
    Bytes update = w.Message(MDFANOUT_KIND_UPDATE, 5, static_cast<uint32_t>(high), records);
    for (uint32_t i = 0; i < 3; ++i)
        Poke<uint32_t>(update, mdfanout_message_bytes(i) + offsetof(mdfanout_entry, reserved),
                       static_cast<uint32_t>(lows[i]));
    FanoutMessage m;
    ASSERT_EQ(DecodeFanoutMessage(update.data(), update.size(), &m), DecodeError::None);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(m.RecvNs(i), 0u) << "without the flag the halves mean nothing";
    // Only the flags change, and the halves written above stay as they were, so the different
    // result after this decode is due to the flags alone.
    Poke<uint32_t>(update, offsetof(mdfanout_header, flags), MDFANOUT_FLAG_RECV_NS | MDFANOUT_FLAG_EVERY_CHANGE);
    ASSERT_EQ(DecodeFanoutMessage(update.data(), update.size(), &m), DecodeError::None);
    mdfanout_reply reply;
    // An update has no reply block to hand out, even with the flags set.
    EXPECT_FALSE(m.Reply(&reply));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m.RecvNs(i), high << 32 | lows[i]) << i;
        mdfanout_entry e;
        // Copied into a local because the entry may lie unaligned in the byte buffer. The size of
        // a message with i entries is also the offset of entry i.
        memcpy(&e, update.data() + mdfanout_message_bytes(i), sizeof e);
        EXPECT_EQ(mdfanout_entry_recv_ns(&m.header, &e), high << 32 | lows[i]) << "the header's helper, " << i;
    }

    mdfanout_reply block{};
    block.first_position = 1000;
    block.requested = 990;
    block.reason = MDFANOUT_RESUME_SERVED;
    const Bytes replay = w.Reply(MDFANOUT_KIND_REPLAY, 5, 42, block,
                                 {{9, Record(9, 9), 1767225600123456789ull}, {20479, Record(20479, 8), 0}});
    // Checks the builder against the header's own size formula first, so a wrongly built frame is
    // not mistaken for a decoding fault.
    ASSERT_EQ(replay.size(), mdfanout_reply_bytes(2));
    ASSERT_EQ(DecodeFanoutMessage(replay.data(), replay.size(), &m), DecodeError::None);
    ASSERT_TRUE(m.Reply(&reply));
    EXPECT_EQ(reply.first_position, 1000u);
    EXPECT_EQ(reply.requested, 990u);
    EXPECT_EQ(m.RecvNs(0), 1767225600123456789ull);
    // A zero stamp comes back as zero and is not filled in from the entry before it.
    EXPECT_EQ(m.RecvNs(1), 0u);
    uint32_t slot;
    instrument rec;
    m.Entry(1, &slot, &rec);
    EXPECT_EQ(slot, 20479u);
    // The second record is compared whole because a wrong size for the reply block or for an
    // entry's stamp would shift its bytes.
    const instrument want = Record(20479, 8);
    EXPECT_EQ(memcmp(&rec, &want, sizeof rec), 0);
}

TEST(FanoutDecode, MalformedFramesAreRefusedWithTheirReason) {
    Wire w;
    // The valid frame that many cases copy and then damage. The lambdas hold it by reference, so a
    // case must change its own copy, or later cases would start from a broken frame.
    const Bytes good = w.Message(MDFANOUT_KIND_UPDATE, 5, 0, {{3, Record(3, 1.0)}, {4, Record(4, 2.0)}});
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        DecodeError want;
    };
    const Case cases[] = {
        {"empty", [] { return Bytes{}; }, DecodeError::Short},
        {"half a header", [&] { return Bytes(good.begin(), good.begin() + 40); }, DecodeError::Short},
        {"wrong magic",
         [&] {
             Bytes b = good;
             Poke<uint32_t>(b, 0, 0x12345678u);
             return b;
         },
         DecodeError::BadMagic},
        {"next version",
         [&] {
             Bytes b = good;
             Poke<uint16_t>(b, offsetof(mdfanout_header, version), MDFANOUT_VERSION_2 + 1);
             return b;
         },
         DecodeError::ForeignVersion},
        {"an update of version 2 (which adds replies only)",
         [&] {
             // The accepted version depends on the kind: this frame is valid apart from its
             // version number.
             Bytes b = good;
             Poke<uint16_t>(b, offsetof(mdfanout_header, version), MDFANOUT_VERSION_2);
             return b;
         },
         DecodeError::ForeignVersion},
        {"a replay of version 1",
         [&] {
             return w.Message(MDFANOUT_KIND_REPLAY, 5, 1, {{1, Record(1, 1.0)}});
         },
         DecodeError::UnknownKind},
        {"a version-2 replay laid out as an update",
         [&] {
             // Version 2 makes the kind known, so the refusal moves on to the length: the frame
             // has no reply block, and its size does not fit a count of 1.
             Bytes b = w.Message(MDFANOUT_KIND_REPLAY, 5, 1, {{1, Record(1, 1.0)}});
             Poke<uint16_t>(b, offsetof(mdfanout_header, version), MDFANOUT_VERSION_2);
             return b;
         },
         DecodeError::BadLength},
        {"a replay without changes", [&] { return w.Reply(MDFANOUT_KIND_REPLAY, 5, 1, {}, {}); },
         DecodeError::BadCount},
        {"a replayed with changes",
         [&] {
             return w.Reply(MDFANOUT_KIND_REPLAYED, 5, 1, {}, {{1, Record(1, 1.0), 7}});
         },
         DecodeError::BadCount},
        {"a replay's slot past the table",
         [&] {
             // Slots run from 0 to MDFANOUT_MAX_RECORDS - 1, so this is the first invalid one.
             return w.Reply(MDFANOUT_KIND_REPLAY, 5, 1, {}, {{MDFANOUT_MAX_RECORDS, Record(1, 1.0), 7}});
         },
         DecodeError::BadSlot},
        {"kind 0",
         [&] {
             Bytes b = good;
             Poke<uint16_t>(b, offsetof(mdfanout_header, kind), 0);
             return b;
         },
         DecodeError::UnknownKind},
        {"kind 99",
         [&] {
             Bytes b = good;
             Poke<uint16_t>(b, offsetof(mdfanout_header, kind), 99);
             return b;
         },
         DecodeError::UnknownKind},
        {"one entry cut short", [&] { return Bytes(good.begin(), good.end() - 1); }, DecodeError::BadLength},
        {"a byte too many",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         },
         DecodeError::BadLength},
        {"count says three",
         [&] {
             // Three is a possible count, so it passes the range check and fails because only two
             // entries follow.
             Bytes b = good;
             Poke<uint32_t>(b, offsetof(mdfanout_header, count), 3);
             return b;
         },
         DecodeError::BadLength},
        {"count past the table (would overflow a 32-bit product)",
         [&] {
             // The expected reason is BadCount, not BadLength: the count's range has to be judged
             // before any size is computed from it.
             Bytes b = good;
             Poke<uint32_t>(b, offsetof(mdfanout_header, count), 0xFFFFFFFFu);
             return b;
         },
         DecodeError::BadCount},
        {"update without records", [&] { return w.Message(MDFANOUT_KIND_UPDATE, 5); }, DecodeError::BadCount},
        {"heartbeat with a record",
         [&] {
             return w.Message(MDFANOUT_KIND_HEARTBEAT, 5, 0, {{1, Record(1, 1.0)}});
         },
         DecodeError::BadCount},
        {"event with a record",
         [&] {
             return w.Message(MDFANOUT_KIND_EVENT, 5, MDFANOUT_EVENT_LAPPED, {{1, Record(1, 1.0)}});
         },
         DecodeError::BadCount},
        {"unknown event", [&] { return w.Message(MDFANOUT_KIND_EVENT, 5, 77); }, DecodeError::BadEvent},
        {"slot past the table",
         [&] {
             // Damages the second entry's slot, the entry's first field. The first entry stays
             // valid, so checking that one alone would let the frame through.
             Bytes b = good;
             Poke<uint32_t>(b, mdfanout_message_bytes(1), MDFANOUT_MAX_RECORDS);
             return b;
         },
         DecodeError::BadSlot},
    };
    for (const Case& c : cases) {
        const Bytes b = c.make();
        FanoutMessage m;
        // A marker the builder never writes here, as its frames carry sequence number 5. If it
        // survives, the decoder did not store the header before refusing.
        m.header.seq = 12345;
        // An exact-size copy, so that a read past the frame is a sanitizer error.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size() + (b.empty() ? 1 : 0)]);
        // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
        // The buffer still has one byte then, while the decoder is told the size is 0.
        if (!b.empty()) memcpy(exact.get(), b.data(), b.size());
        EXPECT_EQ(DecodeFanoutMessage(exact.get(), b.size(), &m), c.want) << c.what;
        EXPECT_EQ(m.header.seq, 12345u) << c.what << ": a refused frame leaves the output alone";
    }
    // Both the frame and the output are null, so the refusal has to come before either is touched,
    // whatever size is claimed.
    EXPECT_EQ(DecodeFanoutMessage(nullptr, 64, nullptr), DecodeError::Short);
}
