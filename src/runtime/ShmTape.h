// The writer of the tape: every published record whole, at its ring position, so that a
// reader that keeps up sees every change and not only the state a slot holds when it gets
// there. Driver thread only; written in the same turn as the ring entry, just before it.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/BaseDataType.h"
#include "mdfeed/mdshm.h"
#include "udp/PrefetchForWrite.h"

#if defined(__SANITIZE_THREAD__)
#define MDFEED_TAPE_ATOMIC_STORES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MDFEED_TAPE_ATOMIC_STORES 1
#endif
#endif

class ShmTape {
public:
    static constexpr uint32_t LINES_PER_ENTRY = MDSHM_TAPE_ENTRY_BYTES / 64;
    // Entries brought in owned ahead of the writer: a tape far larger than the caches would
    // otherwise cost a read-for-ownership miss per line, paid at the ring's full fence.
    static constexpr uint64_t PREFETCH_AHEAD = 4;

    // Takes a segment of MDSHM_TAPE_BYTES(entries) bytes (entries a power of two), writes
    // its header and touches every page, so the live path takes no page fault. The header's
    // run id stays as it was until StartRun.
    void Attach(void* segment, uint64_t entries);
    void Detach() {
        m_pHeader = nullptr;
        m_pEntries = nullptr;
        m_mask = 0;
    }
    bool Enabled() const { return m_pEntries != nullptr; }
    // The prefetch of the entries ahead, on by default where the core has PREFETCHW (off: to
    // measure what it saves).
    void PrefetchAhead(bool on) { m_prefetchForWrite = on && CpuPrefetchesForWrite(); }
    uint64_t Entries() const { return m_mask + 1; }

    // (T3): the run about to start, before the companion publishes its run id.
    void StartRun(uint64_t runId);

    // (T1) (T2): entry `position` whole; the caller's ring entry follows with its full fence.
    [[gnu::always_inline]] void Append(const instrument& record, uint32_t slot, uint64_t position, uint64_t epoch) {
        __atomic_thread_fence(__ATOMIC_RELEASE);
        mdshm_tape_entry* e = &m_pEntries[position & m_mask];
#ifdef MDFEED_TAPE_ATOMIC_STORES
        mdshm_tape_entry staged;
        memset(&staged, 0, sizeof staged);
        Fill(staged, record, slot, position, epoch);
        const uint64_t* from = reinterpret_cast<const uint64_t*>(&staged);
        uint64_t* to = reinterpret_cast<uint64_t*>(e);
        for (size_t i = 0; i < MDSHM_TAPE_COPY_BYTES / 8; ++i) __atomic_store_n(&to[i], from[i], __ATOMIC_RELAXED);
#else
        Fill(*e, record, slot, position, epoch);
#endif
        if (MD_LIKELY(m_prefetchForWrite)) {
            const char* ahead = reinterpret_cast<const char*>(&m_pEntries[(position + PREFETCH_AHEAD) & m_mask]);
            for (uint32_t i = 0; i < LINES_PER_ENTRY; ++i) PrefetchOwned(ahead + 64 * i);
        }
    }

private:
    [[gnu::always_inline]] static void Fill(mdshm_tape_entry& e, const instrument& record, uint32_t slot,
                                            uint64_t position, uint64_t epoch) {
        e.position = position;
        e.epoch = epoch;
        e.slot = slot;
        e.reserved0 = 0;
        e.reserved1 = 0;
        memcpy(&e.record, &record, sizeof(instrument));
    }

    mdshm_tape_header* m_pHeader = nullptr;
    mdshm_tape_entry* m_pEntries = nullptr;
    uint64_t m_mask = 0;
    bool m_prefetchForWrite = CpuPrefetchesForWrite();
};
