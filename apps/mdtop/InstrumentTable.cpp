/*
 * Keeps the rows in one vector sorted by slot, so finding a row or the place for a new one is a
 * binary search. Each update compares the new copy with the row's previous one to get the rate,
 * and only then replaces it. The filtered and sorted views are pointers into that vector, so they
 * hold only until a row is next inserted or removed.
 */
#include "InstrumentTable.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace mdtop {

namespace {

constexpr uint32_t kIneFirstSlot = 16384;
constexpr uint32_t kSlotCount = MDFEED_INSTRUMENT_SLOTS;
// Weight of the newest interval in the smoothed rate.
constexpr double kRateWeight = 0.5;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // tolower is defined for unsigned char values and EOF only, so a plain char that may be
        // negative is converted first.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

const char* ExchangeOfSlot(uint32_t slot) { return slot < kIneFirstSlot ? "SHFE" : "INE"; }

// INE numbers count down from the last slot: with 20480 slots, slot 20479 is number 0 and slot
// 20470 is number 9.
uint32_t InstrumentNumberOfSlot(uint32_t slot) { return slot < kIneFirstSlot ? slot : kSlotCount - 1 - slot; }

std::string_view IdOf(const instrument& record) {
    const char* id = reinterpret_cast<const char*>(record.inst_id);
    // The view points into the record and must not outlive it. The search stops one byte short of
    // the field's end, so an id without a NUL stays bounded.
    return std::string_view(id, strnlen(id, sizeof(record.inst_id) - 1));
}

bool IsSubscribed(const instrument& record) { return record.inst_id[0] != 0 && record.inst_id[0] != ' '; }

void InstrumentTable::Update(uint32_t slot, const instrument& record, double now) {
    auto it = std::lower_bound(m_rows.begin(), m_rows.end(), slot,
                               [](const InstrumentRow& row, uint32_t s) { return row.slot < s; });
    if (it == m_rows.end() || it->slot != slot) {
        it = m_rows.insert(it, InstrumentRow{});
        it->slot = slot;
    }
    InstrumentRow& row = *it;
    // Must come before the record is overwritten below. A new row has lastSeen -1 and so starts at
    // rate 0, as does a slot whose id changed.
    const bool sameInstrument = row.lastSeen >= 0 && IdOf(row.record) == IdOf(record);
    if (sameInstrument && record.change_no >= row.lastChangeNo && now > row.lastSeen) {
        // From a rate of 0, 50 changes in 0.5 s make 100 per second and a smoothed 50; the same
        // again makes 75.
        const double rate = (record.change_no - row.lastChangeNo) / (now - row.lastSeen);
        row.updatesPerSecond = kRateWeight * rate + (1 - kRateWeight) * row.updatesPerSecond;
    } else if (!sameInstrument || record.change_no < row.lastChangeNo) {
        row.updatesPerSecond = 0;
    }
    row.record = record;
    row.lastChangeNo = record.change_no;
    row.lastSeen = now;
}

void InstrumentTable::Retain(const std::vector<uint32_t>& slotsInUse) {
    // The binary search needs slotsInUse in ascending order.
    std::erase_if(m_rows, [&](const InstrumentRow& row) {
        return !std::binary_search(slotsInUse.begin(), slotsInUse.end(), row.slot);
    });
}

std::vector<const InstrumentRow*> InstrumentTable::Rows(std::string_view prefix, SortKey key) const {
    std::vector<const InstrumentRow*> rows;
    rows.reserve(m_rows.size());
    for (const InstrumentRow& row : m_rows) {
        if (StartsWithIgnoringCase(IdOf(row.record), prefix)) rows.push_back(&row);
    }
    if (key == SortKey::Activity) {
        // The rows arrive in slot order, and the stable sort keeps that order among equal rates.
        std::stable_sort(rows.begin(), rows.end(), [](const InstrumentRow* a, const InstrumentRow* b) {
            return a->updatesPerSecond > b->updatesPerSecond;
        });
    } else {
        std::stable_sort(rows.begin(), rows.end(), [](const InstrumentRow* a, const InstrumentRow* b) {
            const bool aShfe = a->slot < kIneFirstSlot, bShfe = b->slot < kIneFirstSlot;
            if (aShfe != bShfe) return aShfe;
            return IdOf(a->record) < IdOf(b->record);
        });
    }
    return rows;
}

const InstrumentRow* InstrumentTable::Find(uint32_t slot) const {
    auto it = std::lower_bound(m_rows.begin(), m_rows.end(), slot,
                               [](const InstrumentRow& row, uint32_t s) { return row.slot < s; });
    return it != m_rows.end() && it->slot == slot ? &*it : nullptr;
}

}  // namespace mdtop
