/*
 * Turns a key file into a 40-character string for SourceLink::Start, which takes an empty return
 * as failure and hands on the reason in *error.
 */
#include "KeyFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace mdfeed {

std::string ReadKeyFile(const std::string& path, bool secret, std::string* error, std::string* warning) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "key file " + path + ": " + strerror(errno);
        return "";
    }
    // A public key skips the permission test; a group-readable secret key sets *warning and is
    // still read.
    if (secret && (st.st_mode & 0077) != 0) {
        if (st.st_mode & 0004) {
            *error = "secret key file " + path + " is readable by others (chmod 600 it)";
            return "";
        }
        *warning = "secret key file " + path + " is readable by its group";
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // A file that can't be opened leaves line empty and fails here too.
    if (line.size() != 40) {
        *error = "key file " + path + " does not hold a 40-character Z85 key";
        return "";
    }
    return line;
}

}  // namespace mdfeed
