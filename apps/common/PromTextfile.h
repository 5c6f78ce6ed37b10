// Prometheus figures through node exporter's textfile collector: a program writes its
// figures as DIR/NAME.prom (the text exposition format, HELP and TYPE lines included) every
// second, off its hot path, under a temporary name renamed over the last one, so the
// collector never reads half a file; node exporter (--collector.textfile.directory=DIR)
// serves them beside the host's own. No HTTP server of our own. The file is removed when the
// program stops: a stopped program has no figures, and a file that stops changing (its
// node_textfile_mtime_seconds) tells of one that died.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mdfeed_metrics {

// The exposition text of one program: every series carries `labels` (name="value", ...).
class Exposition {
public:
    explicit Exposition(std::string labels) : m_labels(std::move(labels)) {}
    // A family's HELP and TYPE ("counter", "gauge" or "histogram"), then its samples.
    void Family(const std::string& name, const std::string& type, const std::string& help);
    void Sample(double value, const std::string& moreLabels = "");
    // A family of one sample.
    void Counter(const std::string& name, const std::string& help, uint64_t value);
    void Gauge(const std::string& name, const std::string& help, double value);
    // A histogram of `n` upper bounds: `counts` holds n + 1 counts per bucket (not cumulative;
    // the last is above every bound), `sum` the observations' total, in the bounds' unit.
    void Histogram(const std::string& name, const std::string& help, const double* bounds, const uint64_t* counts,
                   size_t n, double sum);
    const std::string& Text() const { return m_text; }

private:
    std::string m_labels;
    std::string m_name;
    std::string m_text;
};

// A label value as the format wants it: backslash, double quote and newline escaped.
std::string LabelValue(const std::string& value);
// A name usable as a file name and label value: letters, digits, '_', '-', '.', '@', at most
// 64, not starting with '.'.
bool ValidMetricsName(const std::string& name);
// Writes `text` to dir/name.prom through dir/.name.prom.tmp and a rename.
bool WriteTextfile(const std::string& dir, const std::string& name, const std::string& text, std::string* error);

// A thread that writes make()'s text every `period` until destroyed, then removes the file.
// A failure to write is logged once, and once more when writing works again.
class TextfileWriter {
public:
    using LogFn = std::function<void(const std::string&)>;
    TextfileWriter(std::string dir, std::string name, std::function<std::string()> make, LogFn log,
                   std::chrono::milliseconds period = std::chrono::seconds(1));
    ~TextfileWriter();
    TextfileWriter(const TextfileWriter&) = delete;
    TextfileWriter& operator=(const TextfileWriter&) = delete;
    std::string Path() const { return m_dir + "/" + m_name + ".prom"; }

private:
    void Loop();

    std::string m_dir, m_name;
    std::function<std::string()> m_make;
    LogFn m_log;
    std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace mdfeed_metrics
