// mdfanout's command line and its [fanout] section.
#include "FanoutOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "PromTextfile.h"

namespace mdfanout {

void Usage(FILE* out, const char* prog) {
    fprintf(out,
            "usage: %s [--config FILE] [--table-key-file FILE] [--ring-key-file FILE]\n"
            "          [--companion-key-file FILE] [--tape-key-file FILE]\n"
            "          [--updates ENDPOINT]... [--snapshots ENDPOINT] [--max-message-bytes N]\n"
            "          [--heartbeat-ms N] [--silence-ms N] [--sndhwm N] [--sndbuf N]\n"
            "          [--coalesce-us N] [--spin-us N] [--idle-sleep-us N]\n"
            "          [--pgm-rate-kbps N] [--pgm-recovery-ms N]\n"
            "          [--curve-secret-key FILE --curve-allowed FILE]\n"
            "          [--metrics-dir DIR [--metrics-name NAME]]\n"
            "          (--table-key, --ring-key, --companion-key, --tape-key: the same)\n"
            "       %s --keygen PREFIX     (writes PREFIX.key, mode 600, and PREFIX.pub)\n"
            "       %s --help | --version\n",
            prog, prog, prog);
}

namespace {

// Accepts `text` only when strtol consumes it to the end: "12ms" stops at 'm' and fails, and an
// empty text fails because `end` never moves. `*out` is written on success only.
bool ParseInt(const std::string& text, long min, long max, long* out) {
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
    // would otherwise reject a good number.
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    // A blank string has no first character to keep, and passing npos to substr as the start would
    // throw.
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

// rfind with position 0 can match only at the start, which makes it a prefix test; it is
// case-sensitive.
bool IsMulticast(const std::string& endpoint) {
    return endpoint.rfind("epgm://", 0) == 0 || endpoint.rfind("pgm://", 0) == 0;
}

// Serves both the config file and the command line. Single-valued settings overwrite the earlier
// value, so the later caller wins, while `updates` appends. When it returns false, `*error` holds
// the reason and `*o` is unchanged.
bool SetOption(FanoutOptions* o, const std::string& key, const std::string& value, std::string* error) {
    long v = 0;
    // Parses into `v` and words the error, so each branch may use `v` only after this returned
    // true. The ranges given below for int fields all fit an int, which is what makes the casts
    // lossless.
    auto number = [&](long min, long max) {
        if (ParseInt(value, min, max, &v)) return true;
        *error = key + " wants a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" +
                 value + "'";
        return false;
    };
    // The spelling every program shares (--table-key-file) and mdfanout's first one.
    if (key == "table-key" || key == "table-key-file") {
        o->tableKey = value;
    } else if (key == "ring-key" || key == "ring-key-file") {
        o->ringKey = value;
    } else if (key == "companion-key" || key == "companion-key-file") {
        o->companionKey = value;
    } else if (key == "tape-key" || key == "tape-key-file") {
        o->tapeKey = value;
    } else if (key == "updates") {
        // A comma-separated list in the file; repeated on the command line.
        size_t start = 0;
        // `<=` lets `start` reach the end after a trailing comma: "a, b," yields "a", then "b",
        // then an empty piece that is dropped. An empty value therefore adds no endpoint and is
        // not an error.
        while (start <= value.size()) {
            const size_t comma = value.find(',', start);
            const std::string one =
                Trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!one.empty()) o->updates.push_back(one);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (key == "snapshots") {
        o->snapshots = value;
    } else if (key == "max-message-bytes") {
        // The lower limit is whatever mdfanout_message_bytes gives for 1; the upper one is 64 MiB,
        // 67108864 bytes.
        if (!number(static_cast<long>(mdfanout_message_bytes(1)), 64L << 20)) return false;
        o->maxMessageBytes = static_cast<size_t>(v);
    } else if (key == "heartbeat-ms") {
        if (!number(1, 60000)) return false;
        o->heartbeatMs = static_cast<int>(v);
    } else if (key == "silence-ms") {
        if (!number(1, 3600000)) return false;
        o->silenceMs = static_cast<int>(v);
    } else if (key == "sndhwm") {
        // 0 is let through because ZeroMQ takes a high-water mark of 0 as no limit.
        if (!number(0, 100000000)) return false;
        o->sendHighWaterMark = static_cast<int>(v);
    } else if (key == "sndbuf") {
        // -1 is the default and means leave the buffer alone: FanoutSockets::Open sets ZMQ_SNDBUF
        // only for values above 0.
        if (!number(-1, 1L << 30)) return false;
        o->sendBuffer = static_cast<int>(v);
    } else if (key == "pgm-rate-kbps") {
        if (!number(1, 100000000)) return false;
        o->pgmRateKbps = static_cast<int>(v);
    } else if (key == "pgm-recovery-ms") {
        if (!number(1, 600000)) return false;
        o->pgmRecoveryMs = static_cast<int>(v);
    } else if (key == "coalesce-us") {
        if (!number(0, 10000000)) return false;
        o->coalesceUs = static_cast<int>(v);
    } else if (key == "spin-us") {
        if (!number(0, 10000000)) return false;
        o->spinUs = static_cast<int>(v);
    } else if (key == "idle-sleep-us") {
        if (!number(0, 1000000)) return false;
        o->idleSleepUs = static_cast<int>(v);
    } else if (key == "curve-secret-key") {
        o->curveSecretKey = value;
    } else if (key == "curve-allowed") {
        o->curveAllowed = value;
    } else if (key == "metrics-dir") {
        o->metricsDir = value;
    } else if (key == "metrics-name") {
        // Checked here because the name becomes part of a file path, metricsDir/metricsName.prom.
        if (!mdfeed_metrics::ValidMetricsName(value)) {
            *error = "metrics-name '" + value + "' is not usable (letters, digits, '_', '-', '.', '@', at most 64)";
            return false;
        }
        o->metricsName = value;
    } else {
        *error = "unknown setting '" + key + "'";
        return false;
    }
    return true;
}

// The [fanout] section of an INI file; other sections (the publisher's) are skipped.
bool ReadConfig(const std::string& path, FanoutOptions* o, std::string* error) {
    // Settings are applied line by line and reading stops at the first bad one, so after a failure
    // `*o` keeps what the earlier lines set.
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line, section;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // line's place in the file.
        ++number;
        line = Trim(line);
        // Comments are recognised only at the start of a line; a '#' after a value belongs to the
        // value.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // For "[fanout]" the bracket is at 7, so 6 characters are taken from position 1.
            // Without a ']' the name is empty and the lines up to the next header are skipped.
            section = Trim(line.substr(1, line.find(']') == std::string::npos ? 0 : line.find(']') - 1));
            continue;
        }
        // Comes before the check for '=', so other sections may hold lines of any form. Lines
        // ahead of the first header are skipped too.
        if (section != "fanout") continue;
        // The first '=' splits the line, so a value may itself contain '='.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = path + ":" + std::to_string(number) + ": no '=' in '" + line + "'";
            return false;
        }
        std::string key = Trim(line.substr(0, eq));
        // Makes heartbeat_ms and heartbeat-ms the same key, since SetOption knows only the dashed
        // form. Values keep their underscores.
        for (char& c : key)
            if (c == '_') c = '-';
        if (!SetOption(o, key, Trim(line.substr(eq + 1)), error)) {
            *error = path + ":" + std::to_string(number) + ": " + *error;
            return false;
        }
    }
    return true;
}

// Goes over the arguments three times, because a single getopt pass would apply settings in the
// order they were typed and a late --config would override the options before it. The checks of
// the whole run last, on the merged settings.
CommandLine ParseCommandLine(int argc, char* argv[], FanoutOptions* o, std::string* keygenPrefix) {
    // An entry ending in 0 makes getopt_long return 0, and its name is then passed to SetOption as
    // the key, so a new setting needs both an entry here and a branch there. The entries ending in
    // a letter are handled in the loop below.
    static const option longOptions[] = {
        {"config", required_argument, nullptr, 'C'},
        {"keygen", required_argument, nullptr, 'K'},
        {"table-key", required_argument, nullptr, 0},
        {"table-key-file", required_argument, nullptr, 0},
        {"ring-key-file", required_argument, nullptr, 0},
        {"companion-key-file", required_argument, nullptr, 0},
        {"tape-key-file", required_argument, nullptr, 0},
        {"ring-key", required_argument, nullptr, 0},
        {"companion-key", required_argument, nullptr, 0},
        {"tape-key", required_argument, nullptr, 0},
        {"updates", required_argument, nullptr, 0},
        {"snapshots", required_argument, nullptr, 0},
        {"max-message-bytes", required_argument, nullptr, 0},
        {"heartbeat-ms", required_argument, nullptr, 0},
        {"silence-ms", required_argument, nullptr, 0},
        {"sndhwm", required_argument, nullptr, 0},
        {"sndbuf", required_argument, nullptr, 0},
        {"coalesce-us", required_argument, nullptr, 0},
        {"pgm-rate-kbps", required_argument, nullptr, 0},
        {"pgm-recovery-ms", required_argument, nullptr, 0},
        {"spin-us", required_argument, nullptr, 0},
        {"idle-sleep-us", required_argument, nullptr, 0},
        {"curve-secret-key", required_argument, nullptr, 0},
        {"curve-allowed", required_argument, nullptr, 0},
        {"metrics-dir", required_argument, nullptr, 0},
        {"metrics-name", required_argument, nullptr, 0},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char* prog = argv[0];
    // --help and --version before any file is read.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) break;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            Usage(stdout, prog);
            return CommandLine::Help;
        }
        if (strcmp(argv[i], "--version") == 0) return CommandLine::Version;
    }
    // The file first, so that options on the command line override it.
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--config") == 0) {
            std::string error;
            // Several files are applied in the order given: a later one overrides single values
            // and adds to the endpoints.
            if (!ReadConfig(argv[i + 1], o, &error)) {
                fprintf(stderr, "mdfanout: %s\n", error.c_str());
                return CommandLine::Invalid;
            }
        }
    }
    std::vector<std::string> fileUpdates;
    // Sets the endpoints from the files aside, because SetOption appends. With A and B in the file
    // and --updates C, the result is C alone, not all three.
    fileUpdates.swap(o->updates);
    int index = 0, c;
    while ((c = getopt_long(argc, argv, "h", longOptions, &index)) != -1) {
        if (c == 'h') {
            Usage(stdout, prog);
            return CommandLine::Help;
        }
        if (c == 'V') return CommandLine::Version;
        if (c == 'K') {
            *keygenPrefix = optarg;
            // Leaves before the checks of the whole, so a key pair can be made without a
            // consistent configuration.
            return CommandLine::Keygen;
        }
        if (c == 'C') continue;
        // getopt_long returns '?' for an unknown option or a missing argument.
        if (c != 0) return CommandLine::Invalid;  // getopt said which option
        std::string error;
        // `index` is meaningful here because getopt_long returns 0 only for a long option from the
        // table, and it sets the index for those.
        if (!SetOption(o, longOptions[index].name, optarg, &error)) {
            fprintf(stderr, "mdfanout: %s\n", error.c_str());
            return CommandLine::Invalid;
        }
    }
    // Once getopt_long has returned -1, optind is the first argument that is not an option; the
    // program takes none.
    if (optind != argc) {
        fprintf(stderr, "mdfanout: unexpected argument '%s'\n", argv[optind]);
        return CommandLine::Invalid;
    }
    // The command line comes first, then the files, then the built-in default. This has to be
    // settled before the multicast check below, which must see the final list.
    if (o->updates.empty()) o->updates = fileUpdates;
    if (o->updates.empty()) o->updates.push_back(MDFANOUT_DEFAULT_UPDATES);
    // Differs only when exactly one of the two is set: both means CURVE, neither means none.
    if (o->curveSecretKey.empty() != o->curveAllowed.empty()) {
        fprintf(stderr, "mdfanout: CURVE needs both curve-secret-key and curve-allowed\n");
        return CommandLine::Invalid;
    }
    // PGM has no handshake: every host on the network receives a multicast stream, so with
    // CURVE it would hand the feed to clients without an allowed key.
    for (const std::string& e : o->updates) {
        if (!o->curveSecretKey.empty() && IsMulticast(e)) {
            fprintf(stderr,
                    "mdfanout: CURVE cannot protect the multicast endpoint %s (every host on the network "
                    "receives it); remove it or CURVE\n",
                    e.c_str());
            return CommandLine::Invalid;
        }
    }
    return CommandLine::Run;
}

}  // namespace mdfanout
