// mdarchive --connect: the changes of one or several mdfanout sources (card hosts fed the
// same exchange stream, merged by change number) through mdfeed::Subscriber, as the
// archiver's rows and events. A row names its change by the exchange's change number
// (run_id 0, seq change_no), so the same change from either host, or from a restarted
// archiver, is the same key: it folds (FINAL) or a resent batch is dropped (a cluster).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ChangeReader.h"
#include "mdfeed/subscriber.hpp"

namespace mdarchive {

struct FanoutSettings {
    std::vector<mdfeed::SubscriberSource> sources;  // updates and snapshots endpoints, in order
    // CURVE: the fan-outs' public key and this client's key pair (mdfanout --keygen files).
    std::string curveServerKeyFile;
    std::string curvePublicKeyFile;
    std::string curveSecretKeyFile;
    // A source this long without a message is silent (keep it well above the fan-outs'
    // heartbeat interval).
    std::chrono::milliseconds silence{2000};
    int utcOffsetMinutes = 480;
};

class FanoutReader : public ChangeReader {
public:
    FanoutReader(FanoutSettings settings, LogFn log);

    // Connects; false with a reason (a key file that cannot be read, an endpoint refused).
    bool Start(std::string* error);

    std::string Describe() const override;
    void Poll(RowSink& rows) override;
    void Dump(RowSink& rows) override;

    const mdfeed::Subscriber& Subscriber() const { return m_sub; }

private:
    void DumpReplica(RowSink& rows, const std::string& why);

    FanoutSettings m_settings;
    LogFn m_log;
    mdfeed::Subscriber m_sub;
    RowSink* m_rows = nullptr;  // while Poll runs: the callbacks' rows
    TickMeta m_meta;
    // One source delivers updates only: the replica it loaded is written out once it is
    // live after a snapshot (the state after a gap, as after a lap); a resume from the
    // fan-out host's tape delivers every change instead.
    bool m_dumpDue = false;
    uint64_t m_snapshotsLoaded = 0;
    // Per slot, the change number of the last row written (m_seen: one was).
    std::vector<uint32_t> m_last;
    std::vector<uint8_t> m_seen;
};

}  // namespace mdarchive
