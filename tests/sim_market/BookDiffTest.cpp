/*
 * Checks how the change from one bid side to the next is turned into a list of delete, modify and
 * add operations. One test compares the list with hand-written ones, so the order of the
 * operations counts. The other packs them into a frame, lets the reference reader apply it to the
 * old levels and compares the result with the new ones.
 */
#include <gtest/gtest.h>

#include "sim/market/BookDiff.h"
#include "support/RefMirp.h"

using sim::BookDiff;
using sim::PriceLevel;
using sim::PriceOp;

namespace {

constexpr uint8_t ADD = sim::EVENT_ADD, MOD = sim::EVENT_MODIFY, DEL = sim::EVENT_DELETE;

// Bids as tick offsets, best first.
struct DiffCase {
    const char* name;
    std::vector<PriceLevel> before;
    std::vector<PriceLevel> after;
    // An op lists event, level, offset and volume. Levels count from 1 and refer to the side as
    // the earlier ops have left it.
    std::vector<PriceOp> ops;
};

TEST(BookDiff, Cases) {
    // Emptying a side deletes level 1 twice, because the second level has moved up by then. When a
    // new best arrives on a full side, level 5 is deleted before the add, so the side does not
    // grow past five.
    const DiffCase cases[] = {
        {"nothing", {{10, 1}, {9, 1}}, {{10, 1}, {9, 1}}, {}},
        {"volume", {{10, 1}, {9, 1}}, {{10, 1}, {9, 4}}, {{MOD, 2, 9, 4}}},
        {"new best", {{10, 1}, {9, 1}}, {{11, 2}, {10, 1}, {9, 1}}, {{ADD, 1, 11, 2}}},
        {"new last", {{10, 1}}, {{10, 1}, {8, 3}}, {{ADD, 2, 8, 3}}},
        {"into an empty side", {}, {{10, 1}, {9, 2}}, {{ADD, 1, 10, 1}, {ADD, 2, 9, 2}}},
        {"emptied", {{10, 1}, {9, 2}}, {}, {{DEL, 1, 10, 0}, {DEL, 1, 9, 0}}},
        {"gone, deeper comes up",
         {{10, 1}, {9, 1}, {8, 1}, {7, 1}, {6, 1}},
         {{10, 1}, {8, 1}, {7, 1}, {6, 1}, {5, 2}},
         {{DEL, 2, 9, 0}, {ADD, 5, 5, 2}}},
        {"two eaten, one partly",
         {{10, 5}, {9, 5}, {8, 5}, {7, 5}, {6, 5}},
         {{8, 2}, {7, 5}, {6, 5}, {5, 5}, {4, 5}},
         {{DEL, 1, 10, 0}, {DEL, 1, 9, 0}, {MOD, 1, 8, 2}, {ADD, 4, 5, 5}, {ADD, 5, 4, 5}}},
        {"level 5 pushed out by a new best",
         {{10, 1}, {9, 1}, {8, 1}, {7, 1}, {6, 1}},
         {{11, 3}, {10, 1}, {9, 1}, {8, 1}, {7, 1}},
         {{DEL, 5, 6, 0}, {ADD, 1, 11, 3}}},
    };
    for (const DiffCase& c : cases) {
        EXPECT_EQ(BookDiff::Ops(c.before, c.after), c.ops) << c.name;
    }
}

// Applied by a reader with junk below level 5 (left there by earlier frames), the ops of
// any change give exactly the new levels, with nothing pulled up from below.
TEST(BookDiff, ReaderEndsWithTheNewLevels) {
    const std::vector<std::vector<PriceLevel>> books = {
        {},
        {{20, 1}},
        {{20, 1}, {18, 2}},
        {{20, 1}, {18, 2}, {17, 3}, {15, 4}, {12, 5}},
        {{21, 9}, {20, 1}, {16, 2}, {15, 4}, {11, 7}},
        {{19, 3}, {17, 3}},
        {{25, 1}, {24, 1}, {23, 1}, {22, 1}, {21, 1}},
    };
    for (const auto& before : books) {
        for (const auto& after : books) {
            std::vector<uint8_t> frame = {0xe8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0x03, 0,    0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
            for (const PriceOp& op : BookDiff::Ops(before, after)) {
                // Offset and volume go into the lowest byte of their little-endian fields, which
                // is enough because the books above stay at 25 and 9 or below. Larger values would
                // be cut by the cast.
                const uint8_t rec[16] = {0x01,
                                         0x10,
                                         0,
                                         op.level,
                                         static_cast<uint8_t>(op.offset),
                                         0,
                                         0,
                                         0,
                                         static_cast<uint8_t>(op.volume),
                                         0,
                                         0,
                                         0,
                                         op.event,
                                         0,
                                         0,
                                         0};
                frame.insert(frame.end(), rec, rec + 16);
            }
            simtest::RefRecord r;
            // A tick and multiplier of 1 make the prices equal to the offsets, so they can be
            // compared directly.
            r.tick = 1;
            r.multi = 1;
            for (size_t k = 0; k < before.size(); ++k) {
                r.bidPx[k] = before[k].offset;
                r.bidVol[k] = before[k].volume;
            }
            for (int k = 5; k < 10; ++k) {
                r.bidPx[k] = 1000 + k;  // would break the order if pulled up
                r.bidVol[k] = 99;
            }
            // Equal books give a frame without ops, and this too must count as applied.
            ASSERT_EQ(simtest::RefApply(r, frame.data(), frame.size()), simtest::RefResult::Applied);
            for (size_t k = 0; k < 5; ++k) {
                // Levels past the end of the new side must read zero, which fails if a delete
                // pulls in one of the junk levels.
                const double px = k < after.size() ? after[k].offset : 0;
                const int32_t vol = k < after.size() ? after[k].volume : 0;
                EXPECT_EQ(r.bidPx[k], px) << "level " << k + 1;
                EXPECT_EQ(r.bidVol[k], vol) << "level " << k + 1;
            }
        }
    }
}

}  // namespace
