/*
 * Rearranges, repeats or removes whole frames in a list without looking inside them. The edited
 * list is returned and the caller's own list stays as it was unless it was moved in. Bad positions
 * throw std::out_of_range.
 */
#include "sim/wire/SegmentOps.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

void CheckIndex(const FrameList& frames, size_t i) {
    if (i >= frames.size()) {
        throw std::out_of_range("frame index out of range");
    }
}

std::ptrdiff_t Pos(size_t i) { return static_cast<std::ptrdiff_t>(i); }

}  // namespace

FrameList Swap(FrameList frames, size_t i, size_t j) {
    CheckIndex(frames, i);
    CheckIndex(frames, j);
    std::swap(frames[i], frames[j]);
    return frames;
}

// Reverses the half-open range [first, last): 1 and 4 turn A B C D E into A D C B E. last may
// equal the size.
FrameList ReverseRange(FrameList frames, size_t first, size_t last) {
    if (first > last || last > frames.size()) {
        throw std::out_of_range("frame range out of range");
    }
    std::reverse(frames.begin() + Pos(first), frames.begin() + Pos(last));
    return frames;
}

// order[n] is the source index of output frame n, so {2, 0, 1} turns A B C into C A B. Equal sizes
// plus no repeats mean that no frame is lost.
FrameList Permute(const FrameList& frames, const std::vector<size_t>& order) {
    if (order.size() != frames.size()) {
        throw std::out_of_range("permutation of the wrong size");
    }
    std::vector<bool> used(frames.size(), false);
    FrameList out;
    out.reserve(frames.size());
    for (size_t k : order) {
        CheckIndex(frames, k);
        if (used[k]) {
            throw std::out_of_range("permutation repeats an index");
        }
        used[k] = true;
        out.push_back(frames[k]);
    }
    return out;
}

FrameList Duplicate(FrameList frames, size_t i) {
    CheckIndex(frames, i);
    // Copied out first, since insert may move the element that frames[i] refers to.
    std::vector<uint8_t> copy = frames[i];
    frames.insert(frames.begin() + Pos(i + 1), std::move(copy));
    return frames;
}

FrameList Drop(FrameList frames, size_t i) {
    CheckIndex(frames, i);
    frames.erase(frames.begin() + Pos(i));
    return frames;
}

FrameList Retransmit(FrameList frames, size_t i, size_t at) {
    CheckIndex(frames, i);
    // Position size() is allowed and appends the copy.
    if (at > frames.size()) {
        throw std::out_of_range("retransmit position out of range");
    }
    std::vector<uint8_t> copy = frames[i];
    frames.insert(frames.begin() + Pos(at), std::move(copy));
    return frames;
}

}  // namespace sim
