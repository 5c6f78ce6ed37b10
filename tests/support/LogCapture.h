// Captures what the logger writes to standard output while it lives, with a
// given level mask in force and the colours a terminal would get (the text as the log
// file has it); restores the previous mask and colour setting afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/CommonLog.h"

// How often `needle` occurs in `text`, overlapping occurrences included.
inline size_t CountOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

class LogCapture {
public:
    explicit LogCapture(int32_t mask = LOG_MASK_ALL, CCommonLog::Colour colour = CCommonLog::Colour::Always)
        : m_savedMask(CCommonLog::GetInstance().GetLogLevel()),
          m_savedColour(CCommonLog::GetInstance().GetStdoutColour()) {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(mask));
        CCommonLog::GetInstance().SetStdoutColour(colour);
        testing::internal::CaptureStdout();
    }
    ~LogCapture() {
        if (!m_taken) testing::internal::GetCapturedStdout();
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(m_savedMask));
        CCommonLog::GetInstance().SetStdoutColour(m_savedColour);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far; ends the capture.
    const std::string& Text() {
        if (!m_taken) {
            m_text = testing::internal::GetCapturedStdout();
            m_taken = true;
        }
        return m_text;
    }
    bool Contains(const std::string& needle) { return Text().find(needle) != std::string::npos; }
    size_t Count(const std::string& needle) { return CountOf(Text(), needle); }

private:
    int32_t m_savedMask;
    CCommonLog::Colour m_savedColour;
    bool m_taken = false;
    std::string m_text;
};
