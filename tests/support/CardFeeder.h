// Plays the exchanges and the FPGA on a virtual card for tests of whole runs: snapshots
// as mirrored TCP segments on port 1, decoded frames on port 0, and waits on registers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dev/ExanicFpgaReg.h"
#include "sim/wire/MirpFrameBuilder.h"
#include "sim/wire/SnapshotStream.h"
#include "sim/wire/TcpStreamBuilder.h"
#include "vcard/VirtualCard.h"

// Builds small fixed markets in memory and feeds them to a virtual card that the program under
// test can open by its device name. A test checks Ready(), starts its run on Device(), pushes
// snapshots and decoded frames, and uses WaitRegister() to hold itself back until a register shows
// the expected value. SnapshotFrames() turns a market into the frames of one TCP connection, and
// PushPort1() hands them to the card in order. The connection counter is kept across calls, so
// each snapshot gets its own client port.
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
        // Agrees with the other figures: 70000 price * 100 lots * 5 multiplier = 35000000.
        deal.turnover = 35000000.0;
        deal.openInterest = 500;
        deal.highestPrice = 70100.0;
        deal.lowestPrice = 69900.0;
        deal.upperLimitPrice = 75000.0;
        deal.lowerLimitPrice = 65000.0;
        deal.changeNo = changeNo;
        inst.deal = deal;
        for (int k = 0; k < 5; ++k) {
            // Bids fall from 69990 to 69950 and asks rise from 70010 to 70050, one tick per level,
            // so the sides never cross.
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
    // Numbers restart at 0 in this market, so an instrument is identified by topic and number
    // together.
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

class CardFeeder {
public:
    // A card of a name unique to this process.
    CardFeeder() {
        // The process id separates test programs running at once, the counter separates cards
        // within one process.
        static int s_cards = 0;
        m_device = "mdrun-" + std::to_string(getpid()) + "-" + std::to_string(++s_cards);
        // The other methods dereference this pointer without a check, so ask Ready() first.
        m_card = vcard::VirtualCard::Create(m_device);
    }
    bool Ready() const { return m_card != nullptr; }
    const std::string& Device() const { return m_device; }
    vcard::VirtualCard& Card() { return *m_card; }

    bool WaitRegister(uint32_t index, uint32_t value, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls for equality, so a value that is overwritten between two reads can be missed. The
        // register is read before the clock, so even a zero timeout gets one look.
        while (m_card->ReadRegister(index) != value) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // The messages of one feed's snapshot as segments of a new mirrored connection.
    std::vector<std::vector<uint8_t>> SnapshotFrames(int16_t topic,
                                                     const std::vector<sim::SnapshotInstrument>& market) {
        sim::TcpEndpoints endpoints;
        endpoints.serverPort = kSnapPort2ps;
        // The first snapshot uses client port 40000, the next 40001, whichever topic they carry.
        endpoints.clientPort = static_cast<uint16_t>(40000 + m_connections++);
        sim::TcpStreamBuilder stream(endpoints);
        // The same stream object makes the handshake and then the messages, and the handshake
        // frames must stay in front.
        std::vector<std::vector<uint8_t>> frames = stream.Handshake();
        for (auto& frame : stream.Messages(sim::SnapshotStream::Messages(topic, market))) frames.push_back(frame);
        return frames;
    }
    void PushPort1(const std::vector<std::vector<uint8_t>>& frames) {
        // A failed ASSERT leaves only this function: the remaining frames are dropped, but the
        // caller carries on.
        for (const auto& frame : frames) ASSERT_TRUE(m_card->Push(EXANIC_RECV_PORT_ORIG, frame.data(), frame.size()));
    }
    void PushSnapshots(int32_t changeNo = kSnapChangeNo) {
        PushPort1(SnapshotFrames(kShfeTopic, ShfeMarket(changeNo)));
        PushPort1(SnapshotFrames(kIneTopic, IneMarket(changeNo)));
    }
    void PushDecoded(const sim::MirpFrameBuilder& frame) {
        ASSERT_TRUE(m_card->Push(EXANIC_RECV_PORT_DECODE, frame.Bytes().data(), frame.Size()));
    }

private:
    std::string m_device;
    std::unique_ptr<vcard::VirtualCard> m_card;
    int m_connections = 0;
};
