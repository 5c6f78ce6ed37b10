// Reordering and loss applied to a captured sequence of frames, as a network or a mirror
// port may do: each returns the changed list and leaves the frames themselves untouched.
// Indexes out of range throw std::out_of_range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using FrameList = std::vector<std::vector<uint8_t>>;

FrameList Swap(FrameList frames, size_t i, size_t j);
// Reverses frames [first, last).
FrameList ReverseRange(FrameList frames, size_t first, size_t last);
// result[k] = frames[order[k]]; `order` must be a permutation of 0..n-1.
FrameList Permute(const FrameList& frames, const std::vector<size_t>& order);
// A copy of frame i right after it.
FrameList Duplicate(FrameList frames, size_t i);
FrameList Drop(FrameList frames, size_t i);
// A copy of frame i inserted so that it sits at index `at` of the result (at > i: a later
// resend of data already sent).
FrameList Retransmit(FrameList frames, size_t i, size_t at);

}  // namespace sim
