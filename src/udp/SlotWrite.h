// Seqlock bump around one record's writes: the slot's word is odd from Begin to End, so
// a reader of the shared table can tell a whole copy from a torn one. The decoder begins
// before its first write to a record and its caller ends after the decoder returns, so no
// return path needs its own end and the build without readers carries no trace of it.
#pragma once

#include <cstdint>

#include "mdfeed/mdshm.h"

class SlotWrite {
public:
    void Begin(uint64_t* pSeqs, uint32_t slot) {
        m_pSeq = pSeqs + slot;
        m_odd = mdshm_slot_write_begin(m_pSeq);
    }
    // No effect unless a write began.
    void End() {
        if (m_pSeq == nullptr) return;
        mdshm_slot_write_end_from(m_pSeq, m_odd);
        m_pSeq = nullptr;
    }

private:
    uint64_t* m_pSeq = nullptr;
    uint64_t m_odd = 0;
};
