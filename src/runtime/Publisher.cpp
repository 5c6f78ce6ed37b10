/*
 * Sets up, resets and releases the instrument table in one of two forms chosen at compile time.
 * With MDFEED_SHM_PUBLISH, Open settles keys, locks and sizes and attaches the ring and companion
 * segments; AcquireTable then attaches the table under the key Open stored, so Open must come
 * first. Otherwise the table is heap memory and updates go to a callback held in an atomic
 * pointer.
 */
#include "runtime/Publisher.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "config/ConfigParse.h"
#include "udp/ExanicUdpFunc.h"

#if MDFEED_SHM_PUBLISH

namespace {

// The shared-memory settings of the section "config"; defaults where a key is absent or
// a mode is not an octal number of at most 0777.
ShmSettings ReadShmSettings(const char* configfile) {
    ShmSettings settings;
    ExanicMdConfigData unused;
    CConfigParse parse(unused);
    if (parse.LoadSettings(configfile) != RET_OK) return settings;  // the pass reports the file
    settings.tableKeyFile = parse.GetSetting("shm_table_key_file", settings.tableKeyFile);
    settings.ringKeyFile = parse.GetSetting("shm_ring_key_file", settings.ringKeyFile);
    settings.companionKeyFile = parse.GetSetting("shm_companion_key_file", settings.companionKeyFile);
    settings.driverHint = parse.GetSetting("shm_driver_hint", "");
    settings.contactLine = parse.GetSetting("shm_contact_line", "");
    const std::string mode = parse.GetSetting("shm_mode", "");
    if (!mode.empty()) {
        char* end = nullptr;
        // Base 8 with or without a leading zero: "640" gives 416 and is accepted, "1000" gives 512
        // and exceeds 0777, and "648" stops at the 8, so end misses the terminator and the default
        // stays.
        const long value = strtol(mode.c_str(), &end, 8);
        if (*end == '\0' && value == 0) {
            // Mode 0 makes segments that no reader (nor this program once restarted) can attach.
            MD_LOG(LOG_WARNING, "shm_mode [%s] gives nobody access to the segments, using %o", mode.c_str(),
                   settings.mode);
        } else if (*end == '\0' && value > 0 && value <= 0777) {
            settings.mode = static_cast<int>(value);
        } else {
            MD_LOG(LOG_WARNING, "shm_mode [%s] is not an octal mode, using %o", mode.c_str(), settings.mode);
        }
    }
    return settings;
}

// Target of m_pCounters while no decoder is followed, so ReleaseTable has a valid pointer to pass
// on even when a run ends before Follow.
const UdpCounters kNoCounters;

}  // namespace

int Publisher::Open(const char* configfile) {
    m_settings = ReadShmSettings(configfile);
    m_pCounters = &kNoCounters;
    const char* ringFile = m_settings.ringKeyFile.c_str();
    const char* tableFile = m_settings.tableKeyFile.c_str();
    const char* companionFile = CompanionKeySourceFile(m_settings).c_str();
    const int companionId = CompanionProjectId(m_settings);
    // Everything that can refuse comes before the first byte written.
    const key_t ringKey = ShmKeyOf(ringFile, m_settings);
    m_tableKey = ShmKeyOf(tableFile, m_settings);
    const key_t companionKey = ShmKeyOf(companionFile, m_settings, companionId);
    // All three pairs are compared because equal System V keys name one segment, and two
    // structures would then overwrite each other.
    CheckDistinctKeys(m_tableKey, tableFile, ringKey, ringFile, m_settings);
    CheckDistinctKeys(m_tableKey, tableFile, companionKey, companionFile, m_settings);
    CheckDistinctKeys(ringKey, ringFile, companionKey, companionFile, m_settings);
    // A derived companion key rides on the table key file's lock.
    std::vector<std::string> lockFiles{m_settings.tableKeyFile, m_settings.ringKeyFile};
    if (!m_settings.companionKeyFile.empty()) lockFiles.push_back(m_settings.companionKeyFile);
    // Held until ReleaseTable, so the size checks, the attaches and all later writes happen under
    // the locks.
    m_guard.Acquire(lockFiles, m_settings);
    CheckShmSize(ringKey, ringFile, RING_BYTES, m_settings);
    CheckShmSize(m_tableKey, tableFile, MDSHM_TABLE_BYTES, m_settings);
    CheckShmSize(companionKey, companionFile, MDSHM_COMPANION_BYTES, m_settings, companionId);

    m_pRingBuf = AttachShm(ringKey, ringFile, RING_BYTES, m_settings);
    m_pCompanionBuf = AttachShm(companionKey, companionFile, MDSHM_COMPANION_BYTES, m_settings, companionId);
    m_companion.Start(reinterpret_cast<mdshm_companion*>(m_pCompanionBuf), m_pRingBuf);
    m_index = 0;
    return 0;
}

share_t* Publisher::AcquireTable() {
    return reinterpret_cast<share_t*>(
        AttachShm(m_tableKey, m_settings.tableKeyFile.c_str(), sizeof(share_t), m_settings));
}

// Links both ways: the decoder receives the companion's slot seqlock, and its counters are read
// through a pointer, not copied. The decoder must therefore outlive the ReleaseTable call.
void Publisher::Follow(CExanicUdpFunc& udp) {
    udp.SetSlotSeqlock(m_companion.SlotSeqlock());
    m_pCounters = &udp.GetCounters();
}

// The companion is stopped while its segment is still attached, and the locks go last, after every
// detach. A null table, from a failed AcquireTable, is skipped.
void Publisher::ReleaseTable(share_t* table) {
    m_companion.Stop(m_pCounters);
    if (table != nullptr) free_shm(reinterpret_cast<char*>(table));
    if (m_pCompanionBuf != nullptr) free_shm(m_pCompanionBuf);
    if (m_pRingBuf != nullptr) free_shm(m_pRingBuf);
    m_pCompanionBuf = nullptr;
    m_pRingBuf = nullptr;
    m_pCounters = &kNoCounters;
    m_guard.Release();
}

// Clears only these market fields in place; table-wide values such as shfe_inst_cnt keep their
// previous contents, unlike in the callback build.
void Publisher::ResetTable(share_t* table) {
    for (instrument& inst : table->instmts) {
        memset(inst.bid_px, 0, sizeof(inst.bid_px));
        memset(inst.ask_px, 0, sizeof(inst.ask_px));
        memset(inst.bid_vol, 0, sizeof(inst.bid_vol));
        memset(inst.ask_vol, 0, sizeof(inst.ask_vol));
        inst.last_px = 0;
        inst.volume = 0;
        inst.turnover = 0;
        inst.open_interest = 0;
        inst.change_no = 0;
    }
}

#else

std::atomic<UpdateCallback> update_md{nullptr};

extern "C" MDFEED_API void set_update_md_callback(void (*p)(instrument*)) {
    // Relaxed order publishes the pointer alone; data the callback depends on needs its own
    // synchronisation.
    update_md.store(p, std::memory_order_relaxed);
}

// The memory is uninitialised until ResetTable zeroes it during bring-up.
share_t* Publisher::AcquireTable() { return static_cast<share_t*>(aligned_alloc(8, sizeof(share_t))); }

void Publisher::ReleaseTable(share_t* table) { free(table); }

void Publisher::ResetTable(share_t* table) { memset(table, 0, sizeof(share_t)); }

#endif
