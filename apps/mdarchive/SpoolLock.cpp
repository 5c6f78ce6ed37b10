#include "SpoolLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mdarchive {

SpoolLock::~SpoolLock() {
    if (m_fd >= 0) close(m_fd);  // closing drops the lock
}

bool SpoolLock::Acquire(const std::string& dir, std::string* error) {
    // The folder is made here when missing (as the spool would make it), mode 0750.
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        *error = "cannot make the spool folder " + dir + ": " + strerror(errno);
        return false;
    }
    const std::string path = dir + "/.mdarchive.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        *error = "cannot open the spool folder's lock file " + path + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        char text[32] = "";
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        close(fd);
        if (saved != EWOULDBLOCK) {
            *error = "cannot lock the spool folder's lock file " + path + ": " + strerror(saved);
            return false;
        }
        const long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
        *error = "another mdarchive (pid " + (pid > 0 ? std::to_string(pid) : std::string("unknown")) +
                 ") uses the spool folder " + dir + "; nothing was done";
        return false;
    }
    // The holder's pid for the next one's message; the lock, not the text, is what counts.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // Still locked: only the next one's message lacks the pid.
    }
    m_fd = fd;
    return true;
}

}  // namespace mdarchive
