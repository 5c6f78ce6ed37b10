/*
 * Checks the operations that reorder, repeat, drop and resend frames in a list. The first tests
 * run them on one-byte frames, where the result reads as a list of numbers, and check that bad
 * indexes throw. The last one applies several in turn to real TCP segments of a snapshot stream,
 * then rebuilds the stream from the sequence numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/wire/MdqpBuilder.h"
#include "sim/wire/SegmentOps.h"
#include "sim/wire/SnapshotStream.h"
#include "sim/wire/TcpStreamBuilder.h"
#include "support/FrameProbe.h"

namespace {

// Frames tagged by their one byte, so a result reads as a list of tags.
sim::FrameList Tagged(std::initializer_list<uint8_t> tags) {
    sim::FrameList frames;
    for (uint8_t t : tags) frames.push_back({t});
    return frames;
}
std::vector<int> Tags(const sim::FrameList& frames) {
    std::vector<int> out;
    // An empty frame shows as -1, which no one-byte tag can equal.
    for (const auto& f : frames) out.push_back(f.empty() ? -1 : f[0]);
    return out;
}

}  // namespace

TEST(SegmentOps, EachOperationGivesTheOrderExpected) {
    const sim::FrameList f = Tagged({0, 1, 2, 3, 4});
    struct Case {
        const char* name;
        sim::FrameList result;
        std::vector<int> want;
    };
    // Ranges are half-open: reversing 1 to 4 turns frames 1, 2 and 3. Permute's list names the
    // source frame for each output place. Retransmit keeps the original and inserts a copy at the
    // given index, where the list's size means the end.
    const Case cases[] = {
        {"swap", sim::Swap(f, 1, 3), {0, 3, 2, 1, 4}},
        {"swap with itself", sim::Swap(f, 2, 2), {0, 1, 2, 3, 4}},
        {"reverse middle", sim::ReverseRange(f, 1, 4), {0, 3, 2, 1, 4}},
        {"reverse empty range", sim::ReverseRange(f, 2, 2), {0, 1, 2, 3, 4}},
        {"permute", sim::Permute(f, {4, 0, 2, 1, 3}), {4, 0, 2, 1, 3}},
        {"duplicate", sim::Duplicate(f, 2), {0, 1, 2, 2, 3, 4}},
        {"duplicate last", sim::Duplicate(f, 4), {0, 1, 2, 3, 4, 4}},
        {"drop", sim::Drop(f, 0), {1, 2, 3, 4}},
        {"retransmit later", sim::Retransmit(f, 1, 4), {0, 1, 2, 3, 1, 4}},
        {"retransmit at end", sim::Retransmit(f, 0, 5), {0, 1, 2, 3, 4, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tags(c.result), c.want) << c.name;
    }
    EXPECT_EQ(Tags(f), (std::vector<int>{0, 1, 2, 3, 4})) << "the input is left alone";
}

TEST(SegmentOps, BadIndexesAreRefused) {
    const sim::FrameList f = Tagged({0, 1, 2});
    EXPECT_THROW(sim::Swap(f, 0, 3), std::out_of_range);
    EXPECT_THROW(sim::ReverseRange(f, 2, 1), std::out_of_range);
    EXPECT_THROW(sim::ReverseRange(f, 0, 4), std::out_of_range);
    // Permute refuses a list that is too short, repeats an index or goes past the end, so it can
    // neither lose nor double a frame.
    EXPECT_THROW(sim::Permute(f, {0, 1}), std::out_of_range);
    EXPECT_THROW(sim::Permute(f, {0, 1, 1}), std::out_of_range);
    EXPECT_THROW(sim::Permute(f, {0, 1, 3}), std::out_of_range);
    EXPECT_THROW(sim::Duplicate(f, 3), std::out_of_range);
    EXPECT_THROW(sim::Drop(f, 3), std::out_of_range);
    EXPECT_THROW(sim::Retransmit(f, 3, 0), std::out_of_range);
    // The insert position may equal the size, here 3, but not exceed it.
    EXPECT_THROW(sim::Retransmit(f, 0, 4), std::out_of_range);
}

// A snapshot stream carried over a connection whose sequence numbers wrap, its segments
// shuffled, repeated and resent: putting the payloads back by sequence number (relative to
// the first data byte, modulo 2^32) gives the stream again.
TEST(SegmentOps, ShuffledSnapshotSegmentsStillCoverTheStream) {
    // Each definition takes 116 bytes with its field header, so 40 of them make 4640, enough to
    // pass the 4096 bytes left before the sequence number wraps.
    std::vector<sim::SnapshotInstrument> market(40);
    for (int i = 0; i < 40; ++i) {
        market[i].def.id = "rb24" + std::to_string(10 + i);
        market[i].def.no = i;
        market[i].bids = {{3500.0 - i, 3}, {3499.0 - i, 4}};
        market[i].asks = {{3501.0 + i, 5}};
    }
    const auto messages = sim::SnapshotStream::Messages(7, market);
    const simtest::Bytes stream = sim::ConcatMessages(messages);
    sim::TcpStreamBuilder b({}, 0xFFFFF000u, 1, 1448);
    b.SynAck();
    // Read after the SYN-ACK, which uses up a sequence number itself, and before the data, so it
    // is the number of the first stream byte.
    const uint32_t firstByte = b.NextSeq();
    sim::FrameList frames = b.Messages(messages);
    ASSERT_GE(frames.size(), 5u);
    ASSERT_GT(stream.size(), 0x1000u) << "the stream must cross 2^32";
    // With five frames the order goes 0 2 1 3 4, then 0 2 1 4 3, then 0 0 2 1 4 3, and a last 2 is
    // added at the end. Frame 0 stays in front, which the check on the opening message needs.
    frames = sim::Swap(frames, 1, 2);
    frames = sim::ReverseRange(frames, 3, frames.size());
    frames = sim::Duplicate(frames, 0);
    frames = sim::Retransmit(frames, 2, frames.size());

    simtest::Bytes rebuilt(stream.size(), 0);
    // Kept apart from the bytes because a gap in the zero-filled buffer could pass for real zeros
    // in the stream.
    std::vector<bool> seen(stream.size(), false);
    for (const auto& f : frames) {
        const simtest::ParsedFrame p = simtest::Parse(f);
        // A right checksum makes the ones' complement sum, with the checksum itself included, come
        // to 0xFFFF.
        ASSERT_EQ(simtest::TcpSumWithPseudoHeader(p), 0xFFFF);
        // Unsigned 32-bit subtraction carries over the wrap: with a first byte at 0xFFFFF001,
        // sequence number 0x10 gives offset 0x100F.
        const size_t offset = static_cast<uint32_t>(p.seq - firstByte);
        ASSERT_LE(offset + p.payload.size(), stream.size());
        for (size_t k = 0; k < p.payload.size(); ++k) {
            rebuilt[offset + k] = p.payload[k];
            seen[offset + k] = true;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    EXPECT_EQ(rebuilt, stream);
    // The first segment carries the opening message alone.
    const simtest::ParsedFrame first = simtest::Parse(frames[0]);
    EXPECT_EQ(first.payload, messages[0]);
    EXPECT_GE(first.payload.size(), sim::SnapshotStream::OPENING_MIN_BYTES);
}
