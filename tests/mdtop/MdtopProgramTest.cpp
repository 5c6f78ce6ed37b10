// mdtop as a user runs it: under tmux at 80x24 against mdpublisher on the simulator, the
// table and a book equal to the market once it has stopped; and the one-line refusals of
// bad key files and arguments.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TmuxScreen.h"
#include "TruthFile.h"
#include "mdfeed/mdshm.h"
#include "support/Process.h"

using namespace mdtop_test;
using namespace std::chrono_literals;

namespace {

// Runs the real programs together and compares what mdtop draws with what the simulator says the
// market was. The helpers cut a captured screen into lines and tokens, format the truth the way
// the screen does and return the differences as text, so an empty string means a match. The
// fixture gives each test a fresh directory with key files and a configuration, and removes the
// shared memory afterwards. The screens are polled with a timeout, because mdtop, the publisher
// and the simulator run as separate processes and a capture may come before the awaited state.
const std::string kBin = MDFEED_BIN_DIR;
const std::string kMdtop = kBin + "/mdtop";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Tokens(const std::string& line) {
    std::vector<std::string> tokens;
    std::istringstream in(line);
    for (std::string t; in >> t;) tokens.push_back(t);
    return tokens;
}

// Polls every 20 ms until the condition holds. The condition is tested before the clock, so it
// runs at least once, and a slow call is not cut short by the timeout. Callers also let it store
// what it saw, for the failure message.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A truth value as the screen shows it: prices and amounts with two decimals.
std::string Money(const std::string& truth) {
    // The text goes through a double, so 72010 becomes 72010.00. Text that is not a number makes
    // std::stod throw, which fails the test.
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f", std::stod(truth));
    return buf;
}
// A level counts as empty only when its price is zero and its volume is not positive. Price 0 with
// volume 5 is therefore expected as 0.00 and not as a dash, since zero can be a real price.
std::string LevelPrice(const TruthFile::Row& t, const std::string& side, int k) {
    const std::string px = t.at(side + "_px" + std::to_string(k)), vol = t.at(side + "_vol" + std::to_string(k));
    return std::stod(px) == 0 && std::stol(vol) <= 0 ? "-" : Money(px);
}
// Uses the same test as LevelPrice, so the price and volume of a level turn into dashes together.
// Otherwise the volume is compared as the text of the truth file, without any formatting.
std::string LevelVolume(const TruthFile::Row& t, const std::string& side, int k) {
    const std::string px = t.at(side + "_px" + std::to_string(k)), vol = t.at(side + "_vol" + std::to_string(k));
    return std::stod(px) == 0 && std::stol(vol) <= 0 ? "-" : vol;
}

// The instrument rows of a table screen that differ from the truth ("" when none), and
// how many rows there were.
std::string TableDifferences(const std::string& screen, const TruthFile& truth, int& rows) {
    // An empty result alone does not prove a match: a screen without instrument rows also gives
    // "". Callers must check rows as well.
    std::string bad;
    rows = 0;
    for (const std::string& line : Lines(screen)) {
        const std::vector<std::string> f = Tokens(line);
        // The column header also splits into nine tokens, but it begins with EXCH, so the exchange
        // name is what tells a row from it.
        if (f.size() != 9 || (f[0] != "SHFE" && f[0] != "INE")) continue;
        // Counted before the lookup, so a row with an unknown instrument is in the count too.
        ++rows;
        const TruthFile::Row* t = truth.Find(f[1]);
        if (t == nullptr) {
            bad += "unknown instrument: " + line + "\n";
            continue;
        }
        // Eight of the nine columns have a counterpart in the truth. The last one, the update
        // rate, depends on when the screen was drawn and is left out.
        const std::vector<std::string> want = {
            t->at("exchange"),         t->at("inst_id"),         Money(t->at("last_px")),   LevelPrice(*t, "bid", 1),
            LevelVolume(*t, "bid", 1), LevelPrice(*t, "ask", 1), LevelVolume(*t, "ask", 1), t->at("change_no")};
        for (size_t i = 0; i < want.size(); ++i) {
            if (f[i] != want[i]) bad += "[" + line + "] column " + std::to_string(i) + " != " + want[i] + "\n";
        }
    }
    return bad;
}

// The book screen of `id` against the truth; "" when every number matches.
std::string BookDifferences(const std::string& screen, const TruthFile::Row& t) {
    std::string bad;
    // Collects each mismatch instead of stopping at the first, so one failure message shows all
    // that differs on the screen.
    auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
        if (got != want) bad += what + " shows [" + got + "], the market [" + want + "]\n";
    };
    // Counts the lines that were recognised. Without it a table screen, or a book drawn only in
    // part, would give no mismatch and pass.
    int found = 0;
    for (const std::string& line : Lines(screen)) {
        const std::vector<std::string> f = Tokens(line);
        // More tokens may follow, such as the time and the update rate, so the line is known by
        // its id and the word after it. The change number is read only if the line reaches that
        // far.
        if (f.size() >= 6 && f[1] == t.at("inst_id") && f[2] == "number") {
            ++found;
            expect("exchange", f[0], t.at("exchange"));
            expect("number", f[3], t.at("inst_no"));
            expect("slot", f[5], t.at("slot"));
            expect("change", f.size() > 7 ? f[7] : "", t.at("change_no"));
        } else if (f.size() == 7 && f[0] == "last") {
            // "open interest" is two tokens, which puts its value at index 6 and not 5.
            ++found;
            expect("last", f[1], Money(t.at("last_px")));
            expect("volume", f[3], t.at("volume"));
            expect("open interest", f[6], Money(t.at("open_interest")));
        } else if (f.size() == 6 && f[0] == "turnover") {
            ++found;
            expect("turnover", f[1], Money(t.at("turnover")));
            expect("highest", f[3], Money(t.at("highest_price")));
            expect("lowest", f[5], Money(t.at("lowest_price")));
        } else if (f.size() == 6 && f[3] == "|" && f[0].size() == 1 && f[0][0] >= '1' && f[0][0] <= '5') {
            // The bar between the two sides is token 3, so the bid volume and price are tokens 1
            // and 2, and the ask price and volume are 4 and 5.
            ++found;
            const int k = f[0][0] - '0';
            expect("bid volume " + f[0], f[1], LevelVolume(t, "bid", k));
            expect("bid price " + f[0], f[2], LevelPrice(t, "bid", k));
            expect("ask price " + f[0], f[4], LevelPrice(t, "ask", k));
            expect("ask volume " + f[0], f[5], LevelVolume(t, "ask", k));
        } else if (f.size() == 6 && f[1] == "orders" && (f[0] == "bid" || f[0] == "ask")) {
            ++found;
            expect(f[0] + " order volume", f[3], t.at(f[0] + "_totvol"));
            expect(f[0] + " order amount", f[5], Money(t.at(f[0] + "_totamount")));
        }
    }
    // One line for the instrument, one each for last and turnover, five levels and two order
    // totals make ten.
    if (found != 10) bad += "the book screen has " + std::to_string(found) + " of its 10 lines\n";
    return bad;
}

class MdtopProgram : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/mdtop-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // ftok derives a key from an existing file, so the files must be there before a program or
        // TearDown asks for their keys.
        for (const char* name : {"key_e", "key_f", "key_s"}) std::ofstream(m_dir + "/" + name).put('\n');
    }
    // Shared memory segments outlive the processes that made them, so they are removed here. This
    // has to come before the directory is deleted, because ftok needs the key files to find the
    // same keys again.
    void TearDown() override {
        for (const char* name : {"key_e", "key_f", "key_s"}) {
            const key_t key = ftok((m_dir + "/" + name).c_str(), MDSHM_PROJECT_ID);
            // Size 0 without IPC_CREAT only looks up an existing segment. A test that created none
            // gets -1 and there is nothing to remove.
            const int id = key == -1 ? -1 : shmget(key, 0, 0);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
        // Two further segments are keyed by the table key file with other project ids, so the loop
        // above does not reach them.
        for (int project : {MDSHM_COMPANION_PROJECT_ID, MDSHM_TAPE_PROJECT_ID}) {
            const key_t key = ftok((m_dir + "/key_e").c_str(), project);
            const int id = key == -1 ? -1 : shmget(key, 0, 0);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
        ASSERT_EQ(system(("rm -rf " + m_dir).c_str()), 0);
    }
    // The stream is closed when the function returns, so the file is complete before a caller
    // starts a program with it. A second call in the same test would overwrite it.
    std::string WriteConfig(const std::string& device) {
        const std::string path = m_dir + "/feed.ini";
        std::ofstream out(path);
        out << "[config]\ndevice = " << device
            << "\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 3\ntimeout_cnt = 1\n"
            << "shm_table_key_file = " << m_dir << "/key_e\nshm_ring_key_file = " << m_dir
            << "/key_f\nshm_companion_key_file = " << m_dir << "/key_s\n";
        return path;
    }

    std::string m_dir;
};

}  // namespace

TEST_F(MdtopProgram, UnderTmuxShowsTheMarketAsItEndedAndFollowsResizes) {
    // Per exchange: with SHFE and INE the market has 48 instruments, which is the count the footer
    // and the truth file must show.
    constexpr int kInstruments = 24;
    // The process id keeps the simulated devices of test runs going on at the same time apart.
    const std::string device = "mdtop-e2e-" + std::to_string(getpid());
    const std::string config = WriteConfig(device);

    // mdtop first: it says that no publisher runs, and waits.
    TmuxScreen screen(m_dir, "plain",
                      "NO_COLOR=1 " + kMdtop + " -d 0.2 " + config + "; echo $? > " + m_dir + "/mdtop.status", 80, 24);
    ASSERT_TRUE(screen.Started());
    std::string text;
    ASSERT_TRUE(screen.WaitFor(
        [](const std::string& s) { return Has(s, "mdtop  NO PUBLISHER") && Has(s, "no publisher running: no "); }, 30s,
        text))
        << text;

    ChildProcess sim({kBin + "/exanic-sim", "serve", "--device", device, "--truth", m_dir + "/truth.csv",
                      "--instruments", std::to_string(kInstruments), "--duration", "8", "--status", "0"},
                     m_dir);
    // The publisher is started only once the simulator says it is serving the device named in the
    // configuration.
    ASSERT_TRUE(WaitUntil([&] { return Has(sim.Stderr(), "exanic-sim: serving"); }, 30s)) << sim.Stderr();
    ChildProcess publisher({kBin + "/mdpublisher", config}, m_dir);

    // Live, with every instrument listed.
    const std::string shown = std::to_string(2 * kInstruments) + " shown";
    ASSERT_TRUE(screen.WaitFor([&](const std::string& s) { return Has(s, "mdtop  LIVE") && Has(s, shown); }, 60s, text))
        << text << publisher.Stdout() << publisher.Stderr();
    // The capture has as many lines as the terminal has rows.
    EXPECT_EQ(Lines(text).size(), 24u);

    // The market stops; its truth is written as it ends.
    ASSERT_EQ(sim.Wait(60s), 0) << sim.Stderr();
    TruthFile truth;
    ASSERT_TRUE(truth.Load(m_dir + "/truth.csv"));
    ASSERT_EQ(truth.Rows().size(), static_cast<size_t>(2 * kInstruments));

    std::string differences;
    int rows = 0;
    // Four status lines and the column header stand above the table and the footer below it, so 24
    // lines leave 18 rows out of the 48 instruments. The screen is polled because mdtop may still
    // be catching up with the last changes.
    EXPECT_TRUE(screen.WaitFor(
        [&](const std::string& s) { return (differences = TableDifferences(s, truth, rows)).empty() && rows == 18; },
        30s, text))
        << text << differences << rows << " rows";

    // One instrument of each exchange: sort by id, filter by the id, open its book.
    for (const char* exchange : {"SHFE", "INE"}) {
        const TruthFile::Row* row = nullptr;
        // Instrument numbers start again in each exchange, so the exchange and the number together
        // pick one row.
        for (const auto& [id, r] : truth.Rows()) {
            if (r.at("exchange") == exchange && r.at("inst_no") == "0") row = &r;
        }
        ASSERT_NE(row, nullptr) << exchange;
        const std::string id = row->at("inst_id");
        // The key i sorts by id, the slash opens the filter prompt and the rest is typed into it.
        // The filter matches the start of an id, and the sort puts the exact id ahead of longer
        // ones that begin with it.
        ASSERT_TRUE(screen.Literal("i/" + id));
        // The first Enter keeps the filter and closes the prompt, the second opens the book of the
        // selected row.
        ASSERT_TRUE(screen.Keys({"Enter", "Enter"}));
        EXPECT_TRUE(screen.WaitFor(
            [&](const std::string& s) { return (differences = BookDifferences(s, *row)).empty(); }, 30s, text))
            << id << ":\n"
            << text << differences;
        ASSERT_TRUE(screen.Keys({"Escape"}));  // back to the table
        ASSERT_TRUE(screen.Keys({"Escape"}));  // and the filter cleared
        // The full count of 48 is back only when the filter is gone, so the next exchange starts
        // from the whole table.
        ASSERT_TRUE(screen.WaitFor([&](const std::string& s) { return Has(s, shown); }, 30s, text)) << text;
    }

    // Without colour: attributes only, in every capture. (The colour session below shows the
    // check can fail.) A capture may catch tmux between two parts of a redraw, so the header's
    // reverse video is awaited.
    std::string attributes;
    // Keeps the first colour seen in any capture, so a later capture without colour cannot hide
    // it.
    std::string colourSeen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            attributes = screen.CaptureWithAttributes();
            for (const char* colour : {"\033[31m", "\033[32m", "\033[33m", "\033[36m"}) {
                // Adding 1 skips the escape byte, so that a failure message prints the code
                // instead of colouring the output.
                if (Has(attributes, colour) && colourSeen.empty()) colourSeen = colour + 1;
            }
            return Has(attributes, "\033[7m");
        },
        30s))
        << "reverse video marks the header:\n"
        << attributes;
    EXPECT_EQ(colourSeen, "") << "NO_COLOR, yet colour";

    TmuxScreen coloured(m_dir, "colour", kMdtop + " -d 0.2 " + config, 80, 24);
    ASSERT_TRUE(coloured.Started());
    // The market has ended but the publisher still runs, so the state is LIVE.
    ASSERT_TRUE(coloured.WaitFor([&](const std::string& s) { return Has(s, "mdtop  LIVE"); }, 30s, text)) << text;
    EXPECT_TRUE(WaitUntil([&] { return Has(attributes = coloured.CaptureWithAttributes(), "\033[32m"); }, 30s))
        << "LIVE in green without NO_COLOR:\n"
        << attributes;

    // Larger, then smaller than 80x24.
    ASSERT_TRUE(screen.Resize(100, 30));
    EXPECT_TRUE(screen.WaitFor(
        [&](const std::string& s) {
            const std::vector<std::string> lines = Lines(s);
            // Thirty lines less the six around the table leave 24 rows. The footer is compared
            // only at its start, where the count stands.
            return lines.size() == 30 && (TableDifferences(s, truth, rows).empty() && rows == 24) &&
                   lines.back().rfind(shown, 0) == 0;
        },
        30s, text))
        << text;
    ASSERT_TRUE(screen.Resize(60, 12));
    EXPECT_TRUE(screen.WaitFor(
        [&](const std::string& s) {
            const std::vector<std::string> lines = Lines(s);
            // A full table row is wider than 60 columns, so only the height, the state and the
            // footer are checked at this size.
            return lines.size() == 12 && Has(s, "mdtop  LIVE") && lines.back().rfind(shown, 0) == 0;
        },
        30s, text))
        << text;

    // The publisher stops: said plainly, the last data stays.
    publisher.Signal(SIGINT);
    EXPECT_EQ(publisher.Wait(30s), 0) << publisher.Stderr();
    // Here the reason begins with a pid, while at the start, before any publisher had run, it
    // began with "no".
    EXPECT_TRUE(screen.WaitFor(
        [&](const std::string& s) { return Has(s, "STOPPED") && Has(s, "no publisher running: pid"); }, 30s, text))
        << text;

    ASSERT_TRUE(screen.Keys({"q"}));
    ASSERT_TRUE(WaitUntil([&] { return !screen.SessionAlive(); }, 30s)) << "mdtop did not quit on q";
    // The status is written by the echo that follows mdtop in the same command line, which is why
    // the end of the session is awaited first.
    EXPECT_EQ(ChildProcess::Slurp(m_dir + "/mdtop.status"), "0\n");
}

TEST_F(MdtopProgram, BadKeyFilesAndArgumentsGiveOneLineAndANonZeroStatus) {
    // A segment of the wrong size under the table key.
    const std::string wrongKey = m_dir + "/key_wrong";
    std::ofstream(wrongKey).put('\n');
    // IPC_EXCL makes the call fail if the key is already in use, so the 4096 bytes mdtop finds are
    // the ones made here.
    const int wrong = shmget(ftok(wrongKey.c_str(), MDSHM_PROJECT_ID), 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(wrong, -1);
    const std::string missingConfig = m_dir + "/none.ini";
    const std::string badConfig = m_dir + "/bad.ini";
    std::ofstream(badConfig) << "[config]\nshm_table_key_file = " << m_dir << "/nowhere\n";

    // In the cases below status 1 stands for key files or segments that cannot be used, and status
    // 2 for a wrong command line or an unreadable configuration file.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string start;  // of the one line on stderr
    };
    const Case cases[] = {
        {{"-t", m_dir + "/missing"}, 1, "mdtop: table key file " + m_dir + "/missing: No such file or directory"},
        {{"-t", m_dir + "/key_e", "-r", m_dir}, 1, "mdtop: ring key file " + m_dir + " is not a regular file"},
        {{"-t", wrongKey, "-r", m_dir + "/key_f", "-s", m_dir + "/key_s"},
         1,
         "mdtop: table segment " + std::to_string(wrong) + " (key file " + wrongKey + ") has 4096 bytes, expected"},
        {{badConfig}, 1, "mdtop: table key file " + m_dir + "/nowhere: No such file"},
        {{missingConfig}, 2, "mdtop: cannot read the configuration file " + missingConfig},
        {{"-x"}, 2, "mdtop: unknown option -x"},
        {{"-d", "abc"}, 2, "mdtop: -d takes seconds from 0.1 to 10, not \"abc\""},
        {{"-t"}, 2, "mdtop: option -t needs a value"},
        {{"a.ini", "b.ini"}, 2, "mdtop: more than one configuration file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kMdtop};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess mdtop(argv, m_dir);
        EXPECT_EQ(mdtop.Wait(30s), c.status) << c.start;
        const std::string err = mdtop.Stderr();
        EXPECT_EQ(err.rfind(c.start, 0), 0u) << err;
        // One line; a usage error (2) has the usage after it.
        const std::string firstLine = err.substr(0, err.find('\n') + 1);
        // Without a newline find gives npos, and npos + 1 wraps to 0, so firstLine is empty and
        // the count of 0 fails here.
        EXPECT_EQ(std::count(firstLine.begin(), firstLine.end(), '\n'), 1) << err;
        if (c.status == 2) {
            EXPECT_EQ(err.substr(firstLine.size()).rfind("usage: mdtop ", 0), 0u) << err;
        } else {
            EXPECT_EQ(err, firstLine);
        }
        EXPECT_EQ(mdtop.Stdout(), "") << c.start;
    }
    // TearDown looks only at the three usual key files, so this segment is removed by its id.
    shmctl(wrong, IPC_RMID, nullptr);

    // Key files fine, no publisher, no terminal: the UI cannot start.
    ChildProcess noTerminal({kMdtop, "-t", m_dir + "/key_e", "-r", m_dir + "/key_f", "-s", m_dir + "/key_s"}, m_dir);
    // Key files without segments are not an error, since mdtop waits for a publisher. What ends
    // this run is that its input and output are not a terminal.
    EXPECT_EQ(noTerminal.Wait(30s), 1);
    EXPECT_EQ(noTerminal.Stderr(), "mdtop: needs a terminal on standard input and output\n");

    ChildProcess help({kMdtop, "--help"}, m_dir);
    // Help that was asked for goes to standard output with status 0, unlike the usage after an
    // error, which goes to standard error.
    EXPECT_EQ(help.Wait(30s), 0);
    EXPECT_TRUE(Has(help.Stdout(), "usage: ")) << help.Stdout();
    EXPECT_TRUE(Has(help.Stdout(), "shm_companion_key_file")) << help.Stdout();
}

TEST_F(MdtopProgram, SaysWhenThePublisherDiesAndFollowsTheNextOne) {
    const std::string device = "mdtop-restart-" + std::to_string(getpid());
    const std::string config = WriteConfig(device);
    // No duration is given, so the simulator serves until the SIGINT at the end. Eight instruments
    // per exchange make the 16 shown.
    ChildProcess sim({kBin + "/exanic-sim", "serve", "--device", device, "--instruments", "8", "--status", "0"}, m_dir);
    ASSERT_TRUE(WaitUntil([&] { return Has(sim.Stderr(), "exanic-sim: serving"); }, 30s)) << sim.Stderr();
    auto first = std::make_unique<ChildProcess>(std::vector<std::string>{kBin + "/mdpublisher", config}, m_dir);
    const std::string firstPid = "pid " + std::to_string(first->Pid());

    TmuxScreen screen(m_dir, "restart", kMdtop + " -d 0.2 " + config, 80, 24);
    ASSERT_TRUE(screen.Started());
    std::string text;
    ASSERT_TRUE(screen.WaitFor(
        [&](const std::string& s) { return Has(s, "mdtop  LIVE") && Has(s, firstPid) && Has(s, "16 shown"); }, 60s,
        text))
        << text;

    // Killed without a word: its heartbeat stops.
    first->Signal(SIGKILL);
    // SIGKILL leaves no exit status, which Wait reports as -1.
    EXPECT_EQ(first->Wait(30s), -1);
    EXPECT_TRUE(screen.WaitFor(
        [&](const std::string& s) {
            // A killed process cannot mark itself as stopped, so mdtop has to conclude it from the
            // heartbeat and calls the pid silent.
            return Has(s, "mdtop  STOPPED") && Has(s, "no publisher running: " + firstPid + " silent");
        },
        30s, text))
        << text;

    // The same configuration gives the same key files, so the mdtop that is already running must
    // find the new publisher without a restart.
    ChildProcess second({kBin + "/mdpublisher", config}, m_dir);
    const std::string secondPid = "pid " + std::to_string(second.Pid());
    // The notice must name both pids, so a screen that merely turned LIVE again would not be
    // enough.
    EXPECT_TRUE(screen.WaitFor(
        [&](const std::string& s) { return Has(s, "publisher restarted (" + firstPid + " -> " + secondPid); }, 60s,
        text))
        << text << second.Stdout() << second.Stderr();
    EXPECT_TRUE(screen.WaitFor(
        [&](const std::string& s) { return Has(s, "mdtop  LIVE") && Has(s, secondPid) && Has(s, "16 shown"); }, 60s,
        text))
        << text;

    second.Signal(SIGINT);
    EXPECT_EQ(second.Wait(30s), 0) << second.Stderr();
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(30s), 0);
}
