// Seqlock bump around one record's writes: the slot's word is odd from construction to
// destruction, so a reader of the shared table can tell a whole copy from a torn one.
// Without words (the library build) it costs one branch at each end, always the same way
// in a process, so the predictor hides it.
#pragma once

#include <cstdint>

#include "mdfeed/mdshm.h"

class SlotWrite {
public:
    SlotWrite(uint64_t* pSeqs, uint32_t slot) : m_pSeq(pSeqs != nullptr ? pSeqs + slot : nullptr) {
        if (m_pSeq != nullptr) mdshm_slot_write_begin(m_pSeq);
    }
    ~SlotWrite() {
        if (m_pSeq != nullptr) mdshm_slot_write_end(m_pSeq);
    }
    SlotWrite(const SlotWrite&) = delete;
    SlotWrite& operator=(const SlotWrite&) = delete;

private:
    uint64_t* m_pSeq;
};
