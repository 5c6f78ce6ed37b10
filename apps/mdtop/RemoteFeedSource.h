// FeedSource over a remote feed: a replica kept from mdfanout's stream (mdfeed::Subscriber).
// The publisher's counters do not travel; the state, its run and a silent publisher do.
#pragma once

#include <memory>
#include <string>

#include "FeedSource.h"
#include "mdfeed/subscriber.hpp"

namespace mdtop {

class RemoteFeedSource : public FeedSource {
public:
    RemoteFeedSource(std::string updates, std::string snapshots);
    ~RemoteFeedSource() override;
    RemoteFeedSource(const RemoteFeedSource&) = delete;
    RemoteFeedSource& operator=(const RemoteFeedSource&) = delete;

    // No publisher until the replica is live; a socket that cannot be set up is fatal.
    AttachResult Attach() override;
    void Detach() override {}
    // Takes in what arrived since the last call first.
    FeedStatus ReadStatus() override;
    bool CopyRecord(uint32_t slot, instrument& out) override;

private:
    void Drain();

    std::string m_updates;
    std::string m_snapshots;
    std::unique_ptr<mdfeed::Subscriber> m_sub;
    double m_started = 0;
};

// The snapshot endpoint that goes with an updates endpoint: tcp://HOST:PORT gives
// tcp://HOST:PORT+1 (mdfanout's defaults), anything else "" (it must be named).
std::string DefaultSnapshotEndpoint(const std::string& updates);

}  // namespace mdtop
