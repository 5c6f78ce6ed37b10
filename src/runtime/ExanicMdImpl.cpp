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
#include <string>
#include <system_error>
#include <thread>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "common/InstSlot.h"
#include "config/ConfigParse.h"
#include "config/ExanicMdConfigData.h"
#include "dev/ExanicDevFunc.h"
#include "dev/PriceCalcInfo.h"
#include "dev/UEnableMask.h"
#include "mdfeed/commonheader.h"
#include "runtime/LiveSilenceWatch.h"
#include "runtime/Publisher.h"
#include "runtime/RunHooks.h"
#include "tcp/ExanicTcpFunc.h"
#include "udp/CacheArea.h"
#include "udp/CacheBufInfo.h"
#include "udp/ExanicUdpFunc.h"

void (*g_pfnSnapshotChannelHook)(CExanicTcpFunc&) = nullptr;

namespace {

const char kSoftwareVersion[] = __DATE__ " " __TIME__ " Shfe V2.1.1.12";

// The caller's run flag: read afresh on every loop turn, never written here.
inline bool KeepRunning(const int* keep_running) { return __atomic_load_n(keep_running, __ATOMIC_RELAXED) != 0; }

// Everything one call owns; released by Release() on every way out.
struct Run {
    Publisher publisher;
    share_t* pShareMem = nullptr;
    CacheBufInfo cachedDecode;
    std::unique_ptr<CExanicDevFunc> exanicDev;

    int Release(int result) {
        if (exanicDev) exanicDev->ReleaseDev();
        FreeCacheArea(cachedDecode.pCacheBuf, CACHE_BUF_SIZE);
        cachedDecode.pCacheBuf = nullptr;
        publisher.ReleaseTable(pShareMem);
        pShareMem = nullptr;
        return result;
    }
};

}  // namespace

extern "C" MDFEED_API int vela_recv(char* configfile, int* keep_running) {
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));

    ExanicMdConfigData configData;
    UEnableMask enabledMask{};
    UEnableMask finishedMask{};
    // The pricing table and the snapshot channel are large: they live on the heap.
    std::unique_ptr<PriceCalcInfo> calcInfo(new PriceCalcInfo{});
    uint32_t curInstNo = 0;

    Run run;
    if (run.publisher.Open(configfile) != RET_OK) return RET_FAILED;
    run.pShareMem = run.publisher.AcquireTable();
    if (run.pShareMem == nullptr) {
        // "share memor" is contract (docs/contract.md).
        MD_LOG(LOG_ERROR, "failed to allocate share memor");
        return run.Release(RET_FAILED);
    }
    // Zero-filled with every page present: caching takes no page fault.
    run.cachedDecode.pCacheBuf = AllocateCacheArea(CACHE_BUF_SIZE);
    if (run.cachedDecode.pCacheBuf == nullptr) {
        MD_LOG(LOG_ERROR, "failed to allocate decode cache of %u bytes", CACHE_BUF_SIZE);
        return run.Release(RET_FAILED);
    }

    CConfigParse configParse(configData);
    run.exanicDev = std::make_unique<CExanicDevFunc>(configData, enabledMask);
    CExanicDevFunc& exanicDev = *run.exanicDev;
    auto exanicTcp = std::make_unique<CExanicTcpFunc>(configData, run.pShareMem, enabledMask, finishedMask, *calcInfo);
    CExanicUdpFunc exanicUdp(configData, run.pShareMem, run.cachedDecode, *calcInfo, curInstNo);
    run.publisher.Follow(exanicUdp);
    if (g_pfnSnapshotChannelHook != nullptr) g_pfnSnapshotChannelHook(*exanicTcp);
    MD_LOG(LOG_INFO, "software version: %s", kSoftwareVersion);

    const std::string configPath = configfile;
    while (KeepRunning(keep_running)) {
        if (configParse.InitConfig(configPath) != RET_OK) {
            MD_LOG(LOG_ERROR, "failed to initialize config data");
            return run.Release(RET_FAILED);
        }
        run.publisher.BeginSnapshot();  // a bad configuration leaves the shared table as it was
        run.publisher.ResetTable(run.pShareMem);
        if (exanicDev.InitDev() != RET_OK) {
            MD_LOG(LOG_ERROR, "failed to initialize network device");
            return run.Release(RET_FAILED);
        }
        if (enabledMask.mask == 0) {
            MD_LOG(LOG_ERROR, "all SHFE and INE are disabled");
            return run.Release(RET_FAILED);
        }
        if (exanicTcp->InitTcp(exanicDev.GetRegisters(), exanicDev.GetTcpRxBuffer()) != RET_OK) {
            MD_LOG(LOG_ERROR, "failed to initialize TCP function");
            return run.Release(RET_FAILED);
        }
        if (exanicUdp.InitUdp(exanicDev.GetRegisters(), exanicDev.GetUdpRxBuffer()) != RET_OK) {
            MD_LOG(LOG_ERROR, "failed to initialize UDP function");
            return run.Release(RET_FAILED);
        }
        const uint64_t lapsBeforePass = exanicUdp.GetCounters().ringLaps;
        exanicDev.StartDecodeData();
        exanicDev.StartOrigData();
        exanicDev.StartAllIne();
        exanicDev.StartAllShfe();

        // Snapshot on its own thread while this one caches the incremental frames.
        exanicTcp->StartRunning();
        std::thread tcpThread;
        try {
            tcpThread = std::thread(&CExanicTcpFunc::RunTcpDecoder, exanicTcp.get());
        } catch (const std::system_error& e) {
            MD_LOG(LOG_ERROR, "failed to start the snapshot thread: %s", e.what());
            return run.Release(RET_FAILED);
        }
        while (KeepRunning(keep_running) && exanicTcp->GetInitialized() == MD_INIT_DOING) {
            exanicUdp.CachePacket();
            run.publisher.Tick();
        }
        exanicTcp->StopRunning();
        tcpThread.join();
        if (exanicTcp->GetInitialized() == MD_INIT_FAILED) return run.Release(RET_FAILED);
        run.publisher.EndSnapshot();

        exanicDev.StopAllIne();
        exanicDev.StopAllShfe();
        exanicDev.StopOrigData();
        if (run.pShareMem->ine_inst_cnt > INE_INST_LIMIT) {
            MD_LOG(LOG_ERROR, "too many instruments, ine: %d, limit: %d", run.pShareMem->ine_inst_cnt, INE_INST_LIMIT);
        }
        if (run.pShareMem->shfe_inst_cnt > SHFE_INST_LIMIT) {
            MD_LOG(LOG_ERROR, "too many instruments, shfe: %d, limit: %d", run.pShareMem->shfe_inst_cnt,
                   SHFE_INST_LIMIT);
        }

        // Replay: the frames cached before the snapshot completed are applied without
        // being published; frames arriving meanwhile queue up behind them and are published.
        exanicUdp.PrefetchCalcInfo();
        run.cachedDecode.ciOffset = 0;
        const int32_t overdueCount = run.cachedDecode.cachedCount;
        MD_LOG(LOG_INFO, "process decode buffer %d frames", overdueCount);
        int32_t decodeFlag = RET_OK;
        int32_t skipCount = 0;
        bool cacheCleared = false;
        while (KeepRunning(keep_running) && run.cachedDecode.cachedCount > 0 && decodeFlag != RET_FAILED) {
            exanicUdp.CachePacket();
            run.publisher.Tick();
            decodeFlag = exanicUdp.ProcessCached();
            if (decodeFlag == RET_TO_CALLBACK) {
                ++skipCount;
                if (skipCount > overdueCount) run.publisher.Publish(run.pShareMem, curInstNo);
            } else if (decodeFlag == RET_FAILED) {
                exanicUdp.ClearCache();
                cacheCleared = true;
            }
        }

        exanicUdp.PrefetchCalcInfo();
        run.publisher.GoLive();
        LiveSilenceWatch silence(configData.live_silence_sec);
        silence.Start(exanicUdp.GetCounters().framesReceived);
        while (KeepRunning(keep_running) && decodeFlag != RET_FAILED) {
            run.publisher.Tick();
            decodeFlag = exanicUdp.UdpRecv();
            if (decodeFlag == RET_TO_CALLBACK) run.publisher.Publish(run.pShareMem, curInstNo);
            silence.Turn(exanicUdp.GetCounters().framesReceived);
        }
        // Overruns lose frames silently on the card; say so once per pass, with the count.
        const uint64_t lapsInPass = exanicUdp.GetCounters().ringLaps - lapsBeforePass;
        if (lapsInPass != 0) {
            MD_LOG(LOG_WARNING, "the card's decode ring overran this reader %llu times in this pass: frames were lost",
                   static_cast<unsigned long long>(lapsInPass));
        }
        if (decodeFlag == RET_FAILED && !cacheCleared) exanicUdp.ClearCache();
        exanicDev.StopDecodeData();
        // The incremental data was lost: reopen the card and take a fresh snapshot.
        if (KeepRunning(keep_running)) exanicDev.ReleaseDev();
    }
    return run.Release(RET_OK);
}
