// A real Prometheus scrapes the services' figures through a real node exporter's textfile
// collector: mdarchive archiving into a real clickhouse-server (and spooling once it is
// gone), everything on loopback ports of the test's own, stopped by process id.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zmq.h>

#include <cmath>
#include <curl/curl.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "FakePublisher.h"
#include "mdfeed/mdfanout.h"
#include "mdfeed_version.h"
#include "support/ClickHouseServer.h"
#include "support/LoopbackPort.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

using namespace archive_test;

namespace {

const std::string kNodeExporter = "/usr/bin/prometheus-node-exporter";
const std::string kPrometheus = "/usr/bin/prometheus";
// The rules come from the source tree's packaging folder, so a rule file Prometheus cannot load
// fails this test.
const std::string kRules = std::string(MDFEED_SOURCE_DIR) + "/tools/packaging/prometheus/mdfeed-services-alerts.yml";

int FreePort() { return LoopbackPort(); }

// libcurl may call this several times for one body, hence the append. It must return the number of
// bytes it was given; any other number makes curl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// GET on loopback; the body, empty when there was no 200.
std::string Get(const std::string& url) {
    std::string body;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Bounds each request, so a server that accepts and never answers cannot hold up the polling
    // loops. The option is read as a long from a variadic call, hence the L.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Loopback requests must not go through a proxy set in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    long status = 0;
    // A transfer that breaks off may have delivered part of the body already, and that must not
    // pass for an answer.
    if (curl_easy_perform(curl) != CURLE_OK) body.clear();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status == 200 ? body : std::string();
}

// A server program on a free loopback port, tried again when another took the port first.
std::unique_ptr<ChildProcess> StartServer(const std::function<std::vector<std::string>(int)>& argv,
                                          const std::string& ready, const std::string& dir, int* port,
                                          std::string* error) {
    // FreePort only finds a port that is free at that moment, and another process can bind it
    // before the child does. Each attempt therefore asks for a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = FreePort();
        auto child = std::make_unique<ChildProcess>(argv(*port), dir);
        const std::string url = "http://127.0.0.1:" + std::to_string(*port) + ready;
        // The wait ends when the child exits or the URL answers; Wait gives -1 while the child
        // still runs. The second check is needed because an answer alone proves little: whoever
        // took the port first could be the one answering while our child has already exited.
        if (WaitFor([&] { return child->Wait(std::chrono::milliseconds(0)) != -1 || !Get(url).empty(); },
                    std::chrono::seconds(90)) &&
            child->Wait(std::chrono::milliseconds(0)) == -1)
            return child;
        *error = child->Stderr();
        // Only a port clash is worth another attempt. Any other exit, or a child that never got
        // ready, returns null at once with its stderr left in `error`.
        if (error->find("address already in use") == std::string::npos) return nullptr;
    }
    return nullptr;
}

class Scrape : public testing::Test {
protected:
    // The order matters: the exporter starts first because its port goes into Prometheus's
    // configuration. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(m_scratch.Ok());
        for (const std::string& tool : {kNodeExporter, kPrometheus})
            ASSERT_EQ(access(tool.c_str(), X_OK), 0)
                << tool << " is missing: install Debian's prometheus and prometheus-node-exporter (./run does)";
        m_textfiles = m_scratch.Dir() + "/textfiles";
        ASSERT_EQ(mkdir(m_textfiles.c_str(), 0755), 0);
        std::string error;
        m_nodeExporter = StartServer(
            [&](int port) {
                // With the default collectors off, the host's own figures stay out and the
                // textfile folder is what gets exported.
                return std::vector<std::string>{kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                                "--collector.disable-defaults", "--collector.textfile",
                                                "--collector.textfile.directory=" + m_textfiles};
            },
            "/metrics", m_scratch.Dir(), &m_nodePort, &error);
        ASSERT_TRUE(m_nodeExporter) << "node exporter did not start: " << error;
        const std::string config = m_scratch.Dir() + "/prometheus.yml";
        // The configuration is written as JSON, which a YAML parser reads. The temporary stream
        // closes at the end of the statement, so the file is complete before Prometheus starts.
        // One-second intervals keep the waits short, and the job name is why the selectors below
        // say job="node".
        std::ofstream(config) << "{\"global\": {\"scrape_interval\": \"1s\", \"scrape_timeout\": \"1s\", "
                                 "\"evaluation_interval\": \"1s\"}, \"rule_files\": [\""
                              << kRules
                              << "\"], \"scrape_configs\": [{\"job_name\": \"node\", \"static_configs\": "
                                 "[{\"targets\": [\"127.0.0.1:"
                              << m_nodePort << "\"]}]}]}\n";
        m_prometheus = StartServer(
            [&](int port) {
                return std::vector<std::string>{kPrometheus, "--config.file=" + config,
                                                "--storage.tsdb.path=" + m_scratch.Dir() + "/tsdb",
                                                "--web.listen-address=127.0.0.1:" + std::to_string(port)};
            },
            "/-/ready", m_scratch.Dir(), &m_promPort, &error);
        ASSERT_TRUE(m_prometheus) << "Prometheus did not start: " << error;
    }

    // The value of an instant query that gives one series; NaN when it gives none.
    double Value(const std::string& expr) {
        // The expressions contain braces, quotes and equals signs, which cannot stand raw in a
        // URL. The escaped copy belongs to curl and is freed once the URL has been built.
        char* escaped = curl_easy_escape(nullptr, expr.c_str(), static_cast<int>(expr.size()));
        const std::string body =
            Get("http://127.0.0.1:" + std::to_string(m_promPort) + "/api/v1/query?query=" + escaped);
        curl_free(escaped);
        // The reply carries "value":[time,"number"], so the number starts after the first quote
        // behind the comma. For "value":[1700000000.5,"16"] strtod reads 16 and stops at the
        // closing quote. With several series only the first is read.
        const size_t at = body.find("\"value\":[");
        // A failed request has an empty body and lands here as well. NaN makes == and >= false, so
        // a polling loop goes on waiting and an EXPECT fails.
        if (at == std::string::npos) return NAN;
        const size_t quote = body.find('"', body.find(',', at));
        return quote == std::string::npos ? NAN : std::strtod(body.c_str() + quote + 1, nullptr);
    }
    std::string Rules() { return Get("http://127.0.0.1:" + std::to_string(m_promPort) + "/api/v1/rules"); }

    // Declared first so that it is destroyed last: both servers keep their files in this folder
    // and are gone before it is.
    ShmScratch m_scratch{"scrape"};
    std::string m_textfiles;
    int m_nodePort = -1, m_promPort = -1;
    std::unique_ptr<ChildProcess> m_nodeExporter, m_prometheus;
};

}  // namespace

TEST_F(Scrape, PrometheusSeesTheArchiversFigures) {
    ClickHouseServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    FakePublisher publisher(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
    ASSERT_TRUE(publisher.Ok());
    // The metrics folder is the one the node exporter reads. The metrics name becomes both the
    // file, scrape.prom, and the archive="scrape" label in the queries.
    ChildProcess archive(
        {std::string(MDFEED_BIN_DIR) + "/mdarchive", "--table-key-file", m_scratch.TableKey(), "--ring-key-file",
         m_scratch.RingKey(), "--companion-key-file", m_scratch.CompanionKey(), "--url", server.Url(), "--spool-dir",
         m_scratch.Dir() + "/spool", "--batch-ms", "50", "--metrics-dir", m_textfiles, "--metrics-name", "scrape"},
        m_scratch.Dir());
    uint32_t n = 0;
    // `n` carries on between calls: the first publishes 0 to 99, the next 100 to 199, spread over
    // 32 instruments. The end is fixed before the loop because `n` itself moves.
    auto publish = [&] {
        for (uint32_t end = n + 100; n < end; ++n) publisher.Publish(n % 32, FakePublisher::Sample(n % 32, n));
    };
    const std::string inserted = "mdarchive_rows_inserted_total{archive=\"scrape\",job=\"node\"}";
    ASSERT_TRUE(WaitFor(
        [&] {
            // Nothing waits for the archiver to be ready, so each poll publishes afresh instead of
            // relying on one early burst being seen.
            publish();
            return Value(inserted) >= 1000;
        },
        std::chrono::seconds(120)))
        << "Prometheus to see rows inserted; it has " << Value(inserted) << "\n"
        << archive.Stderr();
    // Every figure is there, as the documentation lists them.
    EXPECT_EQ(Value("count({__name__=~\"mdarchive_.+\",archive=\"scrape\"})"), 16);
    // Which build answers: its version among the labels.
    EXPECT_EQ(Value("count(mdarchive_build_info{archive=\"scrape\",version=\"" MDFEED_VERSION "\"} == 1)"), 1);
    EXPECT_EQ(Value("mdarchive_clickhouse_up{archive=\"scrape\"}"), 1);
    // The sum folds the family's series into one, since Value looks at one series only.
    EXPECT_EQ(Value("sum(mdarchive_rows_lost_total{archive=\"scrape\"})"), 0);
    // A row has to be read before it can be inserted, so the first count may run ahead of the
    // second but not fall behind it.
    EXPECT_GE(Value("mdarchive_rows_read_total{archive=\"scrape\"}"), Value(inserted));
    const std::string rules = Rules();
    for (const char* alert : {"MdarchiveRowsLost", "MdarchiveSpoolGrowing", "MdarchiveClickHouseUnreachable",
                              "MdfanoutDetached", "MdfanoutSlowToSend", "MdfeedServiceFiguresStale"})
        EXPECT_NE(rules.find(alert), std::string::npos) << "Prometheus loaded " << alert << ": " << rules;

    // ClickHouse gone: the archiver says so and its spool grows.
    server.Kill();
    ASSERT_TRUE(WaitFor(
        [&] {
            // Rows must keep coming: with nothing new to store, the spool would have no reason to
            // grow.
            publish();
            return Value("mdarchive_clickhouse_up{archive=\"scrape\"}") == 0 &&
                   Value("mdarchive_spool_bytes{archive=\"scrape\"}") > 0;
        },
        std::chrono::seconds(120)))
        << "Prometheus to see ClickHouse away and the spool growing\n"
        << archive.Stderr();

    archive.Signal(SIGTERM);
    // An orderly stop is expected even with ClickHouse still away and rows in the spool.
    EXPECT_EQ(archive.Wait(), 0) << archive.Stderr();
    struct stat st;
    EXPECT_NE(stat((m_textfiles + "/scrape.prom").c_str(), &st), 0) << "the figures go with the archiver";
}

// The fan-out's figures: attached, updates published, snapshot requests served and refused.
TEST_F(Scrape, PrometheusSeesTheFanoutsFigures) {
    FakePublisher publisher(m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey());
    ASSERT_TRUE(publisher.Ok());
    const std::string snapshots = "ipc://" + m_scratch.Dir() + "/snapshots";
    ChildProcess fanout({std::string(MDFEED_BIN_DIR) + "/mdfanout", "--table-key", m_scratch.TableKey(), "--ring-key",
                         m_scratch.RingKey(), "--companion-key", m_scratch.CompanionKey(), "--updates",
                         "ipc://" + m_scratch.Dir() + "/updates", "--snapshots", snapshots, "--metrics-dir",
                         m_textfiles, "--metrics-name", "scrape"},
                        m_scratch.Dir());
    // The request below has to find a fan-out already attached, so the test waits for its own word
    // on stdout.
    ASSERT_TRUE(WaitFor([&] { return fanout.Stdout().find("attached to the publisher") != std::string::npos; },
                        std::chrono::seconds(60)))
        << fanout.Stdout() << fanout.Stderr();

    // A subscriber's snapshot request, and one that is not one.
    void* context = zmq_ctx_new();
    // A DEALER may send twice in a row without waiting for an answer, which a REQ socket would
    // refuse.
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    // Without this, zmq_ctx_term could block on messages that were never delivered.
    const int linger = 0;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    const int patience = 60000;  // ms: an answer that never comes fails the test, not hangs it
    zmq_setsockopt(dealer, ZMQ_RCVTIMEO, &patience, sizeof patience);
    ASSERT_EQ(zmq_connect(dealer, snapshots.c_str()), 0);
    // The braces zero the fields that are not set below, so no stray stack bytes are sent.
    mdfanout_header request{};
    request.magic = MDFANOUT_MAGIC;
    request.version = MDFANOUT_VERSION;
    request.kind = MDFANOUT_KIND_SNAPSHOT_REQUEST;
    request.detail = 7;
    ASSERT_EQ(zmq_send(dealer, &request, sizeof request, 0), static_cast<int>(sizeof request));
    // Five bytes that are no request header: this one must be counted as refused and must not stop
    // the fan-out.
    ASSERT_EQ(zmq_send(dealer, "hello", 5, 0), 5);
    char reply[256];
    // zmq_recv cuts the message to the buffer but returns its full size, so `got` may exceed 256.
    // A timeout gives -1. The check comes after the socket and context are closed, so a failure
    // there leaves neither open.
    const int got = zmq_recv(dealer, reply, sizeof reply, 0);  // the snapshot (its first bytes)
    zmq_close(dealer);
    zmq_ctx_term(context);
    ASSERT_GE(got, static_cast<int>(sizeof(mdfanout_header)));

    uint32_t n = 0;
    const std::string published = "mdfanout_updates_published_total{fanout=\"scrape\",job=\"node\"}";
    ASSERT_TRUE(WaitFor(
        [&] {
            for (uint32_t end = n + 100; n < end; ++n) publisher.Publish(n % 32, FakePublisher::Sample(n % 32, n));
            // Both conditions are polled because figures reach Prometheus a scrape later: the bad
            // request may not show yet when the snapshot has already arrived.
            return Value(published) >= 1000 && Value("mdfanout_bad_requests_total{fanout=\"scrape\"}") == 1;
        },
        std::chrono::seconds(120)))
        << "Prometheus to see updates published and the bad request; it has " << Value(published) << "\n"
        << fanout.Stdout();
    // 15 figures, the build's, and the publication-to-sending histogram's 18 buckets, sum and count.
    EXPECT_EQ(Value("count({__name__=~\"mdfanout_.+\",fanout=\"scrape\"})"), 36);
    EXPECT_EQ(Value("count(mdfanout_publish_to_send_seconds_bucket{fanout=\"scrape\"})"), 18);
    EXPECT_EQ(Value("count(mdfanout_build_info{fanout=\"scrape\",version=\"" MDFEED_VERSION "\"} == 1)"), 1);
    // This publisher keeps no tape: the fan-out sends the state found at each ring entry.
    EXPECT_EQ(Value("mdfanout_every_change{fanout=\"scrape\"}"), 0);
    EXPECT_EQ(Value("mdfanout_publisher_attached{fanout=\"scrape\"}"), 1);
    EXPECT_EQ(Value("mdfanout_snapshots_served_total{fanout=\"scrape\"}"), 1);
    // Both messages count as requests: one served and one bad make 2.
    EXPECT_EQ(Value("mdfanout_snapshot_requests_total{fanout=\"scrape\"}"), 2);
    EXPECT_EQ(Value("mdfanout_laps_total{fanout=\"scrape\"}"), 0);
    EXPECT_GE(Value("mdfanout_updates_read_total{fanout=\"scrape\"}"), Value(published));

    fanout.Signal(SIGTERM);
    EXPECT_EQ(fanout.Wait(), 0) << fanout.Stderr();
    struct stat st;
    // The file must go on an orderly stop, or the exporter would go on serving the last figures of
    // a program that has ended.
    EXPECT_NE(stat((m_textfiles + "/scrape.prom").c_str(), &st), 0) << "the figures go with the fan-out";
}
