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

void MdLogWrite(ELOGLEVEL level, const char* file, int line, const char* func, const char* fmt, ...) {
    char szLog[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(szLog, sizeof(szLog), fmt, args);
    va_end(args);
    CCommonLog::GetInstance().WriteLog(level, "[%s:%d][%s]%s", file, line, func, szLog);
}
