// Runs the serve loop in the test process on a card of its own and plays the host's part
// on the registers, reading both ports through libexanic.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "CardReader.h"
#include "RefMdqp.h"
#include "TcpCollector.h"
#include "sim/serve/SimServer.h"

namespace simtest {

inline sim::SimConfig TestConfig(const char* what) {
    sim::SimConfig c;
    c.device = UniqueDevice(what);
    c.instruments = 16;
    c.status = 0;
    c.rate = 5000;
    c.resnapshot = 0.3;
    c.burstPauseUs = 200;
    c.seed = 3;
    return c;
}

inline void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Connections of the frames that have ended, by FIN or by RST.
inline size_t EndedConnections(const std::vector<Frame>& frames) {
    size_t n = 0;
    for (const auto& [port, conn] : Collect(frames).byClient) {
        n += conn.fin || conn.rst;
    }
    return n;
}

// The records of each exchange from the connections of the frames, the last one of a
// topic winning. Topics 1000/1101 are SHFE, 5000/5101 INE.
inline std::map<sim::Exchange, RefSnapshot> SnapshotsByExchange(const std::vector<Frame>& frames) {
    std::map<sim::Exchange, RefSnapshot> out;
    for (const auto& [port, conn] : Collect(frames).byClient) {
        RefSnapshot s = RefReadSnapshot(conn.Stream());
        const sim::Exchange e = s.topic == 1000 || s.topic == 1101 ? sim::Exchange::SHFE : sim::Exchange::INE;
        out[e] = std::move(s);
    }
    return out;
}

class Served {
public:
    explicit Served(const sim::SimConfig& config) : server(config) {
        std::string error;
        started = server.Start(&error);
        EXPECT_TRUE(started) << error;
        if (started) {
            card = std::make_unique<CardReader>(config.device);
            EXPECT_TRUE(card->Ok());
        }
    }
    bool Ok() const { return started && card && card->Ok(); }

    // Switches 512 on, reads port 1 until a round's connections have all ended, switches
    // 512 off again.
    std::vector<Frame> TakeSnapshot(double timeout = 10) {
        std::vector<Frame> frames;
        const size_t feeds = server.Config().feeds.size();
        card->Set(512, 1);
        EXPECT_TRUE(card->ReadUntil(
            1, frames, [feeds](const std::vector<Frame>& f) { return EndedConnections(f) >= feeds; }, timeout));
        card->Set(512, 0);
        return frames;
    }

    // 513 on for `seconds`, then off; the port-0 frames of that time.
    std::vector<Frame> RunIncremental(double seconds) {
        card->Set(513, 1);
        std::vector<Frame> frames = card->ReadFor(0, seconds);
        card->Set(513, 0);
        Sleep(0.01);  // the loop sees the switch within a poll
        for (Frame& f : card->Drain(0)) frames.push_back(std::move(f));
        return frames;
    }

    sim::SimServer server;
    bool started = false;
    std::unique_ptr<CardReader> card;
};

}  // namespace simtest
