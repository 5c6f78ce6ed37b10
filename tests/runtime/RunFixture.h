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

#include "dev/ExanicFpgaReg.h"
#include "mdfeed/commonheader.h"
#include "runtime/RunHooks.h"
#include "sim/MdqpBuilder.h"
#include "sim/MirpFrameBuilder.h"
#include "sim/SnapshotStream.h"
#include "sim/TcpStreamBuilder.h"
#include "tcp/ExanicTcpFunc.h"
#include "vcard/VirtualCard.h"

class CExanicTcpFuncTestPeer {
public:
    static void ShortenWindow(CExanicTcpFunc& tcp) { tcp.m_initWindowSec = 1; }
};

// Every publication: the pointer handed to the callback and the record as it was then.
struct Publication {
    const instrument* pointer;
    instrument record;
};

class PublicationLog {
public:
    static void Callback(instrument* inst) {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_publications.push_back({inst, *inst});
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_publications.clear();
    }
    static std::vector<Publication> All() {
        std::lock_guard<std::mutex> lock(s_mutex);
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

constexpr int16_t kShfeTopic = 1000;
constexpr int16_t kIneTopic = 5000;
constexpr uint16_t kSnapPort2ps = 33022;
constexpr int32_t kSnapChangeNo = 100;

// The market of the tests: two SHFE futures and one INE future with sound books.
inline std::vector<sim::SnapshotInstrument> ShfeMarket(int32_t changeNo = kSnapChangeNo) {
    std::vector<sim::SnapshotInstrument> market;
    for (int32_t no = 0; no < 2; ++no) {
        sim::SnapshotInstrument inst;
        inst.def.id = no == 0 ? "cu2409" : "cu2410";
        inst.def.no = no;
        inst.def.tick = 10.0;
        inst.def.codec = 70000.0;
        inst.def.multi = 5;
        sim::DealInfo deal;
        deal.instNo = no;
        deal.lastPrice = 70000.0;
        deal.volume = 100;
        deal.turnover = 35000000.0;
        deal.openInterest = 500;
        deal.highestPrice = 70100.0;
        deal.lowestPrice = 69900.0;
        deal.upperLimitPrice = 75000.0;
        deal.lowerLimitPrice = 65000.0;
        deal.changeNo = changeNo;
        inst.deal = deal;
        for (int k = 0; k < 5; ++k) {
            inst.bids.push_back({69990.0 - 10.0 * k, 10 + k});
            inst.asks.push_back({70010.0 + 10.0 * k, 20 + k});
        }
        inst.statis = sim::OrderStatis{no, 1000, 1.0e7, 2000, 2.0e7};
        market.push_back(inst);
    }
    return market;
}

inline std::vector<sim::SnapshotInstrument> IneMarket(int32_t changeNo = kSnapChangeNo) {
    sim::SnapshotInstrument inst;
    inst.def.id = "sc2409";
    inst.def.no = 0;
    inst.def.tick = 0.1;
    inst.def.codec = 500.0;
    inst.def.multi = 1000;
    sim::DealInfo deal;
    deal.instNo = 0;
    deal.lastPrice = 500.0;
    deal.upperLimitPrice = 550.0;
    deal.lowerLimitPrice = 450.0;
    deal.changeNo = changeNo;
    inst.deal = deal;
    inst.bids = {{499.9, 3}, {499.8, 4}};
    inst.asks = {{500.1, 5}};
    return {inst};
}

class RunFixture : public testing::Test {
protected:
    void SetUp() override {
        static int s_cards = 0;
        m_device = "mdrun-" + std::to_string(getpid()) + "-" + std::to_string(++s_cards);
        m_card = vcard::VirtualCard::Create(m_device);
        ASSERT_NE(m_card, nullptr);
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
        if (m_runner.joinable()) Stop();
        g_pfnSnapshotChannelHook = nullptr;
        m_card.reset();
        unlink(m_config.c_str());
        rmdir(m_dir.c_str());
    }

    // Both 2ps feeds, every instrument; `extra` lines are appended to the section.
    void WriteConfig(const std::string& extra, bool bothFeeds = true) {
        std::ofstream out(m_config);
        out << "[config]\ndevice = " << m_device << "\ninsts = all\ncpucore = -1\nlog_level = 7\n";
        if (bothFeeds) out << "shfe2ps = enabled\nine2ps = enabled\n";
        out << extra;
    }

    void Start() {
        m_keepRunning = 1;
        m_runner = std::thread([this] { m_result = vela_recv(m_config.data(), &m_keepRunning); });
    }
    int Stop() {
        __atomic_store_n(&m_keepRunning, 0, __ATOMIC_RELAXED);
        m_runner.join();
        return m_result;
    }
    // Waits for the run to end by itself.
    bool Ended(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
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
            m_done = true;
        });
    }

    bool WaitRegister(uint32_t index, uint32_t value, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_card->ReadRegister(index) != value) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    bool WaitPublications(size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (PublicationLog::Count() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The messages of one feed's snapshot as segments of a new mirrored connection.
    std::vector<std::vector<uint8_t>> SnapshotFrames(int16_t topic, const std::vector<sim::SnapshotInstrument>& market) {
        sim::TcpEndpoints endpoints;
        endpoints.serverPort = kSnapPort2ps;
        endpoints.clientPort = static_cast<uint16_t>(40000 + m_connections++);
        sim::TcpStreamBuilder stream(endpoints);
        std::vector<std::vector<uint8_t>> frames = stream.Handshake();
        for (auto& frame : stream.Messages(sim::SnapshotStream::Messages(topic, market))) frames.push_back(frame);
        return frames;
    }
    void PushPort1(const std::vector<std::vector<uint8_t>>& frames) {
        for (const auto& frame : frames) ASSERT_TRUE(m_card->Push(EXANIC_RECV_PORT_ORIG, frame.data(), frame.size()));
    }
    void PushSnapshots(int32_t changeNo = kSnapChangeNo) {
        PushPort1(SnapshotFrames(kShfeTopic, ShfeMarket(changeNo)));
        PushPort1(SnapshotFrames(kIneTopic, IneMarket(changeNo)));
    }
    void PushDecoded(const sim::MirpFrameBuilder& frame) {
        ASSERT_TRUE(m_card->Push(EXANIC_RECV_PORT_DECODE, frame.Bytes().data(), frame.Size()));
    }

    std::string m_device;
    std::unique_ptr<vcard::VirtualCard> m_card;
    std::string m_dir;
    std::string m_config;
    int m_keepRunning = 1;
    int m_result = 99;
    std::atomic<bool> m_done{false};
    std::thread m_runner;
    int m_connections = 0;
};
