// The textfile writer: the exposition text node exporter reads (HELP, TYPE, labels escaped),
// written whole under its name and gone when the writer is.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "PromTextfile.h"

using namespace mdfeed_metrics;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. The polling loops
// below rely on that to mean "not written yet".
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Scratch {
    // mkdtemp fills in the X's in place, so it needs the string's own writable buffer. On failure
    // `dir` stays empty, which the test has to check before building paths from it.
    Scratch() {
        std::string tmpl = "/tmp/mdfeed-promfile-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    }
    ~Scratch() {
        const int ignored = system(("rm -rf '" + dir + "'").c_str());
        (void)ignored;
    }
    std::string dir;
};

}  // namespace

TEST(PromTextfile, TheTextIsTheExpositionFormat) {
    // The value holds the three characters the format escapes: a quote, a backslash and a newline.
    // The newline must come out as a backslash and an n, or it would split the sample line in two.
    // Labels given here lead those of every sample.
    Exposition m("archive=\"" + LabelValue("a\"b\\c\nd") + "\"");
    // Too big for 32 bits, and it must print in full: a default stream would round it as a double
    // to 1.23457e+13.
    m.Counter("x_rows_total", "Rows.", 12345678901234ull);
    m.Family("x_lost_total", "counter", "Lost.");
    // Samples after one Family share its HELP and TYPE lines, each adding its own label behind the
    // common one.
    m.Sample(3, "cause=\"lap\"");
    m.Sample(0, "cause=\"spool_full\"");
    m.Gauge("x_ratio", "A ratio.", 0.25);
    EXPECT_EQ(m.Text(),
              "# HELP x_rows_total Rows.\n# TYPE x_rows_total counter\n"
              "x_rows_total{archive=\"a\\\"b\\\\c\\nd\"} 12345678901234\n"
              "# HELP x_lost_total Lost.\n# TYPE x_lost_total counter\n"
              "x_lost_total{archive=\"a\\\"b\\\\c\\nd\",cause=\"lap\"} 3\n"
              "x_lost_total{archive=\"a\\\"b\\\\c\\nd\",cause=\"spool_full\"} 0\n"
              "# HELP x_ratio A ratio.\n# TYPE x_ratio gauge\n"
              "x_ratio{archive=\"a\\\"b\\\\c\\nd\"} 0.25\n");
}

// A histogram's buckets are cumulative up to +Inf, whose count is the _count; the bounds
// read as written.
TEST(PromTextfile, AHistogramIsCumulativeBuckets) {
    Exposition m("fanout=\"f\"");
    const double bounds[] = {0.0000025, 0.001, 1};
    // Counts go in per bucket, one more than the bounds, the last for what lies above them all.
    // The text carries the running sum: 2, 2+0=2, 2+5=7, 7+1=8.
    const uint64_t counts[] = {2, 0, 5, 1};
    m.Histogram("x_seconds", "Latency.", bounds, counts, 3, 1.5);
    EXPECT_EQ(m.Text(),
              "# HELP x_seconds Latency.\n# TYPE x_seconds histogram\n"
              "x_seconds_bucket{fanout=\"f\",le=\"2.5e-06\"} 2\n"
              "x_seconds_bucket{fanout=\"f\",le=\"0.001\"} 2\n"
              "x_seconds_bucket{fanout=\"f\",le=\"1\"} 7\n"
              "x_seconds_bucket{fanout=\"f\",le=\"+Inf\"} 8\n"
              "x_seconds_sum{fanout=\"f\"} 1.5\n"
              "x_seconds_count{fanout=\"f\"} 8\n");
}

TEST(PromTextfile, OnlyNamesSafeAsFileNamesAndLabelsAreAccepted) {
    struct Case {
        std::string name;
        bool ok;
    };
    // A dot is fine inside a name but not in front, and the length limit is 64: the last two cases
    // sit on either side of it.
    const std::vector<Case> cases = {{"mdarchive", true},
                                     {"mdarchive@main", true},
                                     {"md-fanout.2", true},
                                     {"", false},
                                     {".hidden", false},
                                     {"../etc/x", false},
                                     {"a/b", false},
                                     {"a b", false},
                                     {std::string(65, 'a'), false},
                                     {std::string(64, 'a'), true}};
    for (const Case& c : cases) EXPECT_EQ(ValidMetricsName(c.name), c.ok) << "'" << c.name << "'";
}

TEST(PromTextfile, TheWriterRenewsTheFileWholeAndRemovesItAtTheEnd) {
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    const std::string path = scratch.dir + "/svc.prom";
    // The callbacks hold references to `round` and `log`, so both are declared outside the
    // writer's block and outlive it. `round` is atomic because the test reads it while the
    // writer's callback counts it up.
    std::atomic<int> round{0};
    std::string log;
    {
        TextfileWriter writer(
            scratch.dir, "svc",
            [&] {
                Exposition m("");
                m.Counter("svc_rounds_total", "Rounds.", static_cast<uint64_t>(++round));
                // Large enough that a reader would see half of it if it were written in place.
                for (int i = 0; i < 2000; ++i) m.Gauge("svc_g" + std::to_string(i), "G.", i);
                return m.Text();
            },
            [&](const std::string& line) { log += line; }, std::chrono::milliseconds(20));
        EXPECT_EQ(writer.Path(), path);
        int whole = 0;
        ASSERT_TRUE(archive_test::WaitFor(
            [&] {
                const std::string text = Slurp(path);
                if (!text.empty()) {
                    // This is the last line rendered, so finding it with its newline shows that
                    // the read reached the end of the text.
                    EXPECT_NE(text.find("svc_g1999 1999\n"), std::string::npos) << "a whole file, every time";
                    ++whole;
                }
                // Twenty good reads alone could all be of one file; five renders as well make the
                // reads span several renewals.
                return whole >= 20 && round.load() >= 5;
            },
            std::chrono::seconds(60)))
            << "the file renewed";
    }
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "removed with the writer";
    EXPECT_EQ(log, "");

    // A folder that is not there is made (with its parents) and written into.
    {
        TextfileWriter writer(
            scratch.dir + "/made/here", "svc", [] { return std::string("x 1\n"); },
            [&](const std::string& line) { log += line; }, std::chrono::milliseconds(10));
        ASSERT_TRUE(archive_test::WaitFor([&] { return Slurp(scratch.dir + "/made/here/svc.prom") == "x 1\n"; },
                                          std::chrono::seconds(60)))
            << "the folder made and the file written";
    }
    EXPECT_EQ(log, "");

    // One that cannot be made (a file is in the way): said once, not a failure of the program.
    std::ofstream(scratch.dir + "/file") << "in the way\n";
    // The callback appends under this lock; the test reads `said` only once the writer's block has
    // ended.
    std::mutex mutex;
    std::string said;
    std::atomic<int> tries{0};
    {
        // The parent of the folder is a regular file, so the system answers "Not a directory", the
        // reason expected in the message.
        TextfileWriter writer(
            scratch.dir + "/file/none", "svc",
            [&] {
                ++tries;
                return std::string("x 1\n");
            },
            [&](const std::string& line) {
                std::lock_guard<std::mutex> lock(mutex);
                said += line + "\n";
            },
            std::chrono::milliseconds(10));
        // A fifth render means earlier attempts have already failed, so a warning for each attempt
        // would show up as repeated lines.
        ASSERT_TRUE(archive_test::WaitFor([&] { return tries.load() >= 5; }, std::chrono::seconds(60)));
    }
    // Comparing the whole string catches a second warning too. The path named is the temporary
    // file beside the target, not svc.prom itself.
    EXPECT_EQ(said, "WARNING: cannot write the metrics file " + scratch.dir +
                        "/file/none/.svc.prom.tmp: Not a directory; trying again every second\n");
}
