// The writer side of the shared memory as mdpublisher's driver does it (seqlock per slot,
// ring entry, ring count), over buffers in this process or over System V segments made
// from key files, so archiver tests control every update, lap and restart.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mdfeed/mdshm.h"
#include "runtime/ShmTape.h"

class FakePublisher {
public:
    // In-process buffers.
    FakePublisher() {
        m_ownTable = std::make_unique<share_t>();
        m_ownRing = std::make_unique<uint16_t[]>(MDSHM_RING_ENTRIES);
        m_ownCompanion = std::make_unique<mdshm_companion>();
        m_table = m_ownTable.get();
        m_ring = m_ownRing.get();
        m_companion = m_ownCompanion.get();
        Init(1);
    }
    // Segments named by key files (table, ring, companion), removed by the destructor.
    FakePublisher(const std::string& tableKey, const std::string& ringKey, const std::string& companionKey) {
        m_table = static_cast<share_t*>(Make(tableKey, MDSHM_TABLE_BYTES, &m_ids[0]));
        m_ring = static_cast<uint16_t*>(Make(ringKey, MDSHM_RING_BYTES, &m_ids[1]));
        m_companion = static_cast<mdshm_companion*>(Make(companionKey, MDSHM_COMPANION_BYTES, &m_ids[2]));
        if (Ok()) Init(1);
    }
    ~FakePublisher() {
        if (m_ownTape != nullptr) free(m_ownTape);
        if (m_tapeId >= 0) {
            shmdt(m_tapeSegment);
            shmctl(m_tapeId, IPC_RMID, nullptr);
        }
        if (m_ownTable) return;
        for (void* p : {static_cast<void*>(m_table), static_cast<void*>(m_ring), static_cast<void*>(m_companion)}) {
            if (p != nullptr) shmdt(p);
        }
        for (int id : m_ids) {
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
    }
    FakePublisher(const FakePublisher&) = delete;
    FakePublisher& operator=(const FakePublisher&) = delete;

    bool Ok() const { return m_table != nullptr && m_ring != nullptr && m_companion != nullptr; }

    // A tape of `entries` beside the segments, written by mdpublisher's own tape writer: in
    // this process, or (tableKey named) the segment whose key derives from the table key file.
    bool AddTape(uint64_t entries, const std::string& tableKey = "") {
        const size_t bytes = MDSHM_TAPE_BYTES(entries);
        if (tableKey.empty()) {
            m_ownTape = static_cast<char*>(aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
            m_tapeSegment = m_ownTape;
        } else {
            const key_t key = ftok(tableKey.c_str(), MDSHM_TAPE_PROJECT_ID);
            m_tapeId = key == -1 ? -1 : shmget(key, bytes, IPC_CREAT | IPC_EXCL | 0600);
            if (m_tapeId < 0) return false;
            m_tapeSegment = shmat(m_tapeId, nullptr, 0);
            if (m_tapeSegment == reinterpret_cast<void*>(-1)) return false;
        }
        if (m_tapeSegment == nullptr) return false;
        memset(m_tapeSegment, 0, bytes);
        m_tape.Attach(m_tapeSegment, entries);
        m_tape.StartRun(RunId());
        m_tapeBytes = bytes;
        return true;
    }
    // The tape as a reader takes it (header null without one).
    mdshm_tape Tape() const {
        mdshm_tape tape;
        mdshm_tape_view_init(&tape, m_tapeSegment, m_tapeBytes, nullptr, 0);
        return tape;
    }
    // Whether the next runs keep the tape (off: as mdpublisher with shm_tape_entries = 0).
    void KeepTape(bool on) { m_tapeOn = on; }
    mdshm_view View() const {
        mdshm_view view;
        mdshm_view_init(&view, m_table, m_ring, m_companion);
        return view;
    }
    uint64_t Count() const { return __atomic_load_n(&m_companion->header.ring_count, __ATOMIC_ACQUIRE); }
    uint64_t RunId() const { return m_companion->header.run_id; }
    const instrument& Record(uint32_t slot) const { return m_table->instmts[slot]; }

    // Writes `rec` into `slot` under its seqlock and announces it on the ring.
    void Publish(uint32_t slot, const instrument& rec) {
        Write(slot, rec);
        Announce(slot);
    }
    // The record alone, under its seqlock.
    void Write(uint32_t slot, const instrument& rec) {
        uint64_t* seq = &m_companion->seq[slot];
        const uint64_t odd = mdshm_slot_write_begin(seq);
        std::memcpy(&m_table->instmts[slot], &rec, sizeof rec);
        mdshm_slot_write_end_from(seq, odd);
    }
    // The card's receive time the next tape entries carry (0: none, as a snapshot's record).
    void StampNext(uint64_t recvNs) { m_stamp = recvNs; }
    // The companion's flags word (MDSHM_FLAG_*), as a writer sets it at its start.
    void SetFlags(uint64_t flags) { __atomic_store_n(&m_companion->header.flags, flags, __ATOMIC_RELEASE); }
    // The ring entry for `slot` and the count that makes it readable.
    void Announce(uint32_t slot) {
        const uint64_t n = Count();
        if (m_tape.Enabled() && m_tapeOn) {
            m_tape.Append(m_table->instmts[slot], slot, n, m_companion->header.epoch);
            if (m_stamp != 0) {
                mdshm_tape_entry* entries =
                    reinterpret_cast<mdshm_tape_entry*>(static_cast<char*>(m_tapeSegment) + MDSHM_TAPE_HEADER_BYTES);
                __atomic_store_n(&entries[n & (m_tape.Entries() - 1)].recv_ns, m_stamp, __ATOMIC_RELAXED);
            }
        }
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __atomic_store_n(&m_ring[(n + 1) % MDSHM_RING_ENTRIES], MDSHM_RING_END, __ATOMIC_RELAXED);
        __atomic_store_n(&m_ring[n % MDSHM_RING_ENTRIES], static_cast<uint16_t>(slot), __ATOMIC_RELEASE);
        __atomic_store_n(&m_companion->header.ring_count, n + 1, __ATOMIC_RELEASE);
    }
    // The writer's heartbeat: without one, readers call the writer silent after a while.
    void Beat(uint64_t monotonicNs) {
        __atomic_store_n(&m_companion->header.heartbeat_ns, monotonicNs, __ATOMIC_RELEASE);
    }
    // The ring moves on by `count` entries nobody could read (a reader lapped).
    void Skip(uint64_t count) { __atomic_store_n(&m_companion->header.ring_count, Count() + count, __ATOMIC_RELEASE); }
    // A new writer run: the ring starts again from 0.
    void Restart() {
        __atomic_store_n(&m_companion->header.ring_count, 0, __ATOMIC_RELEASE);
        if (m_tape.Enabled() && m_tapeOn) m_tape.StartRun(RunId() + 1);
        __atomic_store_n(&m_companion->header.run_id, RunId() + 1, __ATOMIC_RELEASE);
    }
    // A phase change as the writer makes it: the epoch advances when a rebuild begins
    // (starting, snapshot), not when replay or live follow.
    void SetState(uint32_t state) {
        mdshm_header& h = m_companion->header;
        __atomic_store_n(&h.state, state, __ATOMIC_RELAXED);
        if (state == MDSHM_STATE_STARTING || state == MDSHM_STATE_SNAPSHOT) {
            __atomic_store_n(&h.epoch, h.epoch + 1, __ATOMIC_RELEASE);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
        }
    }
    // The start of a recovery as mdpublisher makes it: the snapshot phase, then the market
    // data of every record cleared outside the seqlock (ids, times, highs and lows stay until
    // the snapshot rebuilds the table).
    void BeginRecovery() {
        SetState(MDSHM_STATE_SNAPSHOT);
        for (instrument& inst : m_table->instmts) {
            std::memset(inst.bid_px, 0, sizeof inst.bid_px);
            std::memset(inst.ask_px, 0, sizeof inst.ask_px);
            std::memset(inst.bid_vol, 0, sizeof inst.bid_vol);
            std::memset(inst.ask_vol, 0, sizeof inst.ask_vol);
            inst.last_px = 0;
            inst.volume = 0;
            inst.turnover = 0;
            inst.open_interest = 0;
            inst.change_no = 0;
        }
    }

    // A record with every field derived from (slot, n), so each update differs from the last.
    static instrument Sample(uint32_t slot, uint32_t n) {
        instrument r{};
        snprintf(reinterpret_cast<char*>(r.inst_id), sizeof r.inst_id, "%s%04u", slot % 2 ? "sc" : "cu", 2500 + slot);
        r.type = static_cast<uint16_t>(slot % 2);
        r.update_time = 90000 + (n / 1000) % 60 * 100 + n % 60;
        r.update_milli_sec = static_cast<uint16_t>(n % 1000);
        r.change_no = n;
        r.last_px = 70000 + slot * 10 + (n % 97) * 0.5;
        r.volume = n * 3 + slot;
        r.turnover = r.volume * r.last_px * 5;
        r.open_interest = 1000 + n;
        for (int i = 0; i < 5; ++i) {
            r.bid_px[i] = r.last_px - (i + 1) * 0.5;
            r.ask_px[i] = r.last_px + (i + 1) * 0.5;
            r.bid_vol[i] = static_cast<int32_t>(n % 50 + i + 1);
            r.ask_vol[i] = static_cast<int32_t>(n % 40 + 2 * i + 1);
        }
        r.bid_totvol = static_cast<int32_t>(n % 500);
        r.ask_totvol = static_cast<int32_t>(n % 600);
        r.bid_totamount = r.bid_totvol * r.last_px;
        r.ask_totamount = r.ask_totvol * r.last_px;
        r.highest_price = r.last_px + 100;
        r.lowest_price = r.last_px - 100;
        return r;
    }

private:
    void Init(uint64_t runId) {
        mdshm_header& h = m_companion->header;
        h.version = MDSHM_VERSION;
        h.header_bytes = MDSHM_HEADER_BYTES;
        h.slot_count = MDSHM_SLOT_COUNT;
        h.ring_entries = MDSHM_RING_ENTRIES;
        h.writer_pid = getpid();
        h.state = MDSHM_STATE_LIVE;
        h.run_id = runId;
        h.epoch = 1;
        h.ring_count = 0;
        for (uint32_t i = 0; i < MDSHM_RING_ENTRIES; ++i) m_ring[i] = MDSHM_RING_END;
        __atomic_store_n(&h.magic, MDSHM_MAGIC, __ATOMIC_RELEASE);
    }
    static void* Make(const std::string& keyFile, size_t size, int* id) {
        const key_t key = ftok(keyFile.c_str(), MDSHM_PROJECT_ID);
        if (key == -1) return nullptr;
        *id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        if (*id < 0) return nullptr;
        void* p = shmat(*id, nullptr, 0);
        return p == reinterpret_cast<void*>(-1) ? nullptr : p;
    }

    std::unique_ptr<share_t> m_ownTable;
    std::unique_ptr<uint16_t[]> m_ownRing;
    std::unique_ptr<mdshm_companion> m_ownCompanion;
    share_t* m_table = nullptr;
    uint16_t* m_ring = nullptr;
    mdshm_companion* m_companion = nullptr;
    int m_ids[3] = {-1, -1, -1};
    ShmTape m_tape;
    bool m_tapeOn = true;
    uint64_t m_stamp = 0;
    char* m_ownTape = nullptr;
    void* m_tapeSegment = nullptr;
    size_t m_tapeBytes = 0;
    int m_tapeId = -1;
};
