// A reference reader of one feed's MDQP snapshot stream, written for the tests: walks
// messages and fields by their sizes and fills one record per instrument number the way
// a host does (no-value markers stored as 0, each run of price levels starting from an
// empty book, a level placed by its price), and the host's price check of a book.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/RefMirp.h"

namespace simtest {

// wellFormed is cleared at the first size that does not fit. Records filled before that stay, so
// test it before reading anything else.
struct RefSnapshot {
    bool wellFormed = true;
    int16_t topic = 0;
    int32_t snapNo = 0;
    bool opened = false;    // the first message is an opening message (flag 0x11, a SnapField)
    bool lastSeen = false;  // a message with flag 0x01
    // A message counts here only if an earlier one carried flag 0x01; the flagged message itself
    // does not.
    size_t messagesAfterLast = 0;
    int32_t packetNo = 0;
    size_t messages = 0;
    std::map<int32_t, RefRecord> records;  // by instrument number
    // Gets an entry per definition field, so an instrument defined twice appears twice here but
    // once in records.
    std::vector<int32_t> definitionOrder;
};

namespace refdetail {
// The exact comparison works because the marker is copied bit for bit and never computed with.
inline double NoValueAsZero(double v) { return v == DBL_MAX ? 0.0 : v; }
inline std::string Text(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}
}  // namespace refdetail

inline RefSnapshot RefReadSnapshot(const std::vector<uint8_t>& s) {
    using refdetail::At;
    using refdetail::Empty;
    using refdetail::NoValueAsZero;
    RefSnapshot out;
    size_t at = 0;
    while (at < s.size()) {
        // The length is tested first, so the flag, the 0x32 byte and the size at offset 2 are read
        // inside the buffer.
        if (s.size() - at < 8 || s[at + 1] != 0x32) {
            out.wellFormed = false;
            break;
        }
        const uint8_t flag = s[at];
        // The size leaves out the 8-byte header: a message at 0 with size 10 ends at 18, where the
        // next one starts.
        const size_t end = at + 8 + At<uint16_t>(s.data(), at + 2);
        if (end > s.size()) {
            out.wellFormed = false;
            break;
        }
        if (out.lastSeen) ++out.messagesAfterLast;
        // Reset for each message, so price levels continuing in a new message start from an empty
        // book again.
        uint16_t prevId = 0;
        for (size_t f = at + 8; f < end;) {
            if (end - f < 4) {
                out.wellFormed = false;
                break;
            }
            const uint16_t id = At<uint16_t>(s.data(), f);
            const size_t size = At<uint16_t>(s.data(), f + 2);
            const uint8_t* d = s.data() + f + 4;
            if (f + 4 + size > end) {
                out.wellFormed = false;
                break;
            }
            // Fields are chosen by id and size together. One that matches no branch is stepped
            // over and does not make the stream malformed.
            if (id == 0x1001 && size == 6) {
                out.topic = At<int16_t>(d, 0);
                out.snapNo = At<int32_t>(d, 2);
                if (out.messages == 0 && flag == 0x11) out.opened = true;
            } else if (id == 0x1004 && size == 4) {
                out.packetNo = At<int32_t>(d, 0);
            } else if (id == 0x0101 && size >= 112) {
                const int32_t no = At<int32_t>(d, 108);
                // The record is created by whichever field names the number first, so definition,
                // statistics and levels may come in any order.
                RefRecord& r = out.records[no];
                r.id = refdetail::Text(d, 31);
                r.multi = At<int32_t>(d, 72);
                r.tick = At<double>(d, 92);
                r.codec = NoValueAsZero(At<double>(d, 100));
                out.definitionOrder.push_back(no);
            } else if (id == 0x0102 && size >= 154) {
                RefRecord& r = out.records[At<int32_t>(d, 0)];
                r.lastPx = NoValueAsZero(At<double>(d, 4));
                r.volume = static_cast<uint32_t>(At<int32_t>(d, 12));
                r.turnover = NoValueAsZero(At<double>(d, 16));
                r.openInterest = At<double>(d, 24);
                r.highest = NoValueAsZero(At<double>(d, 32));
                r.lowest = NoValueAsZero(At<double>(d, 40));
                r.upperLimit = NoValueAsZero(At<double>(d, 72));
                r.lowerLimit = NoValueAsZero(At<double>(d, 80));
                r.updateMs = static_cast<uint16_t>(At<int32_t>(d, 146));
                r.changeNo = static_cast<uint32_t>(At<int32_t>(d, 150));
            } else if (id == 0x0103 && size >= 17) {
                RefRecord& r = out.records[At<int32_t>(d, 0)];
                // Only the first level of a run clears the book; clearing at each level would
                // leave just the last one.
                if (prevId != 0x0103) {
                    for (int k = 0; k < 5; ++k) {
                        r.bidPx[k] = r.askPx[k] = 0;
                        r.bidVol[k] = r.askVol[k] = 0;
                    }
                }
                const char dir = static_cast<char>(d[4]);
                const double px = NoValueAsZero(At<double>(d, 5));
                const int32_t vol = At<int32_t>(d, 13);
                double* pxs = dir == '0' ? r.bidPx : r.askPx;
                int32_t* vols = dir == '0' ? r.bidVol : r.askVol;
                if (dir == '0' || dir == '1') {
                    // Walks from the best price to the first empty slot or one whose price is not
                    // better, then overwrites it without shifting the rest. With bids 101 and 100
                    // stored, 99 passes both and goes to slot 2, while a second 100 replaces slot
                    // 1. Levels must therefore come best first. The 0.00001 lets prices differing
                    // only by rounding share a slot.
                    int k = 0;
                    while (k < 5 && !Empty(pxs[k], vols[k]) &&
                           !(dir == '0' ? pxs[k] <= px + 0.00001 : pxs[k] >= px - 0.00001)) {
                        ++k;
                    }
                    pxs[k] = px;
                    vols[k] = vol;
                }
            } else if (id == 0x0104 && size >= 28) {
                RefRecord& r = out.records[At<int32_t>(d, 0)];
                r.bidTotVol = At<int32_t>(d, 4);
                r.bidTotAmount = At<double>(d, 8);
                r.askTotVol = At<int32_t>(d, 16);
                r.askTotAmount = At<double>(d, 20);
            }
            // Also set for skipped fields, so any other field between two levels ends the run.
            prevId = id;
            f += 4 + size;
        }
        if (flag == 0x01) out.lastSeen = true;
        ++out.messages;
        at = end;
    }
    return out;
}

// The host's snapshot price check of one book: 0 sound, -1 outside the limits, -2 prices
// not strictly falling from ask5 to bid5, -3 price and volume disagree.
inline int RefPriceCheck(const RefRecord& r) {
    if (r.id.find("TAS") != std::string::npos) return 0;
    const bool spread = r.id.find('-') != std::string::npos;
    double px[10];
    int32_t vol[10];
    // Lays the book out as ask5 to ask1 (0 to 4), then bid1 to bid5 (5 to 9), so one falling scan
    // checks both sides and the spread between them.
    for (int i = 0; i < 5; ++i) {
        px[i] = r.askPx[4 - i];
        vol[i] = r.askVol[4 - i];
        px[5 + i] = r.bidPx[i];
        vol[5 + i] = r.bidVol[i];
    }
    // Spreads have no limits to hold to, and below they may also carry a volume at price zero.
    const double upper = spread ? DBL_MAX : r.upperLimit;
    const double lower = spread ? -DBL_MAX : r.lowerLimit;
    double prev = DBL_MAX;
    for (int i = 0; i < 10; ++i) {
        const bool zeroPx = px[i] > -1e-5 && px[i] < 1e-5;
        const bool zeroVol = vol[i] <= 0;
        // An empty level leaves prev alone, so the next filled level is compared with the last
        // filled one.
        if (zeroPx && zeroVol) continue;
        if (!spread && zeroPx != zeroVol) return -3;
        // Tested before the order, so a price failing both gives -1.
        if (lower - 1e-5 > px[i] || px[i] > upper + 1e-5) return -1;
        // Strict: ask1 and bid1 both at 100 give -2.
        if (!(prev > px[i])) return -2;
        prev = px[i];
    }
    return 0;
}

}  // namespace simtest
