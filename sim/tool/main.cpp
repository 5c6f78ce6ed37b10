// exanic-sim: plays the exchanges' snapshot service and the FPGA's decoded incremental
// feed on a virtual ExaNIC (serve), or plays recorded pcap files onto one (replay), or
// compares a recording of mdrecorder with the truth of a serve run (check).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "ProgramInfo.h"
#include "sim/serve/SimReplayer.h"
#include "sim/serve/SimServer.h"
#include "sim/tool/CheckCommand.h"
#include "sim/tool/CommandLine.h"

namespace {

// Signals are taken synchronously by the main thread; the loop threads never see them.
sigset_t BlockSignals() {
    // The mask set here belongs to the calling thread and is inherited by threads created later.
    // The same set is returned because sigtimedwait needs it to pick up the signals that are now
    // held pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The next signal within 100 ms, or 0.
int WaitSignal(const sigset_t& set) {
    // 100000000 ns is 100 ms, which also bounds how late Serve and Replay notice that Running()
    // has turned false.
    timespec timeout{0, 100000000};
    siginfo_t info;
    const int sig = sigtimedwait(&set, &info, &timeout);
    // A timeout and an interrupted wait both give -1. Either becomes 0, which matches no signal,
    // so the callers simply go round their loop again.
    return sig > 0 ? sig : 0;
}

// Runs until the server ends by itself or SIGINT or SIGTERM arrives. The result is the exit
// status: 1 when the start fails or a truth error is left at the end, otherwise 0.
int Serve(const sim::SimConfig& config, const sigset_t& signals) {
    sim::SimServer server(config);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "exanic-sim: %s\n", error.c_str());
        return 1;
    }
    char rate[64];
    if (config.rate > 0) {
        std::snprintf(rate, sizeof rate, "%g frames/s", config.rate);
    } else {
        std::snprintf(rate, sizeof rate, "frames as fast as possible");
    }
    std::string cards;
    // The separator is chosen before the name is appended, so the first name gets none: devices a
    // and b give "a, b".
    for (const std::string& d : config.Devices()) cards += (cards.empty() ? "" : ", ") + d;
    std::fprintf(stderr, "exanic-sim: serving %s on card%s %s (seed %llu, %d instruments per exchange, %s)\n",
                 sim::FeedListText(config.feeds).c_str(), config.moreDevices.empty() ? "" : "s", cards.c_str(),
                 static_cast<unsigned long long>(config.seed), config.instruments, rate);
    while (server.Running()) {
        const int sig = WaitSignal(signals);
        if (sig == SIGUSR1) {
            // A truth request leaves the loop running, and without a truth path it only prints a
            // notice.
            if (config.truthPath.empty()) {
                std::fprintf(stderr, "exanic-sim: SIGUSR1 ignored: no --truth file\n");
            } else {
                server.RequestTruth();
            }
        } else if (sig == SIGINT || sig == SIGTERM) {
            break;
        }
    }
    // Also reached when the server ended on its own, so Stop must accept a server that is no
    // longer running.
    server.Stop();
    const sim::SimStats s = server.Stats();
    std::fprintf(stderr,
                 "exanic-sim: stopped after %llu changes, %llu port-0 frames, %llu port-1 frames, %llu snapshots\n",
                 static_cast<unsigned long long>(s.changes), static_cast<unsigned long long>(s.port0Frames),
                 static_cast<unsigned long long>(s.port1Frames), static_cast<unsigned long long>(s.roundsStarted));
    return server.TruthError().empty() ? 0 : 1;
}

int Replay(const sim::ReplayConfig& config, const sigset_t& signals) {
    sim::SimReplayer replayer(config);
    std::string error;
    if (!replayer.Start(&error)) {
        std::fprintf(stderr, "exanic-sim: %s\n", error.c_str());
        return 1;
    }
    // Only the totals are used here; the sent counts are read again after Stop for the closing
    // line.
    const sim::ReplayStats total = replayer.Stats();
    std::fprintf(stderr, "exanic-sim: replaying %llu port-0 and %llu port-1 frames on card %s\n",
                 static_cast<unsigned long long>(total.port0Total), static_cast<unsigned long long>(total.port1Total),
                 config.device.c_str());
    while (replayer.Running()) {
        // SIGUSR1 is blocked for a replay too, so it is taken here and dropped. Left unblocked,
        // its default action would end the process.
        const int sig = WaitSignal(signals);
        if (sig == SIGINT || sig == SIGTERM) {
            break;
        }
    }
    replayer.Stop();
    const sim::ReplayStats s = replayer.Stats();
    std::fprintf(stderr, "exanic-sim: replayed %llu of %llu port-0 and %llu of %llu port-1 frames\n",
                 static_cast<unsigned long long>(s.port0Sent), static_cast<unsigned long long>(s.port0Total),
                 static_cast<unsigned long long>(s.port1Sent), static_cast<unsigned long long>(s.port1Total));
    // An interrupted replay also returns 0; the line above tells how much of the recording was
    // sent.
    return 0;
}

// Wrong arguments give status 2, as in main, which keeps them apart from the status that Run
// returns.
int Check(const std::vector<std::string>& args) {
    sim::CheckConfig config;
    bool help = false;
    std::string error;
    if (!sim::CheckCommand::Parse(args, &config, &help, &error)) {
        std::fprintf(stderr, "exanic-sim: %s\n%s", error.c_str(), sim::UsageText("summary").c_str());
        return 2;
    }
    if (help) {
        std::fputs(sim::CheckCommand::Usage().c_str(), stdout);
        return 0;
    }
    return sim::CheckCommand::Run(config, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // Nothing to do is a mistake of the caller: the commands on stderr, status 2.
        std::fputs(sim::UsageText("summary").c_str(), stderr);
        return 2;
    }
    if (args[0] == "--version") {
        mdfeed_print_version(mdfeed_program_name(argv[0]));
        return 0;
    }
    // Handled before ParseCommandLine, which never sees this command, and before BlockSignals, so
    // Ctrl-C keeps its default action during a check.
    if (args[0] == "check") {
        return Check(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    sim::ParsedCommand cmd;
    std::string error;
    if (!sim::ParseCommandLine(args, &cmd, &error)) {
        std::fprintf(stderr, "exanic-sim: %s\n%s", error.c_str(), sim::UsageText("summary").c_str());
        return 2;
    }
    if (cmd.command == sim::Command::Help) {
        std::fputs(sim::UsageText(cmd.helpTopic).c_str(), stdout);
        // Help without a topic adds the usage of check, which has its own parser and usage text.
        if (cmd.helpTopic.empty()) {
            std::fputs(("\n" + sim::CheckCommand::Usage()).c_str(), stdout);
        }
        return 0;
    }
    // Must come before Serve or Replay starts a thread: one created earlier would not inherit the
    // blocked mask and could be ended by a signal meant for WaitSignal.
    const sigset_t signals = BlockSignals();
    // Help has returned above, so whatever is not Serve runs as a replay.
    return cmd.command == sim::Command::Serve ? Serve(cmd.serve, signals) : Replay(cmd.replay, signals);
}
