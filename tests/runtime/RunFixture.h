// Whole runs of vela_recv on a virtual card: the test plays the exchanges and the FPGA
// (snapshots on port 1 when register 512 is on, decoded frames on port 0) and records
// every publication of the driver thread.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mdfeed/commonheader.h"
#include "runtime/RunHooks.h"
#include "support/CardFeeder.h"
#include "support/TcpFuncPeer.h"
#include "tcp/ExanicTcpFunc.h"

// Every publication: the pointer handed to the callback, the record as it was then and what
// mdfeed_get_update_stamps said in the callback.
struct Publication {
    const instrument* pointer;
    instrument record;
    mdfeed_update_stamps stamps;
    // Kept beside the stamps instead of being checked in the callback, so a test can judge both
    // after the run.
    int stampsResult;
};

// The members are static because the callback is a plain function pointer with no context
// argument. The log is therefore shared by the whole process, and SetUp empties it before each
// test.
class PublicationLog {
public:
    static void Callback(instrument* inst) {
        mdfeed_update_stamps stamps;
        const int result = mdfeed_get_update_stamps(&stamps);
        std::lock_guard<std::mutex> lock(s_mutex);
        s_publications.push_back({inst, *inst, stamps, result});
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_publications.clear();
    }
    static std::vector<Publication> All() {
        std::lock_guard<std::mutex> lock(s_mutex);
        // Returns a copy made under the lock, so a test can walk it while the driver thread goes
        // on adding.
        return s_publications;
    }
    static size_t Count() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_publications.size();
    }

private:
    static inline std::mutex s_mutex;
    static inline std::vector<Publication> s_publications;
};

class RunFixture : public testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here leaves SetUp and skips the test body, but gtest still runs
        // TearDown.
        ASSERT_TRUE(m_feeder.Ready());
        m_device = m_feeder.Device();
        m_card = &m_feeder.Card();
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/mdfeed-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config = m_dir + "/feed.ini";
        WriteConfig("");
        PublicationLog::Clear();
        set_update_md_callback(&PublicationLog::Callback);
        g_pfnSnapshotChannelHook = nullptr;
    }
    void TearDown() override {
        // Destroying a std::thread that is still joinable terminates the process, so a run the
        // test left going is stopped here.
        if (m_runner.joinable()) Stop();
        g_pfnSnapshotChannelHook = nullptr;
        unlink(m_config.c_str());
        rmdir(m_dir.c_str());
    }

    // Both 2ps feeds, every instrument; `extra` lines are appended to the section.
    void WriteConfig(const std::string& extra, bool bothFeeds = true) {
        // Opening truncates the file, so a later call replaces the configuration SetUp wrote.
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << m_device << "\ninsts = all\ncpucore = -1\nlog_level = 7\n";
        // With bothFeeds false neither line is written, and `extra` can name the feeds itself.
        if (bothFeeds) out << "shfe2ps = enabled\nine2ps = enabled\n";
        out << extra;
    }

    void Start() {
        m_keepRunning = 1;
        // vela_recv gets the fixture's own string buffer and flag, so m_config must stay unchanged
        // until the run is joined. Starting again before Stop would assign to a joinable thread,
        // which terminates the process.
        m_runner = std::thread([this] { m_result = vela_recv(m_config.data(), &m_keepRunning); });
    }
    int Stop() {
        __atomic_store_n(&m_keepRunning, 0, __ATOMIC_RELAXED);
        // Waits without a limit for vela_recv to return; the join also makes the runner's write of
        // m_result visible here.
        m_runner.join();
        return m_result;
    }
    // Waits for the run to end by itself.
    bool Ended(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // m_done is set only by a run begun with StartWatched; after Start this loop just times
        // out. A true result does not join the thread, so Stop is still needed to fetch m_result.
        while (!m_done.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_done.load();
    }
    void StartWatched() {
        m_keepRunning = 1;
        m_done = false;
        m_runner = std::thread([this] {
            m_result = vela_recv(m_config.data(), &m_keepRunning);
            // Stored after m_result, so whoever sees m_done true also finds the result written.
            m_done = true;
        });
    }

    bool WaitRegister(uint32_t index, uint32_t value, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return m_feeder.WaitRegister(index, value, timeout);
    }
    bool WaitPublications(size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Counts from the Clear in SetUp, not from this call, so a second wait needs the running
        // total.
        while (PublicationLog::Count() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<std::vector<uint8_t>> SnapshotFrames(int16_t topic,
                                                     const std::vector<sim::SnapshotInstrument>& market) {
        return m_feeder.SnapshotFrames(topic, market);
    }
    void PushPort1(const std::vector<std::vector<uint8_t>>& frames) { m_feeder.PushPort1(frames); }
    void PushSnapshots(int32_t changeNo = kSnapChangeNo) { m_feeder.PushSnapshots(changeNo); }
    void PushDecoded(const sim::MirpFrameBuilder& frame) { m_feeder.PushDecoded(frame); }

    CardFeeder m_feeder;
    vcard::VirtualCard* m_card = nullptr;
    std::string m_device;
    std::string m_dir;
    std::string m_config;
    int m_keepRunning = 1;
    int m_result = 99;
    std::atomic<bool> m_done{false};
    std::thread m_runner;
};
