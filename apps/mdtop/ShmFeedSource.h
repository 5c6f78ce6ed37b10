// FeedSource over mdpublisher's three segments, through the public reader API (mdshm.h).
#pragma once

#include <string>

#include "FeedSource.h"
#include "LatencyWindow.h"
#include "mdfeed/mdshm.h"

namespace mdtop {

class ShmFeedSource : public FeedSource {
public:
    ShmFeedSource(std::string tableKeyFile, std::string ringKeyFile, std::string companionKeyFile);
    ~ShmFeedSource() override { Detach(); }
    ShmFeedSource(const ShmFeedSource&) = delete;
    ShmFeedSource& operator=(const ShmFeedSource&) = delete;

    // Missing segments, or a companion segment whose header is not written yet, mean no
    // publisher (yet); a key file ftok cannot use or a segment of the wrong size is fatal.
    AttachResult Attach() override;
    void Detach() override;
    FeedStatus ReadStatus() override;
    // Only whole copies read while the table is not being rebuilt.
    bool CopyRecord(uint32_t slot, instrument& out) override;

private:
    std::string m_tableKeyFile;
    std::string m_ringKeyFile;
    std::string m_companionKeyFile;
    // The handler's latency: the tape's measured publication delays since the last reading
    // (the newest kTapeSample of them), where the publisher keeps a tape (its key derived from
    // the table key file).
    static constexpr uint64_t kTapeSample = 65536;
    void _ReadLatencies(FeedStatus& status);

    mdshm_view m_view{};
    mdshm_tape m_tape{};
    bool m_haveTape = false;
    mdshm_cursor m_tapeCursor{};
    LatencyWindow m_latencies;
};

}  // namespace mdtop
