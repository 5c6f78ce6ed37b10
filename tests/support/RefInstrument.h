// The reference frame reader's record beside the table's instrument record: the
// conversions both ways, the decoder's return code for each reference result, and the
// names of the fields where two records differ. Used by the decoder's differential test
// and its fuzz target.
#pragma once

#include <cstring>
#include <sstream>
#include <string>

#include "common/BaseDataType.h"
#include "mdfeed/commonheader.h"
#include "support/RefMirp.h"

namespace simtest {

inline int ExpectedReturn(RefResult r) {
    switch (r) {
        case RefResult::Applied:
        case RefResult::NotIncremental: return RET_TO_CALLBACK;
        case RefResult::Undone:
        case RefResult::Stale: return RET_OK;
        case RefResult::Gap:
        case RefResult::Malformed: return RET_FAILED;
    }
    return 99;
}

inline RefRecord ToRef(const instrument& inst, double tick, double codec, int32_t multi) {
    RefRecord r;
    const char* id = reinterpret_cast<const char*>(inst.inst_id);
    r.id = std::string(id, strnlen(id, sizeof inst.inst_id));
    memcpy(r.bidPx, inst.bid_px, sizeof r.bidPx);
    memcpy(r.bidVol, inst.bid_vol, sizeof r.bidVol);
    memcpy(r.askPx, inst.ask_px, sizeof r.askPx);
    memcpy(r.askVol, inst.ask_vol, sizeof r.askVol);
    r.lastPx = inst.last_px;
    r.volume = inst.volume;
    r.turnover = inst.turnover;
    r.openInterest = inst.open_interest;
    r.bidTotVol = inst.bid_totvol;
    r.askTotVol = inst.ask_totvol;
    r.bidTotAmount = inst.bid_totamount;
    r.askTotAmount = inst.ask_totamount;
    r.highest = inst.highest_price;
    r.lowest = inst.lowest_price;
    r.changeNo = inst.change_no;
    r.updateTime = inst.update_time;
    r.updateMs = inst.update_milli_sec;
    r.tick = tick;
    r.codec = codec;
    r.multi = multi;
    return r;
}

// The record the reference leaves, over the fields the reference does not keep.
inline instrument FromRef(const RefRecord& r, instrument inst) {
    memcpy(inst.bid_px, r.bidPx, sizeof r.bidPx);
    memcpy(inst.bid_vol, r.bidVol, sizeof r.bidVol);
    memcpy(inst.ask_px, r.askPx, sizeof r.askPx);
    memcpy(inst.ask_vol, r.askVol, sizeof r.askVol);
    inst.last_px = r.lastPx;
    inst.volume = r.volume;
    inst.turnover = r.turnover;
    inst.open_interest = r.openInterest;
    inst.bid_totvol = r.bidTotVol;
    inst.ask_totvol = r.askTotVol;
    inst.bid_totamount = r.bidTotAmount;
    inst.ask_totamount = r.askTotAmount;
    inst.highest_price = r.highest;
    inst.lowest_price = r.lowest;
    inst.change_no = r.changeNo;
    inst.update_time = r.updateTime;
    inst.update_milli_sec = r.updateMs;
    return inst;
}

// The fields that differ, for the failure message.
inline std::string Differences(const instrument& got, const instrument& want) {
    std::ostringstream out;
    auto field = [&](const char* name, const void* a, const void* b, size_t n) {
        if (memcmp(a, b, n) != 0) out << ' ' << name;
    };
#define MD_DIFF(f) field(#f, &got.f, &want.f, sizeof got.f)
    MD_DIFF(inst_id);
    MD_DIFF(last_px);
    MD_DIFF(volume);
    MD_DIFF(update_time);
    MD_DIFF(update_milli_sec);
    MD_DIFF(type);
    MD_DIFF(change_no);
    MD_DIFF(turnover);
    MD_DIFF(open_interest);
    MD_DIFF(bid_totvol);
    MD_DIFF(ask_totvol);
    MD_DIFF(bid_totamount);
    MD_DIFF(ask_totamount);
    MD_DIFF(highest_price);
    MD_DIFF(lowest_price);
    MD_DIFF(bid_px);
    MD_DIFF(bid_vol);
    MD_DIFF(ask_vol);
    MD_DIFF(ask_px);
#undef MD_DIFF
    return out.str();
}

}  // namespace simtest
