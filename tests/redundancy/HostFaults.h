// The faults of card host A that consumers must ride out, as one table for every test of
// them: each injected, held while the market moves on host B for longer than a subscriber's
// silence limit, then mended (RideOut). A fault may need the simulator started with options of its
// own (frames dropped on card A only).
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "CardHosts.h"

namespace redundancy {

// 6000 changes at 2000 a second: longer than a subscriber's silence limit (2 s).
inline constexpr uint64_t kHeld = 6000;

struct HostFault {
    const char* name;
    std::function<std::vector<std::string>(CardHosts&)> simulator;  // more options; empty: none
    std::function<void(CardHosts&)> inject;
    std::function<void(CardHosts&)> mend;
    bool resyncsA;  // a consumer of host A alone must resynchronise
};

inline void PrintTo(const HostFault& f, std::ostream* os) { *os << f.name; }

inline const std::vector<HostFault>& HostAFaults() {
    static const std::vector<HostFault> faults = {
        {"PublisherKilled",
         {},
         [](CardHosts& r) { r.Kill(r.A().publisher); },
         [](CardHosts& r) { r.StartPublisher(r.A()); },
         true},
        {"FanoutKilled",
         {},
         [](CardHosts& r) { r.Kill(r.A().fanout); },
         [](CardHosts& r) { r.StartFanout(r.A()); },
         true},
        {"LinkDownAndUp",
         {},
         [](CardHosts& r) { ASSERT_TRUE(r.Hosts().SetLink(*r.A().link, false)) << r.Hosts().Error(); },
         [](CardHosts& r) { ASSERT_TRUE(r.Hosts().SetLink(*r.A().link, true)) << r.Hosts().Error(); },
         true},
        {"PublisherStopped",
         {},
         [](CardHosts& r) { r.A().publisher->Signal(SIGSTOP); },
         [](CardHosts& r) { r.A().publisher->Signal(SIGCONT); },
         false},
        // Late enough that the consumers are live by then (6 s of the market on card A).
        {"FramesDroppedOnCardA",
         [](CardHosts& r) {
             return std::vector<std::string>{"--fault-gap", r.A().device + "=1/12000"};
         },
         [](CardHosts& r) {
             ASSERT_TRUE(
                 WaitFor([&] { return r.CardStatus(r.A()).find("faults gap 1") != std::string::npos; }, seconds(60)))
                 << "the frame dropped on card A: " << r.CardStatus(r.A());
         },
         [](CardHosts&) {}, false},
        {"HostKilledAndBroughtBack",
         {},
         [](CardHosts& r) { r.KillHost(r.A()); },
         [](CardHosts& r) { r.StartHost(r.A()); },
         true},
    };
    return faults;
}

// The fault injected, held while the market moves on host B, then mended.
inline void RideOut(CardHosts& rig, const HostFault& f) {
    ASSERT_NO_FATAL_FAILURE(f.inject(rig));
    ASSERT_NO_FATAL_FAILURE(rig.MarketMovesOnB(kHeld));
    ASSERT_NO_FATAL_FAILURE(f.mend(rig));
}

}  // namespace redundancy
