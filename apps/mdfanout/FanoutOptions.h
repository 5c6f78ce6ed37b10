// mdfanout's settings: the long options of the command line, and the same keys (with `_` or
// `-`) in the [fanout] section of an INI file given with --config; the command line wins.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "mdfeed/mdfanout.h"
#include "mdfeed/mdshm.h"

namespace mdfanout {

struct FanoutOptions {
    std::string tableKey = MDSHM_DEFAULT_TABLE_KEY_FILE;
    std::string ringKey = MDSHM_DEFAULT_RING_KEY_FILE;
    std::string companionKey;  // empty: derived from the table key file
    std::string tapeKey;       // empty: derived from the table key file
    std::vector<std::string> updates;
    std::string snapshots = MDFANOUT_DEFAULT_SNAPSHOTS;
    size_t maxMessageBytes = 65536;
    int heartbeatMs = 100;
    int silenceMs = 1000;
    int sendHighWaterMark = 100000;
    int sendBuffer = -1;
    int spinUs = 1000;
    int coalesceUs = 50;
    int pgmRateKbps = 100000;  // multicast: ZeroMQ's default of 100 kbit/s carries 36 updates a second
    int pgmRecoveryMs = 2000;
    int idleSleepUs = 50;
    std::string curveSecretKey;  // the server's secret key file: CURVE on both sockets
    std::string curveAllowed;    // allowed client public keys, one a line
    std::string metricsDir;      // Prometheus figures into metricsDir/metricsName.prom (empty: none)
    std::string metricsName = "mdfanout";
};

// An epgm:// or pgm:// endpoint: PGM multicast.
bool IsMulticast(const std::string& endpoint);

// One setting by its name (the long option without dashes, as in the [fanout] section).
bool SetOption(FanoutOptions* o, const std::string& key, const std::string& value, std::string* error);

// The [fanout] section of an INI file; other sections (the publisher's) are skipped.
bool ReadConfig(const std::string& path, FanoutOptions* o, std::string* error);

// The usage text: on stdout for --help, on stderr after a mistake.
void Usage(FILE* out, const char* prog);

enum class CommandLine {
    Run,      // the options are complete and consistent
    Keygen,   // --keygen PREFIX: make a CURVE key pair and exit
    Help,     // --help was printed
    Version,  // --version: print it and exit
    Invalid   // a mistake, already reported on stderr
};

// argv[0] is the program's name as messages show it (without its path). --help and
// --version come before everything else; then the --config files, then the options on the command line over them, then
// the checks of the whole (CURVE needs both of its files, and cannot protect multicast). A mistake is one line on
// stderr (the caller adds the usage).
CommandLine ParseCommandLine(int argc, char* argv[], FanoutOptions* o, std::string* keygenPrefix);

}  // namespace mdfanout
