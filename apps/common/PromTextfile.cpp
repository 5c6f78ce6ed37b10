/*
 * Builds the Prometheus text exposition format in memory and keeps it on disk as a file that is
 * replaced whole. Exposition appends to one growing string, where Family fixes the name that the
 * following Sample calls print. TextfileWriter's thread calls make(), hands the text to
 * WriteTextfile and sleeps a period, until the destructor stops it and removes the file.
 */
#include "PromTextfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace mdfeed_metrics {

namespace {

// 9007199254740992 is 2^53, up to which a double holds integers exactly: 3 prints as 3, 0.1 as
// 0.10000000000000001. NaN is caught first because printf spells it in lower case.
std::string Number(double value) {
    if (std::isnan(value)) return "NaN";
    char text[64];
    // Whole figures exactly (counters up to 2^53), the rest with enough digits.
    if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
        snprintf(text, sizeof text, "%.0f", value);
    else
        snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A bucket's bound as its label: the shortest that reads back as the bound meant (1e-06, 0.0025).
std::string Bound(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

std::string LabelValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// No '/' passes, so dir/name.prom stays directly inside dir.
bool ValidMetricsName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == '@';
        if (!ok) return false;
    }
    return true;
}

void Exposition::Family(const std::string& name, const std::string& type, const std::string& help) {
    m_name = name;
    m_text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Joins the common labels and the sample's own with a comma, e.g. {archive="a",cause="lap"}, and
// leaves out the braces when both are empty. moreLabels goes in as given, so its values must be
// escaped already.
void Exposition::Sample(double value, const std::string& moreLabels) {
    std::string labels = m_labels;
    if (!moreLabels.empty()) labels += (labels.empty() ? "" : ",") + moreLabels;
    m_text += m_name + (labels.empty() ? "" : "{" + labels + "}") + " " + Number(value) + "\n";
}

// The format wants cumulative buckets, so counts are summed on the way: counts 2, 3, 1 over two
// bounds print 2, 5 and, for +Inf and _count, 6. m_name is switched for each suffix and set back
// at the end.
void Exposition::Histogram(const std::string& name, const std::string& help, const double* bounds,
                           const uint64_t* counts, size_t n, double sum) {
    Family(name, "histogram", help);
    m_name = name + "_bucket";
    uint64_t below = 0;
    for (size_t i = 0; i < n; ++i) {
        below += counts[i];
        Sample(static_cast<double>(below), "le=\"" + Bound(bounds[i]) + "\"");
    }
    below += counts[n];
    Sample(static_cast<double>(below), "le=\"+Inf\"");
    m_name = name + "_sum";
    Sample(sum);
    m_name = name + "_count";
    Sample(static_cast<double>(below));
    m_name = name;
}

void Exposition::Counter(const std::string& name, const std::string& help, uint64_t value) {
    Family(name, "counter", help);
    Sample(static_cast<double>(value));
}

void Exposition::Gauge(const std::string& name, const std::string& help, double value) {
    Family(name, "gauge", help);
    Sample(value);
}

bool WriteTextfile(const std::string& dir, const std::string& name, const std::string& text, std::string* error) {
    // A leading dot: the collector reads *.prom only, never the file being written.
    const std::string tmp = dir + "/." + name + ".prom.tmp";
    const std::string path = dir + "/" + name + ".prom";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The folder named for the metrics is made, as a service's first start needs.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        *error = tmp + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Kept before close(), which may change errno.
    const int saved = errno;
    close(fd);
    // rename is tried only after a full write and replaces the old file in one step; on failure
    // the old file stays and the temporary one goes.
    if (done != text.size() || rename(tmp.c_str(), path.c_str()) != 0) {
        *error = path + ": " + strerror(done != text.size() ? saved : errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

TextfileWriter::TextfileWriter(std::string dir, std::string name, std::function<std::string()> make, LogFn log,
                               std::chrono::milliseconds period)
    : m_dir(std::move(dir)), m_name(std::move(name)), m_make(std::move(make)), m_log(std::move(log)), m_period(period) {
    // Started in the body, once the members Loop uses are set.
    m_thread = std::thread([this] { Loop(); });
}

TextfileWriter::~TextfileWriter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Joined before the unlink, or a write still under way could bring the file back.
    m_thread.join();
    unlink(Path().c_str());
}

void TextfileWriter::Loop() {
    bool failing = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // Unlocked while the text is made and written, so the destructor can set m_stop meanwhile;
        // the wait's predicate then sees it at once instead of sleeping a period.
        lock.unlock();
        std::string error;
        const bool ok = WriteTextfile(m_dir, m_name, m_make(), &error);
        if (!ok && !failing) m_log("WARNING: cannot write the metrics file " + error + "; trying again every second");
        if (ok && failing) m_log("the metrics file " + Path() + " is written again");
        failing = !ok;
        lock.lock();
        m_wake.wait_for(lock, m_period, [this] { return m_stop; });
    }
}

}  // namespace mdfeed_metrics
