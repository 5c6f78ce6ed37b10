// mdtop: a live terminal view of mdpublisher's shared memory: the handler's state and
// counters, the instruments, and one instrument's five-level book.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FeedMonitor.h"
#include "Options.h"
#include "ProgramInfo.h"
#include "RemoteFeedSource.h"
#include "Render.h"
#include "ShmFeedSource.h"
#include "Terminal.h"
#include "ViewState.h"

namespace {

// Attaches to a feed, then redraws it and answers keys in one thread until the user quits or a
// signal arrives. main parses the options, picks a source, starts the monitor and installs the
// handlers before it hands over to Run. Each pass of Run refreshes the monitor when due, lays out
// the rows, draws them and waits for a key. The handler only sets g_stop, which the loop tests
// once a pass, so the terminal is closed outside signal context.
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

double MonotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Keeps the order of `rows`, so an index into the slots is also the index of the drawn row.
std::vector<uint32_t> SlotsOf(const std::vector<const mdtop::InstrumentRow*>& rows) {
    std::vector<uint32_t> slots;
    slots.reserve(rows.size());
    for (const mdtop::InstrumentRow* row : rows) slots.push_back(row->slot);
    return slots;
}

int Run(mdtop::FeedMonitor& monitor, double interval) {
    mdtop::Terminal terminal;
    if (!terminal.Open()) {
        const char* term = getenv("TERM");
        fprintf(stderr, "mdtop: cannot use the terminal (TERM=%s)\n", term != nullptr ? term : "");
        return 1;
    }
    mdtop::ViewState view;
    double nextRefresh = MonotonicSeconds() + interval;
    while (!view.quit && !g_stop) {
        const double now = MonotonicSeconds();
        if (now >= nextRefresh) {
            monitor.Refresh(now);
            // Counted from this refresh, not from the missed due time: with an interval of 1 s,
            // one due at 10.0 but run at 10.3 puts the next at 11.3, with no burst to catch up.
            nextRefresh = now + interval;
        }
        // Gathered on every pass, not just after a refresh, so a key that changes the filter or
        // sort order shows at once.
        const std::vector<const mdtop::InstrumentRow*> rows = monitor.Table().Rows(view.filter, view.sort);
        const std::vector<uint32_t> slots = SlotsOf(rows);
        const size_t page = mdtop::PageRows(terminal.Height());
        view.Settle(slots, page);
        mdtop::Canvas canvas(terminal.Width(), terminal.Height());
        mdtop::Render(monitor, view, rows, canvas);
        terminal.Draw(canvas);
        const int waitMs = static_cast<int>((nextRefresh - MonotonicSeconds()) * 1000);
        // A wait that is used up or negative becomes 1 ms: 0.4 ms left truncates to 0, and a slow
        // draw can pass the due time.
        const int key = terminal.ReadKey(waitMs < 1 ? 1 : waitMs);
        // Gets the same slots and page size as the frame just drawn, so the key acts on what the
        // user saw.
        view.HandleKey(key, slots, page);
    }
    terminal.Close();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    mdtop::Options options;
    std::string error;
    const char* program = mdfeed_program_name(argv[0]);
    if (!mdtop::ParseOptions(argc, argv, options, error)) {
        fprintf(stderr, "mdtop: %s\n%s", error.c_str(), mdtop::UsageSynopsis(program).c_str());
        return 2;
    }
    if (options.help) {
        fputs(mdtop::UsageText(program).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        mdfeed_print_version(program);
        return 0;
    }
    std::unique_ptr<mdtop::FeedSource> source;
    if (options.connect.empty())
        source =
            std::make_unique<mdtop::ShmFeedSource>(options.tableKeyFile, options.ringKeyFile, options.companionKeyFile);
    else
        source = mdtop::RemoteFeedSourceOf(options);
    // Built on `*source`, so `source` is declared first and destroyed last.
    mdtop::FeedMonitor monitor(*source);
    const mdtop::AttachResult first = monitor.Start(MonotonicSeconds());
    // Only Fatal ends the program here; with other outcomes the display still opens.
    if (first.outcome == mdtop::AttachOutcome::Fatal) {
        fprintf(stderr, "mdtop: %s\n", first.message.c_str());
        return 1;
    }
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        fprintf(stderr, "mdtop: needs a terminal on standard input and output\n");
        return 1;
    }
    struct sigaction action;
    // Zeroing leaves sa_flags without SA_RESTART.
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return Run(monitor, options.intervalSeconds);
}
