// mdtop in a detached tmux session of its own (own server socket, fixed size): keys in,
// the screen's text out, waits on what the screen shows.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Process.h"

namespace mdtop_test {

class TmuxScreen {
public:
    // Starts `command` (one shell command line) in a new session `width` x `height` on a
    // server of its own named after `name`.
    TmuxScreen(const std::string& workDir, const std::string& name, const std::string& command, int width, int height)
        : m_dir(workDir), m_socket("mdtop-test-" + name + "-" + std::to_string(getpid())) {
        m_started = Run({"new-session", "-d", "-s", "mdtop", "-x", std::to_string(width), "-y", std::to_string(height),
                         command}) == 0;
    }
    ~TmuxScreen() { Run({"kill-server"}); }
    TmuxScreen(const TmuxScreen&) = delete;
    TmuxScreen& operator=(const TmuxScreen&) = delete;

    bool Started() const { return m_started; }
    // The pane's text, one line per row.
    std::string Capture() {
        std::string out;
        Run({"capture-pane", "-p", "-t", "mdtop"}, &out);
        return out;
    }
    // The same with the attributes and colours as escape sequences.
    std::string CaptureWithAttributes() {
        std::string out;
        Run({"capture-pane", "-p", "-e", "-t", "mdtop"}, &out);
        return out;
    }
    // Keys as tmux names them ("Enter", "Escape", "Down") or literal text with -l.
    bool Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"send-keys", "-t", "mdtop"};
        args.insert(args.end(), keys.begin(), keys.end());
        return Run(args) == 0;
    }
    bool Literal(const std::string& text) { return Run({"send-keys", "-t", "mdtop", "-l", text}) == 0; }
    bool Resize(int width, int height) {
        return Run({"resize-window", "-t", "mdtop", "-x", std::to_string(width), "-y", std::to_string(height)}) == 0;
    }
    bool SessionAlive() { return Run({"has-session", "-t", "mdtop"}) == 0; }

    // Polls the screen until `done` holds for it or `timeout` passes; the last capture
    // stays in `screen`.
    bool WaitFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout,
                 std::string& screen) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            screen = Capture();
            if (done(screen)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
        // env -u TMUX: the tests may themselves run inside tmux.
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "TMUX", "tmux", "-L", m_socket, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess tmux(argv, m_dir);
        const int status = tmux.Wait(std::chrono::seconds(30));
        if (out != nullptr) *out = tmux.Stdout();
        return status;
    }

    std::string m_dir;
    std::string m_socket;
    bool m_started = false;
};

}  // namespace mdtop_test
