#include "runtime/ShmPublish.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

std::string DefaultDriverHint(const std::string& keyFile) {
    return "hint: the segment key comes from the file " + keyFile +
           ", which must exist (create it with: touch " + keyFile +
           ", or name another file in the [config] section); if the kernel refused the segment, an "
           "existing one with the same key may have another size or owner (see ipcs -m). See README.md, "
           "section \"Shared memory\".\n";
}

std::string DefaultContactLine() {
    return "for help, see README.md (section \"Troubleshooting\") and report the lines above to your "
           "market-data support.\n";
}

namespace {

[[noreturn]] void FailShm(const char* what, const char* fname, bool withHint, const ShmSettings& settings) {
    perror(what);
    if (withHint) {
        const std::string hint = settings.driverHint.empty() ? DefaultDriverHint(fname) : settings.driverHint + "\n";
        fputs(hint.c_str(), stderr);
    }
    const std::string contact = settings.contactLine.empty() ? DefaultContactLine() : settings.contactLine + "\n";
    fputs(contact.c_str(), stderr);
    exit(1);
}

}  // namespace

char* create_shm(const char* fname, u_int32_t size, const ShmSettings& settings) {
    const key_t key = ftok(fname, SHM_PROJECT_ID);
    if (key == -1) FailShm("failed to attach memory", fname, true, settings);
    const int id = shmget(key, size, IPC_CREAT | (settings.mode & 0777));
    if (id == -1) FailShm("failed to access memory", fname, true, settings);
    void* data = shmat(id, nullptr, 0);
    if (data == reinterpret_cast<void*>(-1)) FailShm("failed to attach memory", fname, false, settings);
    return static_cast<char*>(data);
}

void free_shm(char* data) {
    if (shmdt(data) == -1) {
        perror("failed to free memory");
        exit(1);
    }
}

void ring_md(char* pRingBuf, uint16_t& index, uint32_t instNo) {
    // Every write to the record happens before the entry that announces it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint16_t* ring = reinterpret_cast<uint16_t*>(pRingBuf);
    const uint16_t next = static_cast<uint16_t>(index + 1);  // 65535 wraps to slot 0
    std::atomic_ref<uint16_t>(ring[next]).store(RING_END_MARKER, std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(ring[index]).store(static_cast<uint16_t>(instNo), std::memory_order_release);
    index = next;
}
