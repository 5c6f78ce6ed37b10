// Plays recorded frames onto a virtual card: port 0's frames while register 513 is on,
// port 1's while register 512 is on, each port pausing while its switch is off. With
// port0AfterSnapshot, port 0 waits until 512 has been switched on and off again (the host
// has taken its snapshot), so a host sees the same frames in the same order on every run;
// with port0WhenFile, also until that file exists (a test's word that its readers are in
// place, so that none of them comes late to the first frame).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vcard/VirtualCard.h"

namespace sim {

struct ReplayConfig {
    std::string device = "exanic0";
    std::string port0File;  // "" : nothing on port 0
    std::string port1File;  // "" : nothing on port 1
    bool port0AfterSnapshot = false;
    std::string port0WhenFile;  // "": port 0 does not wait for a file
    double rate = 2000;         // port-0 frames per second; 0: as fast as possible
    int burst = 64;             // port-1 frames back to back
    int burstPauseUs = 2000;
    double linger = 1.0;  // seconds the loop stays after the last frame

    // One line naming the first bad setting, or "".
    std::string Check() const;
};

struct ReplayStats {
    uint64_t port0Total = 0;
    uint64_t port0Sent = 0;
    uint64_t port1Total = 0;
    uint64_t port1Sent = 0;
};

class SimReplayer {
public:
    explicit SimReplayer(ReplayConfig config);
    ~SimReplayer();
    SimReplayer(const SimReplayer&) = delete;
    SimReplayer& operator=(const SimReplayer&) = delete;

    // Reads both files, creates the card and starts the loop; false with one line in
    // *error when a file or the card fails.
    bool Start(std::string* error);
    void Stop();
    // True from Start until every frame is out and the linger has passed, or Stop.
    bool Running() const { return m_running.load(); }
    // Every frame of both files has been pushed.
    bool Played() const { return m_played.load(); }
    ReplayStats Stats() const;

private:
    void Loop();

    ReplayConfig m_config;
    std::vector<std::vector<uint8_t>> m_frames[2];
    std::unique_ptr<vcard::VirtualCard> m_card;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_played{false};
    std::atomic<uint64_t> m_sent[2] = {0, 0};
};

}  // namespace sim
