// MDQP snapshot decoding: instrument registration, subscription in the FPGA, books,
// limits, packet numbers and the end of a feed's snapshot.
#include <cfloat>
#include <cstring>
#include <string_view>

#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "common/WireRead.h"
#include "tcp/ExanicTcpFunc.h"

namespace {

constexpr size_t INST_ID_WIRE_LEN = sizeof(InstInfoField::inst_id);
constexpr size_t INST_ID_KEEP_LEN = sizeof(instrument::inst_id) - 1;  // byte 15 stays 0
constexpr size_t LISTEN_CUT_LEN = 6;                                  // listen entries compare this much of an id
constexpr size_t OPTION_ID_BYTE = 6;                                  // an id with a seventh character is an option

// The exact comparison works because the marker arrives as a copied bit pattern, not as a computed
// result.
inline double NoValueAsZero(double v) { return v == DBL_MAX ? 0.0 : v; }

// A NUL-terminated copy of a fixed-width wire text, which the sender need not terminate.
template <size_t N>
struct WireText {
    char text[N + 1];
    // Reads N bytes whatever they hold, so the caller must know the record is complete; _ParseMdqp
    // checks that before it calls a handler.
    explicit WireText(const char* wire) {
        memcpy(text, wire, N);
        text[N] = '\0';
    }
    const char* c_str() const { return text; }
};

// Size of the record a field id is read as; 0 for ids whose data is not read.
inline size_t MdqpRecordSize(uint16_t fieldId) {
    // _ParseMdqp compares this size with the bytes left in the message. A field id that gains a
    // handler needs its size here too, because 0 passes that check however little data remains.
    switch (fieldId) {
        case MDQP_FIELD_INST_INFO: return sizeof(InstInfoField);
        case MDQP_FIELD_DEAL_INFO: return sizeof(DealInfoField);
        case MDQP_FIELD_PRICE_DETAIL: return sizeof(PriceDetailField);
        case MDQP_FIELD_ORDER_STATIS: return sizeof(OrderStatisField);
        case MDQP_FIELD_PACKET_NO: return sizeof(PacketNoField);
        default: return 0;
    }
}

}  // namespace

// Accepts numbers from 0 up to and including the exchange's maximum. The number itself is left
// unchanged.
bool CExanicTcpFunc::_ProtectInstNo(const EMdqpDataType& refMDQPDataType, int32_t& inst_no) {
    if (!IsFeed(refMDQPDataType)) return false;
    if (inst_no < 0) {
        MD_LOG(LOG_DEBUG_EX, "negative instrument No [%d] dropped", inst_no);
        return false;
    }
    const EExchange exchange = FeedInfo(refMDQPDataType).exchange;
    const ExchangeDesc& desc = ExchangeInfo(exchange);
    if (inst_no <= desc.maxInstNo) return true;
    // The exchange value indexes a two-element array, so it must be 0 or 1. After the first
    // warning further numbers beyond the limit are dropped silently until _Cleandata arms the flag
    // again.
    bool& armed = m_instNoLimitArmed[static_cast<uint16_t>(exchange)];
    if (armed) {
        MD_LOG(LOG_WARNING, "instrument No [%d] exceed limit %d", inst_no, static_cast<int>(desc.maxInstNo));
        armed = false;
    }
    return false;
}

// The handlers pass the table slot here, not the exchange's own number. A slot counts as
// subscribed once _OnInstInfo has written an id into it.
bool CExanicTcpFunc::_IsSubscribed(int32_t instNo) {
    if (instNo < 0 || static_cast<uint32_t>(instNo) >= INST_SLOT_CNT) return false;
    // The mask drops bit 0x20, so a zero byte and a space both read as empty, while letters and
    // digits keep other bits: 'c' (0x63) gives 0x43 and '0' (0x30) gives 0x10.
    return (m_pShareMem->instmts[instNo].inst_id[0] & 0xDF) != 0;
}

// Range test of the feed's exchange, then the slot by the exchange's rule.
bool CExanicTcpFunc::_SlotOf(EMdqpDataType type, int32_t instNo, uint32_t& slot) {
    if (!_ProtectInstNo(type, instNo)) return false;
    return InstSlot(FeedInfo(type).exchange, instNo, slot);
}

// A two-character entry selects every id that starts with it; other entries must equal the id's
// first six characters. For rb2410C3500 both "rb" and "rb2410" match, but "rb24" does not, nor
// does an entry longer than six characters.
bool CExanicTcpFunc::_ListenMatch(const char* instId) const {
    const std::string_view id(instId);
    const std::string_view cut = id.substr(0, LISTEN_CUT_LEN);
    const auto& list = m_refConfigData.listen_insts;
    // The configured count is capped by the list's real size, so the loop cannot run past its end.
    const size_t cnt = std::min<size_t>(m_refConfigData.total_listen_cnt, list.size());
    for (size_t i = 0; i < cnt; ++i) {
        const std::string_view entry(list[i]);
        if (entry.size() == 2 && id.substr(0, 2) == entry) return true;
        if (entry == cut) return true;
    }
    return false;
}

// Must precede the other records of an instrument, since they are dropped while its slot has no
// id. Calculation data is stored for every instrument that passes the option and range tests, even
// when it is not on the listen list.
void CExanicTcpFunc::_OnInstInfo(const char* data, EMdqpDataType type) {
    const WireText<INST_ID_WIRE_LEN> instId(data + offsetof(InstInfoField, inst_id));
    int32_t instNo = MD_READ_FIELD(InstInfoField, inst_no, data);
    const int32_t volMulti = MD_READ_FIELD(InstInfoField, volume_multiple, data);
    const double priceTick = MD_READ_FIELD(InstInfoField, price_tick, data);
    const double codecPrice = MD_READ_FIELD(InstInfoField, codec_price, data);
    MD_LOG(LOG_DEBUG_EX, "inst_id: %s, inst_no: %d, vol_multi: %d, price_tick: %lf, codec_price: %lf", instId.c_str(),
           instNo, volMulti, priceTick, codecPrice);

    // With options switched off, rb2410 passes because its seventh byte is NUL, while rb2410C3500
    // stops here, before it can raise the count or touch a slot.
    if (m_refConfigData.options == 0 && instId.text[OPTION_ID_BYTE] != '\0') {
        MD_LOG(LOG_DEBUG_EX, "do not subscribe options, instrumentID: %s", instId.c_str());
        return;
    }
    if (!_ProtectInstNo(type, instNo)) return;

    const EExchange exchange = FeedInfo(type).exchange;
    const ExchangeDesc& desc = ExchangeInfo(exchange);
    uint32_t slot = 0;
    InstSlot(exchange, instNo, slot);
    int32_t& instCnt = m_pShareMem->*desc.instCnt;
    // The count is the highest number seen plus one, not the number of records: 7 arriving at
    // count 0 makes it 8, and a later 3 leaves it at 8.
    if (instNo >= instCnt) {
        instCnt = instNo + 1;
        bool& armed = m_instCnt80Armed[static_cast<uint16_t>(exchange)];
        if (instCnt > desc.cntWarn && armed) {
            MD_LOG(LOG_WARNING, "%s_inst_cnt is [%d] more than 80%% max cnt[%d]", desc.name, instCnt, desc.cntWarn);
            armed = false;
        }
    }

    if (m_refConfigData.recvall != 0 || _ListenMatch(instId.c_str())) {
        // The hardware gets the exchange's own number, not the table slot. Both writes go through
        // a volatile pointer, so the compiler keeps the address ahead of the data.
        m_pRegisters[desc.addrWr] = static_cast<uint32_t>(instNo);
        m_pRegisters[desc.dataWr] = 1;
        unsigned char* dst = m_pShareMem->instmts[slot].inst_id;
        // Clearing the whole field first keeps the tail of a longer former id from surviving
        // behind a shorter one, and leaves the last byte zero as terminator.
        memset(dst, 0, sizeof(instrument::inst_id));
        memcpy(dst, instId.c_str(), strnlen(instId.c_str(), INST_ID_KEEP_LEN));
        MD_LOG(LOG_DEBUG, "instrument [%s] subscribed, inst_no [%d]", instId.c_str(), instNo);
    }

    m_refCalcInfo.priceTick[slot] = priceTick;
    m_refCalcInfo.codecPrice[slot] = NoValueAsZero(codecPrice);
    m_refCalcInfo.volumeMulti[slot] = volMulti;
}

// Refreshes the slot's trade figures in shared memory. The two limit prices go to inter_infos
// instead, which is private to this object.
void CExanicTcpFunc::_OnDealInfo(const char* data, EMdqpDataType type) {
    uint32_t slot = 0;
    if (!_SlotOf(type, MD_READ_FIELD(DealInfoField, inst_no, data), slot)) return;
    if (!_IsSubscribed(static_cast<int32_t>(slot))) return;

    const double lastPrice = MD_READ_FIELD(DealInfoField, last_price, data);
    const int32_t volume = MD_READ_FIELD(DealInfoField, volume, data);
    const double turnover = MD_READ_FIELD(DealInfoField, turnover, data);
    const double openInterest = MD_READ_FIELD(DealInfoField, open_interest, data);
    const int32_t changeNo = MD_READ_FIELD(DealInfoField, change_no, data);
    const int32_t updateMillSec = MD_READ_FIELD(DealInfoField, update_mill_sec, data);
    MD_LOG(LOG_DEBUG_EX,
           "last_price: %lf, volume: %d, turnover: %lf, open_interest: %lf, change_no: %d, update_time: %s, "
           "update_mill_sec: %d",
           lastPrice, volume, turnover, openInterest, changeNo,
           WireText<sizeof(DealInfoField::update_time)>(data + offsetof(DealInfoField, update_time)).c_str(),
           updateMillSec);

    instrument& inst = m_pShareMem->instmts[slot];
    inst.last_px = NoValueAsZero(lastPrice);
    inst.volume = static_cast<uint32_t>(volume);
    inst.turnover = NoValueAsZero(turnover);
    inst.open_interest = openInterest;
    inst.highest_price = NoValueAsZero(MD_READ_FIELD(DealInfoField, highest_price, data));
    inst.lowest_price = NoValueAsZero(MD_READ_FIELD(DealInfoField, lowest_price, data));
    inter_infos[slot].upper_limit_price = NoValueAsZero(MD_READ_FIELD(DealInfoField, upper_limit_price, data));
    inter_infos[slot].lower_limit_price = NoValueAsZero(MD_READ_FIELD(DealInfoField, lower_limit_price, data));
    inst.update_milli_sec = static_cast<uint16_t>(updateMillSec);
    inst.change_no = static_cast<uint32_t>(changeNo);
}

// Places one price level per record; consecutive price records in a message form one run that
// fills the book.
void CExanicTcpFunc::_OnPriceDetail(const char* data, EMdqpDataType type, uint16_t prevFieldId) {
    uint32_t slot = 0;
    if (!_SlotOf(type, MD_READ_FIELD(PriceDetailField, inst_no, data), slot)) return;
    if (!_IsSubscribed(static_cast<int32_t>(slot))) {
        MD_LOG(LOG_DEBUG_EX, "skip unsubscribed inst, instNo : %d", static_cast<int>(slot));
        return;
    }
    const double price = NoValueAsZero(MD_READ_FIELD(PriceDetailField, price, data));
    const int32_t volume = MD_READ_FIELD(PriceDetailField, volume, data);
    const char direction = MD_READ_FIELD(PriceDetailField, direction, data);

    instrument& inst = m_pShareMem->instmts[slot];
    // The previous id starts at 0 in each message, so a message's first price record also clears
    // the book.
    if (prevFieldId != MDQP_FIELD_PRICE_DETAIL) {
        // A run of levels rebuilds the book from empty; levels beyond the depth stay.
        for (uint32_t i = 0; i < BID_PX_LEVEL; ++i) {
            inst.bid_px[i] = 0.0;
            inst.bid_vol[i] = 0;
        }
        for (uint32_t i = 0; i < ASK_PX_LEVEL; ++i) {
            inst.ask_px[i] = 0.0;
            inst.ask_vol[i] = 0;
        }
    }

    uint32_t k = 0;
    if (direction == DIRECTION_BUY) {
        // Bids run from high to low. The walk stops at the first empty level or the first price
        // not above the new one. With 100 and 99 stored, 98 goes to index 2, and a second 99
        // overwrites index 1. Nothing is shifted, so the order of the book relies on levels
        // arriving best first. The epsilon lets nearly equal prices count as the same level.
        while (k < BID_PX_LEVEL && !IsEmptyLevel(inst.bid_px[k], inst.bid_vol[k]) &&
               !(inst.bid_px[k] <= price + EMPTY_PRICE_EPSILON)) {
            ++k;
        }
        inst.bid_px[k] = price;
        inst.bid_vol[k] = volume;
    } else if (direction == DIRECTION_SELL) {
        // Mirror of the bid side, low to high: with 101 and 102 stored, 103 goes to index 2 and
        // another 102 replaces the volume at index 1.
        while (k < ASK_PX_LEVEL && !IsEmptyLevel(inst.ask_px[k], inst.ask_vol[k]) &&
               !(inst.ask_px[k] >= price - EMPTY_PRICE_EPSILON)) {
            ++k;
        }
        inst.ask_px[k] = price;
        inst.ask_vol[k] = volume;
    }
}

// Replaces the slot's order totals with those of the record; nothing is accumulated across
// records.
void CExanicTcpFunc::_OnOrderStatis(const char* data, EMdqpDataType type) {
    uint32_t slot = 0;
    if (!_SlotOf(type, MD_READ_FIELD(OrderStatisField, inst_no, data), slot)) return;
    if (!_IsSubscribed(static_cast<int32_t>(slot))) return;
    instrument& inst = m_pShareMem->instmts[slot];
    inst.bid_totvol = MD_READ_FIELD(OrderStatisField, bid_totvol, data);
    inst.ask_totvol = MD_READ_FIELD(OrderStatisField, ask_totvol, data);
    inst.bid_totamount = MD_READ_FIELD(OrderStatisField, bid_totamount, data);
    inst.ask_totamount = MD_READ_FIELD(OrderStatisField, ask_totamount, data);
}

// Walks the fields behind the message header and hands each known one to its handler, using the
// feed type bound to the session. The caller must supply the complete message, header plus
// announced length. A malformed field ends the walk but not the call: earlier fields stay applied,
// the last-message flag is still honoured and RET_OK is returned.
int CExanicTcpFunc::_ParseMdqp(MdqpHeader* mdqp, uint16_t dstPort) {
    TcpSession& session = m_sessions[dstPort];
    const EMdqpDataType type = session.em_dqp_data_type;
    const char* msg = reinterpret_cast<const char*>(mdqp);
    const uint8_t flag = MD_READ_FIELD(MdqpHeader, flag, msg);
    const uint16_t length = MD_READ_FIELD(MdqpHeader, length, msg);
    // "requset_id" is contract (docs/contract.md).
    MD_LOG(LOG_DEBUG_EX, "MDQP flag: 0x%x, type_id: 0x%x, length: %u, requset_id: %d", flag,
           static_cast<uint8_t>(MD_READ_FIELD(MdqpHeader, type_id, msg)), length,
           MD_READ_FIELD(MdqpHeader, request_id, msg));

    // The length excludes the header. The sum is held in 32 bits, so a length near 65535 does not
    // wrap.
    const uint32_t end = static_cast<uint32_t>(length) + sizeof(MdqpHeader);
    uint32_t pos = sizeof(MdqpHeader);
    uint16_t prevFieldId = 0;
    while (pos < end) {
        // The loop condition guarantees pos is below end, so this unsigned difference cannot
        // underflow.
        if (end - pos < sizeof(FieldHeader)) {
            MD_LOG(LOG_ERROR, "field header at offset %u passes message end %u, rest of message dropped", pos, end);
            break;
        }
        const uint16_t fieldId = MD_READ_FIELD(FieldHeader, field_id, msg + pos);
        const uint16_t fieldSize = MD_READ_FIELD(FieldHeader, field_size, msg + pos);
        MD_LOG(LOG_DEBUG_EX, "field_id: 0x%x, field_size: %u", fieldId, fieldSize);
        const char* data = msg + pos + sizeof(FieldHeader);
        const size_t recordSize = MdqpRecordSize(fieldId);
        // The test above makes this subtraction safe. The check uses the size the handler will
        // read, not the size the field announces: a 60-byte record with 50 bytes left ends the
        // walk before anything is read.
        if (recordSize > end - pos - sizeof(FieldHeader)) {
            MD_LOG(LOG_ERROR,
                   "field 0x%x record of %zu bytes at offset %u passes message end %u, rest of message dropped",
                   fieldId, recordSize, pos, end);
            break;
        }
        switch (fieldId) {
            case MDQP_FIELD_IGNORED_31:
            case MDQP_FIELD_IGNORED_32:
            case MDQP_FIELD_SNAP:
            case MDQP_FIELD_IGNORED_1002:
            case MDQP_FIELD_IGNORED_1003: break;
            case MDQP_FIELD_INST_INFO: _OnInstInfo(data, type); break;
            case MDQP_FIELD_DEAL_INFO: _OnDealInfo(data, type); break;
            case MDQP_FIELD_PRICE_DETAIL: _OnPriceDetail(data, type, prevFieldId); break;
            case MDQP_FIELD_ORDER_STATIS: _OnOrderStatis(data, type); break;
            case MDQP_FIELD_PACKET_NO: {
                const int32_t packetNo = MD_READ_FIELD(PacketNoField, packet_no, data);
                // A stream of no feed (never bound) counts as INE, as it always has.
                const EExchange exchange = IsFeed(type) ? FeedInfo(type).exchange : EExchange::INE;
                // Each packet number overwrites the one before, so the exchange keeps the latest.
                m_pShareMem->*ExchangeInfo(exchange).pktNo = packetNo;
                MD_LOG(LOG_DEBUG_EX, "packet_no: %d", packetNo);
                break;
            }
            default: MD_LOG(LOG_ERROR, "unknown fieldID: %02x", fieldId); break;
        }
        // Steps by the announced size, so extra bytes behind a known record are skipped. A size of
        // 0 still advances by the field header, which keeps the loop finite.
        pos += sizeof(FieldHeader) + fieldSize;
        // Ignored and unknown ids are remembered as well, so any field between two price records
        // makes the second one start a new book.
        prevFieldId = fieldId;
    }

    // Runs after the field loop, so the feed's finished bit is raised only once this message's
    // records have been stored. _AllFinished compares these bits with the enabled ones.
    if (flag == MDQP_FLAG_LAST) {
        if (IsFeed(type)) {
            const FeedDesc& feed = FeedInfo(type);
            MD_LOG(LOG_INFO, "%s init finished, total instruments:%d", feed.name,
                   m_pShareMem->*ExchangeInfo(feed.exchange).instCnt);
            SetMaskBits(m_refFinishedMask, feed.maskBit);
        }
        // Unbinds the session even when its type is no feed. Its buffers and type stay in place
        // until ResetSession.
        session.init = 0;
    }
    return RET_OK;
}
