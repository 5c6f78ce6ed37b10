// The process-wide logger and the logging convention of the whole handler.
//
// Call sites log through MD_LOG(level, fmt, args...): it tests the level mask
// first and formats nothing when the level is filtered out, so a filtered call
// on the live path costs one load and one branch. An accepted call formats the
// message into a local 4096-byte szLog (longer text is cut to 4095 characters)
// and hands it to WriteLog as the last argument of "[%s:%d][%s]%s" with the
// source file's base name, the line and the function, so a message never acts
// as a format.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

enum ELOGLEVEL : int32_t {
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 4,
    LOG_DEBUG = 8,
    LOG_DEBUG_EX = 16,
};

constexpr int32_t LOG_MASK_INITIAL = 15;  // all but LOG_DEBUG_EX
constexpr int32_t LOG_MASK_ALL = 31;

class CCommonLog {
public:
    static CCommonLog& GetInstance() { return s_instance; }

    CCommonLog(const CCommonLog&) = delete;
    CCommonLog& operator=(const CCommonLog&) = delete;

    void SetLogLevel(ELOGLEVEL logLevel);
    int32_t GetLogLevel() const { return m_logLevel.load(std::memory_order_relaxed); }
    // The folder of the log file (the first call wins; "" or none: the working directory).
    void SetLogPath(std::string& refLogPath);
    // Whether lines on standard output carry the level's colour: Auto (the default) when it is
    // a terminal and NO_COLOR is unset or empty; the log file keeps its colours always.
    enum class Colour { Auto, Always, Never };
    void SetStdoutColour(Colour colour);
    Colour GetStdoutColour();
    void WriteLog(ELOGLEVEL logLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // Where accepted lines go instead of standard output and the log file: the sink gets
    // the level and the formatted text (no stamp, no colours); nullptr restores the normal
    // output. For fuzz targets and tests; the mask still decides what is accepted.
    using LogSink = void (*)(ELOGLEVEL level, const char* line);
    void SetSink(LogSink sink);

private:
    constexpr CCommonLog() = default;
    ~CCommonLog() = default;

    void _WriteLocaltimeFailure(int line);
    bool _StdoutColoured();
    // Creates a log file that no other process has: "<stamp>.log", else "<stamp>_N.log".
    // Null on failure, with the name last tried in file_name.
    FILE* _CreateLogFile(char* file_name, size_t size, const char* stamp);

    std::atomic<int32_t> m_logLevel{LOG_MASK_INITIAL};
    FILE* m_logHandler = nullptr;
    std::mutex m_mutexLog;
    std::string m_log_path;
    bool m_log_flag = false;
    time_t (*m_pfnTime)(time_t*) = &time;  // the clock; replaced only by tests
    LogSink m_sink = nullptr;              // guarded by m_mutexLog
    Colour m_stdoutColour = Colour::Auto;  // guarded by m_mutexLog

    static CCommonLog s_instance;
    friend class CCommonLogTestPeer;
};

// The part of a source path after its last '/'.
constexpr const char* MdLogBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

// Formats one accepted message into a local 4096-byte szLog and writes it under the
// convention. Out of line and cold, so call sites on the live path stay small.
[[gnu::cold, gnu::noinline]] void MdLogWrite(ELOGLEVEL level, const char* file, int line, const char* func,
                                             const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// Whether messages of `level` are written now: one relaxed load. A hot loop with several
// messages of one level reads it once and skips them all on one flag.
#define MD_LOG_ENABLED(level) ((CCommonLog::GetInstance().GetLogLevel() & (level)) != 0)

#define MD_LOG(level, ...)                                                                 \
    do {                                                                                   \
        if (__builtin_expect(MD_LOG_ENABLED(level), 0)) {                                  \
            MdLogWrite((level), MdLogBaseName(__FILE__), __LINE__, __func__, __VA_ARGS__); \
        }                                                                                  \
    } while (0)
