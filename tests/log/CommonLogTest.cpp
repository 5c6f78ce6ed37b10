/*
 * Checks the logger's exact output on standard output and in its file: line layout, colours, level
 * mask, file naming, sink and failure paths. The logger is one object shared by the whole process,
 * so the fixture resets it around each test and gives it a fresh temporary folder. Tests then swap
 * in a fixed clock to make time stamps and file names predictable, capture standard output, log,
 * and compare both outputs. Mask, colour and sink are outside that reset, so a test that changes
 * them directly must put them back itself.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/CommonLog.h"
#include "support/LogCapture.h"

// Reaches the singleton's internal state, which would otherwise carry an open file, a path and a
// clock from one test into the next.
class CCommonLogTestPeer {
public:
    // Forgets the open log file and the path, as in a fresh process.
    static void Reset() {
        // The handle is closed before it is cleared, so no stream leaks between tests. Path and
        // flag are cleared together, so that the next SetLogPath counts as the first one, and the
        // real clock returns.
        CCommonLog& log = CCommonLog::GetInstance();
        if (log.m_logHandler != nullptr) fclose(log.m_logHandler);
        log.m_logHandler = nullptr;
        log.m_log_path.clear();
        log.m_log_flag = false;
        log.m_pfnTime = &time;
    }
    // The clock stays in place until the next SetClock or Reset, so a test that calls Reset midway
    // must set its clock again afterwards.
    static void SetClock(time_t (*clock)(time_t*)) { CCommonLog::GetInstance().m_pfnTime = clock; }
    static bool FileOpen() { return CCommonLog::GetInstance().m_logHandler != nullptr; }
};

namespace {

// 2024-01-05 09:30:00 UTC
time_t FixedClock(time_t* out) {
    const time_t t = 1704447000;
    if (out != nullptr) *out = t;
    return t;
}
time_t BrokenClock(time_t* out) {
    // LLONG_MAX seconds is about 292 billion years, a year that does not fit the int tm_year, so
    // localtime_r returns null.
    const time_t t = LLONG_MAX;  // beyond what localtime_r can represent
    if (out != nullptr) *out = t;
    return t;
}

// Names come in readdir's order, which is unspecified, so callers compare a list of one name or
// only the size. A folder that can't be opened gives an empty list.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// crashing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CommonLogTest : public testing::Test {
protected:
    void SetUp() override {
        // Log stamps are local time; UTC makes FixedClock read 09:30:00 on every machine. tzset is
        // called because localtime_r need not look at TZ by itself.
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/mdfeed-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Reset must come before SetLogPath: only the first path given counts, and one left from
        // an earlier test would win.
        CCommonLogTestPeer::Reset();
        std::string dir = m_dir;
        CCommonLog::GetInstance().SetLogPath(dir);
    }
    void TearDown() override {
        // The log file is closed before its folder is emptied. unlink does not remove directories,
        // so a test that makes a subfolder must delete it first or the rmdir here fails.
        CCommonLogTestPeer::Reset();
        for (const std::string& f : FilesIn(m_dir)) unlink((m_dir + "/" + f).c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

// Counts evaluations of a log argument, which shows whether a filtered MD_LOG skips its arguments
// altogether.
int g_formatCalls = 0;
int CountedArg() {
    ++g_formatCalls;
    return 7;
}

}  // namespace

TEST_F(CommonLogTest, LineIsWrittenByteForByteToBothSinks) {
    CCommonLogTestPeer::SetClock(&FixedClock);
    LogCapture capture(LOG_MASK_INITIAL);
    CCommonLog::GetInstance().WriteLog(LOG_ERROR, "[%s:%d][%s]%s", "ExanicUdpFunc.cpp", 195, "_ParseMirp",
                                       "packet length too small: 12");
    // The third bracket is the calling thread's pthread_self as an unsigned decimal, so it has to
    // be computed at run time. The trailing space before the newline is part of the format.
    const std::string expected = "\033[31;1m [E] [20240105][09:30:00][" +
                                 std::to_string(static_cast<unsigned long>(pthread_self())) +
                                 "] [ExanicUdpFunc.cpp:195][_ParseMirp]packet length too small: 12\033[0m \n";
    EXPECT_EQ(capture.Text(), expected);
    EXPECT_EQ(ReadFile(m_dir + "/Vela_Exanic_20240105_093000.log"), expected);
}

TEST_F(CommonLogTest, MacroFollowsTheCallingConvention) {
    CCommonLogTestPeer::SetClock(&FixedClock);
    LogCapture capture(LOG_MASK_INITIAL);
    // This must stay directly above the MD_LOG line: __LINE__ + 1 is the number the macro will
    // print, and anything put between the two breaks the expected text.
    const int line = __LINE__ + 1;
    MD_LOG(LOG_WARNING, "value %d of %s", 42, "%s%n");  // a message is never used as a format
    const std::string expected =
        "\033[33;1m [W] [20240105][09:30:00][" + std::to_string(static_cast<unsigned long>(pthread_self())) +
        "] [CommonLogTest.cpp:" + std::to_string(line) + "][TestBody]value 42 of %s%n\033[0m \n";
    EXPECT_EQ(capture.Text(), expected);
}

TEST_F(CommonLogTest, EachLevelHasItsColourAndTag) {
    struct Case {
        int32_t level;
        const char* prefix;
    };
    // The value 3 stands for a level with no name of its own; it falls back to the [N] tag with
    // the colour of LOG_DEBUG_EX.
    const Case cases[] = {{LOG_ERROR, "\033[31;1m [E] "},    {LOG_WARNING, "\033[33;1m [W] "},
                          {LOG_INFO, "\033[32;1m [I] "},     {LOG_DEBUG, "\033[37;1m [D] "},
                          {LOG_DEBUG_EX, "\033[34;1m [X] "}, {3, "\033[34;1m [N] "}};
    for (const Case& c : cases) {
        LogCapture capture(LOG_MASK_ALL);
        CCommonLog::GetInstance().WriteLog(static_cast<ELOGLEVEL>(c.level), "%s", "text");
        EXPECT_EQ(capture.Text().rfind(c.prefix, 0), 0u) << c.level << ": " << capture.Text();
    }
}

TEST_F(CommonLogTest, MaskFiltersWithoutFormattingOrCreatingAFile) {
    struct Case {
        int32_t mask;
        int32_t level;
        bool written;
    };
    // The results fit a test for shared bits, not a threshold: LOG_INFO alone rejects LOG_WARNING,
    // and 3 passes under LOG_WARNING but not under LOG_INFO.
    const Case cases[] = {{LOG_MASK_INITIAL, LOG_DEBUG_EX, false},
                          {LOG_MASK_INITIAL, LOG_DEBUG, true},
                          {0, LOG_ERROR, false},
                          {LOG_MASK_ALL, LOG_DEBUG_EX, true},
                          {LOG_INFO, LOG_WARNING, false},
                          {LOG_INFO, 3, false},
                          {LOG_WARNING, 3, true}};
    for (const Case& c : cases) {
        // Each case starts with no open file, so FileOpen below tells whether this case's line
        // created one.
        CCommonLogTestPeer::Reset();
        std::string dir = m_dir;
        CCommonLog::GetInstance().SetLogPath(dir);
        g_formatCalls = 0;
        LogCapture capture(c.mask);
        MD_LOG(static_cast<ELOGLEVEL>(c.level), "n=%d", CountedArg());
        EXPECT_EQ(capture.Contains("n=7"), c.written) << c.mask << "/" << c.level;
        EXPECT_EQ(g_formatCalls, c.written ? 1 : 0) << c.mask << "/" << c.level;
        EXPECT_EQ(CCommonLogTestPeer::FileOpen(), c.written) << c.mask << "/" << c.level;
    }
}

TEST_F(CommonLogTest, FileIsNamedAfterTheFirstAcceptedLineAndKept) {
    {
        // The first line fixes the name at 09:30:00. The second is logged under the real clock,
        // which would give another name if the file were chosen anew, so one file holding both
        // lines proves it was kept.
        LogCapture capture(LOG_MASK_ALL);
        CCommonLogTestPeer::SetClock(&FixedClock);
        MD_LOG(LOG_INFO, "first");
        CCommonLogTestPeer::SetClock(&time);  // later lines keep the same file
        MD_LOG(LOG_INFO, "second");
    }
    const std::vector<std::string> files = FilesIn(m_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "Vela_Exanic_20240105_093000.log");
    const std::string content = ReadFile(m_dir + "/" + files[0]);
    EXPECT_NE(content.find("first"), std::string::npos);
    EXPECT_NE(content.find("second"), std::string::npos);
}

TEST_F(CommonLogTest, OnlyTheFirstPathCounts) {
    std::string other = m_dir + "/elsewhere";
    CCommonLog::GetInstance().SetLogPath(other);  // ignored: a path was already given
    LogCapture capture(LOG_MASK_ALL);
    CCommonLogTestPeer::SetClock(&FixedClock);
    MD_LOG(LOG_INFO, "x");
    EXPECT_FALSE(capture.Contains("fopen"));
    EXPECT_EQ(FilesIn(m_dir), std::vector<std::string>{"Vela_Exanic_20240105_093000.log"});
}

TEST_F(CommonLogTest, FailedOpenLosesTheLineAndRetries) {
    CCommonLogTestPeer::Reset();
    // Several levels are missing, and the logger makes only the last one, so the open fails. Two
    // identical failure texts and nothing else show that each line tries again and that a lost
    // line does not reach standard output either.
    std::string missing = m_dir + "/no/such/dir";
    CCommonLog::GetInstance().SetLogPath(missing);
    CCommonLogTestPeer::SetClock(&FixedClock);
    LogCapture capture(LOG_MASK_ALL);
    MD_LOG(LOG_INFO, "lost one");
    MD_LOG(LOG_INFO, "lost two");
    const std::string failure = "fopen: " + missing + "/Vela_Exanic_20240105_093000.log failed\n";
    EXPECT_EQ(capture.Text(), failure + failure);
    EXPECT_FALSE(CCommonLogTestPeer::FileOpen());
}

TEST_F(CommonLogTest, OverlongFileNameIsNeverOpenedCut) {
    CCommonLogTestPeer::Reset();
    // Linux allows 255 bytes in one path component, so this folder can't be made either.
    std::string deep = m_dir + "/" + std::string(1100, 'd');
    CCommonLog::GetInstance().SetLogPath(deep);
    LogCapture capture(LOG_MASK_ALL);
    MD_LOG(LOG_INFO, "x");
    EXPECT_TRUE(capture.Contains("fopen: "));
    EXPECT_FALSE(CCommonLogTestPeer::FileOpen());
}

TEST_F(CommonLogTest, LongMessageIsCutTo4095Characters) {
    const std::string message(5000, 'm');
    LogCapture capture(LOG_MASK_ALL);
    MD_LOG(LOG_INFO, "%s", message.c_str());
    const std::string& text = capture.Text();
    // The message follows the "]" that closes the function name. If it is not found, npos + 1
    // wraps to 0, which the assertion catches; otherwise the run of m's is measured up to the
    // colour reset, 4095 of the 5000.
    const size_t start = text.find("]mmmm") + 1;
    ASSERT_NE(start, 0u);
    EXPECT_EQ(text.find_first_not_of('m', start) - start, 4095u);
}

TEST_F(CommonLogTest, OversizedFormatIsWrittenWholeWithoutOverrun) {
    // A caller format close to the composed buffer's size still yields the same bytes.
    const std::string longFormat = std::string(2100, 'f') + "%d";
    LogCapture capture(LOG_MASK_ALL);
    CCommonLogTestPeer::SetClock(&FixedClock);
    CCommonLog::GetInstance().WriteLog(LOG_INFO, longFormat.c_str(), 5);
    const std::string expected = "\033[32;1m [I] [20240105][09:30:00][" +
                                 std::to_string(static_cast<unsigned long>(pthread_self())) + "] " +
                                 std::string(2100, 'f') + "5\033[0m \n";
    EXPECT_EQ(capture.Text(), expected);
}

TEST_F(CommonLogTest, LocalTimeFailureIsReportedWithoutDeadlock) {
    CCommonLogTestPeer::SetClock(&BrokenClock);
    LogCapture capture(LOG_MASK_ALL);
    MD_LOG(LOG_INFO, "never written");
    MD_LOG(LOG_INFO, "never written");  // the lock was released
    // One report per call: a lock still held after the first failure would hang the second call.
    // The report is an error line although the message was LOG_INFO, and no file opens because its
    // name needs the time.
    EXPECT_EQ(capture.Count("[WriteLog]localtime_r failed"), 2u);
    EXPECT_EQ(capture.Text().rfind("\033[31;1m [E] ", 0), 0u);
    EXPECT_TRUE(capture.Contains("[CommonLog.cpp:"));
    EXPECT_FALSE(capture.Contains("never written"));
    EXPECT_FALSE(CCommonLogTestPeer::FileOpen());
}

namespace {
std::vector<std::pair<int, std::string>> g_sunk;
// The line is copied into a string, so the checks do not depend on how long the logger keeps its
// buffer.
void CollectLine(ELOGLEVEL level, const char* line) { g_sunk.emplace_back(level, line); }
}  // namespace

// A sink takes every accepted line in place of standard output and the file; the mask
// still filters; removing the sink brings the normal output back.
TEST_F(CommonLogTest, SinkTakesAcceptedLinesInsteadOfTheOutputs) {
    g_sunk.clear();
    CCommonLog::GetInstance().SetSink(&CollectLine);
    {
        LogCapture capture(LOG_MASK_INITIAL);
        const int line = __LINE__ + 1;
        MD_LOG(LOG_WARNING, "kept %d", 5);
        MD_LOG(LOG_DEBUG_EX, "filtered %d", 6);
        // The sink is removed before the assertions: ASSERT_EQ leaves the test on failure, and
        // Reset does not clear a sink, so later tests would lose their output to it.
        CCommonLog::GetInstance().SetSink(nullptr);
        EXPECT_EQ(capture.Text(), "");
        ASSERT_EQ(g_sunk.size(), 1u);
        EXPECT_EQ(g_sunk[0].first, LOG_WARNING);
        EXPECT_EQ(g_sunk[0].second, "[CommonLogTest.cpp:" + std::to_string(line) + "][TestBody]kept 5");
    }
    EXPECT_FALSE(CCommonLogTestPeer::FileOpen());
    EXPECT_TRUE(FilesIn(m_dir).empty());

    LogCapture capture(LOG_MASK_INITIAL);
    MD_LOG(LOG_WARNING, "back %d", 7);
    EXPECT_TRUE(capture.Contains("back 7"));
    EXPECT_EQ(g_sunk.size(), 1u);
}

TEST_F(CommonLogTest, AFileOfTheSameSecondIsNeverEmptiedButANumberedOneIsCreated) {
    struct Case {
        std::vector<std::string> taken;  // files other processes already write
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "Vela_Exanic_20240105_093000.log"},
        {{"Vela_Exanic_20240105_093000.log"}, "Vela_Exanic_20240105_093000_1.log"},
        {{"Vela_Exanic_20240105_093000.log", "Vela_Exanic_20240105_093000_1.log"}, "Vela_Exanic_20240105_093000_2.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CCommonLogTestPeer::Reset();
        std::string dir = m_dir;
        CCommonLog::GetInstance().SetLogPath(dir);
        // Reset has closed the previous case's file, so the folder can be emptied before this
        // case's taken files are laid out. With the plain name and _1 taken, the log must go to
        // _2.
        for (const std::string& f : FilesIn(m_dir)) unlink((m_dir + "/" + f).c_str());
        for (const std::string& f : c.taken) std::ofstream(m_dir + "/" + f) << "other process\n";
        {
            LogCapture capture(LOG_MASK_ALL);
            CCommonLogTestPeer::SetClock(&FixedClock);
            MD_LOG(LOG_INFO, "mine");
            EXPECT_FALSE(capture.Contains("fopen"));
        }
        for (const std::string& f : c.taken) EXPECT_EQ(ReadFile(m_dir + "/" + f), "other process\n") << f;
        const std::string mine = ReadFile(m_dir + "/" + c.expected);
        EXPECT_NE(mine.find("mine"), std::string::npos) << "the new file holds: " << mine;
        EXPECT_EQ(FilesIn(m_dir).size(), c.taken.size() + 1);
    }
}

namespace {

// What one error line puts on standard output when it is a terminal (a pseudo-terminal in
// place of fd 1 while it is written), with NO_COLOR as given (nullptr: unset).
std::string LineOnATerminal(const char* noColour) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    struct termios raw;
    tcgetattr(slave, &raw);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as written, no "\r\n"
    tcsetattr(slave, TCSANOW, &raw);
    if (noColour != nullptr) {
        setenv("NO_COLOR", noColour, 1);
    } else {
        unsetenv("NO_COLOR");
    }
    // Text already buffered goes to the real standard output before fd 1 is switched. The second
    // flush, after WriteLog, pushes the line into the terminal before fd 1 is switched back.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    CCommonLog::GetInstance().WriteLog(LOG_ERROR, "%s", "on a terminal");
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(slave);
    unsetenv("NO_COLOR");
    std::string text;
    char buf[512];
    // The line is in the master's buffer already; read what is there without waiting.
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(master);
    return text;
}

}  // namespace

// Colours are for a person at a terminal: a pipe, a file or the journal gets the plain
// line, and NO_COLOR (set and not empty) turns them off there too; the log file keeps them.
TEST_F(CommonLogTest, ColourOnlyOnATerminalAndNeverWithNoColor) {
    CCommonLogTestPeer::SetClock(&FixedClock);
    const std::string tid = std::to_string(static_cast<unsigned long>(pthread_self()));
    const std::string coloured = "\033[31;1m [E] [20240105][09:30:00][" + tid + "] on a terminal\033[0m \n";
    const std::string plain = "[E] [20240105][09:30:00][" + tid + "] on a terminal\n";
    {
        LogCapture capture(LOG_MASK_ALL, CCommonLog::Colour::Auto);  // a file, not a terminal
        CCommonLog::GetInstance().WriteLog(LOG_ERROR, "%s", "on a terminal");
        EXPECT_EQ(capture.Text(), plain);
    }
    // The logger still has this file open, so the comparison also needs each line to be flushed as
    // it is written.
    EXPECT_EQ(ReadFile(m_dir + "/Vela_Exanic_20240105_093000.log"), coloured);

    // No LogCapture is alive from here on, since it would take the place of the terminal, so the
    // mask is set by hand and restored at the end.
    const int32_t mask = CCommonLog::GetInstance().GetLogLevel();
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));
    CCommonLog::GetInstance().SetStdoutColour(CCommonLog::Colour::Auto);
    EXPECT_EQ(LineOnATerminal(nullptr), coloured);
    EXPECT_EQ(LineOnATerminal(""), coloured);  // set but empty does not count
    EXPECT_EQ(LineOnATerminal("1"), plain);
    CCommonLog::GetInstance().SetStdoutColour(CCommonLog::Colour::Never);
    EXPECT_EQ(LineOnATerminal(nullptr), plain);
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(mask));
    CCommonLog::GetInstance().SetStdoutColour(CCommonLog::Colour::Auto);
    // Every line reached the file, coloured.
    EXPECT_EQ(ReadFile(m_dir + "/Vela_Exanic_20240105_093000.log"),
              coloured + coloured + coloured + coloured + coloured);
}

// The folder named for the logs is made when it is missing (one level).
TEST_F(CommonLogTest, AMissingLogFolderIsMade) {
    // SetUp has already given a path, and a second one would be ignored without this Reset.
    CCommonLogTestPeer::Reset();
    CCommonLogTestPeer::SetClock(&FixedClock);
    std::string folder = m_dir + "/logs";
    CCommonLog::GetInstance().SetLogPath(folder);
    {
        LogCapture capture(LOG_MASK_ALL);
        CCommonLog::GetInstance().WriteLog(LOG_INFO, "%s", "into the folder");
    }
    EXPECT_NE(ReadFile(folder + "/Vela_Exanic_20240105_093000.log").find("into the folder"), std::string::npos);
    // Closes the file, then removes it and its folder, because TearDown can delete only plain
    // files.
    CCommonLogTestPeer::Reset();
    unlink((folder + "/Vela_Exanic_20240105_093000.log").c_str());
    rmdir(folder.c_str());
}
