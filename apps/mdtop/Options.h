// mdtop's command line and where the key files come from: the publisher's configuration
// file (keys shm_table_key_file, shm_ring_key_file, shm_companion_key_file), then the
// options, which win.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mdtop {

struct Options {
    std::string configFile;
    std::string tableKeyFile;
    std::string ringKeyFile;
    std::string companionKeyFile;
    std::string connect;    // mdfanout's updates endpoint: a remote feed instead of shared memory
    std::string snapshots;  // its snapshot endpoint (default: the port after a tcp:// --connect)
    // Every --connect with its snapshot endpoint, in order (the first is connect/snapshots);
    // more than one: the fan-outs of several card hosts, merged.
    std::vector<std::pair<std::string, std::string>> remotes;
    // With --connect: the subscriber's silence limit, and CURVE (the fan-outs' public key and
    // this client's key pair, files of mdfanout --keygen; all empty: plain connections).
    int silenceMs = 2000;
    std::string curveServerKeyFile;
    std::string curvePublicKeyFile;
    std::string curveSecretKeyFile;
    double intervalSeconds = 0.5;
    bool help = false;
    bool version = false;
};

// The usage text, for --help; UsageSynopsis is its first lines, printed after a usage error.
std::string UsageText(const char* program);
std::string UsageSynopsis(const char* program);

// Reads the command line and the configuration file it names. False with a one-line
// `error` (no newline) on a bad option or value or an unreadable configuration file.
bool ParseOptions(int argc, char* const argv[], Options& options, std::string& error);

}  // namespace mdtop
