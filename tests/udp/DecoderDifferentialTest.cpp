// The live decoder against the plain reference reader of decode-port frames: seeded
// random books (crossed, with holes between levels, up to ten levels deep) and frames
// (in order, stale, gaps, bad levels and events, unknown fields, truncations) go to both;
// every frame must leave the same result and a byte-equal record.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/BaseDataType.h"
#include "common/InstSlot.h"
#include "support/LogCapture.h"
#include "support/RefInstrument.h"
#include "udp/MirpRecords.h"
#include "udp/UdpFixture.h"

using simtest::Differences;
using simtest::ExpectedReturn;
using simtest::FromRef;
using simtest::RefApply;
using simtest::RefRecord;
using simtest::RefResult;
using simtest::ToRef;

namespace {

// One instrument that frames address; the exchange picks the slot and is the type expected in the
// record afterwards.
struct Target {
    uint16_t topic;
    uint32_t instNo;
    EExchange exchange;
};

// Both topics of each exchange, with a low number and the highest accepted one. The four slots
// differ, so each instrument keeps its own chain of change numbers.
const Target kTargets[] = {
    {kShfeTopic, 7, EExchange::SHFE},
    {kShfe4Topic, 16383, EExchange::SHFE},
    {kIneTopic, 3, EExchange::INE},
    {kIne4Topic, 4095, EExchange::INE},
};

// Copies the object's bytes as they lie in memory, so T must be trivially copyable with a layout
// that matches the wire, padding and byte order included.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& rec) {
    const auto* b = reinterpret_cast<const uint8_t*>(&rec);
    out.insert(out.end(), b, b + sizeof rec);
}

// Seeded generator of instrument states and frames.
class Generator {
public:
    // The same seed repeats the same frames with one standard library; uniform_int_distribution
    // may draw differently in another.
    explicit Generator(uint32_t seed) : m_rng(seed) {}

    // Both ends are included. Each draw advances the shared engine, so an added or reordered call
    // changes everything generated after it for that seed.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    bool Chance(int percent) { return Int(0, 99) < percent; }

    // A book side of depth 0..10, prices on ticks moving away from `start` by `step`;
    // some levels emptied (holes), some out of order, some with non-positive volume.
    void Side(double* px, int32_t* vol, double start, double step, double tick) {
        const int depth = Int(0, 10);
        for (int k = 0; k < 10; ++k) {
            px[k] = 0.0;
            vol[k] = 0;
            if (k >= depth) continue;
            // The factor is drawn per level, so order can break here too: from 100 with step -1
            // and tick 1, k=2 with factor 3 gives 94 and k=3 with factor 1 gives 97.
            px[k] = start + step * k * tick * Int(1, 3);
            vol[k] = Int(1, 50);
            // Lands on `start` or up to four ticks to its other side, which for bids means above
            // it.
            if (Chance(8)) px[k] = start - step * tick * Int(0, 4);  // out of order
            if (Chance(6)) vol[k] = -Int(0, 3);                      // priced, no volume
            if (Chance(10)) {                                        // hole
                px[k] = 0.0;
                vol[k] = 0;
            }
        }
    }

    void Instrument(instrument& inst, double tick, double codec) {
        // Ids containing TAS skip the decoder's book check, so bad books stay applied for them;
        // "auTA2412" is a near miss that must still be checked.
        const char* ids[] = {"cu2409", "al2410", "cuTAS2409", "sc2412", "TAS", "auTA2412"};
        // Records are later compared byte for byte, so the whole struct starts from known bytes;
        // the zeros also end the id, which is copied without its terminator.
        memset(&inst, 0, sizeof inst);
        const char* id = ids[Int(0, 5)];
        memcpy(inst.inst_id, id, strlen(id));
        // A random type makes the decoder's write of the exchange visible in the comparison.
        inst.type = static_cast<uint16_t>(Int(0, 7));
        inst.change_no = static_cast<uint32_t>(Int(0, 1 << 30));
        inst.last_px = codec;
        inst.volume = static_cast<uint32_t>(Int(0, 100000));
        // Steps of 0.5 and 0.25 are exact in binary, so the starting amounts carry no rounding.
        inst.turnover = Int(0, 1000000) * 0.5;
        inst.open_interest = Int(0, 100000);
        inst.bid_totvol = Int(-10, 100000);
        inst.ask_totvol = Int(-10, 100000);
        inst.bid_totamount = Int(0, 1000000) * 0.25;
        inst.ask_totamount = Int(0, 1000000) * 0.25;
        inst.highest_price = codec + tick * Int(0, 50);
        inst.lowest_price = codec - tick * Int(0, 50);
        // With a codec price of 0 this can make prices zero or negative.
        const double mid = codec + tick * Int(-20, 20);
        Side(inst.bid_px, inst.bid_vol, mid, -1.0, tick);
        Side(inst.ask_px, inst.ask_vol, mid + tick * Int(1, 3), 1.0, tick);
        if (Chance(10)) inst.ask_px[0] = inst.bid_px[0] - tick * Int(0, 2);  // crossed or touching
    }

    // Builds header, sequence field and then a random list of records. `recordChangeNo` must be
    // the number the record holds before the frame is parsed, since it decides between in order,
    // stale and gap.
    std::vector<uint8_t> Frame(const Target& t, uint32_t recordChangeNo) {
        std::vector<uint8_t> f;
        DecodeHeader h{};
        h.topicID = t.topic;
        h.snapMillisec = static_cast<uint16_t>(Int(0, 999));
        h.snapTime = static_cast<uint32_t>(Int(0, 235959));
        h.packetNo = Int(0, 1 << 30);
        Append(f, h);
        MarketDataIncreField incre{};
        incre.fieldID = Chance(95) ? MIRP_FIELD_INCRE : static_cast<FieldIDType>(Int(0, 5));
        incre.instrumentNo = t.instNo;
        const int roll = Int(0, 99);
        // For a record at 10: 82% carry 11, 9% carry 7 to 10 (stale) and 9% carry 12 to 15 (gap).
        incre.changeNo = roll < 82   ? recordChangeNo + 1
                         : roll < 91 ? recordChangeNo - static_cast<uint32_t>(Int(0, 3))
                                     : recordChangeNo + static_cast<uint32_t>(Int(2, 5));
        Append(f, incre);
        if (Chance(25)) {
            // Deep: five or more adds on one side take the working depth to ten, then
            // changes at any level of it.
            const uint8_t side = static_cast<uint8_t>(Int(0, 1));
            const int adds = Int(5, 8);
            for (int i = 0; i < adds; ++i) {
                AppendPriceChange(f, side, static_cast<uint8_t>(Int(1, 10)), MD_EVENT_TYPE_ADD);
            }
            const int more = Int(1, 4);
            for (int i = 0; i < more; ++i) {
                AppendPriceChange(f, side, static_cast<uint8_t>(Int(1, 10)), static_cast<uint8_t>(Int(1, 3)));
            }
        } else {
            const int fields = Int(0, 9);
            for (int i = 0; i < fields; ++i) AppendField(f);
        }
        // The cut may fall anywhere, from an empty frame through the middle of a record to no cut
        // at all.
        if (Chance(12)) f.resize(static_cast<size_t>(Int(0, static_cast<int>(f.size()))));  // truncated
        return f;
    }

private:
    // A price change; now and then one that prices to the codec price with no volume,
    // i.e. an empty level when the codec price is 0.
    void AppendPriceChange(std::vector<uint8_t>& f, uint8_t side, uint8_t level, uint8_t event) {
        PriceChangeField pc{};
        pc.fieldID = MIRP_FIELD_PRICE_CHANGE;
        pc.mdEntryType = side;
        pc.priceLevel = level;
        pc.eventType = event;
        const bool empty = Chance(12);
        pc.priceOffset = empty ? 0 : Int(-30, 30);
        // Negative draws travel as wrapped unsigned values, -1 as 0xFFFFFFFF, to exercise levels
        // whose volume is not positive.
        pc.volume = static_cast<uint32_t>(empty ? -Int(0, 1) : Chance(95) ? Int(1, 100) : -Int(1, 5));
        Append(f, pc);
    }

    void AppendField(std::vector<uint8_t>& f) {
        // Out of 100: 60 price changes, 10 deal summaries, 6 highs, 6 lows, 14 side totals and 4
        // unknown ids.
        const int kind = Int(0, 99);
        if (kind < 60) {
            const uint8_t side = static_cast<uint8_t>(Chance(96) ? Int(0, 1) : Int(2, 255));
            // About 6% of levels fall outside 1 to 10, half of them 0; side and event get about 4%
            // bad values each.
            const uint8_t level = static_cast<uint8_t>(Chance(94) ? Int(1, 10) : (Chance(50) ? 0 : Int(11, 255)));
            const uint8_t event = static_cast<uint8_t>(Chance(96) ? Int(1, 3) : (Chance(50) ? 0 : Int(4, 255)));
            AppendPriceChange(f, side, level, event);
        } else if (kind < 70) {
            DealSummaryField d{};
            d.fieldID = MIRP_FIELD_DEAL_SUMMARY;
            d.lastPriceOffset = Int(-30, 30);
            d.volumeChange = Int(-5, 500);
            d.turnoverOffset = Int(-100000, 100000);
            d.openInterestChange = Int(-1000, 1000);
            Append(f, d);
        } else if (kind < 76) {
            HighestPriceField hi{};
            hi.fieldID = MIRP_FIELD_HIGHEST_PRICE;
            hi.highPriceOffset = Int(-30, 60);
            Append(f, hi);
        } else if (kind < 82) {
            LowestPriceField lo{};
            lo.fieldID = MIRP_FIELD_LOWEST_PRICE;
            lo.lowPriceOffset = Int(-60, 30);
            Append(f, lo);
        } else if (kind < 96) {
            BuyStaticsField s{};  // same layout as the sell record
            s.fieldID = Chance(50) ? MIRP_FIELD_BUY_STATICS : MIRP_FIELD_SELL_STATICS;
            s.bidVolumeChange = Int(-500, 500);
            s.bidAmountOffset = Int(-100000, 100000);
            Append(f, s);
        } else {
            // An unknown id ends the decoder's record loop, so records behind it must leave no
            // trace in either result.
            const FieldIDType unknown[] = {0x0000, 0x0003, 0x1000, 0x1003, 0x1013, 0x101b, 0xffff};
            HighestPriceField u{};
            u.fieldID = unknown[Int(0, 6)];
            Append(f, u);
        }
    }

    std::mt19937 m_rng;
};

// Prints two digits per byte, 0x0a as "0a", so a failing frame can be copied from the message. The
// cast is needed because a uint8_t would print as a character.
std::string Hex(const std::vector<uint8_t>& frame) {
    std::ostringstream out;
    out << std::hex;
    for (uint8_t b : frame) out << (b < 16 ? "0" : "") << static_cast<int>(b);
    return out.str();
}

}  // namespace

class DecoderDifferentialTest : public UdpFixture {};

// Each step hands one frame to the reference, working on a copy, and to the decoder, working on
// the live record, then compares return code, record bytes and reported slot. The live record
// carries over to the target's next frame, so frames build on each other.
TEST_F(DecoderDifferentialTest, RandomFramesMatchTheReference) {
    LogCapture quiet(0);  // thousands of malformed frames; their lines are checked elsewhere
    // The three arrays are read with one index, so an entry added to one needs its partner in the
    // others and a new modulus below. Codec 0 lets a zero offset price to 0, an empty level.
    const double ticks[] = {0.5, 1.0, 10.0, 0.01, 0.2};
    const double codecs[] = {70000.0, 0.0, 3.25, 0.0, 128000.0};
    const int32_t multis[] = {1, 5, 10, 1000, 15};
    size_t counts[6] = {};

    for (uint32_t seed = 1; seed <= 40; ++seed) {
        Generator gen(seed);
        // Cleared per seed, so a target's first frame builds a new record instead of inheriting
        // the last seed's.
        bool live[4] = {};
        // Each target instrument lives through a chain of frames, with a new state now and then.
        for (int frameIndex = 0; frameIndex < 400; ++frameIndex) {
            const int target = gen.Int(0, 3);
            const Target& t = kTargets[target];
            uint32_t slot = 0;
            ASSERT_TRUE(InstSlot(t.exchange, t.instNo, slot));
            // Fixed for a target throughout a seed, so a record is not repriced mid-chain; over
            // five successive seeds each target meets all five settings.
            const int pricing = (seed + static_cast<uint32_t>(target)) % 5;
            const double tick = ticks[pricing], codec = codecs[pricing];
            const int32_t multi = multis[pricing];
            // The decoder finds its pricing by slot in these arrays, while the reference is passed
            // the same values through ToRef.
            m_calc->priceTick[slot] = tick;
            m_calc->codecPrice[slot] = codec;
            m_calc->volumeMulti[slot] = multi;
            instrument& inst = Inst(slot);
            if (!live[target] || gen.Chance(10)) gen.Instrument(inst, tick, codec);
            live[target] = true;

            // `inst` refers to the live record that Parse changes, so this copy, the reference
            // state and the frame's change number must all be taken before Parse.
            const instrument before = inst;
            RefRecord ref = ToRef(inst, tick, codec, multi);
            const std::vector<uint8_t> frame = gen.Frame(t, inst.change_no);
            const RefResult want = RefApply(ref, frame.data(), frame.size());
            // A value no slot can have, to show whether Parse wrote the number.
            m_instNo = 0xFFFFFFFFu;
            const int got = Parse(frame);

            instrument expected = FromRef(ref, before);
            // The type is stamped on every outcome but a malformed frame, even when the book
            // change is undone, so it is set here on top of the reference's result.
            if (want != RefResult::Malformed) expected.type = static_cast<uint16_t>(t.exchange);
            const std::string where = "seed " + std::to_string(seed) + " frame " + std::to_string(frameIndex) + " (" +
                                      simtest::RefResultName(want) + ") " + Hex(frame);
            ASSERT_EQ(got, ExpectedReturn(want)) << where;
            // Bytes rather than values: this also tells -0.0 from 0.0. A fatal assertion fits, as
            // later frames would start from a wrong record.
            ASSERT_EQ(memcmp(&inst, &expected, sizeof inst), 0)
                << where << "; differs in" << Differences(inst, expected);
            ASSERT_EQ(m_instNo, want == RefResult::Malformed ? 0xFFFFFFFFu : slot) << where;
            ++counts[static_cast<int>(want)];
        }
    }
    // The seeds reach every outcome often enough to mean something.
    for (RefResult r : {RefResult::Applied, RefResult::Undone, RefResult::Stale, RefResult::Gap, RefResult::Malformed,
                        RefResult::NotIncremental}) {
        // 40 seeds of 400 frames give 16000 in all; a change to the generator's odds that starves
        // one outcome fails here.
        EXPECT_GE(counts[static_cast<int>(r)], 40u) << simtest::RefResultName(r);
    }
}
