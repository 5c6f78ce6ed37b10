// Hosts of a test as network namespaces on this machine: each host a namespace with its own
// loopback, hosts joined by veth pairs (one /30 of a private test range per link, routes to
// nothing else), programs run inside a host (ip netns exec), links taken down and up, and
// everything removed at the end, the processes first. A network namespace does not
// separate System V IPC or /dev/shm: a host's programs still share segments and virtual
// cards with the test.
//
// Needs root and iproute2; Unavailable() says why not, for a test to skip.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"

class NetnsHosts {
public:
    struct Link {
        std::string hostA, hostB;
        std::string devA, devB;          // interface names, in each host
        std::string addressA, addressB;  // without the prefix length
    };

    // Namespaces ("TAGPID-HOST") and interfaces are named after `tag` (up to three letters)
    // and this process; processes run in `workDir` with their output there. The first use of
    // a tag in a process removes the namespaces of that tag whose process is gone, and the
    // processes still in them (a test killed at a timeout never reaches its clean-up).
    NetnsHosts(const std::string& tag, std::string workDir)
        : m_tag(tag.substr(0, 3)), m_prefix(m_tag + std::to_string(getpid())), m_workDir(std::move(workDir)) {
        m_ip = IpCommand();
        static std::map<std::string, bool> swept;
        if (!m_ip.empty() && geteuid() == 0 && !swept[m_tag]) {
            swept[m_tag] = true;
            RemoveNamespacesOfDeadTests();
        }
    }
    ~NetnsHosts() { RemoveAll(); }
    NetnsHosts(const NetnsHosts&) = delete;
    NetnsHosts& operator=(const NetnsHosts&) = delete;

    static std::string IpCommand() {
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (access(p, X_OK) == 0) return p;
        return "";
    }

    // "" when namespaces can be made here, else why not (for GTEST_SKIP).
    std::string Unavailable() {
        if (geteuid() != 0 || m_ip.empty()) return "needs root and iproute2 for network namespaces";
        const std::string probe = m_prefix + "-probe";
        if (!Ip({"netns", "add", probe})) return "network namespaces are not available here: " + m_lastError;
        Ip({"netns", "del", probe});
        return "";
    }

    // A host: a namespace of its own with its loopback up. False with the reason in Error().
    bool AddHost(const std::string& host) {
        const std::string ns = m_prefix + "-" + host;
        if (!Ip({"netns", "add", ns})) return false;
        m_namespaces[host] = ns;
        return Ip({"-n", ns, "link", "set", "lo", "up"});
    }

    // Joins two hosts by a veth pair, 10.214.0.<4k+1> and .<4k+2>/30 for the k-th link,
    // both ends up. nullptr with the reason in Error().
    const Link* Connect(const std::string& a, const std::string& b) {
        if (!m_namespaces.count(a) || !m_namespaces.count(b)) {
            m_lastError = "unknown host " + (m_namespaces.count(a) ? b : a);
            return nullptr;
        }
        const size_t k = m_links.size();
        Link l{a,
               b,
               m_prefix + "l" + std::to_string(k) + "a",
               m_prefix + "l" + std::to_string(k) + "b",
               Address(4 * k + 1),
               Address(4 * k + 2)};
        if (!Ip({"link", "add", l.devA, "type", "veth", "peer", "name", l.devB})) return nullptr;
        if (!Ip({"link", "set", l.devA, "netns", m_namespaces[a]}) ||
            !Ip({"link", "set", l.devB, "netns", m_namespaces[b]}))
            return nullptr;
        for (const auto& [host, dev, address] :
             {std::tuple{a, l.devA, l.addressA}, std::tuple{b, l.devB, l.addressB}}) {
            if (!Ip({"-n", m_namespaces[host], "addr", "add", address + "/30", "dev", dev}) ||
                !Ip({"-n", m_namespaces[host], "link", "set", dev, "up"}))
                return nullptr;
        }
        m_links.push_back(std::make_unique<Link>(l));
        return m_links.back().get();
    }

    // A link's two ends down or up, as a cable pulled and put back.
    bool SetLink(const Link& link, bool up) {
        for (const auto& [host, dev] : {std::pair{link.hostA, link.devA}, std::pair{link.hostB, link.devB}}) {
            if (!Ip({"-n", m_namespaces[host], "link", "set", dev, up ? "up" : "down"})) return false;
        }
        return true;
    }

    // `argv` run in a host, its output in the work folder. `ip netns exec` executes the program
    // in place: the process's id is the program's, for signals.
    ChildProcess& Run(const std::string& host, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {m_ip, "netns", "exec", m_namespaces.at(host)});
        m_children.push_back(std::make_unique<ChildProcess>(argv, m_workDir));
        return *m_children.back();
    }

    // Stops every process run in the hosts (SIGKILL, a stopped one woken first) and removes
    // the namespaces, which takes their links with them. Safe to call twice.
    void RemoveAll() {
        for (auto& c : m_children) {
            c->Signal(SIGKILL);
            c->Signal(SIGCONT);
        }
        m_children.clear();
        for (const auto& [host, ns] : m_namespaces) Ip({"netns", "del", ns});
        m_namespaces.clear();
        m_links.clear();
    }

    const std::string& Error() const { return m_lastError; }
    // The namespace of a host added ("" for another name), as /run/netns names it.
    std::string Namespace(const std::string& host) const {
        const auto it = m_namespaces.find(host);
        return it == m_namespaces.end() ? "" : it->second;
    }
    const std::string& WorkDir() const { return m_workDir; }

private:
    // Each namespace is a network of its own: the same addresses in two tests never meet.
    static std::string Address(size_t host) { return "10.214.0." + std::to_string(host); }

    void RemoveNamespacesOfDeadTests() {
        DIR* dir = opendir("/run/netns");
        if (dir == nullptr) return;
        std::vector<std::string> stale;
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            const size_t dash = name.find('-');
            if (name.compare(0, m_tag.size(), m_tag) != 0 || dash == std::string::npos || dash == m_tag.size())
                continue;
            const std::string pid = name.substr(m_tag.size(), dash - m_tag.size());
            if (pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (kill(static_cast<pid_t>(std::stol(pid)), 0) == -1 && errno == ESRCH) stale.push_back(name);
        }
        closedir(dir);
        for (const std::string& ns : stale) {
            // What the dead test left running there goes first: a namespace removed stays
            // alive for as long as a process is in it.
            ChildProcess pids({m_ip, "netns", "pids", ns}, m_workDir);
            if (pids.Wait(std::chrono::seconds(30)) == 0) {
                std::istringstream in(pids.Stdout());
                for (long pid; in >> pid;)
                    if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
            }
            Ip({"netns", "del", ns});
        }
    }

    bool Ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{m_ip};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess ip(argv, m_workDir);
        const int status = ip.Wait(std::chrono::seconds(30));
        if (status == 0) return true;
        std::ostringstream why;
        why << "ip";
        for (const std::string& a : args) why << " " << a;
        why << " exited " << status << ": " << ip.Stderr();
        m_lastError = why.str();
        return false;
    }

    std::string m_tag;
    std::string m_prefix;
    std::string m_workDir;
    std::string m_ip;
    std::string m_lastError;
    std::map<std::string, std::string> m_namespaces;  // host -> namespace
    std::vector<std::unique_ptr<Link>> m_links;
    std::vector<std::unique_ptr<ChildProcess>> m_children;
};
