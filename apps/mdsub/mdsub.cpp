// mdsub: follows mdfanout's stream with a replica table (mdfeed::Subscriber) and prints
// every applied update as shm_reader does:
//   <slot> <inst_id> bid <px> x <vol> ask <px> x <vol> last <px>
// State changes, resynchronisations and drops go to stderr. With --csv the replica is
// written at the end in the recorder's CSV format, one line per instrument; with --record
// every change the callback gets is written as it comes, one recorder line each (a tick
// history kept on the consumer's host); --record-stamps adds the slot, the source and the
// card's receive time to each of those lines. With several
// sources (fan-outs of card hosts fed the same exchange stream) the replica is their merge,
// and a line per source goes to stderr at the end (and every --stats-s seconds).
#include <getopt.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramInfo.h"
#include "RecorderCsv.h"
#include "SourceArgs.h"
#include "mdfeed/subscriber.hpp"

namespace {

// Written by the signal handler and read by the main loop. Relaxed order is enough because the
// flag announces no other data.
std::atomic<bool> g_running{true};
void OnSignal(int) { g_running.store(false, std::memory_order_relaxed); }

const char kCsvHeader[] = MDFEED_RECORDER_CSV_HEADER;

void Usage(FILE* out, const char* prog) {
    fprintf(out,
            "usage: %s [--connect ENDPOINT] [--snapshots ENDPOINT] [-n max_updates] [-w idle_seconds]\n"
            "          [--csv FILE] [--record FILE [--record-stamps]] [--quiet] [--silence-ms N] [--no-resume]\n"
            "          [--curve-server-key FILE --curve-public-key FILE --curve-secret-key FILE]\n"
            "       several sources, merged: --updates EP --snapshots EP (repeated, in pairs) and/or\n"
            "          --source [NAME=]UPDATES,SNAPSHOTS (repeated); --stats-s N prints a line per source every N s\n"
            "       %s --help | --version\n"
            "--connect is also spelt --updates; -n is --count, -w is --wait.\n",
            prog, prog);
}

}  // namespace

// Parses and checks the whole command line before any file is opened, then sets up the output and
// the callbacks, polls until a stop condition holds, and reports. The exit status is 2 for a bad
// command line, 1 when a file or the start of the subscriber fails, and 0 otherwise.
int main(int argc, char* argv[]) {
    argv[0] = const_cast<char*>(mdfeed_program_name(argv[0]));  // getopt's messages name it too
    mdfeed::SubscriberOptions options;
    mdfeed::SubscriberSources several;
    // Negative means no limit. An explicit 0 is accepted and keeps the polling loop from running
    // at all.
    long maxUpdates = -1;
    // Negative switches the idle stop off, so 0 remains usable as a real limit.
    double idleSeconds = -1;
    std::string csv, record;
    bool quiet = false, recordStamps = false, resume = true;
    double statsSeconds = 0;
    std::vector<std::string> updates, snapshots;
    std::vector<mdfeed::SubscriberSource> extra;
    static const option longOptions[] = {
        {"updates", required_argument, nullptr, 'u'},
        {"connect", required_argument, nullptr, 'u'},
        {"count", required_argument, nullptr, 'n'},
        {"wait", required_argument, nullptr, 'w'},
        {"version", no_argument, nullptr, 'V'},
        {"snapshots", required_argument, nullptr, 's'},
        {"csv", required_argument, nullptr, 'o'},
        {"record", required_argument, nullptr, 'r'},
        {"record-stamps", no_argument, nullptr, 'Z'},
        {"no-resume", no_argument, nullptr, 'N'},
        {"quiet", no_argument, nullptr, 'q'},
        {"silence-ms", required_argument, nullptr, 'L'},
        {"source", required_argument, nullptr, 'R'},
        {"stats-s", required_argument, nullptr, 'T'},
        {"curve-server-key", required_argument, nullptr, 'S'},
        {"curve-public-key", required_argument, nullptr, 'P'},
        {"curve-secret-key", required_argument, nullptr, 'K'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // Only n, w and h exist as short options. The other letters are just return codes of the long
    // options, so "-u" ends in the default case with the usage text.
    while ((c = getopt_long(argc, argv, "n:w:h", longOptions, nullptr)) != -1) {
        char* end = nullptr;
        // strtol and strtod report a range error through errno but never reset it, so a value left
        // by earlier code would make a good number look bad.
        errno = 0;
        switch (c) {
            case 'u': updates.push_back(optarg); break;
            case 's': snapshots.push_back(optarg); break;
            case 'R': {
                mdfeed::SubscriberSource source;
                std::string error;
                if (!mdsub::ParseSource(optarg, &source, &error)) {
                    fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
                    Usage(stderr, argv[0]);
                    return 2;
                }
                extra.push_back(source);
                break;
            }
            case 'T':
                statsSeconds = strtod(optarg, &end);
                // `end == optarg` catches text without a number and `*end` catches a tail such as
                // "5x". The negated comparison also refuses NaN, which strtod accepts and for
                // which every ordered comparison is false.
                if (errno != 0 || end == optarg || *end != '\0' || !(statsSeconds > 0)) {
                    fprintf(stderr, "%s: --stats-s wants a number of seconds above 0, not '%s'\n", argv[0], optarg);
                    Usage(stderr, argv[0]);
                    return 2;
                }
                break;
            case 'o': csv = optarg; break;
            case 'r': record = optarg; break;
            case 'Z': recordStamps = true; break;
            case 'N': resume = false; break;
            case 'q': quiet = true; break;
            case 'S': options.curveServerPublicKeyFile = optarg; break;
            case 'P': options.curveClientPublicKeyFile = optarg; break;
            case 'K': options.curveClientSecretKeyFile = optarg; break;
            case 'L': {
                // Well above the fan-out's heartbeat interval (heartbeat_ms, 100 by default).
                const long ms = strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || ms < 1 || ms > 3600000) {
                    fprintf(stderr, "%s: --silence-ms wants a whole number from 1 to 3600000, not '%s'\n", argv[0],
                            optarg);
                    Usage(stderr, argv[0]);
                    return 2;
                }
                options.silence = std::chrono::milliseconds(ms);
                break;
            }
            case 'n':
                maxUpdates = strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || maxUpdates < 0) {
                    fprintf(stderr, "%s: -n wants a whole number of updates, not '%s'\n", argv[0], optarg);
                    Usage(stderr, argv[0]);
                    return 2;
                }
                break;
            case 'w':
                idleSeconds = strtod(optarg, &end);
                // Written as a negation for NaN, as with --stats-s, but 0 is allowed here.
                if (errno != 0 || end == optarg || *end != '\0' || !(idleSeconds >= 0)) {
                    fprintf(stderr, "%s: -w wants a number of seconds, not '%s'\n", argv[0], optarg);
                    Usage(stderr, argv[0]);
                    return 2;
                }
                break;
            case 'h': Usage(stdout, argv[0]); return 0;
            case 'V': mdfeed_print_version(argv[0]); return 0;
            default: Usage(stderr, argv[0]); return 2;
        }
    }
    // GNU getopt_long moves operands behind the options, so after the loop optind points at the
    // first stray word wherever it stood on the command line.
    if (optind != argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
        Usage(stderr, argv[0]);
        return 2;
    }
    if (recordStamps && record.empty()) {
        fprintf(stderr, "%s: --record-stamps adds columns to --record FILE, which is not given\n", argv[0]);
        Usage(stderr, argv[0]);
        return 2;
    }
    {
        std::string error;
        // Has to wait until every option is read: whether the run has one source or a merge
        // depends on how often --updates, --snapshots and --source occurred in total.
        if (!mdsub::SetSources(updates, snapshots, extra, &options, &several, &error)) {
            fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
            Usage(stderr, argv[0]);
            return 2;
        }
    }
    // Installed before the record file is created, so from then on a signal lets the program reach
    // its normal end, where buffers are flushed and files closed, instead of killing it halfway.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGHUP, OnSignal);

    FILE* ticks = nullptr;
    if (!record.empty()) {
        // Truncates an existing file, so each run starts its record anew.
        ticks = fopen(record.c_str(), "w");
        if (ticks == nullptr) {
            fprintf(stderr, "%s: %s: %s\n", argv[0], record.c_str(), strerror(errno));
            return 1;
        }
        // Must come before the first output on the stream. With a 1 MiB buffer the lines reach the
        // file in large blocks, so the file lags behind the callback until the buffer fills or the
        // stream is closed.
        setvbuf(ticks, nullptr, _IOFBF, 1 << 20);
        if (recordStamps) {
            // The recorder's columns, then the slot, the source's name and the receive time.
            std::string header(kCsvHeader, sizeof kCsvHeader - 2);
            // The length above leaves out the last two bytes of the array, the newline and the
            // terminating NUL, so the extra names continue the same header row.
            fputs((header + ",slot,source,recv_ns\n").c_str(), ticks);
        } else {
            fputs(kCsvHeader, ticks);
        }
    }
    // A recorder line is formed here first, so that the columns of --record-stamps follow it.
    static char line[16384];
    // This stream writes into `line` instead of a file. It stays null without --record-stamps, and
    // the callback uses that to choose between its two ways of recording.
    FILE* lineFile = recordStamps ? fmemopen(line, sizeof line, "w") : nullptr;

    mdfeed::Subscriber sub(options, several);
    long seen = 0;
    // Starting value for the idle test; each update and each change to Live moves it forward.
    auto lastUpdate = std::chrono::steady_clock::now();
    sub.ResumeFromTape(resume);
    std::vector<std::string> names;
    // Filled in index order, because the callback gets a source's index and looks its name up
    // here.
    for (size_t i = 0; i < sub.SourceCount(); ++i) names.push_back(sub.Source(i).name);
    // Counts the update, records it if asked, then prints it unless quiet. The count is compared
    // with -n only in the main loop, not here, so a run can end with more updates than -n asked
    // for.
    sub.OnSourcedUpdate([&](uint32_t slot, const instrument& rec, const mdfanout_header&, size_t source) {
        ++seen;
        lastUpdate = std::chrono::steady_clock::now();
        if (ticks != nullptr && lineFile == nullptr) mdfeed_write_csv_line(ticks, &rec);
        if (lineFile != nullptr) {
            // Each record overwrites the one before it from the start of `line`. The fflush brings
            // the bytes into the array before they are read, and ftell gives their number. Bytes
            // of a longer earlier record may still lie behind that point, so the length, not the
            // content, marks the end.
            rewind(lineFile);
            mdfeed_write_csv_line(lineFile, &rec);
            fflush(lineFile);
            long n = ftell(lineFile);
            // Drops the newline so that the stamps land on the same row: a line of 120 bytes is
            // copied as 119, and the fprintf below supplies the new line end.
            if (n > 0 && line[n - 1] == '\n') --n;
            fwrite(line, 1, static_cast<size_t>(n), ticks);
            fprintf(ticks, ",%u,%s,%llu\n", slot, names[source].c_str(), (unsigned long long)sub.RecvNs(slot));
        }
        // Quiet silences standard output only; the counting and recording above have already
        // happened.
        if (quiet) return;
        printf("%u %.15s bid %.2f x %d ask %.2f x %d last %.2f\n", slot, (const char*)rec.inst_id, rec.bid_px[0],
               rec.bid_vol[0], rec.ask_px[0], rec.ask_vol[0], rec.last_px);
    });
    // Restarting the idle clock on Live keeps the time spent connecting or resynchronising from
    // counting as a quiet market.
    sub.OnState([&](mdfeed::SubscriberState s, const std::string& why) {
        fprintf(stderr, "mdsub: %s (%s)\n", mdfeed::SubscriberStateName(s), why.c_str());
        if (s == mdfeed::SubscriberState::Live) lastUpdate = std::chrono::steady_clock::now();
    });
    sub.OnLog([](const std::string& line) { fprintf(stderr, "mdsub: %s\n", line.c_str()); });
    std::string error;
    // The callbacks are registered before this, so nothing delivered from the start on is missed.
    // A failure here leaves the file of --record behind, already created.
    if (!sub.Start(&error)) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    const bool merging = sub.SourceCount() > 1;
    // Used for the periodic report and for the final one. The merge line appears only with more
    // than one source, since a single source has nothing to merge.
    auto printSources = [&] {
        for (size_t i = 0; i < sub.SourceCount(); ++i)
            fprintf(stderr, "mdsub: %s\n", mdsub::SourceLine(sub.Source(i)).c_str());
        if (merging) fprintf(stderr, "mdsub: %s\n", mdsub::MergeLine(sub.Merge()).c_str());
    };
    auto nextStats = std::chrono::steady_clock::now() + std::chrono::duration<double>(statsSeconds);
    while (g_running.load() && (maxUpdates < 0 || seen < maxUpdates)) {
        sub.Poll(std::chrono::milliseconds(20));
        // One flush per poll rather than per line: a reader on a pipe sees the updates soon,
        // without a system call for each of them.
        fflush(stdout);
        if (statsSeconds > 0 && std::chrono::steady_clock::now() >= nextStats) {
            printSources();
            // Steps from the planned time, not from the present one, so delays do not add up: with
            // --stats-s 5 the reports stay due at 5, 10 and 15 s even if the first one came at
            // 5.02 s.
            nextStats += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(statsSeconds));
        }
        // Silence counts only while Live, so a lost source or a running resynchronisation does not
        // end the program. With -w 10 the loop ends once more than 10 s have passed since the last
        // update or the last change to Live.
        if (idleSeconds >= 0 && sub.State() == mdfeed::SubscriberState::Live &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - lastUpdate).count() > idleSeconds)
            break;
    }
    fflush(stdout);
    const mdfeed::SubscriberCounters n = sub.Counters();
    fprintf(stderr,
            "mdsub: %s, seq %llu; %llu updates applied, %llu snapshots, %llu resyncs, %llu gaps, %llu malformed, "
            "%llu foreign version, %llu out of order\n",
            mdfeed::SubscriberStateName(sub.State()), (unsigned long long)sub.LastSeq(),
            (unsigned long long)n.updatesApplied, (unsigned long long)n.snapshots, (unsigned long long)n.resyncs,
            (unsigned long long)n.gaps, (unsigned long long)n.malformed, (unsigned long long)n.foreignVersion,
            (unsigned long long)n.outOfOrder);
    // A single source gets its line too when --stats-s was given.
    if (merging || statsSeconds > 0) printSources();
    if (lineFile != nullptr) fclose(lineFile);
    // ferror remembers a write that failed earlier, and fclose flushes what is still buffered,
    // which can itself fail on a full disk. The order matters because the stream must not be used
    // after fclose.
    if (ticks != nullptr && (ferror(ticks) != 0 || fclose(ticks) != 0)) {
        fprintf(stderr, "%s: %s: the changes could not all be written\n", argv[0], record.c_str());
        return 1;
    }
    // Written from the replica as it stands after the loop, so it holds the last state of each
    // instrument and not its history. A failed --record has already returned above, in which case
    // this file is not written.
    if (!csv.empty()) {
        FILE* f = fopen(csv.c_str(), "w");
        if (f == nullptr) {
            fprintf(stderr, "%s: %s: %s\n", argv[0], csv.c_str(), strerror(errno));
            return 1;
        }
        fputs(kCsvHeader, f);
        for (uint32_t slot : sub.Slots()) {
            instrument rec;
            // A slot whose record cannot be copied is left out of the file without changing the
            // exit status.
            if (sub.Copy(slot, &rec)) mdfeed_write_csv_line(f, &rec);
        }
        // Buffered lines may reach the disk only now, so a full disk can first show here.
        if (fclose(f) != 0) return 1;
    }
    return 0;
}
