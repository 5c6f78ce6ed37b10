/*
 * Keeps a second publisher off the same segments by holding a non-blocking exclusive flock on each
 * key file that can be opened and locked. TryAcquire collects the descriptors and gives them all
 * back on a conflict; Acquire turns that conflict into a message and an exit, asking
 * CompanionWriterPid whom to name. The locks last as long as the descriptors in m_fds stay open.
 */
#include "runtime/ShmWriterGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void ShmWriterGuard::Acquire(const std::vector<std::string>& keyFiles, const ShmSettings& settings) {
    const std::string held = TryAcquire(keyFiles);
    if (held.empty()) return;
    const int pid = CompanionWriterPid(settings);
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
