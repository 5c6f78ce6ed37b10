// FeedSource over mdpublisher's three segments, through the public reader API (mdshm.h).
#pragma once

#include <string>

#include "FeedSource.h"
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
    mdshm_view m_view{};
};

}  // namespace mdtop
