// Playback figures:
//   BM_PlaybackFromArchive/ROWS  a window of ROWS changes in a clickhouse-server of its own,
//                                played at speed 0 into libmdfeed's callback (vela_recv in a
//                                child process, whose peak RSS is reported) against
//                                clickhouse-client reading the same rows as RowBinary into
//                                /dev/null (and curl reading the playback's own query over HTTP),
//                                in the same run
//   BM_PlaybackPacing/SPEED      recorder lines 0-15 ms apart played at SPEED: p50 and p99 of
//                                (replayed gap - recorded gap / speed), in microseconds
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ArchiveSchema.h"
#include "RecorderCsv.h"
#include "RunProgram.h"
#include "mdfeed/commonheader.h"
#include "playback/Playback.h"
#include "playback/PlaybackSource.h"
#include "support/ClickHouseServer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The archive's rows made by the server itself: ROWS changes of 500 instruments, 1 us apart.
std::string FillSql(const mdarchive::Names& names, uint64_t rows, uint64_t baseNs) {
    // The expressions follow the order of TickColumns(), because the INSERT names no columns and
    // SELECT results are matched to the table by position.
    std::string exprs;
    for (const mdarchive::Column& c : mdarchive::TickColumns()) {
        // Any column not named below gets this repeating value between 0 and 996.
        std::string e = "number % 997";
        if (c.name == "run_id") e = "1";
        if (c.name == "seq") e = "number";
        if (c.name == "source") e = "0";
        if (c.name == "exchange") e = "number % 2";
        if (c.name == "trading_day") e = "20270104";
        if (c.name == "update_time") e = "90000";
        if (c.name == "update_milli_sec") e = "number % 1000";
        if (c.name == "exchange_ns" || c.name == "recv_ns") e = std::to_string(baseNs) + " + number * 1000";
        // Since inst_id is number % 500, this numbers each instrument's own changes from 1: row 3
        // is change 1 of in3 and row 503 is its change 2.
        if (c.name == "change_no") e = "intDiv(number, 500) + 1";
        exprs += std::string(exprs.empty() ? "" : ", ") +
                 (c.name == "inst_id" ? "concat('in', toString(number % 500))"
                                      : std::string("to") + mdarchive::TypeName(c.type) + "(" + e + ")");
    }
    // system.numbers counts up from 0 without end, so the LIMIT is what fixes the row count and
    // ends the insert.
    return "INSERT INTO " + names.Qualified(mdarchive::Table::Ticks) + " SELECT " + exprs +
           " FROM system.numbers LIMIT " + std::to_string(rows);
}

// Globals because the callback receives nothing but the instrument. They are raised in the forked
// child, so this process's copies stay 0 and every child starts counting from 0.
uint64_t g_changes = 0;
double g_sum = 0;
void CountChange(instrument* inst) {
    ++g_changes;
    g_sum += inst->last_px;  // a consumer that reads what it is given
}

// The name=value form serves both as a URL parameter for curl and as a setting in the ini file;
// clickhouse-client gets the same number as an option, so the three readers sort under one limit.
constexpr const char* kSortSetting = "max_bytes_before_external_sort=1000000000";

void BM_PlaybackFromArchive(benchmark::State& state) {
    const uint64_t rows = static_cast<uint64_t>(state.range(0));
    ClickHouseServer server;
    std::string error;
    if (!server.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    mdarchive::Names names;
    names.database = "bench_playback";
    // The order matters: the database has to exist before its tables.
    for (const std::string& sql :
         {mdarchive::CreateDatabaseSql(names), mdarchive::CreateTableSql(names, mdarchive::Table::Ticks),
          mdarchive::CreateTableSql(names, mdarchive::Table::Events)})
        server.Query(sql);
    const uint64_t base = 1799110800ull * 1000000000ull;
    bool ok = false;
    server.Query(FillSql(names, rows, base), &ok);
    if (!ok) {
        state.SkipWithError("the rows could not be made");
        return;
    }
    // Merges the inserted parts before anything is timed, so that background merging weighs less
    // on the readers compared below.
    server.Query("OPTIMIZE TABLE " + names.Qualified(mdarchive::Table::Ticks) + " FINAL");

    PlaybackSettings settings;
    settings.database = names.database;
    // The bounds lie outside the rows at both ends, so it makes no difference whether they are
    // inclusive. With 1000000 rows the last is at base + 999999000, and toNs is base + 1000000000.
    settings.fromNs = base - 1;
    settings.toNs = base + rows * 1000;
    // The playback reads the window as FORMAT Native; the client reads the same rows as RowBinary.
    const std::string sql = ClickHouseWindowSql(settings, false, false);
    std::string rowBinary = sql;
    // 13 is the length of "FORMAT Native". If the query stopped ending in that clause, rfind would
    // return npos and replace would throw.
    rowBinary.replace(rowBinary.rfind("FORMAT Native"), 13, "FORMAT RowBinary");
    const std::string ini = server.Dir() + "/playback.ini";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child opens it.
    std::ofstream(ini) << "[config]\nplayback_source = clickhouse\nplayback_urls = " << server.Url()
                       << "\nplayback_database = " << names.database << "\nplayback_from = " << settings.fromNs
                       << "\nplayback_to = " << settings.toNs
                       << "\nplayback_speed = 0\ninsts = all\nlog_level = 3\nplayback_query_settings = " << kSortSetting
                       << "\n";
    double playSeconds = 0, clientSeconds = 0, httpSeconds = 0;
    long peakKb = 0;
    uint64_t played = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const int status =
            RunProgram({"clickhouse-client", "--host", "127.0.0.1", "--port", std::to_string(server.TcpPort()),
                        "--max_bytes_before_external_sort", "1000000000", "--query", rowBinary});
        clientSeconds = Seconds(start);
        if (status != 0) state.SkipWithError("clickhouse-client failed");

        // The same query over HTTP, as the playback reads it, by curl.
        start = Clock::now();
        if (RunProgram({"curl", "-sf", "--data-binary", sql, server.Url() + "/?" + kSortSetting}) != 0)
            state.SkipWithError("curl failed");
        httpSeconds = Seconds(start);

        // The child's count lives in its own memory after the fork; the pipe brings it back.
        int fds[2];
        if (pipe(fds) != 0) return;
        start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            // Set in the child ahead of vela_recv, so the first change played is already counted.
            set_update_md_callback(CountChange);
            int keep = 1;
            // ini is const, and vela_recv is given a writable buffer.
            std::string path = ini;
            const int rc = vela_recv(path.data(), &keep);
            // Eight bytes fit in the pipe's buffer, so the child can write and exit although the
            // parent reads only after waiting for it.
            const ssize_t n = write(fds[1], &g_changes, sizeof g_changes);
            // _exit skips the exit handlers and stdio buffers inherited from the parent, which
            // would otherwise run or be flushed twice.
            _exit(rc == 0 && n == sizeof g_changes ? 0 : 1);
        }
        int wstatus = 0;
        struct rusage usage;
        // wait4 returns the resource usage of this one child, so the clients run earlier don't
        // enter the peak.
        wait4(pid, &wstatus, 0, &usage);
        playSeconds = Seconds(start);
        if (read(fds[0], &played, sizeof played) != sizeof played || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
            state.SkipWithError("the playback failed");
        close(fds[0]);
        close(fds[1]);
        peakKb = usage.ru_maxrss;
    }
    if (played != rows) state.SkipWithError("the playback published another count of changes");
    state.counters["playback_changes_per_s"] = rows / playSeconds;
    state.counters["client_rows_per_s"] = rows / clientSeconds;
    state.counters["curl_http_rows_per_s"] = rows / httpSeconds;
    // Above 1 the playback was faster than the client: 4 s against 2 s gives 2.
    state.counters["ratio"] = clientSeconds / playSeconds;
    // ru_maxrss is in kilobytes on Linux.
    state.counters["peak_rss_mb"] = peakKb / 1024.0;
}
BENCHMARK(BM_PlaybackFromArchive)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

uint64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Notes when each change arrives and when it was recorded; at and ms grow together, so one index
// means the same change in both.
class TimingSink : public PlaybackSink {
public:
    void Begin(uint64_t, uint64_t, uint64_t) override {}
    void BeginStates() override {}
    void State(const instrument&, uint32_t) override {}
    void EndStates() override {}
    void Change(const instrument& rec, uint32_t, uint64_t) override {
        at.push_back(MonoNs());
        // Turns HHMMSS into milliseconds within the hour: 90130 gives 30 + 1 * 60 = 90 s, so 90000
        // plus the milliseconds. The hour is dropped, which holds because the generated lines span
        // at most 45 s from 9:00:00.
        ms.push_back(static_cast<uint64_t>(rec.update_time % 100 + rec.update_time / 100 % 100 * 60) * 1000 +
                     rec.update_milli_sec);
    }
    void Counts(int32_t, int32_t) override {}
    void Progress(uint64_t) override {}
    void Idle() override {}
    void End(bool) override {}
    std::vector<uint64_t> at, ms;
};

void BM_PlaybackPacing(benchmark::State& state) {
    const double speed = static_cast<double>(state.range(0));
    const std::string path = "/tmp/mdfeed-bench-pacing-" + std::to_string(getpid()) + ".csv";
    {
        std::ofstream f(path);
        f << MDFEED_RECORDER_CSV_HEADER;
        // A fixed seed gives the same gaps in every run, so results can be compared.
        std::mt19937 rng(7);
        uint64_t ms = 0;
        // Gaps average 7.5 ms, so 3000 lines take about 2.3 s at speed 10 and 600 lines about 4.5
        // s at speed 1.
        const int lines = speed >= 10 ? 3000 : 600;
        for (int n = 0; n < lines; ++n) {
            ms += rng() % 16;  // 0-15 ms; a 0 is two changes of one millisecond
            const uint64_t sec = ms / 1000;
            f << "0,cu25" << (n % 10) << "1," << 90000 + sec / 60 * 100 + sec % 60 << "," << ms % 1000 << "," << n
              << ",1.00,1,1.00,1.00" << std::string(",1,1.00").append(",1,1.00").append(",1,1.00").append(",1,1.00")
              << ",1,1.00,1,2.00,1,2.00,1,2.00,1,2.00,1,2.00,1,1.00,1,2.00,2.00,1.00\n";
        }
    }
    PlaybackSettings s;
    s.source = PlaybackSettings::Source::Csv;
    s.csvFiles = {path};
    s.csvDate = 20270104;
    s.all = true;
    s.speed = speed;
    std::vector<double> errors;
    for (auto _ : state) {
        TimingSink sink;
        int keep = 1;
        if (RunPlayback(s, sink, &keep) != 0) state.SkipWithError("the playback failed");
        // Starts at 1 because a gap needs a predecessor.
        for (size_t i = 1; i < sink.at.size(); ++i) {
            const double replayed = static_cast<double>(sink.at[i] - sink.at[i - 1]);
            // Milliseconds to nanoseconds, then scaled: a 12 ms gap at speed 10 should last
            // 1200000 ns, and a replayed 1250000 ns is an error of 50 us.
            const double recorded = static_cast<double>(sink.ms[i] - sink.ms[i - 1]) * 1e6 / speed;
            errors.push_back((replayed - recorded) / 1000.0);
        }
    }
    unlink(path.c_str());
    std::sort(errors.begin(), errors.end());
    // Without a single gap the indexing below would read past the end.
    if (errors.empty()) return;
    state.counters["gap_error_p50_us"] = errors[errors.size() / 2];
    state.counters["gap_error_p99_us"] = errors[errors.size() * 99 / 100];
    // The low tail, negative where a change followed its predecessor sooner than the recording
    // asks.
    state.counters["gap_error_p1_us"] = errors[errors.size() / 100];
    // One pass of n changes leaves n - 1 gaps, hence the 1; this relies on Iterations(1).
    state.counters["changes"] = static_cast<double>(errors.size() + 1);
}
BENCHMARK(BM_PlaybackPacing)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
