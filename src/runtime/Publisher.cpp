/*
 * Implements both build-time forms of the table's ownership and of the way updates are announced.
 * In the shared-memory build, Open reads the settings, derives and checks the segment keys, takes
 * the writer guard and attaches the ring, companion and optional tape; AcquireTable then attaches
 * the table under the key Open stored. Follow ties a decoder to the companion, and ReleaseTable
 * undoes it all, giving up the guard last. In the other build the table is private heap memory,
 * and a process-wide callback pointer plus a thread-local decoder pointer carry each change and
 * its stamps to the user.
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

// shm_tape_entries: 0 for no tape, else a power of two within the tape's bounds (other
// values are rounded up to one, or brought within the bounds, with a warning).
uint32_t TapeEntriesSetting(const std::string& text) {
    // An absent key arrives here as empty text and gets the default size, while an explicit 0
    // turns the tape off.
    if (text.empty()) return MDSHM_TAPE_DEFAULT_ENTRIES;
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    // The minus sign needs its own test because strtoull accepts it and wraps the value, so -1
    // would pass as a huge number.
    if (*end != '\0' || text[0] == '-') {
        MD_LOG(LOG_WARNING, "shm_tape_entries [%s] is not a number, using %u", text.c_str(),
               MDSHM_TAPE_DEFAULT_ENTRIES);
        return MDSHM_TAPE_DEFAULT_ENTRIES;
    }
    if (value == 0) return 0;
    // Doubling from the minimum stops at the first size not below the request or at the maximum:
    // 5000 becomes 8192 if the bounds allow it, and a request under the minimum becomes the
    // minimum.
    uint64_t entries = MDSHM_TAPE_MIN_ENTRIES;
    while (entries < value && entries < MDSHM_TAPE_MAX_ENTRIES) entries <<= 1;
    if (entries != value) {
        MD_LOG(LOG_WARNING, "shm_tape_entries [%s] is not a power of two from %u to %u, using %llu", text.c_str(),
               MDSHM_TAPE_MIN_ENTRIES, MDSHM_TAPE_MAX_ENTRIES, static_cast<unsigned long long>(entries));
    }
    return static_cast<uint32_t>(entries);
}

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
    settings.tapeKeyFile = parse.GetSetting("shm_tape_key_file", settings.tapeKeyFile);
    settings.tapeEntries = TapeEntriesSetting(parse.GetSetting("shm_tape_entries", ""));
    settings.driverHint = parse.GetSetting("shm_driver_hint", "");
    settings.contactLine = parse.GetSetting("shm_contact_line", "");
    const std::string mode = parse.GetSetting("shm_mode", "");
    // Parsed in base 8, so 640 gives the permission bits 0640. Text such as 9 stops the parse at
    // its first character and falls to the last branch, which keeps the default.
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

// Stands in as the counter source whenever no decoder is followed, so that Tick and Beat have an
// object to dereference.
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
    // Kept in a member because the table is attached later, by AcquireTable.
    m_tableKey = ShmKeyOf(tableFile, m_settings);
    const key_t companionKey = ShmKeyOf(companionFile, m_settings, companionId);
    // Segments sharing a key would be one and the same memory, so each pair is compared: three
    // pairs without a tape, six with one.
    CheckDistinctKeys(m_tableKey, tableFile, ringKey, ringFile, m_settings);
    CheckDistinctKeys(m_tableKey, tableFile, companionKey, companionFile, m_settings);
    CheckDistinctKeys(ringKey, ringFile, companionKey, companionFile, m_settings);
    const bool withTape = m_settings.tapeEntries != 0;
    const char* tapeFile = TapeKeySourceFile(m_settings).c_str();
    const int tapeId = TapeProjectId(m_settings);
    const uint32_t tapeBytes = withTape ? static_cast<uint32_t>(MDSHM_TAPE_BYTES(m_settings.tapeEntries)) : 0;
    key_t tapeKey = -1;
    if (withTape) {
        tapeKey = ShmKeyOf(tapeFile, m_settings, tapeId);
        CheckDistinctKeys(m_tableKey, tableFile, tapeKey, tapeFile, m_settings);
        CheckDistinctKeys(ringKey, ringFile, tapeKey, tapeFile, m_settings);
        CheckDistinctKeys(companionKey, companionFile, tapeKey, tapeFile, m_settings);
    }
    // Derived companion and tape keys ride on the table key file's lock.
    std::vector<std::string> lockFiles{m_settings.tableKeyFile, m_settings.ringKeyFile};
    // Only key files set explicitly add a lock: two files with neither set, four when both are set
    // and the tape is on.
    if (!m_settings.companionKeyFile.empty()) lockFiles.push_back(m_settings.companionKeyFile);
    if (withTape && !m_settings.tapeKeyFile.empty()) lockFiles.push_back(m_settings.tapeKeyFile);
    m_guard.Acquire(lockFiles, m_settings);
    CheckShmSize(ringKey, ringFile, RING_BYTES, m_settings);
    // The table's size is checked here although AcquireTable attaches it later, so that a mismatch
    // is found before the ring or companion is touched.
    CheckShmSize(m_tableKey, tableFile, MDSHM_TABLE_BYTES, m_settings);
    CheckShmSize(companionKey, companionFile, MDSHM_COMPANION_BYTES, m_settings, companionId);
    if (withTape) CheckTapeSize(tapeKey, tapeFile, tapeBytes, m_settings);

    m_pRingBuf = AttachShm(ringKey, ringFile, RING_BYTES, m_settings);
    m_pCompanionBuf = AttachShm(companionKey, companionFile, MDSHM_COMPANION_BYTES, m_settings, companionId);
    if (withTape) {
        m_pTapeBuf = AttachShm(tapeKey, tapeFile, tapeBytes, m_settings, tapeId);
        m_tape.Attach(m_pTapeBuf, m_settings.tapeEntries);
    }
    // The companion gets the tape object's address even when there is no tape; m_tape is then
    // simply left unattached.
    m_companion.Start(reinterpret_cast<mdshm_companion*>(m_pCompanionBuf), m_pRingBuf, &m_tape);
    m_index = 0;
    return 0;
}

share_t* Publisher::AcquireTable() {
    return reinterpret_cast<share_t*>(
        AttachShm(m_tableKey, m_settings.tableKeyFile.c_str(), sizeof(share_t), m_settings));
}

// Call after Open, which starts the companion whose seqlock words are handed over here. Only
// addresses are kept, so the decoder must outlive the publishing and the ReleaseTable call that
// reads its counters.
void Publisher::Follow(CExanicUdpFunc& udp) {
    udp.SetSlotSeqlock(m_companion.SlotSeqlock());
    m_pCounters = &udp.GetCounters();
    m_pUdp = &udp;
}

// The order matters: the companion is stopped while its segment is still mapped and the counters
// still readable, the tape is detached before its memory goes, and the guard is held until no
// segment is attached. The null tests allow for a run without a tape or table.
void Publisher::ReleaseTable(share_t* table) {
    m_companion.Stop(m_pCounters);
    if (table != nullptr) free_shm(reinterpret_cast<char*>(table));
    if (m_pCompanionBuf != nullptr) free_shm(m_pCompanionBuf);
    m_tape.Detach();
    if (m_pTapeBuf != nullptr) free_shm(m_pTapeBuf);
    m_pTapeBuf = nullptr;
    if (m_pRingBuf != nullptr) free_shm(m_pRingBuf);
    m_pCompanionBuf = nullptr;
    m_pRingBuf = nullptr;
    m_pCounters = &kNoCounters;
    m_guard.Release();
}

// Cleared field by field because a memset of the whole table would also wipe what readers still
// need.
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
// Set by Publish only around the callback, so it names a decoder just on the publishing thread and
// for that duration. The initial-exec model spares a lookup call on each access, at the price of
// static TLS space when the library is loaded with dlopen.
thread_local const CExanicUdpFunc* t_publishingFrom __attribute__((tls_model("initial-exec"))) = nullptr;

// May be called from another thread while updates flow. Relaxed order makes the pointer swap
// itself atomic but orders no other data with it.
extern "C" MDFEED_API void set_update_md_callback(void (*p)(instrument*)) {
    update_md.store(p, std::memory_order_relaxed);
}

// Succeeds only inside a callback made by Publish, on that same thread. Elsewhere, including a
// playback's callback, it returns -1 with the output zeroed.
extern "C" MDFEED_API int mdfeed_get_update_stamps(mdfeed_update_stamps* out) {
    const CExanicUdpFunc* udp = t_publishingFrom;
    if (out == nullptr) return -1;
    *out = mdfeed_update_stamps{};
    if (udp == nullptr) return -1;
    out->recv_ticks = udp->FrameRecvTicks();
    out->tick_hz = udp->CardClock().TickHz();
    out->recv_ns = udp->FrameRecvNs();
    out->flags = udp->FrameWasCached() ? MDFEED_STAMP_CACHED : 0u;
    return 0;
}

// The memory comes uninitialised, so it must be cleared before anything reads it. A failed
// allocation gives null, which ReleaseTable accepts.
share_t* Publisher::AcquireTable() { return static_cast<share_t*>(aligned_alloc(8, sizeof(share_t))); }

void Publisher::ReleaseTable(share_t* table) { free(table); }

// Unlike the shared-memory form, this clears ids and counters too.
void Publisher::ResetTable(share_t* table) { memset(table, 0, sizeof(share_t)); }

#endif
