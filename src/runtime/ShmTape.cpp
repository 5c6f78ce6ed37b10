#include "runtime/ShmTape.h"

#include <unistd.h>

void ShmTape::Attach(void* segment, uint64_t entries) {
    m_pHeader = static_cast<mdshm_tape_header*>(segment);
    m_pEntries = reinterpret_cast<mdshm_tape_entry*>(static_cast<char*>(segment) + MDSHM_TAPE_HEADER_BYTES);
    m_mask = entries - 1;
    // Pages of a new segment are mapped at their first write: take those faults now.
    const long page = sysconf(_SC_PAGESIZE);
    char* bytes = reinterpret_cast<char*>(m_pEntries);
    const uint64_t size = entries * MDSHM_TAPE_ENTRY_BYTES;
    for (uint64_t at = 0; at < size; at += static_cast<uint64_t>(page > 0 ? page : 4096)) {
        __atomic_fetch_or(bytes + at, char{0}, __ATOMIC_RELAXED);
    }
    mdshm_tape_header& h = *m_pHeader;
    // A reader checks the shape only under the magic: shape first.
    __atomic_store_n(&h.version, MDSHM_TAPE_VERSION, __ATOMIC_RELAXED);
    __atomic_store_n(&h.header_bytes, MDSHM_TAPE_HEADER_BYTES, __ATOMIC_RELAXED);
    __atomic_store_n(&h.entry_bytes, MDSHM_TAPE_ENTRY_BYTES, __ATOMIC_RELAXED);
    __atomic_store_n(&h.entries, entries, __ATOMIC_RELAXED);
    __atomic_store_n(&h.magic, static_cast<uint64_t>(MDSHM_TAPE_MAGIC), __ATOMIC_RELEASE);
}

void ShmTape::StartRun(uint64_t runId) {
    if (m_pHeader != nullptr) __atomic_store_n(&m_pHeader->run_id, runId, __ATOMIC_RELEASE);
}
