// mdarchive against a real clickhouse-server of its own (tests/support/ClickHouseServer.h):
//  BM_ArchiveInsertVsClient  the inserter's path (batches written to the spool, then sent
//                            by an Archiver as RowBinary over HTTP) against clickhouse-client
//                            inserting the same rows in the same format in the same run;
//                            then bytes per row on
//                            disk after the merge, and the one-instrument one-day query of
//                            docs/history.md
//  BM_ArchiveKeepsUp         a publisher in this process offering updates at a set rate
//                            for ten seconds: updates lost to laps (the goal: none)
//  BM_ClusterInsertVsClient  the same inserter's path into the replicated table of a cluster
//                            (ZooKeeper and two replicas, tests/archive/ClusterSupport.h)
//                            against clickhouse-client inserting the same rows into another
//                            replicated table; then the time until the second replica holds
//                            a batch inserted into the first (p50, p99 of 100)
//  BM_ArchiveRowsCutForATableOfTheLastRelease  the sender cutting a batch to a table that
//                            lacks the columns added since (no server)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Archiver.h"
#include "Placement.h"
#include "RunProgram.h"
#include "archive/ArchiveTestSupport.h"
#include "archive/ClusterSupport.h"
#include "archive/FakePublisher.h"
#include "support/ClickHouseServer.h"

using namespace mdarchive;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A day of plausible ticks: instruments with random-walk prices on their tick, growing
// volume and turnover, five levels each side, a millisecond clock.
class TickStream {
public:
    explicit TickStream(uint32_t instruments) : m_rng(7), m_books(instruments) {
        for (uint32_t i = 0; i < instruments; ++i) {
            instrument& r = m_books[i];
            snprintf(reinterpret_cast<char*>(r.inst_id), sizeof r.inst_id, "%s%04u", i % 3 ? "cu" : "sc", 2501 + i);
            r.type = static_cast<uint16_t>(i % 2);
            m_tick.push_back(i % 4 == 0 ? 0.5 : i % 4 == 1 ? 1.0 : i % 4 == 2 ? 5.0 : 10.0);
            r.last_px = m_tick.back() * (1000 + i * 37);
            r.open_interest = 10000 + i;
            r.highest_price = r.lowest_price = r.last_px;
        }
    }
    const instrument& Next(uint32_t* slot) {
        m_ms += m_rng() % 3;
        const uint32_t i = static_cast<uint32_t>(m_rng() % m_books.size());
        instrument& r = m_books[i];
        const int move = static_cast<int>(m_rng() % 5) - 2;
        r.last_px += move * m_tick[i];
        const uint32_t traded = m_rng() % 4 == 0 ? 0 : 1 + m_rng() % 20;
        r.volume += traded;
        r.turnover += traded * r.last_px * 10;
        r.open_interest += static_cast<int>(m_rng() % 5) - 2;
        r.highest_price = std::max(r.highest_price, r.last_px);
        r.lowest_price = std::min(r.lowest_price, r.last_px);
        for (int l = 0; l < 5; ++l) {
            r.bid_px[l] = r.last_px - (l + 1) * m_tick[i];
            r.ask_px[l] = r.last_px + (l + 1) * m_tick[i];
            if (m_rng() % 3 == 0) r.bid_vol[l] = 1 + static_cast<int32_t>(m_rng() % 100);
            if (m_rng() % 3 == 0) r.ask_vol[l] = 1 + static_cast<int32_t>(m_rng() % 100);
        }
        r.bid_totvol = r.bid_vol[0] + r.bid_vol[1] + r.bid_vol[2];
        r.ask_totvol = r.ask_vol[0] + r.ask_vol[1] + r.ask_vol[2];
        r.bid_totamount = r.bid_totvol * r.last_px;
        r.ask_totamount = r.ask_totvol * r.last_px;
        const uint64_t sec = 9 * 3600 + m_ms / 1000;
        r.update_time = static_cast<uint32_t>(sec / 3600 * 10000 + sec / 60 % 60 * 100 + sec % 60);
        r.update_milli_sec = static_cast<uint16_t>(m_ms % 1000);
        ++r.change_no;
        *slot = i;
        return r;
    }

private:
    std::mt19937_64 m_rng;
    std::vector<instrument> m_books;
    std::vector<double> m_tick;
    uint64_t m_ms = 0;
};

constexpr uint32_t kBatch = 20000;
const uint64_t kDay = 1797292800ull * 1000000000ull;  // 2026-12-15

// The same rows, batch by batch; one day of exchange time. Also written whole to `all`.
std::vector<std::string> BenchBatches(uint32_t rows, const std::string& all) {
    TickStream stream(200);
    std::vector<std::string> batches;
    TickMeta meta;
    meta.runId = 1;
    for (uint32_t n = 0; n < rows; ++n) {
        if (n % kBatch == 0) batches.emplace_back();
        uint32_t slot;
        const instrument& r = stream.Next(&slot);
        meta.seq = n;
        meta.recvNs = kDay + 3600ull * 1000000000ull + n * 1000ull;
        AppendTick(batches.back(), r, meta);
    }
    std::ofstream out(all, std::ios::binary);
    for (const std::string& b : batches) out << b;
    return batches;
}

// The inserter's path as mdarchive runs it: every batch written to the spool, then an
// Archiver (its publisher idle) sending the spool, until ClickHouse has every row. Seconds.
double SpoolAndSend(benchmark::State& state, const std::vector<std::string>& batches, uint32_t rows,
                    const std::string& spoolDir, ReplicaSet& replicas, const Names& names) {
    std::string error;
    Spool spool(spoolDir, 8ull << 30, [](const std::string&) {});
    spool.Open(&error);
    const auto start = Clock::now();
    for (size_t i = 0; i < batches.size(); ++i) {
        Batch b;
        b.rows = std::min<uint32_t>(kBatch, rows - static_cast<uint32_t>(i) * kBatch);
        b.runId = 1;
        b.firstSeq = i * kBatch;
        b.endSeq = b.firstSeq + b.rows;
        b.payload = batches[i];
        spool.Append(b, &error);
    }
    state.counters["spool_write_s"] = Seconds(start);
    FakePublisher idle;
    ArchiverSettings settings;
    settings.names = names;
    settings.drainMs = 0;
    Archiver archiver(idle.View(), nullptr, replicas, spool, settings, [](const std::string&) {});
    std::atomic<bool> stop{false};
    std::thread run([&] { archiver.Run(stop); });
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (archiver.Stats().inserted < rows && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = Seconds(start);
    stop = true;
    run.join();
    if (archiver.Stats().inserted < rows) state.SkipWithError("the archiver did not send every row");
    state.counters["inserts"] = static_cast<double>(archiver.Stats().inserts);
    return seconds;
}

void BM_ArchiveInsertVsClient(benchmark::State& state) {
    const uint32_t rows = static_cast<uint32_t>(state.range(0));
    ClickHouseServer server;
    std::string error;
    if (!server.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const uint64_t day = kDay;
    const std::string all = server.Dir() + "/all.bin";
    const std::vector<std::string> batches = BenchBatches(rows, all);
    Names viaArchive, viaClient;
    viaArchive.database = "bench_archive";
    viaClient.database = "bench_client";
    for (const Names* n : {&viaArchive, &viaClient}) {
        for (const std::string& sql :
             {CreateDatabaseSql(*n), CreateTableSql(*n, Table::Ticks), CreateTableSql(*n, Table::Events)})
            server.Query(sql);
    }
    double archiveSeconds = 0, clientSeconds = 0;
    for (auto _ : state) {
        ClickHouseHttp http(server.Url(), "", "", 60000);
        ReplicaSet one(http);
        archiveSeconds = SpoolAndSend(state, batches, rows, server.Dir() + "/spool", one, viaArchive);
        auto start = Clock::now();
        const int status =
            RunProgram({"clickhouse-client", "--host", "127.0.0.1", "--port", std::to_string(server.TcpPort()),
                        "--query", "INSERT INTO " + viaClient.Qualified(Table::Ticks) + " FORMAT RowBinary"},
                       all);
        clientSeconds = Seconds(start);
        if (status != 0) state.SkipWithError("clickhouse-client failed");
    }
    const double archiveRate = rows / archiveSeconds, clientRate = rows / clientSeconds;
    state.counters["archive_rows_per_s"] = archiveRate;
    state.counters["client_rows_per_s"] = clientRate;
    state.counters["ratio"] = archiveRate / clientRate;

    // Bytes per row once merged.
    server.Query("OPTIMIZE TABLE " + viaArchive.Qualified(Table::Ticks) + " FINAL");
    const std::string parts = server.Query(
        "SELECT sum(bytes_on_disk), sum(rows) FROM system.parts WHERE active AND database = 'bench_archive' AND "
        "table = 'ticks' FORMAT TabSeparated");
    const auto fields = archive_test::ParseTsv(parts);
    if (!fields.empty() && fields[0].size() == 2) {
        state.counters["bytes_per_row"] =
            static_cast<double>(archive_test::ToU64(fields[0][0])) / archive_test::ToU64(fields[0][1]);
    }
    // Where the bytes go, column by column.
    const auto columns = archive_test::ParseTsv(
        server.Query("SELECT name, data_compressed_bytes, data_uncompressed_bytes FROM system.columns WHERE database = "
                     "'bench_archive' AND table = 'ticks' ORDER BY data_compressed_bytes DESC FORMAT "
                     "TabSeparated"));
    for (const auto& c : columns)
        if (c.size() == 3)
            fprintf(stderr, "bench_archive: column %s %.1f bytes a row on disk (%.1f raw)\n", c[0].c_str(),
                    static_cast<double>(archive_test::ToU64(c[1])) / rows,
                    static_cast<double>(archive_test::ToU64(c[2])) / rows);
    // The documented ticks query, one instrument over the whole day; the median of five.
    std::string sql = archive_test::DocQuery("ticks", {{"inst_id", "'cu2502'"},
                                                       {"from_ns", std::to_string(day)},
                                                       {"to_ns", std::to_string(day + 86400ull * 1000000000ull)}});
    for (size_t at; (at = sql.find("mdfeed.")) != std::string::npos;) sql.replace(at, 7, "bench_archive.");
    std::vector<double> ms;
    size_t found = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        found = archive_test::ParseTsv(server.Query(sql)).size();
        ms.push_back(Seconds(start) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["query_ms"] = ms[2];
    state.counters["query_rows"] = static_cast<double>(found);
}
BENCHMARK(BM_ArchiveInsertVsClient)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArchiveKeepsUp(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const double seconds = static_cast<double>(state.range(1));
    // The publisher thread (this one, while it publishes) alone on one CPU; the archiver's
    // threads and ClickHouse on the other.
    const Placement placement;
    placement.Rest();
    KeepFreedMemory();  // as mdarchive's main does
    ClickHouseServer server;
    // A ClickHouse on the feed's host runs below the feed (docs/history.md): its inserts can
    // wait in the spool, the ring cannot. MDFEED_ARCHIVE_CLICKHOUSE_NICE=0 runs it level.
    const char* nice = getenv("MDFEED_ARCHIVE_CLICKHOUSE_NICE");
    server.SetNice(nice != nullptr ? atoi(nice) : 10);
    std::string error;
    if (!server.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    FakePublisher publisher;
    // The publisher's default tape (MDFEED_TAPE_ENTRIES=0: the ring alone, as before the tape).
    const char* tapeEntries = getenv("MDFEED_TAPE_ENTRIES");
    const uint64_t entries = tapeEntries != nullptr ? strtoull(tapeEntries, nullptr, 10) : MDSHM_TAPE_DEFAULT_ENTRIES;
    if (entries != 0 && !publisher.AddTape(entries)) {
        state.SkipWithError("no tape");
        return;
    }
    const mdshm_tape tape = publisher.Tape();
    ClickHouseHttp http(getenv("X_NOSERVER") ? "http://127.0.0.1:1" : server.Url(), "", "", 60000);
    Spool spool(server.Dir() + "/spool", 16ull << 30, [](const std::string&) {});
    spool.Open(&error);
    ArchiverSettings settings;
    settings.drainMs = 0;
    uint64_t offered = 0, lapped = 0, read = 0, fromTape = 0;
    double elapsed = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        Archiver archiver(publisher.View(), entries != 0 ? &tape : nullptr, http, spool, settings,
                          [](const std::string&) {});
        std::thread reader([&] { archiver.Run(stop); });
        TickStream stream(400);
        // Paced in steps of 1000 updates against the clock.
        placement.Producer();
        const auto start = Clock::now();
        while (Seconds(start) < seconds) {
            const uint64_t due = static_cast<uint64_t>(Seconds(start) * rate);
            while (offered < due) {
                uint32_t slot;
                const instrument& r = stream.Next(&slot);
                publisher.Publish(slot, r);
                ++offered;
            }
        }
        elapsed = Seconds(start);
        placement.Rest();
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (archiver.ReadPosition() < publisher.Count() && Clock::now() < deadline) std::this_thread::yield();
        stop = true;
        reader.join();
        lapped = archiver.Stats().lapped;
        read = archiver.Stats().rows;
        fromTape = archiver.Stats().fromTape;
    }
    state.counters["offered_per_s"] = offered / elapsed;
    state.counters["lapped"] = static_cast<double>(lapped);
    state.counters["rows_read"] = static_cast<double>(read);
    // Rows read from the tape are each their change's own state; the others (the start's
    // and laps' table dumps, or every row without a tape) hold the state found when read.
    state.counters["rows_from_tape"] = static_cast<double>(fromTape);
}
BENCHMARK(BM_ArchiveKeepsUp)->Args({1000000, 10})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void BM_ClusterInsertVsClient(benchmark::State& state) {
    const uint32_t rows = static_cast<uint32_t>(state.range(0));
    archive_test::TwoReplicas cluster;
    std::string error;
    bool skip = false;
    if (!cluster.Start(&error, &skip)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string all = cluster.Replica(0).Dir() + "/all.bin";
    const std::vector<std::string> batches = BenchBatches(rows, all);
    Names viaArchive, viaClient;
    viaArchive.database = "bench_archive";
    viaClient.database = "bench_client";
    std::vector<std::unique_ptr<ClickHouseHttp>> servers;
    for (int i = 0; i < 2; ++i)
        servers.push_back(std::make_unique<ClickHouseHttp>(cluster.Replica(i).Url(), "", "", 60000));
    for (Names* n : {&viaArchive, &viaClient}) {
        n->cluster = archive_test::TwoReplicas::kCluster;
        for (auto& s : servers) {
            if (PrepareDatabase(*s, *n, &error) != PrepareResult::Ready) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    for (auto& s : servers) s->SetInsertSettings("insert_deduplicate=1");
    ReplicaSet replicas(std::move(servers), [](const std::string&) {});
    double archiveSeconds = 0, clientSeconds = 0;
    for (auto _ : state) {
        archiveSeconds = SpoolAndSend(state, batches, rows, cluster.Replica(0).Dir() + "/spool", replicas, viaArchive);
        const auto start = Clock::now();
        const int status = RunProgram(
            {"clickhouse-client", "--host", "127.0.0.1", "--port", std::to_string(cluster.Replica(0).TcpPort()),
             "--query", "INSERT INTO " + viaClient.InsertTarget(Table::Ticks) + " FORMAT RowBinary"},
            all);
        clientSeconds = Seconds(start);
        if (status != 0) state.SkipWithError("clickhouse-client failed");
    }
    state.counters["archive_rows_per_s"] = rows / archiveSeconds;
    state.counters["client_rows_per_s"] = rows / clientSeconds;
    state.counters["ratio"] = clientSeconds / archiveSeconds;

    // Replication: one 10000-row batch into replica 1, the time until replica 2 counts it.
    ClickHouseHttp first(cluster.Replica(0).Url(), "", "", 60000), second(cluster.Replica(1).Url(), "", "", 60000);
    const std::string count = "SELECT count() FROM bench_archive.ticks_local";
    uint64_t expected = archive_test::ToU64(second.Query(count).body);
    std::vector<double> ms;
    TickStream stream(200);
    TickMeta meta;
    meta.runId = 2;
    for (int k = 0; k < 100; ++k) {
        std::string payload;
        for (uint32_t n = 0; n < 10000; ++n) {
            uint32_t slot;
            meta.seq = static_cast<uint64_t>(k) * 10000 + n;
            meta.recvNs = kDay + meta.seq * 1000ull;
            AppendTick(payload, stream.Next(&slot), meta);
        }
        if (!first.Insert(viaArchive.InsertTarget(Table::Ticks), payload).Ok()) {
            state.SkipWithError("an insert into replica 1 failed");
            return;
        }
        const auto start = Clock::now();
        expected += 10000;
        while (archive_test::ToU64(second.Query(count).body) < expected && Seconds(start) < 60)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        ms.push_back(Seconds(start) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["replication_p50_ms"] = ms[49];
    state.counters["replication_p99_ms"] = ms[98];
}
BENCHMARK(BM_ClusterInsertVsClient)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a table of the last release that the user may not ALTER costs the sender: a batch of
// 20000 rows as the batcher writes them, cut to the table's columns before the insert (the
// usual case, a table with every column, sends the batch as it is). ns per row.
void BM_ArchiveRowsCutForATableOfTheLastRelease(benchmark::State& state) {
    TickStream stream(200);
    std::string batch;
    TickMeta meta;
    meta.runId = 1;
    for (uint32_t n = 0; n < kBatch; ++n) {
        uint32_t slot;
        const instrument& r = stream.Next(&slot);
        meta.seq = n;
        meta.recvNs = kDay + n * 1000ull;
        AppendTick(batch, r, meta);
    }
    const size_t all = TickColumns().size();
    std::string cut, error;
    for (auto _ : state) {
        if (!NarrowRows(Table::Ticks, batch, all, all - 2, &cut, &error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(cut.data());
    }
    state.counters["ns_per_row"] =
        benchmark::Counter(static_cast<double>(kBatch) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ArchiveRowsCutForATableOfTheLastRelease)->Unit(benchmark::kMicrosecond);
