// The writer of the tape: every published record whole, at its ring position, so that a
// reader that keeps up sees every change and not only the state a slot holds when it gets
// there. Driver thread only; written in the same turn as the ring entry, just after it and
// before the ring count that announces both.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/BaseDataType.h"
#include "common/ThreadSanitizer.h"
#include "mdfeed/mdshm.h"
#include "udp/PrefetchForWrite.h"

class ShmTape {
public:
    static constexpr uint32_t LINES_PER_ENTRY = MDSHM_TAPE_ENTRY_BYTES / 64;
    // Entries brought in owned ahead of the writer: a tape far larger than the caches would
    // otherwise cost a read-for-ownership miss per line, paid at the next turn's full fence.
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
    // The 32-byte copy, on by default where the core has AVX (off: to measure what it saves).
    void WideCopy(bool on) { m_avx = on && __builtin_cpu_supports("avx"); }
    uint64_t Entries() const { return m_mask + 1; }

    // (T3): the run about to start, before the companion publishes its run id.
    void StartRun(uint64_t runId);

    // (T1) (T2): entry `position` whole, after the ring entry; the ring count then announces it.
    [[gnu::always_inline]] void Append(const instrument& record, uint32_t slot, uint64_t position, uint64_t epoch,
                                       uint64_t recvNs = 0, uint32_t pubDelayNs = 0) {
        __atomic_thread_fence(__ATOMIC_RELEASE);
        mdshm_tape_entry* e = &m_pEntries[position & m_mask];
#ifdef MDFEED_TSAN
        mdshm_tape_entry staged;
        memset(&staged, 0, sizeof staged);
        Fill(staged, record, slot, position, epoch, recvNs, pubDelayNs);
        const uint64_t* from = reinterpret_cast<const uint64_t*>(&staged);
        uint64_t* to = reinterpret_cast<uint64_t*>(e);
        for (size_t i = 0; i < MDSHM_TAPE_COPY_BYTES / 8; ++i) __atomic_store_n(&to[i], from[i], __ATOMIC_RELAXED);
#else
        Fill(*e, record, slot, position, epoch, recvNs, pubDelayNs);
#endif
        if (MD_LIKELY(m_prefetchForWrite)) {
            const char* ahead = reinterpret_cast<const char*>(&m_pEntries[(position + PREFETCH_AHEAD) & m_mask]);
            for (uint32_t i = 0; i < LINES_PER_ENTRY; ++i) PrefetchOwned(ahead + 64 * i);
        }
    }

private:
    // The record in 32-byte moves where the core has AVX (one store a cycle whatever its
    // width: half the stores), else in 21 16-byte moves. A plain memcpy of 336 bytes becomes
    // `rep movsq`, whose start-up cost (about 40 ns here) was most of the tape's.
    static void CopyRecordAvx(void* to, const void* from);
    template <size_t... I>
    [[gnu::always_inline]] static void CopyRecord(__m128i* to, const char* from, std::index_sequence<I...>) {
        ((_mm_storeu_si128(to + I, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from) + I))), ...);
    }
    [[gnu::always_inline]] void Fill(mdshm_tape_entry& e, const instrument& record, uint32_t slot, uint64_t position,
                                     uint64_t epoch, uint64_t recvNs, uint32_t pubDelayNs) {
        e.position = position;
        e.epoch = epoch;
        e.slot = slot;
        e.pub_delay_ns = pubDelayNs;
        e.recv_ns = recvNs;
        static_assert(sizeof(instrument) % sizeof(__m128i) == 0);
        if (MD_LIKELY(m_avx)) {
            CopyRecordAvx(&e.record, &record);
            return;
        }
        CopyRecord(reinterpret_cast<__m128i*>(&e.record), reinterpret_cast<const char*>(&record),
                   std::make_index_sequence<sizeof(instrument) / sizeof(__m128i)>());
    }

    mdshm_tape_header* m_pHeader = nullptr;
    mdshm_tape_entry* m_pEntries = nullptr;
    uint64_t m_mask = 0;
    bool m_prefetchForWrite = CpuPrefetchesForWrite();
    bool m_avx = __builtin_cpu_supports("avx");
};
