#include "common/CommonLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Constant-initialised (constexpr constructor): usable from any static initialiser.
CCommonLog CCommonLog::s_instance;

namespace {

struct LevelStyle {
    const char* color;
    const char* tag;
};

// Expects a single level; a combination of levels falls to the default and is tagged [N].
LevelStyle StyleOf(ELOGLEVEL level) {
    switch (level) {
        case LOG_ERROR: return {"\033[31;1m", "[E]"};
        case LOG_WARNING: return {"\033[33;1m", "[W]"};
        case LOG_INFO: return {"\033[32;1m", "[I]"};
        case LOG_DEBUG: return {"\033[37;1m", "[D]"};
        case LOG_DEBUG_EX: return {"\033[34;1m", "[X]"};
        default: return {"\033[34;1m", "[N]"};
    }
}

const char kLineEnd[] = "\033[0m \n";
const char kPlainLineEnd[] = "\n";
constexpr int kLogFileSuffixLimit = 1000;

// Writes one line to `out`: the composed format when it fitted, otherwise the
// same bytes in three parts, so an oversized format is never cut mid-conversion.
void EmitLine(FILE* out, bool composed, const char* fmtBuf, const char* head, const char* fmt, const char* lineEnd,
              va_list args) {
    if (composed) {
        vfprintf(out, fmtBuf, args);
    } else {
        fputs(head, out);
        vfprintf(out, fmt, args);
        fputs(lineEnd, out);
    }
}

// One line's format: "<colour> <tag> [stamp][thread] <fmt><end>", or without the colour
// "<tag> [stamp][thread] <fmt>\n"; `head` is the same without fmt and end, for a fmt too
// long to compose. False when it did not fit (then only `head` is set).
bool ComposeLine(char* buf, size_t size, char* head, size_t headSize, const LevelStyle& style, bool colour,
                 const struct tm& t, unsigned long tid, const char* fmt) {
    char prefix[32];
    if (colour) {
        snprintf(prefix, sizeof(prefix), "%s %s", style.color, style.tag);
    } else {
        snprintf(prefix, sizeof(prefix), "%s", style.tag);
    }
    const int len =
        snprintf(buf, size, "%s [%04d%02d%02d][%02d:%02d:%02d][%lu] %s%s", prefix, t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, tid, fmt, colour ? kLineEnd : kPlainLineEnd);
    snprintf(head, headSize, "%s [%04d%02d%02d][%02d:%02d:%02d][%lu] ", prefix, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, tid);
    return len >= 0 && static_cast<size_t>(len) < size;
}

}  // namespace

void CCommonLog::SetLogLevel(ELOGLEVEL logLevel) {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    // Atomic because GetLogLevel reads the mask without the mutex. Relaxed order is enough, as no
    // other data is published through it.
    m_logLevel.store(logLevel, std::memory_order_relaxed);
}

void CCommonLog::SetLogPath(std::string& refLogPath) {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    // The first call wins, even with an empty path; later calls change nothing.
    if (!m_log_flag) {
        m_log_path = refLogPath;
        m_log_flag = true;
    }
}

void CCommonLog::SetStdoutColour(Colour colour) {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    m_stdoutColour = colour;
}

CCommonLog::Colour CCommonLog::GetStdoutColour() {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    return m_stdoutColour;
}

bool CCommonLog::_StdoutColoured() {
    if (m_stdoutColour != Colour::Auto) return m_stdoutColour == Colour::Always;
    // Asked at every line: standard output may be redirected meanwhile. A pipe, a file or the
    // journal gets plain text; so does anyone who sets NO_COLOR (no-color.org).
    const char* noColour = getenv("NO_COLOR");
    return isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || noColour[0] == '\0');
}

void CCommonLog::SetSink(LogSink sink) {
    // The sink is called under this mutex, so once SetSink returns the previous sink is no longer
    // running.
    std::lock_guard<std::mutex> lock(m_mutexLog);
    m_sink = sink;
}

void CCommonLog::_WriteLocaltimeFailure(int line) {
    // Called with m_mutexLog held: no local time to stamp, and no re-entry of the lock.
    char log_color[32];
    snprintf(log_color, sizeof(log_color), "%s %s", StyleOf(LOG_ERROR).color, StyleOf(LOG_ERROR).tag);
    const unsigned long tid = static_cast<unsigned long>(pthread_self());
    if (_StdoutColoured()) {
        fprintf(stdout, "%s [%lu] [CommonLog.cpp:%d][WriteLog]localtime_r failed%s", log_color, tid, line, kLineEnd);
    } else {
        fprintf(stdout, "%s [%lu] [CommonLog.cpp:%d][WriteLog]localtime_r failed\n", StyleOf(LOG_ERROR).tag, tid, line);
    }
    fflush(stdout);
    if (m_logHandler != nullptr) {
        fprintf(m_logHandler, "%s [%lu] [CommonLog.cpp:%d][WriteLog]localtime_r failed%s", log_color, tid, line,
                kLineEnd);
        fflush(m_logHandler);
    }
}

FILE* CCommonLog::_CreateLogFile(char* file_name, size_t size, const char* stamp) {
    // Created exclusively: a second process whose first line falls in the same second
    // takes "<stamp>_1.log" (then _2, ...) instead of emptying this process's file.
    for (int suffix = 0; suffix < kLogFileSuffixLimit; ++suffix) {
        char tail[24];  // "_" + any int + ".log"
        if (suffix == 0) {
            snprintf(tail, sizeof(tail), ".log");
        } else {
            snprintf(tail, sizeof(tail), "_%d.log", suffix);
        }
        int nameLen;
        if (m_log_path.empty()) {
            nameLen = snprintf(file_name, size, "%s%s", stamp, tail);
        } else {
            nameLen = snprintf(file_name, size, "%s/%s%s", m_log_path.c_str(), stamp, tail);
        }
        // A name that does not fit is never opened cut short.
        if (nameLen < 0 || static_cast<size_t>(nameLen) >= size) return nullptr;
        int fd = open(file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // A folder named for the logs that is not there yet is made (one level, as mkdir does).
        if (fd < 0 && errno == ENOENT && !m_log_path.empty() && mkdir(m_log_path.c_str(), 0755) == 0) {
            fd = open(file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        }
        if (fd >= 0) {
            FILE* file = fdopen(fd, "w");
            if (file == nullptr) close(fd);
            return file;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

void CCommonLog::WriteLog(ELOGLEVEL logLevel, const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(m_mutexLog);
    if ((m_logLevel.load(std::memory_order_relaxed) & logLevel) == 0) return;
    if (m_sink != nullptr) {
        char line[8192];
        va_list args;
        va_start(args, fmt);
        vsnprintf(line, sizeof(line), fmt, args);
        va_end(args);
        m_sink(logLevel, line);
        return;
    }

    const LevelStyle style = StyleOf(logLevel);
    const time_t now = m_pfnTime(nullptr);
    struct tm tmNow;
    if (localtime_r(&now, &tmNow) == nullptr) {
        _WriteLocaltimeFailure(__LINE__);
        return;
    }
    const int year = tmNow.tm_year + 1900;
    const int month = tmNow.tm_mon + 1;
    const unsigned long tid = static_cast<unsigned long>(pthread_self());

    // The file's line always with the colour (its text as it has always been); standard
    // output's with it only where a terminal shows it.
    char fileFmt[2048];
    char fileHead[128];
    const bool fileComposed =
        ComposeLine(fileFmt, sizeof(fileFmt), fileHead, sizeof(fileHead), style, true, tmNow, tid, fmt);
    const bool outColour = _StdoutColoured();
    char outFmtBuf[2048];
    char outHeadBuf[128];
    const char* outFmt = fileFmt;
    const char* outHead = fileHead;
    bool outComposed = fileComposed;
    if (!outColour) {
        outComposed =
            ComposeLine(outFmtBuf, sizeof(outFmtBuf), outHeadBuf, sizeof(outHeadBuf), style, false, tmNow, tid, fmt);
        outFmt = outFmtBuf;
        outHead = outHeadBuf;
    }

    if (m_logHandler == nullptr) {
        char file_name[1024];
        memset(file_name, 0, sizeof(file_name));
        char stamp[64];
        snprintf(stamp, sizeof(stamp), "Vela_Exanic_%04d%02d%02d_%02d%02d%02d", year, month, tmNow.tm_mday,
                 tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
        m_logHandler = _CreateLogFile(file_name, sizeof(file_name), stamp);
        if (m_logHandler == nullptr) {
            fprintf(stdout, "fopen: %s failed\n", file_name);
            fflush(stdout);
            return;
        }
    }

    va_list args;
    va_start(args, fmt);
    va_list argsAgain;
    va_copy(argsAgain, args);
    EmitLine(stdout, outComposed, outFmt, outHead, fmt, outColour ? kLineEnd : kPlainLineEnd, args);
    EmitLine(m_logHandler, fileComposed, fileFmt, fileHead, fmt, kLineEnd, argsAgain);
    va_end(argsAgain);
    va_end(args);
    fflush(stdout);
    fflush(m_logHandler);
}

void MdLogWrite(ELOGLEVEL level, const char* file, int line, const char* func, const char* fmt, ...) {
    char szLog[4096];
    va_list args;
    va_start(args, fmt);
    // Done before WriteLog takes the mutex, so threads format their messages in parallel and queue
    // only for the output.
    vsnprintf(szLog, sizeof(szLog), fmt, args);
    va_end(args);
    CCommonLog::GetInstance().WriteLog(level, "[%s:%d][%s]%s", file, line, func, szLog);
}
