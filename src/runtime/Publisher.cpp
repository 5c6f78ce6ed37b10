#include "runtime/Publisher.h"

#include <cstdlib>
#include <cstring>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "config/ConfigParse.h"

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
    settings.driverHint = parse.GetSetting("shm_driver_hint", "");
    settings.contactLine = parse.GetSetting("shm_contact_line", "");
    const std::string mode = parse.GetSetting("shm_mode", "");
    if (!mode.empty()) {
        char* end = nullptr;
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

}  // namespace

int Publisher::Open(const char* configfile) {
    m_settings = ReadShmSettings(configfile);
    m_pRingBuf = create_shm(m_settings.ringKeyFile.c_str(), RING_BYTES, m_settings);
    memset(m_pRingBuf, 0xFF, RING_BYTES);
    m_index = 0;
    return 0;
}

share_t* Publisher::AcquireTable() {
    return reinterpret_cast<share_t*>(create_shm(m_settings.tableKeyFile.c_str(), sizeof(share_t), m_settings));
}

void Publisher::ReleaseTable(share_t* table) {
    if (table != nullptr) free_shm(reinterpret_cast<char*>(table));
    if (m_pRingBuf != nullptr) free_shm(m_pRingBuf);
    m_pRingBuf = nullptr;
}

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
    update_md.store(p, std::memory_order_relaxed);
}

share_t* Publisher::AcquireTable() { return static_cast<share_t*>(aligned_alloc(8, sizeof(share_t))); }

void Publisher::ReleaseTable(share_t* table) { free(table); }

void Publisher::ResetTable(share_t* table) { memset(table, 0, sizeof(share_t)); }

#endif
