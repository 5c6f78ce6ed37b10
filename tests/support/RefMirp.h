// A reference reader of decode-port frames, written for the tests from the frame
// semantics alone: it applies one frame to one instrument record the way a correct host
// decoder does (change sequence, price changes with a working depth, trade summary,
// highs and lows, order statistics, and the book check that undoes a bad frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace simtest {

// Applies the decoded frames of one instrument to a plain record, giving a result that another
// decoder can be compared with. RefApply() reads the 24-byte header, checks the change number,
// then walks the fields behind it, each starting with a two-byte id that fixes its size. Prices
// arrive as tick offsets and are converted with the record's own tick, codec and multi, which must
// be set beforehand. The record is edited in place, and a copy taken at the start is put back when
// the resulting book is out of order.
struct RefRecord {
    std::string id;
    double bidPx[10]{};
    int32_t bidVol[10]{};
    double askPx[10]{};
    int32_t askVol[10]{};
    double lastPx = 0;
    uint32_t volume = 0;
    double turnover = 0;
    double openInterest = 0;
    int32_t bidTotVol = 0;
    int32_t askTotVol = 0;
    double bidTotAmount = 0;
    double askTotAmount = 0;
    double highest = 0;
    double lowest = 0;
    uint32_t changeNo = 0;
    uint32_t updateTime = 0;
    uint16_t updateMs = 0;
    // From the definition.
    double tick = 0;
    double codec = 0;
    int32_t multi = 0;
    double upperLimit = 0;
    double lowerLimit = 0;
};

// Stale, Gap, Malformed and NotIncremental are returned before the record is touched; Undone means
// it was changed and put back.
enum class RefResult { Applied, Undone, Stale, Gap, Malformed, NotIncremental };

inline const char* RefResultName(RefResult r) {
    switch (r) {
        case RefResult::Applied: return "applied";
        case RefResult::Undone: return "undone";
        case RefResult::Stale: return "stale";
        case RefResult::Gap: return "gap";
        case RefResult::Malformed: return "malformed";
        case RefResult::NotIncremental: return "not-incremental";
    }
    return "?";
}

struct RefHeader {
    uint16_t topic = 0;
    uint16_t millisec = 0;
    uint32_t time = 0;
    int32_t packetNo = 0;
    uint16_t fieldId = 0;
    uint32_t instNo = 0;
    uint32_t changeNo = 0;
};

namespace refdetail {
// Copies the bytes because fields lie at unaligned offsets, such as 14 and 18 in the header.
// Values are taken in host byte order, and the caller must have checked the length.
template <typename T>
T At(const uint8_t* p, size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}
// Both conditions must hold: price 0 with volume 3 is not empty, nor is a negative price with
// volume 0.
inline bool Empty(double px, int32_t vol) { return px > -0.00001 && px < 0.00001 && vol <= 0; }
}  // namespace refdetail

inline bool RefReadHeader(const uint8_t* f, size_t len, RefHeader* h) {
    using refdetail::At;
    // A short frame leaves the caller's header as it was.
    if (len < 24) return false;
    h->topic = At<uint16_t>(f, 0);
    h->millisec = At<uint16_t>(f, 2);
    h->time = At<uint32_t>(f, 4);
    h->packetNo = At<int32_t>(f, 8);
    h->fieldId = At<uint16_t>(f, 12);
    h->instNo = At<uint32_t>(f, 14);
    h->changeNo = At<uint32_t>(f, 18);
    return true;
}

inline RefResult RefApply(RefRecord& r, const uint8_t* f, size_t len) {
    using refdetail::At;
    using refdetail::Empty;
    RefHeader h;
    if (!RefReadHeader(f, len, &h)) return RefResult::Malformed;
    if (h.fieldId != 0x0003) return RefResult::NotIncremental;
    // Taken before the header values are stored, so undoing a frame also restores its change
    // number and time.
    const RefRecord saved = r;
    if (h.changeNo <= r.changeNo) return RefResult::Stale;
    // With the record at 100, frame 100 is stale, 101 is applied and 102 is a gap.
    if (h.changeNo != r.changeNo + 1) return RefResult::Gap;
    r.updateTime = h.time;
    r.updateMs = h.millisec;
    r.changeNo = h.changeNo;

    // With tick 10 and codec 70000, offset 3 gives 70030.
    auto price = [&](int32_t off) { return static_cast<double>(off) * r.tick + r.codec; };
    // Takes a volume and the offsets summed over its lots: with multi 5, two lots at offsets 1 and
    // 3 give (2 * 70000 + 4 * 10) * 5 = 700200. Regrouping the arithmetic can change the rounding,
    // which a bytewise comparison of doubles would report.
    auto amount = [&](int32_t v, int64_t off) {
        const double a = static_cast<double>(v) * r.codec;
        const double b = static_cast<double>(off) * r.tick;
        return (a + b) * static_cast<double>(r.multi);
    };
    // Working depth of bids and asks, starting at five for each frame. The arrays hold ten levels,
    // so a fifth level pushed down by an insert can return with a later delete in the same frame.
    int depth[2] = {5, 5};
    size_t p = 24;
    bool malformed = false;
    // The subtraction cannot wrap, since p never passes len; two or fewer leftover bytes end the
    // walk.
    while (len - p > 2) {
        const uint16_t id = At<uint16_t>(f, p);
        size_t size = 0;
        switch (id) {
            case 0x1001: size = 16; break;
            case 0x1002: size = 32; break;
            case 0x1011:
            case 0x1012: size = 8; break;
            case 0x1019:
            case 0x101a: size = 16; break;
            default: size = 0; break;
        }
        // An unknown id has no known size, so the walk cannot go on. Changes from earlier fields
        // stay and still go through the book check.
        if (size == 0 || len - p < size) {
            malformed = true;
            break;
        }
        const uint8_t* q = f + p;
        if (id == 0x1001) {
            const uint8_t side = q[2];
            const uint8_t level = q[3];
            const int32_t off = At<int32_t>(q, 4);
            const int32_t vol = static_cast<int32_t>(At<uint32_t>(q, 8));
            const uint8_t ev = q[12];
            // A change with values out of range is skipped, but its 16 bytes are still consumed.
            if (level >= 1 && level <= 10 && ev >= 1 && ev <= 3 && side <= 1) {
                double* px = side == 0 ? r.bidPx : r.askPx;
                int32_t* vl = side == 0 ? r.bidVol : r.askVol;
                int& d = depth[side];
                const int L = level;
                if (ev == 1) {
                    if (!Empty(px[L - 1], vl[L - 1]) && L <= d) {
                        // Works from the deepest level up so nothing is overwritten before it is
                        // copied: inserting at level 2 with depth 5 moves levels 5 to 2 into 6 to
                        // 3.
                        for (int k = d; k >= L; --k) {
                            if (k < 10) {
                                px[k] = px[k - 1];
                                vl[k] = vl[k - 1];
                            }
                        }
                    }
                    px[L - 1] = price(off);
                    vl[L - 1] = vol;
                    // Tests the values just written: an empty entry inserted at level 5 does not
                    // deepen the book.
                    if (!(L == 5 && Empty(px[4], vl[4])) && d < 10) ++d;
                } else if (ev == 2) {
                    px[L - 1] = price(off);
                    vl[L - 1] = vol;
                } else {
                    // Deleting level 2 at depth 5 moves levels 3 to 5 up by one, clears level 5
                    // and leaves depth 4.
                    for (int k = L; k < d; ++k) {
                        px[k - 1] = px[k];
                        vl[k - 1] = vl[k];
                    }
                    if (d > 0) {
                        px[d - 1] = 0.0;
                        vl[d - 1] = 0;
                        --d;
                    }
                }
            }
        } else if (id == 0x1002) {
            const int32_t vchg = At<int32_t>(q, 6);
            r.lastPx = price(At<int32_t>(q, 2));
            // The change is signed; a negative one lowers the total through unsigned wraparound,
            // so 100 and -1 give 99.
            r.volume += static_cast<uint32_t>(vchg);
            r.openInterest += static_cast<double>(At<int64_t>(q, 18));
            r.turnover = r.turnover + amount(vchg, At<int64_t>(q, 10));
        } else if (id == 0x1011) {
            // Replaces the old high without comparing the two.
            r.highest = price(At<int32_t>(q, 2));
        } else if (id == 0x1012) {
            r.lowest = price(At<int32_t>(q, 2));
        } else {
            const int32_t vchg = At<int32_t>(q, 2);
            const double a = amount(vchg, At<int64_t>(q, 6));
            if (id == 0x1019) {
                // Added as unsigned because signed overflow would be undefined behaviour.
                r.bidTotVol = static_cast<int32_t>(static_cast<uint32_t>(r.bidTotVol) + static_cast<uint32_t>(vchg));
                r.bidTotAmount = r.bidTotAmount + a;
            } else {
                r.askTotVol = static_cast<int32_t>(static_cast<uint32_t>(r.askTotVol) + static_cast<uint32_t>(vchg));
                r.askTotAmount = r.askTotAmount + a;
            }
        }
        p += size;
    }
    (void)malformed;
    // Instruments with this text in their id skip the book check, so their changes are kept
    // whatever the order of prices.
    if (r.id.find("TAS") != std::string::npos) return RefResult::Applied;

    bool bad = false;
    // Compares neighbours among the first five levels. Equal prices count as bad, and a pair with
    // an empty level is passed over.
    for (int j = 0; j < 4 && !bad; ++j) {
        bad =
            !Empty(r.bidPx[j], r.bidVol[j]) && !Empty(r.bidPx[j + 1], r.bidVol[j + 1]) && r.bidPx[j] <= r.bidPx[j + 1];
    }
    for (int j = 0; j < 4 && !bad; ++j) {
        bad =
            !Empty(r.askPx[j], r.askVol[j]) && !Empty(r.askPx[j + 1], r.askVol[j + 1]) && r.askPx[j] >= r.askPx[j + 1];
    }
    if (!bad) {
        // The best bid must be below the best ask, so 70010 against 70010 is undone; a one-sided
        // book passes.
        bad = !Empty(r.bidPx[0], r.bidVol[0]) && !Empty(r.askPx[0], r.askVol[0]) && r.bidPx[0] >= r.askPx[0];
    }
    if (bad) {
        // The old change number returns too: after frame 101 is undone, 102 is a gap.
        r = saved;
        return RefResult::Undone;
    }
    return RefResult::Applied;
}

}  // namespace simtest
