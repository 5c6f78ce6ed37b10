// Runs a program as a child process with its output in files, for tests of the programs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
public:
    // Starts `argv[0]` with `argv` in `workDir`; stdout and stderr go to files in `outDir`
    // (by default `workDir`). Create it on the test's main thread: the child is killed when
    // the thread that started it ends.
    ChildProcess(const std::vector<std::string>& argv, const std::string& workDir, const std::string& outDir = "")
        : m_out((outDir.empty() ? workDir : outDir) + "/child.out." + std::to_string(getpid()) + "." +
                std::to_string(s_count)),
          m_err((outDir.empty() ? workDir : outDir) + "/child.err." + std::to_string(getpid()) + "." +
                std::to_string(s_count)) {
        ++s_count;
        // Everything the child needs is made before it exists: it is started with vfork(),
        // which neither copies this process's page tables nor leaves its private memory
        // copy-on-write behind (a fork of a large test or benchmark stalls its other threads,
        // and each page they write afterwards faults once), and in which the child may only
        // make system calls until it runs the program.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const char* out = m_out.c_str();
        const char* err = m_err.c_str();
        const char* dir = workDir.c_str();
        const pid_t parent = getpid();
        const pid_t pid = vfork();
        if (pid == 0) {
            // A test that dies (a crash, an abort) takes its programs with it: none stays
            // running after the test, holding ports, segments or a CPU.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
            const int outFd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (chdir(dir) != 0) _exit(127);
            dup2(outFd, STDOUT_FILENO);
            dup2(errFd, STDERR_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        m_pid = pid;
    }
    ~ChildProcess() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        unlink(m_out.c_str());
        unlink(m_err.c_str());
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Signal(int sig) { kill(m_pid, sig); }
    pid_t Pid() const { return m_pid; }
    // The exit status, or -1 when the child did not exit normally in time.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_exited) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_exited = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_status;
    }
    std::string Stdout() const { return Slurp(m_out); }
    std::string Stderr() const { return Slurp(m_err); }
    const std::string& StdoutPath() const { return m_out; }
    const std::string& StderrPath() const { return m_err; }

    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    static inline int s_count = 0;
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_status = -1;
};

// Counts a text (a log line a test waits for) in a growing output file, reading each byte
// once however often it is asked: a wait can poll it every millisecond without reading a
// long log again each time.
class OutputCounter {
public:
    OutputCounter(std::string path, std::string text) : m_path(std::move(path)), m_text(std::move(text)) {}

    // Occurrences so far.
    size_t Count() {
        std::ifstream in(m_path, std::ios::binary);
        if (!in) return m_count;
        in.seekg(static_cast<std::streamoff>(m_read));
        const std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (fresh.empty() || m_text.empty()) return m_count;
        m_read += fresh.size();
        // The end of the last read is kept: a text may arrive in two pieces.
        const std::string text = m_carry + fresh;
        for (size_t at = text.find(m_text); at != std::string::npos; at = text.find(m_text, at + m_text.size()))
            ++m_count;
        m_carry = text.substr(text.size() - std::min(text.size(), m_text.size() - 1));
        return m_count;
    }

private:
    std::string m_path, m_text, m_carry;
    size_t m_read = 0;
    size_t m_count = 0;
};
