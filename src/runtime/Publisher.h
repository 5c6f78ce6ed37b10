// How the driver owns the table and announces updates, chosen at build time:
// the library build hands a pointer into a private table to the user callback;
// the standalone build (MDFEED_SHM_PUBLISH) keeps the table in shared memory and
// writes slot numbers to the update ring.
#pragma once

#include <cstdint>

#include "mdfeed/commonheader.h"

#if MDFEED_SHM_PUBLISH
#include "runtime/ShmPublish.h"
#else
#include "runtime/UpdateCallback.h"
#endif

#if MDFEED_SHM_PUBLISH

class Publisher {
public:
    // Attaches the ring (before the table) and marks every slot as the end.
    int Open(const char* configfile);
    share_t* AcquireTable();
    // Detaches the table, then the ring.
    void ReleaseTable(share_t* table);
    // Market data only: ids, times, types, order totals, highs, lows and counters stay
    // for readers until the snapshot thread clears the table.
    void ResetTable(share_t* table);
    void Publish(share_t*, uint32_t slot) { ring_md(m_pRingBuf, m_index, slot); }

private:
    ShmSettings m_settings;
    char* m_pRingBuf = nullptr;
    uint16_t m_index = 0;  // carried across passes
};

#else

class Publisher {
public:
    int Open(const char*) { return 0; }
    share_t* AcquireTable();
    void ReleaseTable(share_t* table);
    void ResetTable(share_t* table);
    void Publish(share_t* table, uint32_t slot) {
        if (void (*callback)(instrument*) = GetUpdateCallback()) callback(&table->instmts[slot]);
    }
};

#endif
