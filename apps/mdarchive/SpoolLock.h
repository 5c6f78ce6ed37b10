// One archiver per spool folder: an exclusive flock on FOLDER/.mdarchive.lock, held for the
// run, with the holder's pid in the file. Two archivers on one folder would send each other's
// batches twice and remove files the other still reads. The kernel drops the lock when the
// holder ends in any way, so a crashed archiver never blocks its restart.
#pragma once

#include <string>

namespace mdarchive {

class SpoolLock {
public:
    SpoolLock() = default;
    ~SpoolLock();
    SpoolLock(const SpoolLock&) = delete;
    SpoolLock& operator=(const SpoolLock&) = delete;

    // Takes the folder's lock; false with "another mdarchive (pid N) uses the spool folder DIR"
    // (or why the lock file cannot be used) in `error`.
    bool Acquire(const std::string& dir, std::string* error);

private:
    int m_fd = -1;
};

}  // namespace mdarchive
