// A FeedSource the tests script: what attaching gives, the header, the records, and which
// records are being rewritten (no whole copy to be had).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "FeedSource.h"

namespace mdtop_test {

// Stands in for a real feed: a test writes the public fields, and the calls made through the
// FeedSource interface read them anew, so a change takes effect at the next call. Attach and
// Detach keep the attached flag, and reading the status or a record while it is false fails the
// test. The counters let a test check how often the source was used.
class FakeFeedSource : public mdtop::FeedSource {
public:
    FakeFeedSource() {
        status.state = mdtop::HandlerState::Live;
        status.epoch = 1;
        status.writerPid = 100;
        status.writerStart = 1000;
    }
    mdtop::AttachResult Attach() override {
        ++attaches;
        attached = attachResult.outcome == mdtop::AttachOutcome::Attached;
        return attachResult;
    }
    void Detach() override {
        ++detaches;
        attached = false;
    }
    mdtop::FeedStatus ReadStatus() override {
        EXPECT_TRUE(attached) << "status read while not attached";
        return status;
    }
    bool CopyRecord(uint32_t slot, instrument& out) override {
        EXPECT_TRUE(attached) << "record read while not attached";
        ++copies;
        // Decided before out is touched, so a busy slot leaves the caller's record as it was.
        if (busy.count(slot) != 0) return false;
        const auto it = records.find(slot);
        if (it == records.end()) {
            // A slot without a scripted record reads as zero bytes, and the copy still succeeds.
            memset(&out, 0, sizeof out);
        } else {
            out = it->second;
        }
        return true;
    }

    bool IsRemote() const override { return remote; }

    mdtop::AttachResult attachResult{mdtop::AttachOutcome::Attached, ""};
    bool remote = false;
    mdtop::FeedStatus status;
    std::map<uint32_t, instrument> records;
    std::set<uint32_t> busy;
    bool attached = false;
    int attaches = 0;
    int detaches = 0;
    int copies = 0;
};

}  // namespace mdtop_test
