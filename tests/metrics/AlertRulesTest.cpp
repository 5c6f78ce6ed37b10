// The example alert rules of mdarchive and mdfanout (tools/packaging/prometheus/
// mdfeed-services-alerts.yml) under promtool: valid, and each fires when its fault is in
// the series and only then.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs promtool over the alert rules, once to check the rule file and once as a unit test built
// here from made-up series. The second test joins a table of series, with at most one fault per
// instance, and a table of the alerts expected at five times into one JSON document, writes it to
// a temporary directory and lets promtool compare. Both tests need promtool on the PATH and stop
// at once without it.
const std::string kRules = std::string(MDFEED_SOURCE_DIR) + "/tools/packaging/prometheus/mdfeed-services-alerts.yml";

// Output and exit status of a shell command.
std::pair<int, std::string> Shell(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, "popen failed"};
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    // A command ended by a signal has no exit status and gives -1, which no caller takes for
    // success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool HavePromtool() { return Shell("command -v promtool").first == 0; }

}  // namespace

TEST(ServiceAlerts, PromtoolAcceptsTheRules) {
    ASSERT_TRUE(HavePromtool()) << "promtool is missing: install Debian's prometheus package (./run installs it)";
    const auto [status, out] = Shell("promtool check rules '" + kRules + "'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("SUCCESS: 8 rules found"), std::string::npos) << out;
}

TEST(ServiceAlerts, EachFiresWhenItsFaultIsInTheSeriesAndOnlyThen) {
    ASSERT_TRUE(HavePromtool()) << "promtool is missing: install Debian's prometheus package (./run installs it)";
    // Series every 15 s per instance (promtool's notation: "a+bxN" is N steps of b after a).
    struct Series {
        const char* instance;
        const char* series;
        const char* values;
    };
    // A list gives 61 values from 0 to 900 s, past the last check at 12m: "0 0 0 0 500x56" is 4 +
    // 57. The healthy instance's 3 rejected rows and 2 laps stay constant and must not fire; only
    // a rise does. Buckets are cumulative: of 100 sends per step the slow instance has 10 within 1
    // ms and 100 within 10 ms, so the 99th falls in between.
    const std::vector<Series> series = {
        {"healthy", "mdarchive_rows_lost_total{cause=\"lap\"}", "0x60"},
        {"healthy", "mdarchive_rows_lost_total{cause=\"spool_full\"}", "0x60"},
        {"healthy", "mdarchive_spool_bytes", "0x60"},
        {"healthy", "mdarchive_clickhouse_up", "1x60"},
        {"healthy", "mdarchive_rows_rejected_total", "3x60"},
        {"healthy", "mdfanout_publisher_attached", "1x60"},
        {"healthy", "mdfanout_laps_total", "2x60"},
        {"healthy", "node_textfile_mtime_seconds{file=\"/d/mdarchive.prom\"}", "0+15x60"},
        // Publication to sending: the healthy one's p99 under 100 us, the slow one's between 1 and 10 ms.
        {"healthy", "mdfanout_publish_to_send_seconds_bucket{le=\"0.0001\"}", "0+100x60"},
        {"healthy", "mdfanout_publish_to_send_seconds_bucket{le=\"0.001\"}", "0+100x60"},
        {"healthy", "mdfanout_publish_to_send_seconds_bucket{le=\"+Inf\"}", "0+100x60"},
        {"slow", "mdfanout_publish_to_send_seconds_bucket{le=\"0.0001\"}", "0+10x60"},
        {"slow", "mdfanout_publish_to_send_seconds_bucket{le=\"0.001\"}", "0+10x60"},
        {"slow", "mdfanout_publish_to_send_seconds_bucket{le=\"0.01\"}", "0+100x60"},
        {"slow", "mdfanout_publish_to_send_seconds_bucket{le=\"+Inf\"}", "0+100x60"},
        {"lossy", "mdarchive_rows_lost_total{cause=\"spool_full\"}", "0 0 0 0 500x56"},  // at 60 s
        {"backlog", "mdarchive_spool_bytes", "0+1000000x60"},
        {"away", "mdarchive_clickhouse_up", "1 1 0x58"},  // from 30 s
        {"refused", "mdarchive_rows_rejected_total", "0 0 0 0 7x56"},
        {"detached", "mdfanout_publisher_attached", "1 1 0x58"},
        {"lapped", "mdfanout_laps_total", "0 0 0 0 1x56"},
        {"dead", "node_textfile_mtime_seconds{file=\"/d/mdfanout-main.prom\"}", "0 15 30 45 60x56"},  // stops at 60 s
    };
    // (time, {alert/instance} firing then)
    const std::vector<std::pair<std::string, std::set<std::string>>> expected = {
        {"15s", {}},
        {"1m", {"MdarchiveRowsLost/lossy", "MdarchiveRowsRejected/refused", "MdfanoutLapped/lapped"}},
        {"2m",
         {"MdarchiveRowsLost/lossy", "MdarchiveRowsRejected/refused", "MdfanoutLapped/lapped",
          "MdfanoutDetached/detached"}},
        {"4m",
         {"MdarchiveRowsLost/lossy", "MdarchiveRowsRejected/refused", "MdfanoutLapped/lapped",
          "MdfanoutDetached/detached", "MdarchiveClickHouseUnreachable/away", "MdfeedServiceFiguresStale/dead"}},
        {"12m",
         {"MdfanoutDetached/detached", "MdarchiveClickHouseUnreachable/away", "MdfeedServiceFiguresStale/dead",
          "MdarchiveSpoolGrowing/backlog", "MdfanoutSlowToSend/slow"}},
    };
    // promtool reads YAML, of which JSON is a part.
    std::string text = "{\"rule_files\": [\"" + kRules + "\"], \"evaluation_interval\": \"15s\", \"tests\": [{";
    text += "\"interval\": \"15s\", \"input_series\": [";
    for (size_t i = 0; i < series.size(); ++i) {
        std::string name = series[i].series;
        // The label sits in a selector inside a JSON string, so its quotes need a backslash in the
        // text.
        const std::string instance = std::string("instance=\\\"") + series[i].instance + "\\\"";
        std::string escaped;
        for (char c : name) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
        const size_t brace = escaped.find('{');
        // A series without braces gets its own, as in mdfanout_laps_total{instance="lapped"};
        // otherwise the instance goes in front of the labels already there, as in
        // {instance="healthy",cause="lap"}.
        escaped = brace == std::string::npos
                      ? escaped + "{" + instance + "}"
                      : escaped.substr(0, brace + 1) + instance + "," + escaped.substr(brace + 1);
        text +=
            std::string(i ? ", " : "") + "{\"series\": \"" + escaped + "\", \"values\": \"" + series[i].values + "\"}";
    }
    text += "], \"promql_expr_test\": [";
    std::set<std::string> shown;
    // The single rises at 60 s fire at 1m and are gone by 12m, while lasting faults stay. The
    // detached instance, down from 30 s, is not firing yet at 1m. The empty set at 15s demands
    // that nothing fires.
    for (size_t i = 0; i < expected.size(); ++i) {
        // Counting by name and instance drops the other labels, so the samples need only these
        // two. promtool compares the whole result, so an alert too many fails as well as one
        // missing.
        text += std::string(i ? ", " : "") +
                "{\"expr\": \"count by (alertname, instance) (ALERTS{alertstate=\\\"firing\\\"})\", \"eval_time\": \"" +
                expected[i].first + "\", \"exp_samples\": [";
        size_t k = 0;
        for (const std::string& pair : expected[i].second) {
            const size_t slash = pair.find('/');
            text += std::string(k++ ? ", " : "") + "{\"labels\": \"{alertname=\\\"" + pair.substr(0, slash) +
                    "\\\",instance=\\\"" + pair.substr(slash + 1) + "\\\"}\", \"value\": 1}";
            shown.insert(pair.substr(0, slash));
        }
        text += "]}";
    }
    text += "]}]}\n";
    // The same 8 as in the rule check above: a rule added to the file needs a firing case here
    // too.
    EXPECT_EQ(shown.size(), 8u) << "every alert is shown firing";

    char dir[] = "/tmp/mdfeed-alerts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/alerts_test.yml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // promtool reads it.
    std::ofstream(file) << text;
    const auto [status, out] = Shell("promtool test rules '" + file + "'");
    // EXPECT, not ASSERT, so that the directory is removed after a failure too; the text is
    // printed because the file is then gone.
    EXPECT_EQ(status, 0) << out << "\n" << text;
    const int ignored = system(("rm -rf '" + std::string(dir) + "'").c_str());
    (void)ignored;
}
