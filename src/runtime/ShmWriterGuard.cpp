#include "runtime/ShmWriterGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

std::string ShmWriterGuard::TryAcquire(const std::vector<std::string>& keyFiles) {
    // Drops locks from an earlier call first; flock treats a second open of the same file as a
    // rival even within one process. For the same reason a file listed twice would be reported as
    // held.
    Release();
    for (const std::string& file : keyFiles) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1) continue;  // the segment checks report a missing key file
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Kept because close may overwrite errno.
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                Release();
                return file;
            }
            continue;  // a file system without locks: no guard on it
        }
        m_fds.push_back(fd);
    }
    return "";
}

namespace {

// How long a lock held by a process that is ending (or no longer known) is waited for: the
// kernel keeps a killed process's locks until it has torn down its memory (about 12 ms with
// the default tape), far less than this.
constexpr int kDyingHolderWaitMs = 1500;
constexpr int kRetryMs = 5;

// The text of /proc/PID/NAME (its first 4 KiB), or "" when the process is gone.
std::string ProcText(int pid, const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    FILE* file = fopen(path, "re");
    if (file == nullptr) return "";
    char text[4096];
    const size_t n = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    return std::string(text, n);
}

// True when SIGKILL waits for `pid` (sent, but the process not yet scheduled to act on it).
bool KillPending(int pid) {
    const std::string status = ProcText(pid, "status");
    for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
        const size_t at = status.find(field);
        if (at == std::string::npos) continue;
        const unsigned long long mask = strtoull(status.c_str() + at + strlen(field), nullptr, 16);
        if ((mask & (1ull << (SIGKILL - 1))) != 0) return true;
    }
    return false;
}

// True when `pid` is ending: gone, a zombie, with the kernel's PF_EXITING flag set (a
// SIGKILL being carried out) or a SIGKILL waiting for it; false for a process that runs on.
bool IsEnding(int pid) {
    const std::string stat = ProcText(pid, "stat");
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags ...": comm may hold blanks and ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return true;
    char state = '?';
    unsigned long flags = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return true;
    constexpr unsigned long kPfExiting = 0x4;
    return state == 'Z' || state == 'X' || (flags & kPfExiting) != 0 || KillPending(pid);
}

}  // namespace

void ShmWriterGuard::Acquire(const std::vector<std::string>& keyFiles, const ShmSettings& settings) {
    std::string held = TryAcquire(keyFiles);
    if (held.empty()) return;
    int pid = CompanionWriterPid(settings);
    // A restart right after a crash finds the lock still held by the dying process: wait for
    // it a bounded time; a holder that runs on is refused after a second look a moment later
    // (the kernel's steps between taking the signal and marking the process exiting show neither).
    bool secondLook = true;
    for (int waited = 0; waited < kDyingHolderWaitMs; waited += kRetryMs) {
        if (pid > 0 && !IsEnding(pid)) {
            if (!secondLook) break;
            secondLook = false;
        }
        usleep(kRetryMs * 1000);
        held = TryAcquire(keyFiles);
        if (held.empty()) return;
        pid = CompanionWriterPid(settings);
    }
    if (pid > 0) {
        fprintf(stderr, "another mdpublisher (pid %d) publishes on %s; nothing was written\n", pid, held.c_str());
    } else {
        fprintf(stderr, "another mdpublisher (pid unknown) publishes on %s; nothing was written\n", held.c_str());
    }
    exit(1);
}

void ShmWriterGuard::Release() {
    for (int fd : m_fds) close(fd);  // closing drops the lock
    m_fds.clear();
}

int CompanionWriterPid(const ShmSettings& settings) {
    char err[256];
    const mdshm_companion* companion = static_cast<const mdshm_companion*>(
        mdshm_attach_companion(settings.tableKeyFile.c_str(), settings.companionKeyFile.c_str(), err, sizeof err));
    if (companion == nullptr) return 0;
    // Magic is read with acquire order before the pid, so a segment never completed by a writer
    // yields 0. Below, kill with signal 0 only probes: EPERM still means that the process exists,
    // under another user.
    const int pid = __atomic_load_n(&companion->header.magic, __ATOMIC_ACQUIRE) == MDSHM_MAGIC
                        ? __atomic_load_n(&companion->header.writer_pid, __ATOMIC_RELAXED)
                        : 0;
    shmdt(companion);
    // The holder may not have written its pid yet: name only a process that exists.
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return 0;
    return pid;
}
