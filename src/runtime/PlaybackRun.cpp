// Built with the driver, once per publication mode: history goes through the Publisher as
// the card's changes do (the callback, or the table, ring, tape and companion).
#include "runtime/PlaybackRun.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "config/ConfigParse.h"
#include "playback/Playback.h"
#include "runtime/Publisher.h"

namespace {

class PublisherSink : public PlaybackSink {
public:
    PublisherSink(Publisher& publisher, share_t* table) : m_pub(publisher), m_table(table) {}

    void Begin(uint64_t fromNs, uint64_t toNs, uint64_t speedMilli) override {
        m_pub.PlaybackBegin(fromNs, toNs, speedMilli);
    }
    void BeginStates() override {
        m_pub.BeginSnapshot();
        // Nothing of an earlier run stays: the playback's instruments alone.
        memset(static_cast<void*>(m_table), 0, sizeof(share_t));
    }
    void State(const instrument& rec, uint32_t slot) override {
        m_pub.WriteRecord(m_table, slot, rec);
#if !MDFEED_SHM_PUBLISH
        // A callback sees each instrument's state at the window's start: it has no table to read.
        m_pub.PublishPlayback(m_table, slot, 0);
#endif
    }
    void EndStates() override {
        m_pub.EndSnapshot();
        m_pub.GoLive();
    }
    void Change(const instrument& rec, uint32_t slot, uint64_t recvNs) override {
        m_pub.WriteRecord(m_table, slot, rec);
        m_pub.PublishPlayback(m_table, slot, recvNs);
        m_pub.Tick();
    }
    void Counts(int32_t shfe, int32_t ine) override {
        m_table->shfe_inst_cnt = shfe;
        m_table->ine_inst_cnt = ine;
    }
    void Progress(uint64_t atNs) override { m_pub.PlaybackAt(atNs); }
    void Idle() override { m_pub.Beat(); }
    void End(bool complete) override {
        m_pub.PlaybackEnd(complete);
        m_pub.Beat();
    }

private:
    Publisher& m_pub;
    share_t* m_table;
};

bool MentionsPlayback(const char* configfile) {
    FILE* f = fopen(configfile, "r");
    if (f == nullptr) return false;  // the pass reports the file
    char buf[65536];
    std::string carry;
    bool found = false;
    size_t n;
    while (!found && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        carry.append(buf, n);
        found = carry.find("playback_source") != std::string::npos;
        if (carry.size() > 64) carry.erase(0, carry.size() - 64);
    }
    fclose(f);
    return found;
}

}  // namespace

int PreparePlayback(const char* configfile, const int* keepRunning, PlaybackSettings& settings) {
    // A caller that stopped before the start gets no run at all, as without a playback.
    if (__atomic_load_n(keepRunning, __ATOMIC_RELAXED) == 0) return kNoPlayback;
    // A card's configuration is read once, by the pass, as it always was: only a file that
    // mentions the key is read here.
    if (!MentionsPlayback(configfile)) return kNoPlayback;
    ExanicMdConfigData unused;
    CConfigParse parse(unused);
    if (parse.LoadSettings(configfile) != RET_OK || !PlaybackConfigured(parse)) return kNoPlayback;
    std::string error;
    const bool ok = ReadPlaybackSettings(parse, settings, error);
    const int warnings = parse.WarnUnknownKeys();
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(settings.logMask));
    if (!ok) {
        MD_LOG(LOG_ERROR, "playback: %s", error.c_str());
        return RET_FAILED;
    }
    if (warnings > 0 && parse.GetSetting("config_warnings", "warn") == "fatal") {
        MD_LOG(LOG_ERROR, "config file %s: %d warning%s and config_warnings = fatal", configfile, warnings,
               warnings == 1 ? "" : "s");
        return RET_FAILED;
    }
    return RET_OK;
}

int PlayHistory(const PlaybackSettings& settings, Publisher& publisher, share_t* table, const int* keepRunning) {
    PublisherSink sink(publisher, table);
    return RunPlayback(settings, sink, keepRunning);
}
