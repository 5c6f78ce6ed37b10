// MIRP decoding into the instrument table: the live path of the handler.
#include "udp/ExanicUdpFunc.h"

#include <algorithm>
#include <cstring>

#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "common/WireRead.h"
#include "udp/MirpRecords.h"

namespace {

// Size of a field record by its id; 0 for an id the decoder does not know.
inline uint32_t MirpFieldSize(FieldIDType id) {
    switch (id) {
        case MIRP_FIELD_PRICE_CHANGE: return sizeof(PriceChangeField);
        case MIRP_FIELD_DEAL_SUMMARY: return sizeof(DealSummaryField);
        case MIRP_FIELD_HIGHEST_PRICE: return sizeof(HighestPriceField);
        case MIRP_FIELD_LOWEST_PRICE: return sizeof(LowestPriceField);
        case MIRP_FIELD_BUY_STATICS: return sizeof(BuyStaticsField);
        case MIRP_FIELD_SELL_STATICS: return sizeof(SellStaticsField);
        default: return 0;
    }
}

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

inline bool HasTas(const instrument& inst) {
    return memmem(inst.inst_id, strnlen(IdOf(inst), sizeof(inst.inst_id)), "TAS", 3) != nullptr;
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
      shfelogflag(true),
      inelogflag(true) {}

int CExanicUdpFunc::InitUdp(volatile uint32_t* pRegisters, exanic_rx_t* pRxBuffer) {
    m_pRegisters = pRegisters;
    m_pRxBuffer = pRxBuffer;
    return RET_OK;
}

int CExanicUdpFunc::_ParseMirp(char* packet, uint32_t len) {
    if (MD_UNLIKELY(len < MIRP_FIELDS_OFFSET)) {
        MD_LOG(LOG_ERROR, "packet length too small: %u", len);
        return RET_FAILED;
    }
    const uint16_t topicID = ReadLe<uint16_t>(packet + offsetof(DecodeHeader, topicID));
    const uint16_t snapMillisec = ReadLe<uint16_t>(packet + offsetof(DecodeHeader, snapMillisec));
    const uint32_t snapTime = ReadLe<uint32_t>(packet + offsetof(DecodeHeader, snapTime));
    const int32_t packetNo = ReadLe<int32_t>(packet + offsetof(DecodeHeader, packetNo));
    const char* incre = packet + sizeof(DecodeHeader);
    const FieldIDType fieldID = ReadLe<FieldIDType>(incre + offsetof(MarketDataIncreField, fieldID));
    const uint32_t instrumentNo = ReadLe<uint32_t>(incre + offsetof(MarketDataIncreField, instrumentNo));
    const uint32_t changeNo = ReadLe<uint32_t>(incre + offsetof(MarketDataIncreField, changeNo));
    MD_LOG(LOG_DEBUG_EX, "topicID: 0x%x, snapMillisec: %u, snapTime: %u, packetNo: %u", topicID, snapMillisec,
           snapTime, static_cast<uint32_t>(packetNo));
    MD_LOG(LOG_DEBUG_EX, "fieldID: 0x%x, instrumentNo: %u, changeNo: %u", fieldID, instrumentNo, changeNo);

    // Exchange by topic (SHFE ids first), then the slot.
    const int32_t topic = topicID;
    EExchange exchange;
    if (topic == m_refConfigData.shfe2ps_topic_id || topic == m_refConfigData.shfe4ps_topic_id) {
        exchange = EExchange::SHFE;
    } else if (topic == m_refConfigData.ine2ps_topic_id || topic == m_refConfigData.ine4ps_topic_id) {
        exchange = EExchange::INE;
    } else {
        MD_LOG(LOG_ERROR, "unsupported topicID: 0x%x", topicID);
        return RET_FAILED;
    }
    uint32_t slot = 0;
    if (MD_UNLIKELY(!InstSlot(exchange, instrumentNo, slot))) {
        if (exchange == EExchange::SHFE) {
            if (shfelogflag) {
                MD_LOG(LOG_WARNING, "shfe InstNo [%d] is out of range [%d]", static_cast<int>(instrumentNo),
                       static_cast<int>(SHFE_MAX_INST_NO));
                shfelogflag = false;
            }
        } else if (inelogflag) {
            MD_LOG(LOG_WARNING, "ine InstNo [%d] is out of range [%d]", static_cast<int>(instrumentNo),
                   static_cast<int>(INE_MAX_INST_NO));
            inelogflag = false;
        }
        return RET_OK;
    }
    m_refInstNo = slot;
    if (exchange == EExchange::SHFE) {
        m_pShareMem->shfe_pktno = packetNo;
    } else {
        m_pShareMem->ine_pktno = packetNo;
    }

    instrument& inst = m_pShareMem->instmts[slot];
    MD_LOG(LOG_DEBUG_EX, "snap instrumentID: %.15s, changeNo: %d", IdOf(inst), static_cast<int>(inst.change_no));
    if (inst.inst_id[0] == 0) {
        MD_LOG(LOG_DEBUG_EX, "unsubscribed instrument");
        return RET_OK;
    }
    if (!m_refConfigData.options && inst.inst_id[6] != 0) {
        MD_LOG(LOG_DEBUG_EX, "do not handle options, instrumentID: %.15s", IdOf(inst));
        return RET_OK;
    }

    inst.type = static_cast<uint16_t>(exchange);
    m_pRegisters[EXANIC_FPGA_SNAP_TIME] = snapTime;
    if (fieldID != MIRP_FIELD_INCRE) return RET_TO_CALLBACK;

    // Change sequence: exactly one ahead applies; older is stale; a gap loses the book.
    const uint32_t expected = inst.change_no + 1;
    if (MD_UNLIKELY(changeNo != expected)) {
        if (changeNo <= inst.change_no) return RET_OK;
        MD_LOG(LOG_ERROR,
               "discontinuous changeNo: %u, expected changeNo: %d, instrumentID: %.15s, instrumentNo: %d, "
               "instrumentNo: %d",
               changeNo, static_cast<int>(expected), IdOf(inst), static_cast<int>(instrumentNo),
               static_cast<int>(slot));
        return RET_FAILED;
    }
    instrument savedInst;
    memcpy(&savedInst, &inst, sizeof(instrument));

    inst.update_time = snapTime;
    inst.update_milli_sec = snapMillisec;
    inst.change_no = changeNo;
    uint8_t bidPxLvl = BID_PX_LEVEL;
    uint8_t askPxLvl = ASK_PX_LEVEL;
    BookSide bids{inst.bid_px, inst.bid_vol, bidPxLvl};
    BookSide asks{inst.ask_px, inst.ask_vol, askPxLvl};
    const SlotPricing pricing{m_refCalcInfo.priceTick[slot], m_refCalcInfo.codecPrice[slot],
                              static_cast<double>(m_refCalcInfo.volumeMulti[slot])};

    const char* p = packet + MIRP_FIELDS_OFFSET;
    uint32_t resLen = len - MIRP_FIELDS_OFFSET;
    while (resLen > sizeof(FieldIDType)) {
        const FieldIDType id = ReadLe<FieldIDType>(p);
        MD_LOG(LOG_DEBUG_EX, "fieldID: 0x%x", id);
        const uint32_t size = MirpFieldSize(id);
        if (MD_UNLIKELY(size == 0 || resLen < size)) {
            MD_LOG(LOG_ERROR, "abnormal process fieldID: 0x%x length: %u", id, resLen);
            break;
        }
        switch (id) {
            case MIRP_FIELD_PRICE_CHANGE: {
                const uint8_t entryType = ReadLe<uint8_t>(p + offsetof(PriceChangeField, mdEntryType));
                const uint8_t level = ReadLe<uint8_t>(p + offsetof(PriceChangeField, priceLevel));
                const uint8_t eventType = ReadLe<uint8_t>(p + offsetof(PriceChangeField, eventType));
                if (MD_UNLIKELY(level < 1 || level > MAX_PX_LEVEL)) {
                    MD_LOG(LOG_ERROR, "invalid priceLevel: %u, instrumentID: %.15s", level, IdOf(inst));
                    break;
                }
                if (MD_UNLIKELY(eventType < MD_EVENT_TYPE_ADD || eventType > MD_EVENT_TYPE_DEL)) {
                    MD_LOG(LOG_ERROR, "unkonwn event type: %u", eventType);
                    break;
                }
                if (MD_UNLIKELY(entryType != MD_ENTRY_TYPE_BID && entryType != MD_ENTRY_TYPE_ASK)) {
                    MD_LOG(LOG_ERROR, "unkonwn md entry type: %u", entryType);
                    break;
                }
                BookSide& side = entryType == MD_ENTRY_TYPE_BID ? bids : asks;
                if (eventType == MD_EVENT_TYPE_DEL) {
                    side.Delete(level);
                    break;
                }
                const double price = pricing.Price(ReadLe<int32_t>(p + offsetof(PriceChangeField, priceOffset)));
                const int32_t volume =
                    static_cast<int32_t>(ReadLe<uint32_t>(p + offsetof(PriceChangeField, volume)));
                if (eventType == MD_EVENT_TYPE_ADD) {
                    side.Add(level, price, volume);
                } else {
                    side.Modify(level, price, volume);
                }
                break;
            }
            case MIRP_FIELD_DEAL_SUMMARY: {
                const int32_t volumeChange = ReadLe<int32_t>(p + offsetof(DealSummaryField, volumeChange));
                inst.last_px = pricing.Price(ReadLe<int32_t>(p + offsetof(DealSummaryField, lastPriceOffset)));
                inst.volume += static_cast<uint32_t>(volumeChange);
                inst.open_interest +=
                    static_cast<double>(ReadLe<int64_t>(p + offsetof(DealSummaryField, openInterestChange)));
                inst.turnover +=
                    pricing.Amount(volumeChange, ReadLe<int64_t>(p + offsetof(DealSummaryField, turnoverOffset)));
                break;
            }
            case MIRP_FIELD_HIGHEST_PRICE:
                inst.highest_price = pricing.Price(ReadLe<int32_t>(p + offsetof(HighestPriceField, highPriceOffset)));
                break;
            case MIRP_FIELD_LOWEST_PRICE:
                inst.lowest_price = pricing.Price(ReadLe<int32_t>(p + offsetof(LowestPriceField, lowPriceOffset)));
                break;
            case MIRP_FIELD_BUY_STATICS: {
                const int32_t volumeChange = ReadLe<int32_t>(p + offsetof(BuyStaticsField, bidVolumeChange));
                inst.bid_totvol = static_cast<int32_t>(static_cast<uint32_t>(inst.bid_totvol) +
                                                       static_cast<uint32_t>(volumeChange));
                inst.bid_totamount +=
                    pricing.Amount(volumeChange, ReadLe<int64_t>(p + offsetof(BuyStaticsField, bidAmountOffset)));
                break;
            }
            case MIRP_FIELD_SELL_STATICS: {
                const int32_t volumeChange = ReadLe<int32_t>(p + offsetof(SellStaticsField, askVolumeChange));
                inst.ask_totvol = static_cast<int32_t>(static_cast<uint32_t>(inst.ask_totvol) +
                                                       static_cast<uint32_t>(volumeChange));
                inst.ask_totamount +=
                    pricing.Amount(volumeChange, ReadLe<int64_t>(p + offsetof(SellStaticsField, askAmountOffset)));
                break;
            }
            default:
                break;
        }
        p += size;
        resLen -= size;
    }

    if (HasTas(inst)) return RET_TO_CALLBACK;

    // Book check on levels 1 to 5: first violation undoes the whole frame.
    for (uint32_t j = 0; j + 1 < BID_PX_LEVEL; ++j) {
        if (!IsEmptyLevel(inst.bid_px[j], inst.bid_vol[j]) && !IsEmptyLevel(inst.bid_px[j + 1], inst.bid_vol[j + 1]) &&
            inst.bid_px[j] <= inst.bid_px[j + 1]) {
            MD_LOG(LOG_DEBUG_EX, "bad mirp bid: bid[%d]=%.2f <= bid[%d]=%.2f, inst=%.15s, restore", j, inst.bid_px[j],
                   j + 1, inst.bid_px[j + 1], IdOf(inst));
            memcpy(&inst, &savedInst, sizeof(instrument));
            return RET_OK;
        }
    }
    for (uint32_t j = 0; j + 1 < ASK_PX_LEVEL; ++j) {
        if (!IsEmptyLevel(inst.ask_px[j], inst.ask_vol[j]) && !IsEmptyLevel(inst.ask_px[j + 1], inst.ask_vol[j + 1]) &&
            inst.ask_px[j] >= inst.ask_px[j + 1]) {
            MD_LOG(LOG_DEBUG_EX, "bad mirp ask: ask[%d]=%.2f >= ask[%d]=%.2f, inst=%.15s, restore", j, inst.ask_px[j],
                   j + 1, inst.ask_px[j + 1], IdOf(inst));
            memcpy(&inst, &savedInst, sizeof(instrument));
            return RET_OK;
        }
    }
    if (!IsEmptyLevel(inst.bid_px[0], inst.bid_vol[0]) && !IsEmptyLevel(inst.ask_px[0], inst.ask_vol[0]) &&
        inst.bid_px[0] >= inst.ask_px[0]) {
        MD_LOG(LOG_DEBUG_EX, "bad mirp crossed: bid1=%.2f >= ask1=%.2f, inst=%.15s, restore", inst.bid_px[0],
               inst.ask_px[0], IdOf(inst));
        memcpy(&inst, &savedInst, sizeof(instrument));
        return RET_OK;
    }
    return RET_TO_CALLBACK;
}
