// mdarchive: archives every update mdpublisher publishes into ClickHouse, through the
// reader API of mdfeed/mdshm.h (read-only), or every change of one or several mdfanout
// sources (--connect, merged), with a local spool for when the database is away. See
// docs/history.md and `man mdarchive`.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ArchiveMetrics.h"
#include "Archiver.h"
#include "FanoutReader.h"
#include "ProgramInfo.h"
#include "PromTextfile.h"
#include "SpoolLock.h"
#include "TradingDay.h"

using namespace mdarchive;

namespace {

// Set once by a signal and not cleared again. The servers get its address and Run a reference, so
// it lives at namespace scope, outside main's locals.
std::atomic<bool> g_stop{false};

// Only stores the flag, because little else may be done inside a signal handler; the waiting code
// notices it and winds down.
void OnSignal(int) { g_stop.store(true); }

// The time is UTC, as the Z says. The line goes out in a single fprintf, so lines from several
// threads do not mix, and gmtime_r fills a local struct rather than a shared one.
void Log(const std::string& line) {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    fprintf(stderr, "%s mdarchive: %s\n", stamp, line.c_str());
    fflush(stderr);
}

// UsageError cuts this text at the first "options (", so that wording must stay unique up to
// there. The defaults are repeated by hand from the get and number calls in main, such as 20000
// for batch-rows; change both together.
const char kUsage[] =
    "usage: mdarchive [--config FILE] [--feed-config PUBLISHER.ini] [options]\n"
    "       mdarchive --connect ENDPOINT [--snapshots ENDPOINT] [--connect ENDPOINT ...] [options]\n"
    "       mdarchive --print-schema [--database NAME] [--ticks-table NAME] [--events-table NAME]\n"
    "                                [--cluster NAME [--zookeeper-path PATH] [--replica-name NAME]]\n"
    "       mdarchive --help | --version\n"
    "options (also as 'name = value' lines in the --config file; the command line wins):\n"
    "  --feed-config PATH         take the key files from mdpublisher's INI file\n"
    "  --table-key-file PATH      mdpublisher's shm_table_key_file (default /etc/key_e)\n"
    "  --ring-key-file PATH       mdpublisher's shm_ring_key_file (default /etc/key_f)\n"
    "  --companion-key-file PATH  shm_companion_key_file when mdpublisher names one\n"
    "  --tape-key-file PATH       shm_tape_key_file when mdpublisher names one\n"
    "  --connect ENDPOINT         archive from mdfanout's updates endpoint instead of shared memory;\n"
    "                             again: another card host's fan-out, the feeds merged by change number\n"
    "  --snapshots ENDPOINT       its snapshot endpoint (default tcp://HOST:PORT+1; one for each\n"
    "                             --connect, or none)\n"
    "  --curve-server-key FILE    CURVE with --connect: the fan-outs' public key,\n"
    "  --curve-public-key FILE    this client's public key\n"
    "  --curve-secret-key FILE    and its secret key (files of mdfanout --keygen)\n"
    "  --silence-ms N             with --connect: a fan-out this long without a message is silent and\n"
    "                             resynchronised (default 2000; well above its heartbeat_ms)\n"
    "  --url URL[,URL...]         ClickHouse's HTTP interface (default http://127.0.0.1:8123); several:\n"
    "                             the replicas of one shard, tried in turn when one does not take a batch\n"
    "  --user NAME                ClickHouse user (default: none sent, the server's default)\n"
    "  --password-file PATH       file whose first line is the password (empty: none)\n"
    "  --database NAME            (default mdfeed)\n"
    "  --ticks-table NAME         (default ticks)\n"
    "  --events-table NAME        (default events)\n"
    "  --spool-dir PATH           batches ClickHouse has not taken (default /var/spool/mdarchive)\n"
    "  --spool-max-mb N           bound of the spool (default 4096)\n"
    "  --batch-rows N             rows per batch at most (default 20000)\n"
    "  --insert-rows N            spooled batches joined into one insert up to N rows (default 200000)\n"
    "  --batch-ms N               age of a batch at most (default 200)\n"
    "  --utc-offset-minutes N     the exchange clock's offset from UTC (default 480)\n"
    "  --trading-calendar FILE    the exchanges' trading days, one YYYYMMDD a line (default: none,\n"
    "                             Monday to Friday); rows are dated with the trading day\n"
    "  --timeout-ms N             one HTTP request at most (default 10000)\n"
    "  --connect-timeout-ms N     connecting at most (default 1000 with several URLs, else 5000)\n"
    "  --cluster NAME             write a replicated cluster: ReplicatedReplacingMergeTree tables\n"
    "                             <table>_local and Distributed tables <table> over remote_servers' NAME\n"
    "  --zookeeper-path PATH      of the replicated tables (default\n"
    "                             /clickhouse/tables/{shard}/{database}/{table})\n"
    "  --replica-name NAME        (default {replica}, the server's macro)\n"
    "  --insert-quorum N          replicas that must hold an insert before it counts (default 0: one)\n"
    "  --wait-publisher-s N       keep trying to attach the publisher's segments this long (default 0)\n"
    "  --metrics-dir PATH         write Prometheus figures to PATH/NAME.prom every second, for node\n"
    "                             exporter's textfile collector (default: none written)\n"
    "  --metrics-name NAME        the file's name and the label archive=\"NAME\" (default mdarchive)\n"
    "  --allow-playback           archive a publisher that plays history back (its companion says so;\n"
    "                             refused otherwise): its rows carry source 2 and 3, not 0 and 1\n";

// Accepts a decimal number that takes up the whole text and lies in [low, high]. *out is written
// only on success.
bool ParseNumber(const std::string& text, long long low, long long high, long long* out) {
    char* end = nullptr;
    // strtoll reports overflow through errno alone and does not reset it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long long v = strtoll(text.c_str(), &end, 10);
    // end == text means no digits were read, as for an empty value; a character left at *end
    // refuses "20x" or "1.5".
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

// For "  a b " the first kept position is 2 and the last 4, so three characters, "a b", remain.
// Text of blanks alone gives an empty string.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Settings that may be given more than once, kept in order.
bool Repeated(const std::string& name) { return name == "connect" || name == "snapshots"; }

// 'name = value' lines; '#' and ';' start comments, [sections] are ignored. With `repeated`,
// the settings that may come more than once go there, in order.
bool ReadConfig(const std::string& path, std::map<std::string, std::string>* out, std::string* error,
                std::map<std::string, std::vector<std::string>>* repeated = nullptr) {
    // Unknown names are not noticed here; main checks them, since mdpublisher's INI file is read
    // by this function too and holds settings of its own.
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        // A comment is recognised only at the start of a line. In "batch-rows = 100 # few" the
        // value is "100 # few", which ParseNumber then refuses.
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        // The first '=' splits the line, so a value may contain more of them.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = path + ":" + std::to_string(number) + ": expected 'name = value'";
            return false;
        }
        const std::string name = Trim(line.substr(0, eq));
        // A plain setting given twice keeps its last value; connect and snapshots collect all of
        // theirs. Without `repeated`, they are treated as plain settings.
        if (repeated != nullptr && Repeated(name))
            (*repeated)[name].push_back(Trim(line.substr(eq + 1)));
        else
            (*out)[name] = Trim(line.substr(eq + 1));
    }
    return true;
}

// Takes the first line without its line ending. Spaces are kept, as they may belong to the
// password, and a '\r' is dropped so that a file with CRLF endings works.
bool ReadPassword(const std::string& path, std::string* password, std::string* error) {
    struct stat st;
    // Done before opening because stat sets errno, which gives the message its reason.
    if (stat(path.c_str(), &st) != 0) {
        *error = "password file " + path + ": " + strerror(errno);
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO) & (S_IROTH | S_IWOTH)) {
        Log("WARNING: password file " + path + " is readable or writable by others; chmod 600 it");
    }
    std::ifstream in(path);
    if (!in) {
        *error = "password file " + path + " is unreadable";
        return false;
    }
    // An empty file: the user has no password.
    if (!std::getline(in, *password)) password->clear();
    while (!password->empty() && (password->back() == '\r' || password->back() == '\n')) password->pop_back();
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    mdarchive::KeepFreedMemory();
    // Entries whose last field is 0 make getopt_long return 0, and `index` then says which one was
    // met. A new setting belongs after the first five entries; the check of names below walks the
    // same table, so the --config file accepts it too.
    static const option kOptions[] = {
        {"config", required_argument, nullptr, 'c'},
        {"feed-config", required_argument, nullptr, 'f'},
        {"print-schema", no_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"table-key-file", required_argument, nullptr, 0},
        {"ring-key-file", required_argument, nullptr, 0},
        {"companion-key-file", required_argument, nullptr, 0},
        {"tape-key-file", required_argument, nullptr, 0},
        {"url", required_argument, nullptr, 0},
        {"user", required_argument, nullptr, 0},
        {"password-file", required_argument, nullptr, 0},
        {"database", required_argument, nullptr, 0},
        {"ticks-table", required_argument, nullptr, 0},
        {"events-table", required_argument, nullptr, 0},
        {"spool-dir", required_argument, nullptr, 0},
        {"spool-max-mb", required_argument, nullptr, 0},
        {"batch-rows", required_argument, nullptr, 0},
        {"insert-rows", required_argument, nullptr, 0},
        {"batch-ms", required_argument, nullptr, 0},
        {"utc-offset-minutes", required_argument, nullptr, 0},
        {"trading-calendar", required_argument, nullptr, 0},
        {"timeout-ms", required_argument, nullptr, 0},
        {"connect-timeout-ms", required_argument, nullptr, 0},
        {"cluster", required_argument, nullptr, 0},
        {"zookeeper-path", required_argument, nullptr, 0},
        {"replica-name", required_argument, nullptr, 0},
        {"insert-quorum", required_argument, nullptr, 0},
        {"wait-publisher-s", required_argument, nullptr, 0},
        {"metrics-dir", required_argument, nullptr, 0},
        {"metrics-name", required_argument, nullptr, 0},
        {"connect", required_argument, nullptr, 0},
        {"snapshots", required_argument, nullptr, 0},
        {"curve-server-key", required_argument, nullptr, 0},
        {"curve-public-key", required_argument, nullptr, 0},
        {"curve-secret-key", required_argument, nullptr, 0},
        {"silence-ms", required_argument, nullptr, 0},
        {"allow-playback", no_argument, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    // The options before the settings, which the --config file may give too.
    const int kCommandOptions = 5;
    argv[0] = const_cast<char*>(mdfeed_program_name(argv[0]));  // getopt's messages name it too
    std::map<std::string, std::string> cli;
    // Kept apart from the single-valued settings because a map entry would hold just the last
    // endpoint, and apart from each other so that one source can replace the other as a whole.
    std::map<std::string, std::vector<std::string>> cliRepeated, configRepeated;
    std::string configPath, feedConfigPath;
    bool printSchema = false;
    int index = 0, opt;
    while ((opt = getopt_long(argc, argv, "c:f:ph", kOptions, &index)) != -1) {
        switch (opt) {
            case 0:
                // An option without an argument leaves optarg null and is stored as "1", the same
                // text a config file would give for allow-playback.
                if (Repeated(kOptions[index].name))
                    cliRepeated[kOptions[index].name].push_back(optarg);
                else
                    cli[kOptions[index].name] = optarg != nullptr ? optarg : "1";
                break;
            case 'c': configPath = optarg; break;
            case 'f': feedConfigPath = optarg; break;
            case 'p': printSchema = true; break;
            case 'h': fputs(kUsage, stdout); return 0;
            case 'V': mdfeed_print_version(argv[0]); return 0;
            default: fputs(kUsage, stderr); return 2;
        }
    }
    // getopt_long stops with optind at the first argument that is no option, so anything left over
    // is a mistake, such as a value typed without its option.
    if (optind != argc) {
        fprintf(stderr, "mdarchive: unexpected argument '%s'\n%s", argv[optind], kUsage);
        return 2;
    }
    // A setting that cannot be used is a usage error too: its line, then the usage's first lines.
    auto UsageError = [] {
        // Prints the usage only up to the list of options, so that the error line above it stays
        // in view. The 2 it returns is main's exit status for bad usage; failures of the run
        // itself exit with 1.
        const std::string usage = kUsage;
        fputs(usage.substr(0, usage.find("options (")).c_str(), stderr);
        return 2;
    };
    std::map<std::string, std::string> settings;
    std::string error;
    // The repeated settings go to configRepeated, so `settings` holds single values only.
    if (!configPath.empty() && !ReadConfig(configPath, &settings, &error, &configRepeated)) {
        Log(error);
        return UsageError();
    }
    // mdpublisher's own INI file names the key files; explicit settings win over it.
    if (!feedConfigPath.empty()) {
        std::map<std::string, std::string> feed;
        if (!ReadConfig(feedConfigPath, &feed, &error)) {
            Log(error);
            return UsageError();
        }
        // Only these four keys are taken from the publisher's file, and the rest of it is ignored.
        // shm_table_key_file loses "shm_" and has its underscores turned into dashes, which gives
        // table-key-file.
        for (const char* key :
             {"shm_table_key_file", "shm_ring_key_file", "shm_companion_key_file", "shm_tape_key_file"}) {
            std::string name = std::string(key).substr(4);
            for (char& c : name) c = c == '_' ? '-' : c;
            // The --config file was read before this, so a name it sets is left alone. The command
            // line is merged afterwards and replaces either.
            if (feed.count(key) && !settings.count(name)) settings[name] = feed[key];
        }
    }
    // Must come after both files have been read: the later assignment is what makes the command
    // line win.
    for (const auto& [key, value] : cli) settings[key] = value;
    // getopt_long has already refused unknown options, so this catches misspelt names from the
    // --config file. Names such as help or print-schema are refused there as well, because the
    // search starts after the first five entries.
    for (const auto& [key, value] : settings) {
        bool known = false;
        for (const option* o = kOptions + kCommandOptions; o->name != nullptr; ++o) known = known || key == o->name;
        if (!known) {
            Log("unknown setting '" + key + "'" + (configPath.empty() ? "" : " in " + configPath));
            return UsageError();
        }
    }
    // The fallback stands in for a missing setting only. One that is present but empty comes back
    // empty.
    auto get = [&](const char* key, const char* fallback) {
        const auto it = settings.find(key);
        return it == settings.end() ? std::string(fallback) : it->second;
    };
    // The fallback is used as it is, without the range check. When the value is bad the reason is
    // logged here, so callers just return UsageError.
    auto number = [&](const char* key, long long fallback, long long low, long long high, long long* out) {
        const auto it = settings.find(key);
        if (it == settings.end()) {
            *out = fallback;
            return true;
        }
        if (ParseNumber(it->second, low, high, out)) return true;
        Log(std::string(key) + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
            ", not '" + it->second + "'");
        return false;
    };

    ArchiverSettings s;
    {
        // On the command line the option takes no value and arrives as "1"; the other spellings
        // come from a config file. An unknown word is refused rather than read as no, so a typing
        // mistake does not quietly change what may be archived.
        const std::string allow = get("allow-playback", "0");
        if (allow != "0" && allow != "1" && allow != "yes" && allow != "no" && allow != "true" && allow != "false") {
            Log("allow-playback wants 1 or 0 (yes or no), not '" + allow + "'");
            return 2;
        }
        s.allowPlayback = allow == "1" || allow == "yes" || allow == "true";
    }
    s.names.database = get("database", "mdfeed");
    s.names.ticks = get("ticks-table", "ticks");
    s.names.events = get("events-table", "events");
    // Checked before SchemaText, Prepare or an insert uses the names.
    for (const std::string* name : {&s.names.database, &s.names.ticks, &s.names.events}) {
        if (!ValidIdentifier(*name)) {
            Log("'" + *name + "' is not a usable database or table name (letters, digits and '_', at most 64)");
            return UsageError();
        }
    }
    s.names.cluster = get("cluster", "");
    // The defaults are those the names structure starts with, so they are not repeated here. They
    // go through the same checks as given values.
    s.names.zookeeperPath = get("zookeeper-path", s.names.zookeeperPath.c_str());
    s.names.replicaName = get("replica-name", s.names.replicaName.c_str());
    if (!s.names.cluster.empty() && !ValidIdentifier(s.names.cluster)) {
        Log("cluster '" + s.names.cluster + "' is not a usable cluster name (letters, digits and '_', at most 64)");
        return UsageError();
    }
    if (!ValidZooKeeperPath(s.names.zookeeperPath)) {
        Log("zookeeper-path '" + s.names.zookeeperPath +
            "' is not usable ('/' then letters, digits and \"_-./{}\", no empty part, at most 256)");
        return UsageError();
    }
    if (!ValidReplicaName(s.names.replicaName)) {
        Log("replica-name '" + s.names.replicaName + "' is not usable (letters, digits and \"_-.{}\", at most 256)");
        return UsageError();
    }
    // Asks whether the settings were given, not what they hold, since both fields have defaults
    // even without a cluster.
    if (s.names.cluster.empty() && (settings.count("zookeeper-path") || settings.count("replica-name"))) {
        Log("zookeeper-path and replica-name are for a cluster: name it with cluster");
        return UsageError();
    }
    // The fan-outs: the command line's, else the --config file's (each list whole from one).
    const auto& remote = cliRepeated.empty() ? configRepeated : cliRepeated;
    const std::vector<std::string> connects =
        remote.count("connect") ? remote.at("connect") : std::vector<std::string>{};
    const std::vector<std::string> snapshots =
        remote.count("snapshots") ? remote.at("snapshots") : std::vector<std::string>{};
    FanoutSettings fanout;
    // An empty connect list selects shared memory, and anything else selects the fan-outs.
    // Settings that belong to the other choice are refused rather than ignored, so that nobody
    // believes they are in effect.
    if (connects.empty()) {
        if (!snapshots.empty()) {
            Log("snapshots names a fan-out's snapshot endpoint: give its updates endpoint with connect");
            return UsageError();
        }
        for (const char* key : {"curve-server-key", "curve-public-key", "curve-secret-key", "silence-ms"}) {
            if (settings.count(key)) {
                Log(std::string(key) + " is for a fan-out: name it with connect");
                return UsageError();
            }
        }
    } else {
        // Tested before the key files: --feed-config fills in those settings, and the loop below
        // would then complain of a name the user never typed.
        if (!feedConfigPath.empty()) {
            Log("feed-config names mdpublisher's shared memory: not with connect, which archives from fan-outs");
            return UsageError();
        }
        for (const char* key :
             {"table-key-file", "ring-key-file", "companion-key-file", "tape-key-file", "wait-publisher-s"}) {
            if (settings.count(key)) {
                Log(std::string(key) +
                    " is for mdpublisher's shared memory: not with connect, which archives "
                    "from fan-outs");
                return UsageError();
            }
        }
        // Endpoints are paired by position, the first snapshots with the first connect, so two
        // connects with one snapshots would leave it unclear whose it is.
        if (!snapshots.empty() && snapshots.size() != connects.size()) {
            Log("give a snapshots endpoint for each connect, or none (" + std::to_string(connects.size()) +
                " connect, " + std::to_string(snapshots.size()) + " snapshots)");
            return UsageError();
        }
        for (size_t i = 0; i < connects.size(); ++i) {
            mdfeed::SubscriberSource source;
            source.updates = connects[i];
            // With no snapshots given, each endpoint is derived from its updates endpoint, the
            // next port of a tcp one. An empty result means it could not be derived and is refused
            // just below.
            source.snapshots = snapshots.empty() ? mdfeed::DefaultSnapshotEndpoint(connects[i]) : snapshots[i];
            if (source.updates.empty() || source.snapshots.empty()) {
                Log("connect '" + connects[i] +
                    "' needs its snapshots endpoint too (the next port is taken only "
                    "for tcp://HOST:PORT)");
                return UsageError();
            }
            fanout.sources.push_back(source);
        }
        fanout.curveServerKeyFile = get("curve-server-key", "");
        fanout.curvePublicKeyFile = get("curve-public-key", "");
        fanout.curveSecretKeyFile = get("curve-secret-key", "");
        // Adds up three booleans: 0 means no CURVE, 3 means all its files are named. One or two
        // would be half a set of keys and are refused.
        const int curve = !fanout.curveServerKeyFile.empty() + !fanout.curvePublicKeyFile.empty() +
                          !fanout.curveSecretKeyFile.empty();
        if (curve != 0 && curve != 3) {
            Log("CURVE wants all three key files: curve-server-key, curve-public-key and curve-secret-key");
            return UsageError();
        }
        long long silenceMs = 0;
        // Parsed only in this branch; without connect the setting has already been refused.
        if (!number("silence-ms", 2000, 1, 3600000, &silenceMs)) return UsageError();
        fanout.silence = std::chrono::milliseconds(silenceMs);
    }
    // Comes after the checks of names and endpoints, but before the password, the spool folder and
    // the database are touched, so the schema can be printed on a machine that has none of them.
    if (printSchema) {
        fputs(SchemaText(s.names).c_str(), stdout);
        return 0;
    }
    std::vector<std::string> urls;
    {
        std::string list = get("url", "http://127.0.0.1:8123");
        // Commas become blanks and >> skips runs of blanks, so "a,,b" and "a, b" both give two
        // URLs. The order is kept. A value of commas alone gives none and is refused.
        for (char& c : list) c = c == ',' ? ' ' : c;
        std::istringstream in(list);
        for (std::string url; in >> url;) urls.push_back(url);
    }
    if (urls.empty()) {
        Log("url names no server");
        return UsageError();
    }
    long long spoolMb, batchRows, insertRows, batchMs, offset, timeoutMs, waitSeconds, connectMs, quorum;
    // || evaluates from left to right, and the order matters: the default of connect-timeout-ms
    // uses timeoutMs, which must have been read by then. With one URL and timeout-ms 3000,
    // connecting gets 3000 ms; with the default 10000 it gets 5000. The first bad value ends the
    // chain, so one error is logged at a time.
    if (!number("spool-max-mb", 4096, 1, 1 << 24, &spoolMb) || !number("batch-rows", 20000, 1, 1000000, &batchRows) ||
        !number("insert-rows", 200000, 1, 1000000, &insertRows) || !number("batch-ms", 200, 1, 60000, &batchMs) ||
        !number("utc-offset-minutes", 480, -900, 900, &offset) ||
        !number("timeout-ms", 10000, 100, 600000, &timeoutMs) ||
        !number("wait-publisher-s", 0, 0, 86400, &waitSeconds) ||
        !number("connect-timeout-ms", urls.size() > 1 ? 1000 : std::min(timeoutMs, 5000LL), 10, 600000, &connectMs) ||
        !number("insert-quorum", 0, 0, 16, &quorum))
        return UsageError();
    // 0 and 1 both ask for no more than one replica, so they are accepted without a cluster and
    // add nothing to the insert settings.
    if (quorum > 1 && s.names.cluster.empty()) {
        Log("insert-quorum is for a replicated cluster: name it with cluster");
        return UsageError();
    }
    // The ranges above keep these values within the narrower types: rows reach 1000000 at most and
    // batch-ms 60000.
    s.batchRows = static_cast<uint32_t>(batchRows);
    s.insertRows = static_cast<uint32_t>(insertRows);
    s.batchMs = static_cast<uint32_t>(batchMs);
    s.utcOffsetMinutes = static_cast<int>(offset);
    const std::string metricsDir = get("metrics-dir", "");
    const std::string metricsName = get("metrics-name", "mdarchive");
    // Checked even when no metrics folder is given, so a bad name shows at once and not on the day
    // metrics are turned on.
    if (!mdfeed_metrics::ValidMetricsName(metricsName)) {
        Log("metrics-name '" + metricsName + "' is not usable (letters, digits, '_', '-', '.', '@', at most 64)");
        return UsageError();
    }

    // The trading calendar dates every row; it lives as long as the process.
    static TradingCalendar calendar;
    // Loaded before any reader or archiver exists, because the pointer has to be set before their
    // threads date rows. A calendar that cannot be read ends the run instead of falling back to
    // Monday to Friday, which would date rows around holidays differently.
    if (settings.count("trading-calendar")) {
        if (!calendar.Load(settings["trading-calendar"], &error)) {
            Log(error);
            return 2;
        }
        SetTradingCalendar(&calendar);
        Log("trading calendar " + settings["trading-calendar"] + ": " + std::to_string(calendar.Size()) +
            " trading days from " + std::to_string(calendar.First()) + " to " + std::to_string(calendar.Last()) +
            ", Monday to Friday outside");
    }

    std::string password;
    // Without password-file the password stays empty, and ReadPassword is not called.
    if (settings.count("password-file") && !ReadPassword(settings["password-file"], &password, &error)) {
        Log(error);
        return UsageError();
    }
    // On a cluster every insert asks for block deduplication (whatever the user's profile
    // says: a batch sent again must be dropped), and a quorum, when wanted, is awaited less
    // long than the request, so that ClickHouse answers "unknown status" before we give up.
    std::string insertSettings;
    if (!s.names.cluster.empty()) {
        // Left empty without a cluster. The text is in the form of URL parameters, so further
        // settings are joined with '&'.
        insertSettings = "insert_deduplicate=1";
        if (quorum > 1) {
            // With the default timeout-ms of 10000 the quorum is awaited for 7500 ms, which leaves
            // 2500 ms for the answer to arrive.
            insertSettings += "&insert_quorum=" + std::to_string(quorum) +
                              "&insert_quorum_timeout=" + std::to_string(std::max(100LL, timeoutMs * 3 / 4));
        }
    }
    std::vector<std::unique_ptr<ClickHouseHttp>> servers;
    // One client for each URL, in the order given. They differ only in the URL: user, password,
    // time limits and insert settings are shared.
    for (const std::string& url : urls) {
        servers.push_back(
            std::make_unique<ClickHouseHttp>(url, get("user", ""), password, static_cast<long>(timeoutMs)));
        servers.back()->SetConnectTimeout(static_cast<long>(connectMs));
        servers.back()->SetInsertSettings(insertSettings);
    }

    // From here on a stop is seen in every wait, the database's included.
    struct sigaction action;
    // Zeroed flags mean no SA_RESTART: a signal interrupts a sleeping system call such as the one
    // in usleep, and the loop around it gets to look at g_stop sooner.
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A hangup stops the archiver like the other two signals; it does not reload the settings.
    sigaction(SIGHUP, &action, nullptr);
    // Has to be done before the servers move into the replica set and are first used, so that a
    // stop can end the very first request.
    for (const auto& server : servers) server->SetCancel(&g_stop);

    // One archiver per spool folder, before the spool is looked at (its opening tidies files).
    SpoolLock spoolLock;  // held until the end of main
    // The folder and its default must be the same here as for the Spool below, otherwise the lock
    // would guard a different folder from the one in use.
    if (!spoolLock.Acquire(get("spool-dir", "/var/spool/mdarchive"), &error)) {
        Log(error);
        return 1;
    }
    // Declared after the lock, so it is destroyed before the lock is dropped. The cast comes
    // before the shift from megabytes to bytes: 4096 becomes 4294967296, which does not fit 32
    // bits.
    Spool spool(get("spool-dir", "/var/spool/mdarchive"), static_cast<uint64_t>(spoolMb) << 20, Log);
    // Takes stock of batches left by an earlier run. A folder that is unusable ends this run
    // before anything is read from the feed.
    if (!spool.Open(&error)) {
        Log(error);
        return 1;
    }

    // Settings the database refuses outright end the run; an absent database only delays it.
    // On a cluster every replica is prepared; one that fails otherwise (ZooKeeper away, a
    // macro missing) is said and passed over until it takes batches.
    ReplicaSet replicas(std::move(servers), Log);
    for (size_t i = 0; i < replicas.Size(); ++i) {
        ClickHouseHttp* server = &replicas.Server(i);
        std::string message;
        const PrepareResult prepared = replicas.Prepare(i, s.names, &message);
        // Looked at before the result: a request cut short by the stop would otherwise be reported
        // as a database failure and change the exit status.
        if (g_stop.load()) return 0;
        switch (prepared) {
            case PrepareResult::Ready: Log("ClickHouse at " + server->Url() + " is ready"); break;
            // Not an error at startup, since batches wait in the spool until the server answers.
            case PrepareResult::Unreachable:
                Log("WARNING: " + message + "; spooling to " + spool.Dir() + " until it answers");
                break;
            case PrepareResult::Failed:
                // Other replicas may still take the batches, so on a cluster one failure is only a
                // warning. Without a cluster the run ends here.
                if (s.names.Replicated()) {
                    Log("WARNING: " + message + "; retrying, the spool " + spool.Dir() +
                        " keeps the batches meanwhile");
                    break;
                }
                Log(message);
                return 1;
            case PrepareResult::AuthFailed:
            case PrepareResult::NotPermitted:
            // Trying again would not cure a refused login, a missing permission or a table of
            // another shape, so these end the run on a cluster too.
            case PrepareResult::SchemaMismatch: Log(message); return 1;
        }
    }

    // Runs an archiver to its stop, with its metrics file, and says what it did.
    auto run = [&](Archiver& archiver, const std::string& from) {
        Log("archiving " + (from.empty() ? std::string() : from + " ") + "into " + s.names.InsertTarget(Table::Ticks) +
            " and " + s.names.InsertTarget(Table::Events) +
            (s.names.Replicated() ? " of cluster " + s.names.cluster + " (" + std::to_string(replicas.Size()) + " URLs)"
                                  : std::string()) +
            ", spool " + spool.Dir());
        {
            // The inner block bounds the writer's life: its callback reads the archiver's
            // statistics, so it is destroyed when Run has returned and before the summary, while
            // the archiver still exists.
            std::unique_ptr<mdfeed_metrics::TextfileWriter> metrics;
            if (!metricsDir.empty()) {
                metrics = std::make_unique<mdfeed_metrics::TextfileWriter>(
                    metricsDir, metricsName, [&] { return ArchiveMetricsText(archiver.Stats(), metricsName); }, Log);
                Log("metrics in " + metrics->Path() + " every second");
            }
            // Blocks for the whole working life of the program, until g_stop is set or the
            // archiver ends by itself.
            archiver.Run(g_stop);
        }
        const ArchiverStats& st = archiver.Stats();
        Log("stopped: " + std::to_string(st.rows.load()) + " rows read, " + std::to_string(st.inserted.load()) +
            " inserted, " + std::to_string(st.lapped.load()) + " updates lost to laps, " +
            std::to_string(st.spoolFullLost.load()) + " rows lost to a full spool" +
            (st.spoolUnwritableLost.load() > 0 ? ", " + std::to_string(st.spoolUnwritableLost.load()) +
                                                     " rows lost to a spool folder that cannot be written"
                                               : std::string()));
        // Kept out of the summary line because these rows are not lost: their files stay on disk
        // and wait for an operator.
        if (st.rejectedBatches.load() > 0) {
            Log(std::to_string(st.rejectedBatches.load()) + " batches (" + std::to_string(st.rejectedRows.load()) +
                " ticks rows) refused by ClickHouse for good are kept in " + spool.RejectedDir() +
                " for replay (see docs/history.md)");
        }
    };

    // Fan-outs are complete in this branch, which returns before any shared memory is attached.
    if (!fanout.sources.empty()) {
        // The reader has settings of its own; the offset is copied so that it and the archiver
        // agree on the exchange's clock.
        fanout.utcOffsetMinutes = s.utcOffsetMinutes;
        FanoutReader reader(fanout, Log);
        if (!reader.Start(&error)) {
            Log(error);
            return 1;
        }
        // Declared after the reader it refers to, so it is destroyed first.
        Archiver archiver(reader, replicas, spool, s, Log);
        run(archiver, "from " + reader.Describe());
        return 0;
    }

    // The publisher's segments; with wait-publisher-s, tried again until they are there.
    mdshm_view view;
    char err[512];
    const std::string companion = get("companion-key-file", "");
    const std::string tableKey = get("table-key-file", MDSHM_DEFAULT_TABLE_KEY_FILE);
    const std::string ringKey = get("ring-key-file", MDSHM_DEFAULT_RING_KEY_FILE);
    // wait-publisher-s 30 puts the deadline 30000000000 ns from now. With the default 0 it has
    // passed by the first failure, so attaching is tried once.
    const uint64_t waitUntil = RealtimeNs() + static_cast<uint64_t>(waitSeconds) * 1000000000ull;
    // An empty companion name is passed as null, meaning none was configured, rather than as a
    // path of no characters.
    while (mdshm_attach(&view, tableKey.c_str(), ringKey.c_str(), companion.empty() ? nullptr : companion.c_str(), err,
                        sizeof err) != 0) {
        // A stop while waiting is a normal end, hence 0; running out of time is a failure and logs
        // the reason of the last attempt.
        if (g_stop.load()) return 0;
        if (RealtimeNs() >= waitUntil) {
            Log(err);
            return 1;
        }
        // Tries about 200 times a second, so a publisher that has just started is picked up within
        // a few milliseconds.
        usleep(5000);
    }
    // The tape, when the publisher keeps one: every change whole. Without it (a publisher of
    // an earlier release, or shm_tape_entries = 0) the ring, and rows hold the state found.
    mdshm_tape tape;
    const std::string tapeKey = get("tape-key-file", "");
    // A missing tape is not fatal. The reason is logged because it changes what a row means, and
    // the archiver is then built without a tape.
    if (mdshm_tape_attach(&tape, tableKey.c_str(), tapeKey.empty() ? nullptr : tapeKey.c_str(), err, sizeof err) != 0)
        Log(std::string("no tape (") + err + "): reading the ring; a row holds its record as found when read");
    // A publisher that plays history back is not the live feed: refused unless allowed.
    if ((__atomic_load_n(&view.companion->header.flags, __ATOMIC_ACQUIRE) & MDSHM_FLAG_PLAYBACK) != 0 &&
        !s.allowPlayback) {
        // Decided after attaching, as the flag is in the companion, and before an Archiver exists,
        // so not one row of a refused publisher reaches the spool or the database.
        Log("the publisher of " + tableKey +
            " plays history back (its companion's playback flag), it is not a card's feed: mdarchive does not "
            "archive it into the live feed's tables unless given --allow-playback (allow-playback = 1), its rows "
            "then carrying source 2 (updates) and 3 (table dumps)");
        mdshm_tape_detach(&tape);
        mdshm_detach(&view);
        return 1;
    }
    // The tape is handed over only when its header is set; a null pointer tells the archiver to
    // work from the ring.
    Archiver archiver(view, tape.header != nullptr ? &tape : nullptr, replicas, spool, s, Log);
    run(archiver, "");
    // Has to follow run, because the archiver reads the mapped segments for as long as it runs.
    mdshm_tape_detach(&tape);
    mdshm_detach(&view);
    // A stop by signal exits with 0. The archiver can also turn the publisher down while running,
    // and 1 lets a service manager see that.
    return archiver.Refused() ? 1 : 0;
}
