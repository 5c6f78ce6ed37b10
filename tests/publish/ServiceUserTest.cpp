// mdpublisher as the packaged services run it: an unprivileged system user and group of
// its own. It opens the card, binds its CPU and publishes; its segments and log files are
// that user's, mode 0640; a reader in the group follows it, one outside is told which group
// reads; segments a root run left on its keys are refused with the command that hands
// them over. Needs root to make the user and switch to it (the tests run as root in CI).
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mdfeed/mdshm.h"
#include "support/CardFeeder.h"
#include "support/Process.h"
#include "support/ShmScratch.h"

namespace {

const std::string kPublisher = std::string(MDFEED_BIN_DIR) + "/mdpublisher";
const std::string kReader = std::string(MDFEED_BIN_DIR) + "/shm_reader";
const std::string kSetpriv = "/usr/bin/setpriv";

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool RunQuietly(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The highest CPU this process may run on: one the publisher may bind to as well.
int UsableCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

// Whether some thread of `pid` may run on `cpu` alone.
bool HasThreadBoundTo(pid_t pid, int cpu) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool bound = false;
    while (const dirent* entry = readdir(dir)) {
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line == "Cpus_allowed_list:\t" + std::to_string(cpu)) bound = true;
    }
    closedir(dir);
    return bound;
}

class ServiceUserTest : public testing::Test {
protected:
    // One throwaway system user and group for the suite, removed at its end whatever happened.
    static void SetUpTestSuite() {
        if (geteuid() != 0 || access(kSetpriv.c_str(), X_OK) != 0) return;
        // Users of runs that were killed before their clean-up: their process is gone.
        RunQuietly(
            "for u in $(getent passwd | cut -d: -f1 | grep -x 'mdft[0-9]*'); do [ -d /proc/${u#mdft} ] || "
            "{ userdel $u; groupdel $u; }; done");
        s_name = "mdft" + std::to_string(getpid());
        if (!RunQuietly("groupadd --system " + s_name) ||
            !RunQuietly("useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --gid " +
                        s_name + " " + s_name)) {
            TearDownTestSuite();
            return;
        }
        const passwd* pw = getpwnam(s_name.c_str());
        const group* gr = getgrnam(s_name.c_str());
        if (pw == nullptr || gr == nullptr) {
            TearDownTestSuite();
            return;
        }
        s_uid = pw->pw_uid;
        s_gid = gr->gr_gid;
        s_ready = true;
    }
    static void TearDownTestSuite() {
        if (s_name.empty()) return;
        RunQuietly("userdel " + s_name);
        RunQuietly("groupdel " + s_name);
        s_ready = false;
    }

    void SetUp() override {
        if (!s_ready) GTEST_SKIP() << "needs root, setpriv, groupadd and useradd to run as a system user of its own";
        ASSERT_TRUE(m_feeder.Ready());
        ASSERT_TRUE(m_scratch.Ok());
        m_dir = m_scratch.Dir();
        // The folder is the service user's (its log files), the key files root's as installed;
        // every user reaches the key files, as readers outside the group must to be told why.
        ASSERT_EQ(chown(m_dir.c_str(), s_uid, s_gid), 0) << strerror(errno);
        ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0) << strerror(errno);
        // The card is the group's, as the udev rule makes /dev/exanic* (vcard: a file in /dev/shm).
        const std::string card = "/dev/shm" + vcard::VirtualCard::ShmName(m_feeder.Device());
        ASSERT_EQ(chown(card.c_str(), 0, s_gid), 0) << card << ": " << strerror(errno);
        ASSERT_EQ(chmod(card.c_str(), 0660), 0) << card << ": " << strerror(errno);  // the umask took the group's write
        m_config = m_dir + "/feed.ini";
        std::ofstream(m_config) << "[config]\ndevice = " << m_feeder.Device() << "\ninsts = all\ncpucore = " << m_cpu
                                << "\nlog_level = 4\nshfe2ps = enabled\nine2ps = enabled\n"
                                << m_scratch.KeyLines();
    }
    void TearDown() override {
        if (s_ready) {
            ASSERT_TRUE(m_scratch.Remove());
        }
    }

    std::vector<std::string> AsServiceUser(const std::vector<std::string>& argv) const {
        std::vector<std::string> all{kSetpriv, "--reuid", s_name, "--regid", s_name, "--init-groups"};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }
    std::vector<std::string> ReaderAsNobody(const std::string& groups) const {
        std::vector<std::string> argv{kSetpriv, "--reuid", "nobody", "--regid", "nogroup"};
        if (groups.empty()) {
            argv.push_back("--clear-groups");
        } else {
            argv.push_back("--groups");
            argv.push_back(groups);
        }
        for (const std::string& a : {kReader, std::string("-t"), m_scratch.TableKey(), std::string("-r"),
                                     m_scratch.RingKey(), std::string("-c"), m_scratch.CompanionKey(),
                                     std::string("-n"), std::string("1"), std::string("-w"), std::string("60")})
            argv.push_back(a);
        return argv;
    }

    static inline std::string s_name;
    static inline uid_t s_uid = 0;
    static inline gid_t s_gid = 0;
    static inline bool s_ready = false;

    CardFeeder m_feeder;
    ShmScratch m_scratch{"svcuser"};
    std::string m_dir, m_config;
    const int m_cpu = UsableCpu();
};

}  // namespace

TEST_F(ServiceUserTest, PublishesAsItsUserAndOnlyItsGroupReads) {
    ChildProcess publisher(AsServiceUser({kPublisher, m_config}), m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1))
        << "the snapshot request; " << publisher.Stdout() << publisher.Stderr();
    m_feeder.PushSnapshots();
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 0)) << "the snapshot's end; " << publisher.Stderr();

    EXPECT_TRUE(WaitFor([&] { return HasThreadBoundTo(publisher.Pid(), m_cpu); }))
        << "a thread of mdpublisher bound to CPU " << m_cpu;
    EXPECT_NE(publisher.Stdout().find("set CPU[" + std::to_string(m_cpu) + "] affinity successful"), std::string::npos)
        << publisher.Stdout();

    // Segments and log files are the service user's; the segments' mode the default 0640.
    for (const std::string& key : {m_scratch.TableKey(), m_scratch.RingKey(), m_scratch.CompanionKey()}) {
        SCOPED_TRACE(key);
        const int id = ShmScratch::SegmentId(key);
        ASSERT_NE(id, -1);
        shmid_ds info{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0) << strerror(errno);
        EXPECT_EQ(info.shm_perm.uid, s_uid);
        EXPECT_EQ(info.shm_perm.cuid, s_uid);
        EXPECT_EQ(info.shm_perm.gid, s_gid);
        EXPECT_EQ(info.shm_perm.mode & 0777, 0640u);
    }
    int logs = 0;
    DIR* dir = opendir(m_dir.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("Vela_Exanic_", 0) != 0) continue;
        struct stat st {};
        ASSERT_EQ(stat((m_dir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, s_uid) << name;
        ++logs;
    }
    closedir(dir);
    EXPECT_GT(logs, 0) << "no log file in " << m_dir;

    // Readers as the user nobody: in the group they follow; outside it they are told which
    // group reads (the owner's own group is the case packaged readers are in).
    struct Case {
        const char* name;
        std::string groups;  // supplementary groups of the reader; empty: none
        int status;
        std::string output;  // a part of stdout (followed) or stderr (refused)
    };
    const Case cases[] = {
        {"in the group", s_name, 0, "1 cu2410 bid"},
        {"outside the group", "", 1,
         "table segment of key file " + m_scratch.TableKey() + " belongs to group " + s_name +
             " (mode 0640): permission denied; add this user to that group (usermod -aG " + s_name},
    };
    int32_t changeNo = kSnapChangeNo;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess reader(ReaderAsNobody(c.groups), m_dir);
        if (c.status == 0) {
            ASSERT_TRUE(WaitFor([&] { return reader.Stderr().find("publisher state: live") != std::string::npos; }))
                << "the reader's report of the live publisher; " << reader.Stderr();
            m_feeder.PushDecoded(sim::MirpFrameBuilder(kShfeTopic, 1, ++changeNo).DealSummary(1, 2, 2, 3));
        }
        EXPECT_EQ(reader.Wait(), c.status) << reader.Stderr();
        EXPECT_NE((c.status == 0 ? reader.Stdout() : reader.Stderr()).find(c.output), std::string::npos)
            << reader.Stdout() << reader.Stderr();
    }

    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
}

// A root run of an earlier release left its segments on the keys: the service user is
// refused before anything is written, told whose they are and how to hand them over.
TEST_F(ServiceUserTest, SegmentsOfARootRunAreRefusedWithTheirOwnerAndTheFix) {
    const int id = shmget(ftok(m_scratch.RingKey().c_str(), MDSHM_PROJECT_ID), MDSHM_RING_BYTES, IPC_CREAT | 0640);
    ASSERT_NE(id, -1) << strerror(errno);
    ChildProcess publisher(AsServiceUser({kPublisher, m_config}), m_dir);
    EXPECT_EQ(publisher.Wait(), 1) << publisher.Stdout();
    const std::string err = publisher.Stderr();
    EXPECT_NE(err.find("failed to access memory: Permission denied"), std::string::npos) << err;
    EXPECT_NE(err.find("the segment of key file " + m_scratch.RingKey() + " (id " + std::to_string(id) +
                       ") belongs to user root, group root (mode 0640), not to this user (" + s_name + ")"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ipcrm -m " + std::to_string(id)), std::string::npos) << err;
    EXPECT_EQ(ShmScratch::SegmentId(m_scratch.TableKey()), -1) << "a table segment was created";
    EXPECT_EQ(m_feeder.Card().ReadRegister(EXANIC_FPGA_ORIG_DATA_SW), 0u) << "the card was opened";

    // Once removed, the service user makes the segment again, its own.
    ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
    ChildProcess again(AsServiceUser({kPublisher, m_config}), m_dir);
    ASSERT_TRUE(m_feeder.WaitRegister(EXANIC_FPGA_ORIG_DATA_SW, 1))
        << "the snapshot request; " << again.Stdout() << again.Stderr();
    shmid_ds info{};
    ASSERT_EQ(shmctl(ShmScratch::SegmentId(m_scratch.RingKey()), IPC_STAT, &info), 0) << strerror(errno);
    EXPECT_EQ(info.shm_perm.uid, s_uid);
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0) << again.Stderr();
}

// The reason mdshm.h gives a reader the segment's mode shuts out, read as the user nobody:
// the group that reads when the mode lets a group read, else the owner alone.
TEST(ReaderRefusal, NamesTheGroupOrTheOwnerThatReads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as the user nobody";
    ShmScratch scratch("refusal");
    ASSERT_TRUE(scratch.Ok());
    ASSERT_EQ(chmod(scratch.Dir().c_str(), 0755), 0) << strerror(errno);
    const std::string key = scratch.TableKey();
    struct Case {
        const char* name;
        int mode;
        bool inGroupRoot;     // the reader's supplementary group
        std::string message;  // empty: attached
    };
    const Case cases[] = {
        {"group-readable, reader outside", 0640, false,
         "table segment of key file " + key +
             " belongs to group root (mode 0640): permission denied; add this user to that group (usermod -aG root "
             "USER, then log in again) or run the reader in it"},
        {"owner only", 0600, true,
         "table segment of key file " + key + " belongs to user root (mode 0600), which alone may read it"},
        {"group-readable, reader inside", 0640, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = shmget(ftok(key.c_str(), MDSHM_PROJECT_ID), 4096, IPC_CREAT | IPC_EXCL | c.mode);
        ASSERT_NE(id, -1) << strerror(errno);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        if (child == 0) {
            const gid_t root = 0;
            char err[512] = "";
            if (setgroups(c.inGroupRoot ? 1 : 0, &root) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            const void* p = mdshm_attach_segment(key.c_str(), 4096, "table", err, sizeof err);
            if (write(out[1], err, strlen(err)) < 0) _exit(3);
            _exit(p != nullptr ? 0 : 1);
        }
        close(out[1]);
        std::string message;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        shmctl(id, IPC_RMID, nullptr);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.message.empty() ? 0 : 1) << message;
        if (c.message.empty()) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}
