// MIRP decoding into the instrument table: the live path of the handler.
#include "udp/ExanicUdpFunc.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "common/WireRead.h"
#include "udp/BookCheck.h"
#include "udp/MirpRecords.h"
#include "udp/PrefetchForWrite.h"

namespace {

// Pricing of one slot: a tick offset decodes to offset * tick + codec (no fused multiply-add).
struct SlotPricing {
    double tick;
    double codec;
    double multi;

    double Price(int32_t offset) const { return static_cast<double>(offset) * tick + codec; }
    double Amount(int32_t volumeChange, int64_t amountOffset) const {
        const double byCodec = static_cast<double>(volumeChange) * codec;
        const double byTick = static_cast<double>(amountOffset) * tick;
        return (byCodec + byTick) * multi;
    }
};

// One side of a book with its working depth for the current frame (0 to 10 levels).
struct BookSide {
    double* px;
    int32_t* vol;
    uint8_t& depth;

    bool Empty(uint32_t level) const { return IsEmptyLevel(px[level - 1], vol[level - 1]); }

    void Add(uint32_t level, double price, int32_t volume) {
        if (!Empty(level) && level <= depth) {
            // Levels level..depth move one deeper, deepest first; level 10 has no deeper level.
            for (uint32_t k = std::min<uint32_t>(depth, MAX_PX_LEVEL - 1); k >= level; --k) {
                px[k] = px[k - 1];
                vol[k] = vol[k - 1];
            }
        }
        px[level - 1] = price;
        vol[level - 1] = volume;
        if (!(level == BID_PX_LEVEL && Empty(level)) && depth < MAX_PX_LEVEL) ++depth;
    }

    void Modify(uint32_t level, double price, int32_t volume) {
        px[level - 1] = price;
        vol[level - 1] = volume;
    }

    void Delete(uint32_t level) {
        for (uint32_t k = level; k < depth; ++k) {  // levels level+1..depth move one up
            px[k - 1] = px[k];
            vol[k - 1] = vol[k];
        }
        if (depth > 0) {
            px[depth - 1] = 0.0;
            vol[depth - 1] = 0;
            --depth;
        }
    }
};

inline const char* IdOf(const instrument& inst) { return reinterpret_cast<const char*>(inst.inst_id); }

// "TAS" anywhere in the id, before its NUL: three byte compares of the 16 bytes at once.
inline bool HasTas(const instrument& inst) {
    const __m128i id = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inst.inst_id));
    const uint32_t nul = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(id, _mm_setzero_si128())));
    const uint32_t len = static_cast<uint32_t>(__builtin_ctz(nul | 0x10000u));
    const uint32_t t = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(id, _mm_set1_epi8('T'))));
    const uint32_t a = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(id, _mm_set1_epi8('A'))));
    const uint32_t s = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(id, _mm_set1_epi8('S'))));
    const uint32_t sBeforeNul = s & ((1u << len) - 1u);
    return (t & (a >> 1) & (sBeforeNul >> 2)) != 0;
}

// N bytes in 16-byte vector moves and an 8-byte tail, written out: a plain memcpy of this
// size (or a loop the compiler takes for one) becomes `rep movsq` or a call, whose start-up
// cost is most of the copy.
template <size_t... I>
[[gnu::always_inline]] inline void CopyVectors(char* to, const char* from, std::index_sequence<I...>) {
    ((_mm_storeu_si128(reinterpret_cast<__m128i*>(to) + I,
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from) + I))),
     ...);
}

template <size_t N>
[[gnu::always_inline]] inline void CopyBytes(char* to, const char* from) {
    static_assert(N % 8 == 0);
    CopyVectors(to, from, std::make_index_sequence<N / 16>{});
    if constexpr (N % 16 != 0) memcpy(to + N - 8, from + N - 8, 8);
}

// The undo copy of a frame: what the frame may change in its record, kept before it changes
// it, so that a frame that breaks the book is undone whole. The fields from last_px to
// lowest_price are kept at the start; a side of the book (its prices and volumes, 120 bytes
// that lie together in the record) only at the frame's first price change on it, so a frame
// pays only for the sides it moves. A frame writes nothing outside them. Its type, among the
// scalars, is written after the copy and stays when the frame is undone (the decoder writes
// it again after Restore).
class FrameUndo {
public:
    explicit FrameUndo(const instrument& inst) { CopyBytes<kScalarBytes>(m_scalars, Bytes(inst) + kScalarsAt); }

    // Before the frame's first change to the side of `entryType` (MD_ENTRY_TYPE_BID or _ASK).
    void KeepSide(const instrument& inst, uint8_t entryType) {
        if (m_kept[entryType]) return;
        m_kept[entryType] = true;
        CopyBytes<kSideBytes>(m_sides[entryType], Bytes(inst) + SideAt(entryType));
    }

    void Restore(instrument& inst) const {
        char* record = reinterpret_cast<char*>(&inst);
        CopyBytes<kScalarBytes>(record + kScalarsAt, m_scalars);
        for (uint8_t side : {MD_ENTRY_TYPE_BID, MD_ENTRY_TYPE_ASK}) {
            if (m_kept[side]) CopyBytes<kSideBytes>(record + SideAt(side), m_sides[side]);
        }
    }

private:
    static constexpr size_t kScalarsAt = offsetof(instrument, last_px);
    static constexpr size_t kScalarBytes = offsetof(instrument, bid_px) - kScalarsAt;
    static constexpr size_t kSideBytes = offsetof(instrument, ask_vol) - offsetof(instrument, bid_px);
    static_assert(offsetof(instrument, bid_vol) == offsetof(instrument, bid_px) + sizeof(instrument::bid_px));
    static_assert(offsetof(instrument, ask_px) == offsetof(instrument, ask_vol) + sizeof(instrument::ask_vol));
    static_assert(offsetof(instrument, ask_px) + sizeof(instrument::ask_px) == sizeof(instrument));
    static_assert(MD_ENTRY_TYPE_BID == 0 && MD_ENTRY_TYPE_ASK == 1);

    static const char* Bytes(const instrument& inst) { return reinterpret_cast<const char*>(&inst); }
    // Bids: bid_px then bid_vol; asks: ask_vol then ask_px.
    static size_t SideAt(uint8_t entryType) { return offsetof(instrument, bid_px) + entryType * kSideBytes; }

    alignas(16) char m_scalars[kScalarBytes];
    alignas(16) char m_sides[2][kSideBytes + 8];  // rounded up to whole vectors: each copy aligned
    bool m_kept[2] = {false, false};
};

// A slot's pricing, read by every price the frame carries.
inline void PrefetchPricing(const PriceCalcInfo& calc, uint32_t slot) {
    __builtin_prefetch(&calc.priceTick[slot], 0, 3);
    __builtin_prefetch(&calc.codecPrice[slot], 0, 3);
    __builtin_prefetch(&calc.volumeMulti[slot], 0, 3);
}

// A frame's record and pricing are often cold (another instrument's frame came last):
// start every line of them loading at once rather than one miss after another.
inline void PrefetchRecord(const instrument& inst, const PriceCalcInfo& calc, uint32_t slot) {
    const char* record = reinterpret_cast<const char*>(&inst);
    for (size_t offset = 64; offset < sizeof(instrument); offset += 64) __builtin_prefetch(record + offset, 1, 3);
    __builtin_prefetch(record + sizeof(instrument) - 1, 1, 3);
    PrefetchPricing(calc, slot);
}

// The same where subscribers on other cores read the table (the seqlock build): they have
// likely just read this record and its seqlock word, so take every line owned, or the first
// writes wait a second round trip to get them back. Line 0, read first, goes last: so
// placed it costs the least when the record is already here.
inline void PrefetchRecordOwned(const instrument& inst, const uint64_t* seq, const PriceCalcInfo& calc, uint32_t slot) {
    const char* record = reinterpret_cast<const char*>(&inst);
    PrefetchPricing(calc, slot);
    for (size_t offset = 64; offset < sizeof(instrument); offset += 64) PrefetchOwned(record + offset);
    PrefetchOwned(record + sizeof(instrument) - 1);
    PrefetchOwned(seq);
    PrefetchOwned(record);
}

// One apply function per field record: p is the record's first byte, its whole size
// already checked against the frame. Forced inline: the decoder's two builds would
// otherwise share an out-of-line call on the live path.

// A checked price change on the side of kEntryType, each side built apart: the side's
// arrays and its undo copy are then at constant offsets in the record.
template <uint8_t kEntryType>
[[gnu::always_inline]] inline void ApplyLevelChange(const char* p, instrument& inst, uint8_t level, uint8_t eventType,
                                                    uint8_t& depth, const SlotPricing& pricing, FrameUndo& undo) {
    undo.KeepSide(inst, kEntryType);
    BookSide side = kEntryType == MD_ENTRY_TYPE_BID ? BookSide{inst.bid_px, inst.bid_vol, depth}
                                                    : BookSide{inst.ask_px, inst.ask_vol, depth};
    if (eventType == MD_EVENT_TYPE_DEL) {
        side.Delete(level);
        return;
    }
    const double price = pricing.Price(MD_READ_FIELD(PriceChangeField, priceOffset, p));
    const int32_t volume = static_cast<int32_t>(MD_READ_FIELD(PriceChangeField, volume, p));
    if (eventType == MD_EVENT_TYPE_ADD) {
        side.Add(level, price, volume);
    } else {
        side.Modify(level, price, volume);
    }
}

// Level add, modify or delete on one side; a bad level, event or side drops the field.
[[gnu::always_inline]] inline void ApplyPriceChange(const char* p, instrument& inst, uint8_t& bidDepth,
                                                    uint8_t& askDepth, const SlotPricing& pricing, FrameUndo& undo) {
    const uint8_t entryType = MD_READ_FIELD(PriceChangeField, mdEntryType, p);
    const uint8_t level = MD_READ_FIELD(PriceChangeField, priceLevel, p);
    const uint8_t eventType = MD_READ_FIELD(PriceChangeField, eventType, p);
    if (MD_UNLIKELY(level < 1 || level > MAX_PX_LEVEL)) {
        MD_LOG(LOG_ERROR, "invalid priceLevel: %u, instrumentID: %.15s", level, IdOf(inst));
        return;
    }
    // "unkonwn" in the next two texts is contract (docs/contract.md).
    if (MD_UNLIKELY(eventType < MD_EVENT_TYPE_ADD || eventType > MD_EVENT_TYPE_DEL)) {
        MD_LOG(LOG_ERROR, "unkonwn event type: %u", eventType);
        return;
    }
    if (MD_UNLIKELY(entryType != MD_ENTRY_TYPE_BID && entryType != MD_ENTRY_TYPE_ASK)) {
        MD_LOG(LOG_ERROR, "unkonwn md entry type: %u", entryType);
        return;
    }
    if (entryType == MD_ENTRY_TYPE_BID) {
        ApplyLevelChange<MD_ENTRY_TYPE_BID>(p, inst, level, eventType, bidDepth, pricing, undo);
    } else {
        ApplyLevelChange<MD_ENTRY_TYPE_ASK>(p, inst, level, eventType, askDepth, pricing, undo);
    }
}

// A trade: last price, and volume, open interest and turnover by their changes.
[[gnu::always_inline]] inline void ApplyDealSummary(const char* p, instrument& inst, const SlotPricing& pricing) {
    const int32_t volumeChange = MD_READ_FIELD(DealSummaryField, volumeChange, p);
    inst.last_px = pricing.Price(MD_READ_FIELD(DealSummaryField, lastPriceOffset, p));
    inst.volume += static_cast<uint32_t>(volumeChange);
    inst.open_interest += static_cast<double>(MD_READ_FIELD(DealSummaryField, openInterestChange, p));
    inst.turnover += pricing.Amount(volumeChange, MD_READ_FIELD(DealSummaryField, turnoverOffset, p));
}

// The day's high.
[[gnu::always_inline]] inline void ApplyHighestPrice(const char* p, instrument& inst, const SlotPricing& pricing) {
    inst.highest_price = pricing.Price(MD_READ_FIELD(HighestPriceField, highPriceOffset, p));
}

// The day's low.
[[gnu::always_inline]] inline void ApplyLowestPrice(const char* p, instrument& inst, const SlotPricing& pricing) {
    inst.lowest_price = pricing.Price(MD_READ_FIELD(LowestPriceField, lowPriceOffset, p));
}

// Bid order totals by their changes (volume wraps as the unsigned counter it is).
[[gnu::always_inline]] inline void ApplyBuyStatics(const char* p, instrument& inst, const SlotPricing& pricing) {
    const int32_t volumeChange = MD_READ_FIELD(BuyStaticsField, bidVolumeChange, p);
    inst.bid_totvol =
        static_cast<int32_t>(static_cast<uint32_t>(inst.bid_totvol) + static_cast<uint32_t>(volumeChange));
    inst.bid_totamount += pricing.Amount(volumeChange, MD_READ_FIELD(BuyStaticsField, bidAmountOffset, p));
}

// Ask order totals by their changes.
[[gnu::always_inline]] inline void ApplySellStatics(const char* p, instrument& inst, const SlotPricing& pricing) {
    const int32_t volumeChange = MD_READ_FIELD(SellStaticsField, askVolumeChange, p);
    inst.ask_totvol =
        static_cast<int32_t>(static_cast<uint32_t>(inst.ask_totvol) + static_cast<uint32_t>(volumeChange));
    inst.ask_totamount += pricing.Amount(volumeChange, MD_READ_FIELD(SellStaticsField, askAmountOffset, p));
}

// Applies the field record at p when it is known and the rest of the frame (resLen bytes)
// holds all of it, and steps p and resLen past it; false, with both as they were, for an
// unknown id or a cut record.
[[gnu::always_inline]] inline bool ApplyField(const char*& p, uint32_t& resLen, instrument& inst, uint8_t& bidDepth,
                                              uint8_t& askDepth, const SlotPricing& pricing, FrameUndo& undo) {
    const auto step = [&p, &resLen](uint32_t size) {
        p += size;
        resLen -= size;
        return true;
    };
    // The ids are compared one by one, in the order live frames carry the fields. The empty
    // asm keeps the compiler from making the chain a jump table, which costs more a field.
    FieldIDType id = MD_READ_FIELD(MirpFieldHead, fieldID, p);
    const auto is = [&id](FieldIDType known) {
        asm("" : "+r"(id));
        return id == known;
    };
    if (is(MIRP_FIELD_PRICE_CHANGE)) {
        if (resLen < sizeof(PriceChangeField)) return false;
        ApplyPriceChange(p, inst, bidDepth, askDepth, pricing, undo);
        return step(sizeof(PriceChangeField));
    }
    if (is(MIRP_FIELD_DEAL_SUMMARY)) {
        if (resLen < sizeof(DealSummaryField)) return false;
        ApplyDealSummary(p, inst, pricing);
        return step(sizeof(DealSummaryField));
    }
    if (is(MIRP_FIELD_BUY_STATICS)) {
        if (resLen < sizeof(BuyStaticsField)) return false;
        ApplyBuyStatics(p, inst, pricing);
        return step(sizeof(BuyStaticsField));
    }
    if (is(MIRP_FIELD_SELL_STATICS)) {
        if (resLen < sizeof(SellStaticsField)) return false;
        ApplySellStatics(p, inst, pricing);
        return step(sizeof(SellStaticsField));
    }
    if (is(MIRP_FIELD_HIGHEST_PRICE)) {
        if (resLen < sizeof(HighestPriceField)) return false;
        ApplyHighestPrice(p, inst, pricing);
        return step(sizeof(HighestPriceField));
    }
    if (is(MIRP_FIELD_LOWEST_PRICE)) {
        if (resLen < sizeof(LowestPriceField)) return false;
        ApplyLowestPrice(p, inst, pricing);
        return step(sizeof(LowestPriceField));
    }
    return false;
}

}  // namespace

CExanicUdpFunc::CExanicUdpFunc(ExanicMdConfigData& configData, share_t* pShareMem, CacheBufInfo& cachedDecode,
                               PriceCalcInfo& calcInfo, uint32_t& instNo)
    : m_refConfigData(configData),
      m_pRegisters(nullptr),
      m_pRxBuffer(nullptr),
      m_pShareMem(pShareMem),
      m_cachedDecode(cachedDecode),
      m_refCalcInfo(calcInfo),
      m_recvBuf{},
      m_refInstNo(instNo),
      m_outOfRangeArmed{true, true},
      m_prefetchOwned(CpuPrefetchesForWrite()) {}

int CExanicUdpFunc::InitUdp(volatile uint32_t* pRegisters, exanic_rx_t* pRxBuffer) {
    m_pRegisters = pRegisters;
    m_pRxBuffer = pRxBuffer;
    return RET_OK;
}

template <bool kSeqlock>
int CExanicUdpFunc::_ParseMirpT(char* packet, uint32_t len) {
    if (MD_UNLIKELY(len < MIRP_FIELDS_OFFSET)) {
        MD_LOG(LOG_ERROR, "packet length too small: %u", len);
        return RET_FAILED;
    }
    // Header fields are read where they are used, not all at the start: kept in registers
    // across the frame, they would be spilled to the stack and read back.
    const char* incre = packet + sizeof(DecodeHeader);
    const uint16_t topicID = MD_READ_FIELD(DecodeHeader, topicID, packet);
    const uint32_t instrumentNo = MD_READ_FIELD(MarketDataIncreField, instrumentNo, incre);
    // The frame's trace lines: the level is read once here, not at each of them.
    const bool traceFrame = MD_UNLIKELY(MD_LOG_ENABLED(LOG_DEBUG_EX));
    if (traceFrame) {
        MD_LOG(LOG_DEBUG_EX, "topicID: 0x%x, snapMillisec: %u, snapTime: %u, packetNo: %u", topicID,
               MD_READ_FIELD(DecodeHeader, snapMillisec, packet), MD_READ_FIELD(DecodeHeader, snapTime, packet),
               static_cast<uint32_t>(MD_READ_FIELD(DecodeHeader, packetNo, packet)));
        MD_LOG(LOG_DEBUG_EX, "fieldID: 0x%x, instrumentNo: %u, changeNo: %u",
               MD_READ_FIELD(MarketDataIncreField, fieldID, incre), instrumentNo,
               MD_READ_FIELD(MarketDataIncreField, changeNo, incre));
    }

    // Exchange by topic (SHFE ids first, every feed's id whether switched on or not), then the slot.
    EExchange exchange = EExchange::SHFE;
    if (!ExchangeOfTopic(m_refConfigData, topicID, exchange)) {
        MD_LOG(LOG_ERROR, "unsupported topicID: 0x%x", topicID);
        return RET_FAILED;
    }
    uint32_t slot = 0;
    if (MD_UNLIKELY(!InstSlot(exchange, instrumentNo, slot))) {
        const ExchangeDesc& desc = ExchangeInfo(exchange);
        bool& armed = m_outOfRangeArmed[static_cast<uint16_t>(exchange)];
        if (armed) {
            MD_LOG(LOG_WARNING, "%s InstNo [%d] is out of range [%d]", desc.name, static_cast<int>(instrumentNo),
                   static_cast<int>(desc.maxInstNo));
            armed = false;
        }
        return RET_OK;
    }
    m_refInstNo = slot;
    // Written out rather than through the exchange table: the compiler folds it into the
    // topic's branch (5 instructions a frame fewer).
    (exchange == EExchange::SHFE ? m_pShareMem->shfe_pktno : m_pShareMem->ine_pktno) =
        MD_READ_FIELD(DecodeHeader, packetNo, packet);

    instrument* pInst = &m_pShareMem->instmts[slot];
    // One register for the record from here on: left to itself, the compiler computes the
    // address anew (four instructions) at several of its uses.
    asm("" : "+r"(pInst));
    instrument& inst = *pInst;
    if (kSeqlock && MD_LIKELY(m_prefetchOwned)) {
        PrefetchRecordOwned(inst, m_pSlotSeqs + slot, m_refCalcInfo, slot);
    } else {
        PrefetchRecord(inst, m_refCalcInfo, slot);
    }
    if (traceFrame) {
        MD_LOG(LOG_DEBUG_EX, "snap instrumentID: %.15s, changeNo: %d", IdOf(inst), static_cast<int>(inst.change_no));
    }
    if (inst.inst_id[0] == 0) {
        ++m_counters.notSubscribed;
        MD_LOG(LOG_DEBUG_EX, "unsubscribed instrument");
        return RET_OK;
    }
    if (!m_refConfigData.options && inst.inst_id[6] != 0) {
        ++m_counters.notSubscribed;
        MD_LOG(LOG_DEBUG_EX, "do not handle options, instrumentID: %.15s", IdOf(inst));
        return RET_OK;
    }

    // The undo copy is taken before the first write: read after it, the copy would wait for
    // the write to reach the cache (a wide load over a narrow store in flight).
    FrameUndo undo(inst);
    if constexpr (kSeqlock) m_slotWrite.Begin(m_pSlotSeqs, slot);  // ended by _ParseMirp after every write
    inst.type = static_cast<uint16_t>(exchange);
    const uint32_t snapTime = MD_READ_FIELD(DecodeHeader, snapTime, packet);
    m_pRegisters[EXANIC_FPGA_SNAP_TIME] = snapTime;
    if (MD_READ_FIELD(MarketDataIncreField, fieldID, incre) != MIRP_FIELD_INCRE) return RET_TO_CALLBACK;

    // Change sequence: exactly one ahead applies; older is stale; a gap loses the book.
    const uint32_t changeNo = MD_READ_FIELD(MarketDataIncreField, changeNo, incre);
    const uint32_t expected = inst.change_no + 1;
    if (MD_UNLIKELY(changeNo != expected)) {
        if (changeNo <= inst.change_no) {
            ++m_counters.stale;
            return RET_OK;
        }
        // Contract text, "instrumentNo" twice included (docs/contract.md).
        MD_LOG(LOG_ERROR,
               "discontinuous changeNo: %u, expected changeNo: %d, instrumentID: %.15s, instrumentNo: %d, "
               "instrumentNo: %d",
               changeNo, static_cast<int>(expected), IdOf(inst), static_cast<int>(instrumentNo),
               static_cast<int>(slot));
        return RET_FAILED;
    }
    inst.update_time = snapTime;
    inst.update_milli_sec = MD_READ_FIELD(DecodeHeader, snapMillisec, packet);
    inst.change_no = changeNo;
    uint8_t bidPxLvl = BID_PX_LEVEL;
    uint8_t askPxLvl = ASK_PX_LEVEL;
    const SlotPricing pricing{m_refCalcInfo.priceTick[slot], m_refCalcInfo.codecPrice[slot],
                              static_cast<double>(m_refCalcInfo.volumeMulti[slot])};

    const char* p = packet + MIRP_FIELDS_OFFSET;
    uint32_t resLen = len - MIRP_FIELDS_OFFSET;
    // The same loop twice, so that the untraced one carries no trace test per field.
    if (MD_UNLIKELY(traceFrame)) {
        while (resLen > sizeof(FieldIDType)) {
            MD_LOG(LOG_DEBUG_EX, "fieldID: 0x%x", MD_READ_FIELD(MirpFieldHead, fieldID, p));
            if (!ApplyField(p, resLen, inst, bidPxLvl, askPxLvl, pricing, undo)) break;
        }
    } else {
        while (resLen > sizeof(FieldIDType) && ApplyField(p, resLen, inst, bidPxLvl, askPxLvl, pricing, undo)) {
        }
    }
    // Stopped with an id left: an unknown field or a cut one ends the frame's fields.
    if (MD_UNLIKELY(resLen > sizeof(FieldIDType))) {
        MD_LOG(LOG_ERROR, "abnormal process fieldID: 0x%x length: %u", MD_READ_FIELD(MirpFieldHead, fieldID, p),
               resLen);
    }

    // Book check on levels 1 to 5, all pairs at once; the first violation in the order
    // bids, asks, crossed undoes the whole frame. A TAS instrument's book is not checked:
    // its id is looked at only when the book fails, which is rare.
    if (MD_LIKELY(BookClearlyInOrder(inst.bid_px, inst.ask_px))) return RET_TO_CALLBACK;
    const BookVerdict book = CheckBook(inst.bid_px, inst.bid_vol, inst.ask_px, inst.ask_vol);
    if (book.badBids != 0 || book.badAsks != 0 || book.crossed) {
        if (HasTas(inst)) return RET_TO_CALLBACK;
        if (book.badBids != 0) {
            const int j = __builtin_ctz(book.badBids);
            MD_LOG(LOG_DEBUG_EX, "bad mirp bid: bid[%d]=%.2f <= bid[%d]=%.2f, inst=%.15s, restore", j, inst.bid_px[j],
                   j + 1, inst.bid_px[j + 1], IdOf(inst));
        } else if (book.badAsks != 0) {
            const int j = __builtin_ctz(book.badAsks);
            MD_LOG(LOG_DEBUG_EX, "bad mirp ask: ask[%d]=%.2f >= ask[%d]=%.2f, inst=%.15s, restore", j, inst.ask_px[j],
                   j + 1, inst.ask_px[j + 1], IdOf(inst));
        } else {
            MD_LOG(LOG_DEBUG_EX, "bad mirp crossed: bid1=%.2f >= ask1=%.2f, inst=%.15s, restore", inst.bid_px[0],
                   inst.ask_px[0], IdOf(inst));
        }
        undo.Restore(inst);
        inst.type = static_cast<uint16_t>(exchange);  // the copy holds the type from before the frame
        ++m_counters.undone;
        return RET_OK;
    }
    return RET_TO_CALLBACK;
}

// Two builds of the decoder: with the seqlock bump for shared-memory readers (the record's
// word stays odd from the first write to the return, the undo included), and without.
int CExanicUdpFunc::_ParseMirp(char* packet, uint32_t len) {
    if (m_pSlotSeqs == nullptr) return _ParseMirpT<false>(packet, len);
    const int result = _ParseMirpT<true>(packet, len);
    m_slotWrite.End();
    return result;
}
