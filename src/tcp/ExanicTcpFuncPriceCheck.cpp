// Book check of a completed snapshot: price and volume agree at each level, prices stay
// within the limits and fall strictly from ask5 down to bid5.
#include <cfloat>
#include <cstring>

#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "tcp/ExanicTcpFunc.h"

namespace {

// Judges a book by laying it out as one list of prices that must fall from the far ask to the far
// bid, so a single pass can test it. ShfePriceCheck walks the registered instruments,
// ShfeInstPriceCheck flattens one book, chooses its limits and logs a book that fails, and
// CheckPrice gives the verdict: 0, or a negative code naming the broken rule. A non-zero result
// travels up unchanged to _CompletionTest, which then discards the snapshot.
constexpr double PRICE_EPSILON = 1e-5;

// The id as a C string within its 16 bytes.
inline size_t IdLen(const instrument& inst) {
    // An id that fills the whole array has no terminating zero, so the scan is capped at the array
    // size. The searches and the copy below rely on this length.
    return strnlen(reinterpret_cast<const char*>(inst.inst_id), sizeof(inst.inst_id));
}

}  // namespace

int CExanicTcpFunc::ShfePriceCheck() {
    // SHFE's registered numbers first, then INE's; the first failure ends the check.
    for (const EExchange exchange : {EExchange::SHFE, EExchange::INE}) {
        const ExchangeDesc& desc = ExchangeInfo(exchange);
        // The count comes from shared memory, so instLimit also bounds the walk.
        for (int32_t no = 0; no < m_pShareMem->*desc.instCnt && no < desc.instLimit; ++no) {
            uint32_t slot = 0;
            InstSlot(exchange, no, slot);
            // One slot indexes both arrays, which pairs a book with its own limits.
            const int iRet = ShfeInstPriceCheck(m_pShareMem->instmts[slot], inter_infos[slot]);
            if (iRet != 0) return iRet;
        }
    }
    return 0;
}

int CExanicTcpFunc::ShfeInstPriceCheck(instrument instmts, inter_info interInfo) {
    const char* id = reinterpret_cast<const char*>(instmts.inst_id);
    const size_t idLen = IdLen(instmts);
    // An id with TAS anywhere in it passes before its book is looked at.
    if (memmem(id, idLen, "TAS", 3) != nullptr) return 0;
    const bool isSpread = memchr(id, '-', idLen) != nullptr;

    std::vector<double> shfe_inst_2ps_price;
    std::vector<int32_t> shfe_inst_2ps_volume;
    shfe_inst_2ps_price.reserve(ASK_PX_LEVEL + BID_PX_LEVEL);
    shfe_inst_2ps_volume.reserve(ASK_PX_LEVEL + BID_PX_LEVEL);
    // Asks go in backwards and bids forwards: with five levels, ask5 is index 0, ask1 is 4, bid1
    // is 5 and bid5 is 9. The index in CheckPrice's log lines counts this way.
    for (uint32_t i = ASK_PX_LEVEL; i-- > 0;) {
        shfe_inst_2ps_price.push_back(instmts.ask_px[i]);
        shfe_inst_2ps_volume.push_back(instmts.ask_vol[i]);
    }
    for (uint32_t i = 0; i < BID_PX_LEVEL; ++i) {
        shfe_inst_2ps_price.push_back(instmts.bid_px[i]);
        shfe_inst_2ps_volume.push_back(instmts.bid_vol[i]);
    }

    double upper = interInfo.upper_limit_price;
    double lower = interInfo.lower_limit_price;
    if (isSpread) {
        // A spread may trade below zero, so its limits are opened to the whole finite range.
        upper = DBL_MAX;
        lower = -DBL_MAX;
    }
    const int iRet = CheckPrice(shfe_inst_2ps_price, shfe_inst_2ps_volume, upper, lower, isSpread);
    if (iRet != 0) {
        char idText[sizeof(instmts.inst_id) + 1] = {};
        memcpy(idText, id, idLen);
        MD_LOG(LOG_ERROR, "inst_id [%s]upper[%8lf]lower[%8lf]", idText, interInfo.upper_limit_price,
               interInfo.lower_limit_price);
        MD_LOG(LOG_ERROR, "ask5 px[%8lf]vol[%d]", instmts.ask_px[4], instmts.ask_vol[4]);
        MD_LOG(LOG_ERROR, "ask4 px[%8lf]vol[%d]", instmts.ask_px[3], instmts.ask_vol[3]);
        MD_LOG(LOG_ERROR, "ask3 px[%8lf]vol[%d]", instmts.ask_px[2], instmts.ask_vol[2]);
        MD_LOG(LOG_ERROR, "ask2 px[%8lf]vol[%d]", instmts.ask_px[1], instmts.ask_vol[1]);
        MD_LOG(LOG_ERROR, "ask1 px[%8lf]vol[%d]", instmts.ask_px[0], instmts.ask_vol[0]);
        MD_LOG(LOG_ERROR, "bid1 px[%8lf]vol[%d]", instmts.bid_px[0], instmts.bid_vol[0]);
        MD_LOG(LOG_ERROR, "bid2 px[%8lf]vol[%d]", instmts.bid_px[1], instmts.bid_vol[1]);
        MD_LOG(LOG_ERROR, "bid3 px[%8lf]vol[%d]", instmts.bid_px[2], instmts.bid_vol[2]);
        MD_LOG(LOG_ERROR, "bid4 px[%8lf]vol[%d]", instmts.bid_px[3], instmts.bid_vol[3]);
        MD_LOG(LOG_ERROR, "bid5 px[%8lf]vol[%d]", instmts.bid_px[4], instmts.bid_vol[4]);
        // With shield_price_check set, a bad book is logged but still counts as passed.
        if (!m_refConfigData.shield_price_check) return iRet;
    }
    return 0;
}

int CExanicTcpFunc::CheckPrice(std::vector<double>& _price, std::vector<int32_t>& _vol, double& upper_limit_price,
                               double& lower_limit_price, bool isSpread) {
    if (_price.empty()) return 0;
    double iPrePrice = DBL_MAX;
    const uint32_t cnt = static_cast<uint32_t>(std::min(_price.size(), _vol.size()));
    for (uint32_t i = 0; i < cnt; ++i) {
        const double p = _price[i];
        const int32_t v = _vol[i];
        const bool isPriceZero = p > -PRICE_EPSILON && p < PRICE_EPSILON;
        const bool isVolZero = v <= 0;
        // An empty level is skipped without touching iPrePrice, so its neighbours are compared
        // across the gap.
        if (isPriceZero && isVolZero) continue;
        if (!isSpread && isPriceZero != isVolZero) {
            MD_LOG(LOG_WARNING, "Price and Volume mismatch at index %d: price=%lf, vol=%d", static_cast<int>(i), p, v);
            return -3;
        }
        // The tolerance widens both limits: with an upper limit of 105, a price of 105.000005
        // passes and 105.00002 gives -1.
        if (lower_limit_price - PRICE_EPSILON > p || p > upper_limit_price + PRICE_EPSILON) {
            // " :%d" here and below is contract (docs/contract.md).
            MD_LOG(LOG_WARNING, "(price > up) or (price < lower), price is %lf, up is %lf, lower is %lf, index is :%d",
                   p, upper_limit_price, lower_limit_price, static_cast<int>(i));
            return -1;
        }
        // Written as a negation so that NaN fails too. Equal prices also fail: ask1 and bid1 both
        // at 100 give -2.
        if (!(iPrePrice > p)) {
            MD_LOG(LOG_WARNING, "The price is abnormal, price index is :%d ", static_cast<int>(i));
            return -2;
        }
        iPrePrice = p;
    }
    return 0;
}
