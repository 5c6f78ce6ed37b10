// The feed driver: one call of vela_recv is one run of the handler, made of passes
// of snapshot (with caching), replay and live, on the caller's thread.
//
// Built twice from this one source: the library build publishes through the user
// callback; with MDFEED_SHM_PUBLISH the standalone publisher keeps the table in
// System V shared memory and announces updates on a ring instead.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "config/ConfigParse.h"
#include "config/ExanicMdConfigData.h"
#include "dev/ExanicDevFunc.h"
#include "dev/PriceCalcInfo.h"
#include "dev/UEnableMask.h"
#include "mdfeed/commonheader.h"
#include "mdfeed_project_version.h"
#include "runtime/CachingPauseWatch.h"
#include "runtime/LiveSilenceWatch.h"
#include "runtime/PlaybackRun.h"
#include "runtime/Publisher.h"
#include "runtime/RunHooks.h"
#include "tcp/ExanicTcpFunc.h"
#include "udp/CacheArea.h"
#include "udp/CacheBufInfo.h"
#include "udp/ExanicUdpFunc.h"

void (*g_pfnSnapshotChannelHook)(CExanicTcpFunc&) = nullptr;

namespace {

// The log line's format is kept: build date and time, then "Shfe V" and the project's
// version with the line's build number (".12") after it.
const char kSoftwareVersion[] = __DATE__ " " __TIME__ " Shfe V" MDFEED_VERSION ".12";

// The caller's run flag: read afresh on every loop turn, never written here.
inline bool KeepRunning(const int* keep_running) { return __atomic_load_n(keep_running, __ATOMIC_RELAXED) != 0; }

// Everything one call owns. Every way out releases it explicitly; the destructor is the
// backstop that releases whatever is still held.
struct Run {
    Publisher publisher;
    share_t* pShareMem = nullptr;
    CacheBufInfo cachedDecode;
    std::unique_ptr<CExanicDevFunc> exanicDev;
    bool released = false;

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { Release(RET_OK); }

    int Release(int result) {
        if (released) return result;
        released = true;
        if (exanicDev) exanicDev->ReleaseDev();
        FreeCacheArea(cachedDecode.pCacheBuf, CACHE_BUF_SIZE);
        cachedDecode.pCacheBuf = nullptr;
        publisher.ReleaseTable(pShareMem);
        pShareMem = nullptr;
        return result;
    }
};

// The objects of one call, built once by vela_recv and handed to every phase of a pass.
struct Driver {
    Run& run;
    const int* keepRunning;
    const std::string& configPath;
    ExanicMdConfigData& configData;
    CConfigParse& configParse;
    UEnableMask& enabledMask;
    CExanicDevFunc& dev;
    CExanicTcpFunc& tcp;
    CExanicUdpFunc& udp;
    const uint32_t& curInstNo;
    bool configFresh = false;               // read just now, before anything was acquired: the first pass uses it
    std::set<std::string> unmatchedWarned;  // insts entries already said to match nothing

    bool KeepRunning() const { return ::KeepRunning(keepRunning); }
    void Publish() { run.publisher.Publish(run.pShareMem, curInstNo); }
};

// What a pass carries from one phase to the next.
struct PassState {
    uint64_t lapsBeforePass = 0;
    int32_t decodeFlag = RET_OK;
    bool cacheCleared = false;
};

// Bring-up: reads the configuration, resets the table, opens the card and binds both
// channels to it; RET_FAILED (logged) ends the run.
int BringUp(Driver& d, PassState& pass) {
    if (!d.configFresh && d.configParse.InitConfig(d.configPath) != RET_OK) {
        MD_LOG(LOG_ERROR, "failed to initialize config data");
        return RET_FAILED;
    }
    d.configFresh = false;
    d.run.publisher.BeginSnapshot();  // a bad configuration leaves the shared table as it was
    d.run.publisher.ResetTable(d.run.pShareMem);
    if (d.dev.InitDev() != RET_OK) {
        MD_LOG(LOG_ERROR, "failed to initialize network device");
        return RET_FAILED;
    }
    if (d.enabledMask.mask == 0) {
        MD_LOG(LOG_ERROR, "all SHFE and INE are disabled");
        return RET_FAILED;
    }
    if (d.tcp.InitTcp(d.dev.GetRegisters(), d.dev.GetTcpRxBuffer()) != RET_OK) {
        MD_LOG(LOG_ERROR, "failed to initialize TCP function");
        return RET_FAILED;
    }
    if (d.udp.InitUdp(d.dev.GetRegisters(), d.dev.GetUdpRxBuffer()) != RET_OK) {
        MD_LOG(LOG_ERROR, "failed to initialize UDP function");
        return RET_FAILED;
    }
    d.udp.BindCard(d.dev.GetHandle());
    pass.lapsBeforePass = d.udp.GetCounters().ringLaps;
    return RET_OK;
}

// After a snapshot: an insts entry that names no instrument of it is most likely a typo
// ("cu2490"); said once per run and entry, the subscription stays as configured.
void WarnUnmatchedInsts(Driver& d) {
    const ExanicMdConfigData& cfg = d.configData;
    if (cfg.recvall != 0 || cfg.listen_insts.empty()) return;
    const share_t* table = d.run.pShareMem;
    std::vector<bool> matched(cfg.listen_insts.size(), false);
    size_t left = matched.size();
    for (uint32_t slot = 0; slot < INST_SLOT_CNT && left > 0; ++slot) {
        const char* id = reinterpret_cast<const char*>(table->instmts[slot].inst_id);
        if (id[0] == '\0') continue;
        const std::string_view text(id, strnlen(id, sizeof(instrument::inst_id)));
        for (size_t i = 0; i < matched.size(); ++i) {
            if (matched[i]) continue;
            // The subscription's own rule: a two-letter product, or the id cut to six characters.
            const std::string& entry = cfg.listen_insts[i];
            if ((entry.size() == 2 && text.substr(0, 2) == entry) || text.substr(0, 6) == entry) {
                matched[i] = true;
                --left;
            }
        }
    }
    for (size_t i = 0; i < matched.size(); ++i) {
        if (matched[i] || !d.unmatchedWarned.insert(cfg.listen_insts[i]).second) continue;
        MD_LOG(LOG_WARNING, "insts entry %s matches no instrument of the snapshot: nothing is subscribed for it",
               cfg.listen_insts[i].c_str());
    }
}

// Snapshot with caching: the snapshot thread fills the table while this thread caches the
// incremental frames; RET_FAILED ends the run (a failed snapshot has logged its reason).
int Snapshot(Driver& d) {
    d.dev.StartDecodeData();
    d.dev.StartOrigData();
    d.dev.StartAllIne();
    d.dev.StartAllShfe();

    d.tcp.StartRunning();
    std::thread tcpThread;
    try {
        tcpThread = std::thread(&CExanicTcpFunc::RunTcpDecoder, &d.tcp);
    } catch (const std::system_error& e) {
        MD_LOG(LOG_ERROR, "failed to start the snapshot thread: %s", e.what());
        return RET_FAILED;
    }
    CachingPauseWatch pauses;
    pauses.Start();
    while (d.KeepRunning() && d.tcp.GetInitialized() == MD_INIT_DOING) {
        d.udp.CachePacket();
        d.run.publisher.Tick();
        pauses.Turn();
    }
    d.tcp.StopRunning();
    tcpThread.join();
    MD_LOG(LOG_INFO, "cached %d frames during the snapshot, longest pause between decode port reads: %.3f ms",
           d.run.cachedDecode.cachedCount, static_cast<double>(pauses.LongestNs()) / 1e6);
    if (d.tcp.GetInitialized() == MD_INIT_FAILED) return RET_FAILED;
    d.run.publisher.EndSnapshot();
    WarnUnmatchedInsts(d);

    d.dev.StopAllIne();
    d.dev.StopAllShfe();
    d.dev.StopOrigData();
    const share_t* table = d.run.pShareMem;
    if (table->ine_inst_cnt > INE_INST_LIMIT) {
        MD_LOG(LOG_ERROR, "too many instruments, ine: %d, limit: %d", table->ine_inst_cnt, INE_INST_LIMIT);
    }
    if (table->shfe_inst_cnt > SHFE_INST_LIMIT) {
        MD_LOG(LOG_ERROR, "too many instruments, shfe: %d, limit: %d", table->shfe_inst_cnt, SHFE_INST_LIMIT);
    }
    return RET_OK;
}

// Replay: the frames cached before the snapshot completed are applied without being
// published; frames arriving meanwhile queue up behind them and are published.
void Replay(Driver& d, PassState& pass) {
    CacheBufInfo& cache = d.run.cachedDecode;
    d.udp.PrefetchCalcInfo();
    cache.ciOffset = 0;
    const int32_t overdueCount = cache.cachedCount;
    MD_LOG(LOG_INFO, "process decode buffer %d frames", overdueCount);
    int32_t skipCount = 0;
    while (d.KeepRunning() && cache.cachedCount > 0 && pass.decodeFlag != RET_FAILED) {
        d.udp.CachePacket();
        d.run.publisher.Tick();
        pass.decodeFlag = d.udp.ProcessCached();
        if (pass.decodeFlag == RET_TO_CALLBACK) {
            ++skipCount;
            if (skipCount > overdueCount) d.Publish();
        } else if (pass.decodeFlag == RET_FAILED) {
            d.udp.ClearCache();
            pass.cacheCleared = true;
        }
    }
}

// Live: every arriving frame is applied and each changed instrument published, until the
// caller stops or the incremental data fails; a failed replay skips the loop.
void Live(Driver& d, PassState& pass) {
    d.udp.PrefetchCalcInfo();
    d.run.publisher.GoLive();
    LiveSilenceWatch silence(d.configData.live_silence_sec);
    silence.Start(d.udp.GetCounters().framesReceived);
    while (d.KeepRunning() && pass.decodeFlag != RET_FAILED) {
        d.run.publisher.Tick();
        pass.decodeFlag = d.udp.UdpRecv();
        if (pass.decodeFlag == RET_TO_CALLBACK) d.Publish();
        silence.Turn(d.udp.GetCounters().framesReceived);
    }
}

// End of a pass: reports lost frames, empties the cache after a failure and switches the
// decoded data off; a pass that did not end by the caller's stop releases the card for the next.
void EndPass(Driver& d, const PassState& pass) {
    // Overruns lose frames silently on the card; say so once per pass, with the count.
    const uint64_t lapsInPass = d.udp.GetCounters().ringLaps - pass.lapsBeforePass;
    if (lapsInPass != 0) {
        MD_LOG(LOG_WARNING, "the card's decode ring overran this reader %llu times in this pass: frames were lost",
               static_cast<unsigned long long>(lapsInPass));
    }
    if (pass.decodeFlag == RET_FAILED && !pass.cacheCleared) d.udp.ClearCache();
    d.dev.StopDecodeData();
    // The incremental data was lost: reopen the card and take a fresh snapshot.
    if (d.KeepRunning()) d.dev.ReleaseDev();
}

// The folder of the log file, before its first line: log_dir of the file, else the
// environment's MDFEED_LOG_DIR, else the working directory. Read without a word: the file
// is read (and any problem with it said) by the run itself.
void UseLogDir(const char* configfile) {
    CCommonLog& log = CCommonLog::GetInstance();
    const int32_t mask = log.GetLogLevel();
    log.SetLogLevel(static_cast<ELOGLEVEL>(0));
    ExanicMdConfigData unused;
    CConfigParse parse(unused);
    std::string dir;
    if (configfile != nullptr && parse.LoadSettings(configfile) == RET_OK) dir = parse.GetSetting("log_dir", "");
    log.SetLogLevel(static_cast<ELOGLEVEL>(mask));
    if (dir.empty()) {
        const char* env = getenv("MDFEED_LOG_DIR");
        if (env != nullptr) dir = env;
    }
    if (!dir.empty()) log.SetLogPath(dir);
}

}  // namespace

// One run: the call's objects are built once, then passes of bring-up, snapshot, replay
// and live follow until the caller stops or a failure ends the run.
extern "C" MDFEED_API int vela_recv(char* configfile, int* keep_running) {
    UseLogDir(configfile);
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));
    MD_LOG(LOG_INFO, "software version: %s", kSoftwareVersion);

    ExanicMdConfigData configData;
    UEnableMask enabledMask{};
    UEnableMask finishedMask{};
    // The pricing table and the snapshot channel are large: they live on the heap.
    std::unique_ptr<PriceCalcInfo> calcInfo(new PriceCalcInfo{});
    uint32_t curInstNo = 0;

    // The configuration first: a file that cannot be read as one is named before any
    // segment, card or memory is touched (a run told to stop at once reads nothing).
    CConfigParse configParse(configData);
    const bool configFresh = KeepRunning(keep_running);
    // History instead of a card (docs/playback.md): its own keys, no card's.
    PlaybackSettings playbackSettings;
    const int playback = PreparePlayback(configfile, keep_running, playbackSettings);
    if (playback == RET_FAILED) return RET_FAILED;
    if (configFresh && playback == kNoPlayback && configParse.InitConfig(configfile) != RET_OK) {
        MD_LOG(LOG_ERROR, "failed to initialize config data");
        return RET_FAILED;
    }

    Run run;
    if (run.publisher.Open(configfile) != RET_OK) return RET_FAILED;
    run.pShareMem = run.publisher.AcquireTable();
    if (run.pShareMem == nullptr) {
        // "share memor" is contract (docs/contract.md).
        MD_LOG(LOG_ERROR, "failed to allocate share memor");
        return run.Release(RET_FAILED);
    }
    // The same publication path, no card, no cache.
    if (playback == RET_OK)
        return run.Release(PlayHistory(playbackSettings, run.publisher, run.pShareMem, keep_running));
    // Zero-filled with every page present: caching takes no page fault.
    run.cachedDecode.pCacheBuf = AllocateCacheArea(CACHE_BUF_SIZE);
    if (run.cachedDecode.pCacheBuf == nullptr) {
        MD_LOG(LOG_ERROR, "failed to allocate decode cache of %u bytes", CACHE_BUF_SIZE);
        return run.Release(RET_FAILED);
    }

    run.exanicDev = std::make_unique<CExanicDevFunc>(configData, enabledMask);
    auto exanicTcp = std::make_unique<CExanicTcpFunc>(configData, run.pShareMem, enabledMask, finishedMask, *calcInfo);
    CExanicUdpFunc exanicUdp(configData, run.pShareMem, run.cachedDecode, *calcInfo, curInstNo);
    run.publisher.Follow(exanicUdp);
    if (g_pfnSnapshotChannelHook != nullptr) g_pfnSnapshotChannelHook(*exanicTcp);

    const std::string configPath = configfile;
    Driver driver{run,        keep_running, configPath, configData,  configParse, enabledMask, *run.exanicDev,
                  *exanicTcp, exanicUdp,    curInstNo,  configFresh, {}};
    while (KeepRunning(keep_running)) {
        PassState pass;
        if (BringUp(driver, pass) != RET_OK) return run.Release(RET_FAILED);
        if (Snapshot(driver) != RET_OK) return run.Release(RET_FAILED);
        Replay(driver, pass);
        Live(driver, pass);
        EndPass(driver, pass);
    }
    return run.Release(RET_OK);
}
