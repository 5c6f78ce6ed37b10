/*
 * Turns the command line into a filled Options and holds the help texts that describe it. Parsing
 * goes in three stages: the loop collects and checks single values, then the configuration file is
 * read if one was named, then the key file options are laid over it and the rules between options
 * are checked. The three key file paths thus pass through built-in default, configuration file and
 * command line, the later one winning. Errors come back as text and nothing is printed here.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "DefaultKeys.h"
#include "RemoteFeedSource.h"
#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "config/ConfigParse.h"

namespace mdtop {

namespace {

// Touches only the three key file paths. It runs after the defaults are set and before the command
// line's paths are applied, and each lookup passes in the path held so far.
bool ReadConfig(const std::string& file, Options& options, std::string& error) {
    // The reader logs through the handler's logger; mdtop owns the terminal and reports
    // failures itself.
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0));
    // Opening the file here first gives the message a system reason, which the parser's return
    // code does not carry. ENOENT stands in when errno was left at 0, so that the text cannot
    // report success as the cause.
    if (!std::ifstream(file).is_open()) {
        error = "cannot read the configuration file " + file + ": " + strerror(errno ? errno : ENOENT);
        return false;
    }
    // The parser's constructor wants this object; mdtop reads nothing back from it and takes its
    // settings by key name instead.
    ExanicMdConfigData unused;
    CConfigParse parse(unused);
    if (parse.LoadSettings(file) != RET_OK) {
        error = "cannot read the configuration file " + file;
        return false;
    }
    options.tableKeyFile = parse.GetSetting("shm_table_key_file", options.tableKeyFile);
    options.ringKeyFile = parse.GetSetting("shm_ring_key_file", options.ringKeyFile);
    options.companionKeyFile = parse.GetSetting("shm_companion_key_file", options.companionKeyFile);
    return true;
}

}  // namespace

std::string UsageSynopsis(const char* program) {
    return std::string("usage: ") + program +
           " [config.ini] [-c config.ini] [-t table_key_file] [-r ring_key_file] [-s companion_key_file]"
           " [-d seconds]\n"
           "       " +
           std::string(program) +
           " --connect ENDPOINT [--snapshots ENDPOINT] [--connect ENDPOINT [--snapshots ENDPOINT] ...]"
           " [--silence-ms N] [--curve-server-key FILE --curve-public-key FILE --curve-secret-key FILE]"
           " [-d seconds]\n";
}

// The default paths are joined in as adjacent literals, so those macros must stay string literals.
// The other defaults and ranges are typed by hand and must be kept in step with Options and the
// checks in ParseOptions.
std::string UsageText(const char* program) {
    return UsageSynopsis(program) +
           "\n"
           "A live view of mdpublisher's shared memory: the handler's state and counters, a table of\n"
           "the instruments and the five-level book of one instrument.\n"
           "\n"
           "  config.ini, -c, --config FILE\n"
           "                       mdpublisher's configuration: the keys shm_table_key_file,\n"
           "                       shm_ring_key_file and shm_companion_key_file name the key files\n"
           "  -t, --table-key-file FILE\n"
           "                       table key file (default " MDTOP_DEFAULT_TABLE_KEY
           ")\n"
           "  -r, --ring-key-file FILE\n"
           "                       ring key file (default " MDTOP_DEFAULT_RING_KEY
           ")\n"
           "  -s, --companion-key-file FILE\n"
           "                       companion key file (default: none, its key derives from the\n"
           "                       table key file as mdpublisher's does without one)\n"
           "  --connect ENDPOINT   a remote feed: mdfanout's updates endpoint (tcp://HOST:PORT)\n"
           "  --snapshots ENDPOINT its snapshot endpoint (default: tcp://HOST:PORT+1)\n"
           "                       --connect again: another card host's fan-out; the feeds are merged\n"
           "                       by change number (a --snapshots for each --connect, or none)\n"
           "  --silence-ms N       a fan-out this long without a message is silent (default 2000;\n"
           "                       well above its heartbeat_ms)\n"
           "  --curve-server-key FILE, --curve-public-key FILE, --curve-secret-key FILE\n"
           "                       CURVE: the fan-outs' public key and this client's key pair (files of\n"
           "                       mdfanout --keygen), all three or none\n"
           "  -d SECONDS           refresh interval, 0.1 to 10 (default 0.5)\n"
           "  -h, --help           this text\n"
           "  --version            the version and the build's identity\n"
           "\n"
           "Keys: Up/Down/PgUp/PgDn/Home/End select, Enter opens the book, Esc goes back,\n"
           "/ filters by the start of an id, s sorts by activity or id, ? help, q quits.\n"
           "NO_COLOR set in the environment turns colours off.\n"
           "Exit status: 0 after q, 1 when a key file or the segments cannot be used, 2 on a usage error.\n";
}

// When this returns false, `options` may be partly filled and should not be used.
bool ParseOptions(int argc, char* const argv[], Options& options, std::string& error) {
    options = Options{};
    options.tableKeyFile = MDTOP_DEFAULT_TABLE_KEY;
    options.ringKeyFile = MDTOP_DEFAULT_RING_KEY;
    options.companionKeyFile = MDTOP_DEFAULT_COMPANION_KEY;
    // Paths from the command line wait in these locals until the configuration file has been read,
    // so the order of arguments does not matter: `-t a.key -c x.ini` still ends with a.key.
    std::string table, ring, companion, config;
    std::vector<std::string> connects, snapshots;
    // Needed because an explicit `--silence-ms 2000` equals the default and could not be
    // recognised from the value alone.
    bool silenceGiven = false;
    // The long spellings every program shares, and mdtop's own short ones.
    const struct {
        const char* longName;
        const char* shortName;
    } aliases[] = {
        {"--config", "-c"}, {"--table-key-file", "-t"}, {"--ring-key-file", "-r"}, {"--companion-key-file", "-s"}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Long spellings are reduced to the short one, so the code below tests a single form.
        // Messages then name the short form too: `--config` without a value is reported as `-c`.
        for (const auto& alias : aliases) {
            if (arg == alias.longName) arg = alias.shortName;
        }
        if (arg == "-h" || arg == "--help") {
            // Leaves at once, skipping later arguments and the checks after the loop. Earlier
            // arguments have already been judged: `-h -d 99` shows the help, `-d 99 -h` is an
            // error.
            options.help = true;
            return true;
        }
        if (arg == "--version") {
            options.version = true;
            return true;
        }
        // A new option with a value must be added both here and to the branches below; missing
        // here, it would end as an unknown option.
        const bool takesValue = arg == "-c" || arg == "-t" || arg == "-r" || arg == "-s" || arg == "-d" ||
                                arg == "--connect" || arg == "--snapshots" || arg == "--silence-ms" ||
                                arg == "--curve-server-key" || arg == "--curve-public-key" ||
                                arg == "--curve-secret-key";
        if (takesValue) {
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            // The next argument is taken as it stands, even if it begins with a dash.
            const std::string value = argv[++i];
            if (arg == "-c") {
                if (!config.empty()) {
                    error = "more than one configuration file: " + config + " and " + value;
                    return false;
                }
                config = value;
            }
            // Repeating one of these paths replaces the earlier value, whereas --connect and
            // --snapshots accumulate in order.
            if (arg == "-t") table = value;
            if (arg == "-r") ring = value;
            if (arg == "-s") companion = value;
            if (arg == "--connect") connects.push_back(value);
            if (arg == "--snapshots") snapshots.push_back(value);
            if (arg == "--curve-server-key") options.curveServerKeyFile = value;
            if (arg == "--curve-public-key") options.curvePublicKeyFile = value;
            if (arg == "--curve-secret-key") options.curveSecretKeyFile = value;
            if (arg == "--silence-ms") {
                char* end = nullptr;
                // strtol reports overflow through errno but does not clear it on success, so an
                // old error would otherwise reject a good number.
                errno = 0;
                const long ms = strtol(value.c_str(), &end, 10);
                // The whole text must be a number: for `500ms` parsing stops at the `m` and the
                // value is refused. The upper limit also makes the cast to int below lossless.
                if (value.empty() || *end != '\0' || errno != 0 || ms < 1 || ms > 3600000) {
                    error = "--silence-ms takes a whole number from 1 to 3600000, not \"" + value + "\"";
                    return false;
                }
                options.silenceMs = static_cast<int>(ms);
                silenceGiven = true;
            }
            if (arg == "-d") {
                char* end = nullptr;
                const double seconds = strtod(value.c_str(), &end);
                // The isfinite test is needed for `nan`, which strtod accepts and which would pass
                // both range comparisons.
                if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0.1 || seconds > 10) {
                    error = "-d takes seconds from 0.1 to 10, not \"" + value + "\"";
                    return false;
                }
                options.intervalSeconds = seconds;
            }
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        }
        // A bare argument and -c fill the same variable, so giving both is refused as well.
        if (!config.empty()) {
            error = "more than one configuration file: " + config + " and " + arg;
            return false;
        }
        config = arg;
    }
    if (!config.empty()) {
        options.configFile = config;
        if (!ReadConfig(config, options, error)) return false;
    }
    // Applied after ReadConfig so that the command line wins; a path not given leaves the earlier
    // value alone.
    if (!table.empty()) options.tableKeyFile = table;
    if (!ring.empty()) options.ringKeyFile = ring;
    if (!companion.empty()) options.companionKeyFile = companion;
    if (!snapshots.empty() && connects.empty()) {
        error = "--snapshots needs --connect";
        return false;
    }
    // Each test adds 0 or 1, so the sum is the number of CURVE files given, 0 to 3.
    const int curve =
        !options.curveServerKeyFile.empty() + !options.curvePublicKeyFile.empty() + !options.curveSecretKeyFile.empty();
    if ((curve != 0 || silenceGiven) && connects.empty()) {
        error = std::string(curve != 0 ? "the CURVE key files are" : "--silence-ms is") +
                " for a remote feed: name its fan-out with --connect";
        return false;
    }
    // One or two files cannot make a working setup: the server's public key and both halves of the
    // client's pair are needed together.
    if (curve != 0 && curve != 3) {
        error = "CURVE wants all three key files: --curve-server-key, --curve-public-key and --curve-secret-key";
        return false;
    }
    // The two lists are paired by position, so with two --connect and one --snapshots it would be
    // unclear which fan-out the snapshot endpoint belongs to.
    if (!snapshots.empty() && snapshots.size() != connects.size()) {
        error = "give a --snapshots for each --connect, or none (" + std::to_string(connects.size()) + " --connect, " +
                std::to_string(snapshots.size()) + " --snapshots)";
        return false;
    }
    for (size_t i = 0; i < connects.size(); ++i) {
        // An empty endpoint here means none could be derived from the --connect value, and the
        // user is asked to name it.
        std::string snap = snapshots.empty() ? mdfeed::DefaultSnapshotEndpoint(connects[i]) : snapshots[i];
        if (snap.empty()) {
            error = "--connect " + connects[i] + " needs --snapshots ENDPOINT too";
            return false;
        }
        options.remotes.emplace_back(connects[i], snap);
    }
    // Without --connect the list and both of these fields stay empty.
    if (!options.remotes.empty()) {
        options.connect = options.remotes[0].first;
        options.snapshots = options.remotes[0].second;
    }
    return true;
}

}  // namespace mdtop
