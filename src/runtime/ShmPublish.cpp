/*
 * Turns key files into System V shared-memory segments, refuses those that do not fit, and
 * publishes slot numbers on the update ring. ShmKeyOf derives a key, the size checks compare a
 * segment already on that key with the expected size, and AttachShm creates or reuses the segment
 * and maps it; create_shm chains these for a single segment. A failure in this chain prints a
 * report and ends the process, so callers have no error value to test. ring_md works on memory
 * already attached and keeps its position in the caller's index.
 */
#include "runtime/ShmPublish.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::string DefaultDriverHint(const std::string& keyFile) {
    return "hint: the segment key comes from the file " + keyFile + ", which must exist (create it with: touch " +
           keyFile +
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
    // Must come first: perror reads errno, which the string and stdio calls below may change.
    perror(what);
    if (withHint) {
        // The default text ends in a newline of its own; a configured one gets it added here.
        const std::string hint = settings.driverHint.empty() ? DefaultDriverHint(fname) : settings.driverHint + "\n";
        fputs(hint.c_str(), stderr);
    }
    const std::string contact = settings.contactLine.empty() ? DefaultContactLine() : settings.contactLine + "\n";
    fputs(contact.c_str(), stderr);
    exit(1);
}

// A refusal of our own: the reason, then the contact line.
[[noreturn]] void RefuseShm(const std::string& reason, const ShmSettings& settings) {
    fputs(reason.c_str(), stderr);
    const std::string contact = settings.contactLine.empty() ? DefaultContactLine() : settings.contactLine + "\n";
    fputs(contact.c_str(), stderr);
    exit(1);
}

// Returns a copy, because getpwuid reuses static storage: one report can then hold the names of
// two users. A uid without an account entry is shown as its number.
std::string UserName(unsigned uid) {
    const struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string GroupName(unsigned gid) {
    const struct group* gr = getgrgid(static_cast<gid_t>(gid));
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// A segment of our key that another user made (earlier releases ran as root) refuses this
// one: name its owner and how to hand the key over, instead of a bare "Permission denied".
[[noreturn]] void FailForeignShm(key_t key, const char* fname, const ShmSettings& settings) {
    const int error = errno;
    perror("failed to access memory");
    // Size 0 and no flags ask for no access rights, so this finds the id even where the attach was
    // refused.
    const int id = shmget(key, 0, 0);
    unsigned uid = 0, gid = 0, mode = 0;
    if (id == -1 || mdshm_segment_perm(id, &uid, &gid, &mode) != 0) {
        // The segment may have vanished or its owner may be unreadable; the lookups above have
        // overwritten errno, so the first refusal is put back for the general report.
        errno = error;
        FailShm("failed to access memory", fname, true, settings);
    }
    char reason[768];
    snprintf(reason, sizeof reason,
             "the segment of key file %s (id %d) belongs to user %s, group %s (mode %04o), not to this user (%s): "
             "another user made it (earlier releases ran as root); stop its readers and remove it with: ipcrm -m %d "
             "(this program makes it again), or run as its owner\n",
             fname, id, UserName(uid).c_str(), GroupName(gid).c_str(), mode, UserName(geteuid()).c_str(), id);
    RefuseShm(reason, settings);
}

}  // namespace

const std::string& CompanionKeySourceFile(const ShmSettings& settings) {
    return settings.companionKeyFile.empty() ? settings.tableKeyFile : settings.companionKeyFile;
}

// Must test the same setting as CompanionKeySourceFile: the table key file combined with
// SHM_PROJECT_ID would yield the table's own key.
int CompanionProjectId(const ShmSettings& settings) {
    return settings.companionKeyFile.empty() ? MDSHM_COMPANION_PROJECT_ID : SHM_PROJECT_ID;
}

const std::string& TapeKeySourceFile(const ShmSettings& settings) {
    return settings.tapeKeyFile.empty() ? settings.tableKeyFile : settings.tapeKeyFile;
}

int TapeProjectId(const ShmSettings& settings) {
    return settings.tapeKeyFile.empty() ? MDSHM_TAPE_PROJECT_ID : SHM_PROJECT_ID;
}

key_t ShmKeyOf(const char* fname, const ShmSettings& settings, int projectId) {
    const key_t key = ftok(fname, projectId);
    if (key == -1) FailShm("failed to attach memory", fname, true, settings);
    struct stat st;
    // ftok accepts any existing path, directories included, so the file type needs its own test.
    if (stat(fname, &st) == 0 && !S_ISREG(st.st_mode)) {
        RefuseShm("segment key file " + std::string(fname) + " is not a regular file: name a plain file (touch it)\n",
                  settings);
    }
    return key;
}

namespace {

// An existing segment of `key` whose size is not `size`: its id and size. Absent, or not ours
// to see (shmget reports it when attaching): false.
bool OtherSizedSegment(key_t key, u_int32_t size, int* id, struct shmid_ds* info) {
    *id = shmget(key, 0, 0);
    // shm_segsz holds the size asked for at creation, not rounded up to whole pages, so an exact
    // comparison works. The caller may read info only after a true result.
    return *id != -1 && shmctl(*id, IPC_STAT, info) == 0 && info->shm_segsz != size;
}

}  // namespace

void CheckShmSize(key_t key, const char* fname, u_int32_t size, const ShmSettings& settings, int projectId) {
    int id = -1;
    struct shmid_ds info;
    // Also returns when no segment exists yet, so passing this check does not mean there is one.
    if (!OtherSizedSegment(key, size, &id, &info)) return;
    char reason[640];
    if (projectId != SHM_PROJECT_ID) {
        snprintf(reason, sizeof reason,
                 "the companion segment's key, derived from key file %s, is taken by another segment (id %d, %zu "
                 "bytes, expected %u); nothing was written; name a companion key file of its own with "
                 "shm_companion_key_file in the [config] section (touch the file first), or remove that segment "
                 "with: ipcrm -m %d\n",
                 fname, id, static_cast<size_t>(info.shm_segsz), size, id);
        RefuseShm(reason, settings);
    }
    snprintf(reason, sizeof reason,
             "the segment of key file %s (id %d) has %zu bytes, expected %u: it is not this segment (swapped key "
             "files?); nothing was written; remove it with: ipcrm -m %d\n",
             fname, id, static_cast<size_t>(info.shm_segsz), size, id);
    RefuseShm(reason, settings);
}

// Kept apart from CheckShmSize, whose report for a derived key would point the user to the
// companion's option instead of the tape's.
void CheckTapeSize(key_t key, const char* fname, u_int32_t size, const ShmSettings& settings) {
    int id = -1;
    struct shmid_ds info;
    if (!OtherSizedSegment(key, size, &id, &info)) return;
    // The tape's size follows shm_tape_entries, which may have changed since it was made.
    char reason[768];
    snprintf(reason, sizeof reason,
             "the tape segment of key file %s%s (id %d) has %zu bytes, expected %u for shm_tape_entries: it was made "
             "with another shm_tape_entries, or is another segment; nothing was written; stop its readers and "
             "remove it with: ipcrm -m %d (or name a tape key file of its own with shm_tape_key_file)\n",
             fname, TapeProjectId(settings) == SHM_PROJECT_ID ? "" : " (derived key)", id,
             static_cast<size_t>(info.shm_segsz), size, id);
    RefuseShm(reason, settings);
}

char* AttachShm(key_t key, const char* fname, u_int32_t size, const ShmSettings& settings, int projectId) {
    // Without IPC_EXCL an existing segment is reused with its contents and its old permissions;
    // the mode counts only at creation. The mask keeps stray mode bits from acting as shmget
    // flags: 01640 becomes 0640.
    const int id = shmget(key, size, IPC_CREAT | (settings.mode & 0777));
    if (id == -1 && errno == EACCES) FailForeignShm(key, fname, settings);
    if (id == -1) FailShm("failed to access memory", fname, true, settings);
    CheckShmSize(key, fname, size, settings, projectId);  // shmget accepts a larger existing segment
    void* data = shmat(id, nullptr, 0);
    // shmat reports failure as address -1, not null.
    if (data == reinterpret_cast<void*>(-1)) FailShm("failed to attach memory", fname, false, settings);
    return static_cast<char*>(data);
}

// Different files can still collide, since ftok folds only part of the inode and device numbers
// into the key.
void CheckDistinctKeys(key_t a, const char* fileA, key_t b, const char* fileB, const ShmSettings& settings) {
    if (a != b) return;
    char reason[512];
    snprintf(reason, sizeof reason,
             "key files %s and %s give the same segment key 0x%x: the segments would overlap; name different "
             "files\n",
             fileA, fileB, static_cast<unsigned>(a));
    RefuseShm(reason, settings);
}

char* create_shm(const char* fname, u_int32_t size, const ShmSettings& settings) {
    const key_t key = ShmKeyOf(fname, settings);
    // Checked before attaching because shmget fails with a bare EINVAL on an existing segment
    // smaller than size; AttachShm checks again in case one appeared in between.
    CheckShmSize(key, fname, size, settings);
    return AttachShm(key, fname, size, settings);
}

// Takes the address AttachShm returned. The segment and its contents stay in the kernel for other
// processes and the next run.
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
    // The next position may still hold an entry from the previous lap. If the new entry became
    // visible first, a reader could step past it and take that old entry for news. With index
    // 65535 and instNo 12, the marker goes to slot 0, then 12 to slot 65535, and index becomes 0.
    std::atomic_ref<uint16_t>(ring[next]).store(RING_END_MARKER, std::memory_order_relaxed);
    // The release store makes the marker visible no later than the entry. instNo is cut to 16 bits
    // and must stay below 65535, which readers would take for the end marker.
    std::atomic_ref<uint16_t>(ring[index]).store(static_cast<uint16_t>(instNo), std::memory_order_release);
    index = next;
}
