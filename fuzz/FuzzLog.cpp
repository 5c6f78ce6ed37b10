// The logger for fuzz targets: every level passes and every message is formatted in
// full (so a bad argument shows under the sanitizers), then dropped instead of written.
#include <cstdarg>
#include <cstdio>

#include "common/CommonLog.h"

CCommonLog CCommonLog::s_instance;

void CCommonLog::SetLogLevel(ELOGLEVEL logLevel) { m_logLevel.store(logLevel, std::memory_order_relaxed); }

void CCommonLog::WriteLog(ELOGLEVEL, const char* fmt, ...) {
    char line[8192];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
}
