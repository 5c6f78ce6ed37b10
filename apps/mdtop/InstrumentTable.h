// The instruments mdtop shows: the last consistent copy of each record in use, its
// updates per second, and the rows of the table view sorted and filtered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mdfeed/commonheader.h"

namespace mdtop {

enum class SortKey { Activity, Id };

struct InstrumentRow {
    uint32_t slot = 0;
    instrument record{};
    double updatesPerSecond = 0;
    // For the rate: the change number and time of the previous reading.
    uint32_t lastChangeNo = 0;
    double lastSeen = -1;
};

// "SHFE" for slots 0..16383, "INE" above; the slot rule, not the record's type field,
// which the handler sets only with the first incremental message.
const char* ExchangeOfSlot(uint32_t slot);
// The exchange's own instrument number of a slot.
uint32_t InstrumentNumberOfSlot(uint32_t slot);
// The id as text: at most 15 characters, up to the first NUL.
std::string_view IdOf(const instrument& record);
// Whether the record belongs to a subscribed instrument (an id not empty and not blank).
bool IsSubscribed(const instrument& record);

class InstrumentTable {
public:
    // Takes one consistent copy of a record read at `now` (seconds). The rate is the
    // change numbers advanced since the previous reading over the time between, smoothed
    // over a few readings; a change number that goes back (a new snapshot) restarts it.
    void Update(uint32_t slot, const instrument& record, double now);
    // Drops the instruments whose slots are not in use any more.
    void Retain(const std::vector<uint32_t>& slotsInUse);

    // The rows whose id starts with `prefix` (ASCII case ignored), sorted by `key`: most
    // updates per second first (then by slot), or by exchange and id.
    std::vector<const InstrumentRow*> Rows(std::string_view prefix, SortKey key) const;
    const InstrumentRow* Find(uint32_t slot) const;
    size_t Size() const { return m_rows.size(); }

private:
    std::vector<InstrumentRow> m_rows;  // by slot
};

}  // namespace mdtop
