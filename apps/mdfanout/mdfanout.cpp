// mdfanout: carries mdpublisher's updates to other hosts over ZeroMQ (mdfeed/mdfanout.h).
//
// Reads the publisher's segments read-only through mdfeed/mdshm.h only, so it can neither
// slow nor corrupt the publisher. FanoutOptions reads the settings, FanoutSockets binds the
// PUB and ROUTER sockets (with CurveAuth when CURVE is on), Fanout runs the loop on this
// thread until a signal stops it.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CurveAuth.h"
#include "Fanout.h"
#include "FanoutOptions.h"
#include "FanoutSockets.h"
#include "MessagePool.h"
#include "ProgramInfo.h"
#include "PromTextfile.h"

using namespace mdfanout;

namespace {

std::atomic<bool> g_running{true};
void OnSignal(int) { g_running.store(false, std::memory_order_relaxed); }

void InstallSignals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char* argv[]) {
    FanoutOptions o;
    std::string keygenPrefix;
    argv[0] = const_cast<char*>(mdfeed_program_name(argv[0]));  // getopt's messages name it too
    switch (ParseCommandLine(argc, argv, &o, &keygenPrefix)) {
        case CommandLine::Run: break;
        case CommandLine::Keygen: return Keygen(keygenPrefix);
        case CommandLine::Help: return 0;
        case CommandLine::Version: mdfeed_print_version(argv[0]); return 0;
        case CommandLine::Invalid: Usage(stderr, argv[0]); return 2;
    }
    InstallSignals();
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // the idle nap is short
    // ZeroMQ copies every message into a fresh allocation and frees it on its I/O thread;
    // with glibc's default trimming those pages went back to the kernel and were faulted in
    // again for the next message (a sixth of mdfanout's time at 1 M updates/s).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    // Declared before the context: ZeroMQ gives the last buffers back as the context ends.
    MessagePool pool(o.maxMessageBytes);
    void* context = zmq_ctx_new();
    int rc = 1;
    {
        FanoutSockets sockets(context);
        if (sockets.Open(o)) {
            Fanout fanout(o, sockets.Updates(), sockets.Snapshots(), &pool);
            printf("mdfanout: fan-out run %llu\n", (unsigned long long)fanout.Run());
            fflush(stdout);
            FanoutFigures figures;
            std::unique_ptr<mdfeed_metrics::TextfileWriter> metrics;
            if (!o.metricsDir.empty()) {
                fanout.ShareFigures(&figures);
                metrics = std::make_unique<mdfeed_metrics::TextfileWriter>(
                    o.metricsDir, o.metricsName, [&] { return FanoutMetricsText(figures, o.metricsName); },
                    [](const std::string& line) {
                        printf("mdfanout: %s\n", line.c_str());
                        fflush(stdout);
                    });
                printf("mdfanout: metrics in %s every second\n", metrics->Path().c_str());
                fflush(stdout);
            }
            fanout.Loop(g_running);
            metrics.reset();
            fanout.PrintCounters();
            rc = 0;
        }
    }
    zmq_ctx_term(context);
    return rc;
}
