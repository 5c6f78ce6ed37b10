#include "FanoutReader.h"

#include <cstdlib>

namespace mdarchive {

namespace {

mdfeed::SubscriberOptions OptionsOf(const FanoutSettings& s) {
    mdfeed::SubscriberOptions o;
    o.curveServerPublicKeyFile = s.curveServerKeyFile;
    o.curveClientPublicKeyFile = s.curvePublicKeyFile;
    o.curveClientSecretKeyFile = s.curveSecretKeyFile;
    o.silence = s.silence;
    if (s.sources.size() == 1) {
        o.updates = s.sources[0].updates;
        o.snapshots = s.sources[0].snapshots;
    }
    return o;
}

mdfeed::SubscriberSources SourcesOf(const FanoutSettings& s) {
    mdfeed::SubscriberSources several;
    if (s.sources.size() > 1) several.sources = s.sources;
    return several;
}

}  // namespace

FanoutReader::FanoutReader(FanoutSettings settings, LogFn log)
    : m_settings(std::move(settings)),
      m_log(std::move(log)),
      m_sub(OptionsOf(m_settings), SourcesOf(m_settings)),
      m_last(MDFANOUT_MAX_RECORDS, 0),
      m_seen(MDFANOUT_MAX_RECORDS, 0) {
    m_meta.runId = 0;
    m_meta.utcOffsetMinutes = m_settings.utcOffsetMinutes;
    m_sub.OnLog([this](const std::string& line) { m_log(line); });
    // The subscriber checked the message and the slot; the record is its replica's.
    m_sub.OnUpdate([this](uint32_t slot, const instrument& rec, const mdfanout_header& h) {
        if (m_rows == nullptr) return;
        m_meta.seq = rec.change_no;
        // A snapshot's record of the very next change is that change (the merge takes one
        // that skips changes only when no other source brings them): an update row.
        const bool next = m_seen[slot] && rec.change_no == m_last[slot] + 1;
        m_meta.source = h.kind == MDFANOUT_KIND_SNAPSHOT && !next ? kSourceDump : kSourceUpdate;
        m_seen[slot] = 1;
        m_last[slot] = rec.change_no;
        m_meta.recvNs = RealtimeNs();
        m_meta.slot = static_cast<uint16_t>(slot);
        // The one place the fan-out path fills card_recv_ns: the change's receive time as the
        // stream carried it (0 for a snapshot's record, or a fan-out that sends none).
        m_meta.cardRecvNs = h.kind == MDFANOUT_KIND_SNAPSHOT ? 0 : m_sub.RecvNs(slot);
        m_rows->Tick(rec, m_meta);
    });
    m_sub.OnState([this](mdfeed::SubscriberState s, const std::string& why) {
        const std::string text = std::string(mdfeed::SubscriberStateName(s)) + " (" + why + ")";
        m_log("the fan-out feed is " + text);
        if (m_rows != nullptr) m_rows->Event("state", 0, text);
        // A replica that resumed from the fan-out host's tape got every change as a row: no dump.
        if (s == mdfeed::SubscriberState::Live && m_sub.SourceCount() == 1 &&
            m_sub.Counters().snapshots != m_snapshotsLoaded) {
            m_snapshotsLoaded = m_sub.Counters().snapshots;
            m_dumpDue = true;
        }
    });
    m_sub.OnResume([this](size_t, bool fromTape, uint64_t changes, const std::string& why) {
        if (m_rows == nullptr) return;
        // Alone, changes the tape no longer held are a hole, as a lap is; the dump follows.
        // Merged, another source may have brought them: the source's event says it.
        if (fromTape || m_sub.SourceCount() > 1)
            m_rows->Event("source", 0, why);
        else
            m_rows->Event("lap", changes, why);
    });
    m_sub.OnHealth([this](size_t source, mdfeed::SourceHealth h, const std::string& why) {
        const std::string text =
            "source " + m_sub.Source(source).name + ": " + mdfeed::SourceHealthName(h) + " (" + why + ")";
        // Several sources: the subscriber logs each change itself.
        if (m_sub.SourceCount() == 1) m_log(text);
        if (m_rows != nullptr) m_rows->Event("source", 0, text);
    });
}

bool FanoutReader::Start(std::string* error) { return m_sub.Start(error); }

std::string FanoutReader::Describe() const {
    std::string text = m_sub.SourceCount() == 1 ? "the fan-out" : "the merged fan-outs";
    for (size_t i = 0; i < m_sub.SourceCount(); ++i) {
        const mdfeed::SourceStatus s = m_sub.Source(i);
        text += (i == 0 ? " " : ", ") + s.name + " " + s.updates;
    }
    return text;
}

void FanoutReader::Poll(RowSink& rows) {
    m_rows = &rows;
    m_sub.Poll(std::chrono::milliseconds(10));
    if (m_dumpDue) {
        m_dumpDue = false;
        DumpReplica(rows, "the replica loaded from the fan-out's snapshot");
    }
    m_rows = nullptr;
}

void FanoutReader::Dump(RowSink& rows) { DumpReplica(rows, "the replica"); }

void FanoutReader::DumpReplica(RowSink& rows, const std::string& why) {
    TickMeta meta = m_meta;
    meta.source = kSourceDump;
    uint64_t n = 0;
    for (uint32_t slot : m_sub.Slots()) {
        instrument rec;
        if (!m_sub.Copy(slot, &rec) || rec.inst_id[0] == '\0' || rec.inst_id[0] == ' ') continue;
        meta.seq = rec.change_no;
        meta.recvNs = RealtimeNs();
        meta.slot = static_cast<uint16_t>(slot);
        meta.cardRecvNs = 0;
        rows.Tick(rec, meta);
        m_seen[slot] = 1;
        m_last[slot] = rec.change_no;
        ++n;
    }
    rows.Event("dump", 0, std::to_string(n) + " records of " + why);
}

}  // namespace mdarchive
