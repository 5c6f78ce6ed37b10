// One writer per set of segments: an exclusive flock on every key file, held for the
// run. The kernel drops it when the holder ends in any way (SIGKILL included), so a
// dead publisher never blocks a restart (one that is still dying is waited for).
#pragma once

#include <string>
#include <vector>

#include "runtime/ShmPublish.h"

class ShmWriterGuard {
public:
    ShmWriterGuard() = default;
    ~ShmWriterGuard() { Release(); }
    ShmWriterGuard(const ShmWriterGuard&) = delete;
    ShmWriterGuard& operator=(const ShmWriterGuard&) = delete;

    // Locks every file or ends the process with status 1 and
    // "another mdpublisher (pid N) publishes on FILE"; nothing is locked on return otherwise.
    // A lock held by a process that is ending (killed, tearing down) or unknown is waited for
    // up to 1.5 s first.
    void Acquire(const std::vector<std::string>& keyFiles, const ShmSettings& settings);
    // The same without ending the process: the file another writer holds, or "" when all are ours.
    std::string TryAcquire(const std::vector<std::string>& keyFiles);
    void Release();

private:
    std::vector<int> m_fds;
};

// The pid a running writer left in the companion segment of these settings; 0 when unknown.
int CompanionWriterPid(const ShmSettings& settings);
