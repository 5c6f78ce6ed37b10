// FeedSource over a remote feed: a replica kept from mdfanout's stream (mdfeed::Subscriber),
// or merged from several fan-outs. The publisher's counters do not travel; the state, its
// run, a silent publisher and what the subscriber counts (FeedStatus::remote) do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FeedSource.h"
#include "Options.h"
#include "mdfeed/subscriber.hpp"

namespace mdtop {

class RemoteFeedSource : public FeedSource {
public:
    // `base`: the subscriber's options but the endpoints (silence, CURVE files, ...).
    RemoteFeedSource(std::string updates, std::string snapshots, mdfeed::SubscriberOptions base = {});
    // Several fan-outs (card hosts fed the same exchange stream), merged.
    explicit RemoteFeedSource(std::vector<mdfeed::SubscriberSource> sources, mdfeed::SubscriberOptions base = {});
    ~RemoteFeedSource() override;
    RemoteFeedSource(const RemoteFeedSource&) = delete;
    RemoteFeedSource& operator=(const RemoteFeedSource&) = delete;

    // No publisher until the replica is live; a socket that cannot be set up is fatal.
    AttachResult Attach() override;
    void Detach() override {}
    // Takes in what arrived since the last call first.
    FeedStatus ReadStatus() override;
    bool CopyRecord(uint32_t slot, instrument& out) override;
    bool IsRemote() const override { return true; }

private:
    void Drain();
    std::string Endpoints() const;

    std::vector<mdfeed::SubscriberSource> m_sources;
    mdfeed::SubscriberOptions m_base;
    std::unique_ptr<mdfeed::Subscriber> m_sub;
    double m_started = 0;
    uint64_t m_delivered = 0;
    // Each source's message count at the last reading, for its rate.
    std::vector<uint64_t> m_lastMessages;
    std::vector<double> m_rates;
    double m_lastRead = -1;
};

// The remote feed the options name: every --connect with its snapshot endpoint, the silence
// limit and the CURVE files.
std::unique_ptr<RemoteFeedSource> RemoteFeedSourceOf(const Options& options);

}  // namespace mdtop
