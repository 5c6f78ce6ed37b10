// The standalone publisher's shared memory: the table segment and the update ring.
//
// Ring protocol (65536 uint16 slots): the writer stores the end marker 0xFFFF at the
// position after an entry before the entry itself, with a full fence first, so a reader
// that has consumed up to position p finds 0xFFFF there until the next publication and
// any other value is the slot of an updated record. Positions wrap at 65536. Readers
// take no lock; one that falls 65536 entries behind loses entries silently.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

constexpr uint32_t RING_SLOT_CNT = 65536;
constexpr uint32_t RING_BYTES = RING_SLOT_CNT * sizeof(uint16_t);  // 0x20000
constexpr uint16_t RING_END_MARKER = 0xFFFF;
constexpr int SHM_PROJECT_ID = 82;  // 'R'

// Where the segments' keys come from, who may open them, and what to tell a user when they cannot be had.
struct ShmSettings {
    std::string tableKeyFile = "/etc/key_e";
    std::string ringKeyFile = "/etc/key_f";
    int mode = 0640;          // owner writes, group reads; other local users get nothing
    std::string driverHint;   // after a failed ftok or shmget; empty: a default naming the key file
    std::string contactLine;  // after every failure; empty: the default
};

// Attaches (creating if absent) the segment keyed by `fname`; ends the process with
// status 1 and a report on stderr when that fails.
char* create_shm(const char* fname, u_int32_t size, const ShmSettings& settings);
// Detaches a segment; ends the process with status 1 when that fails.
void free_shm(char* data);
// Publishes one slot number on the ring at `index` and advances it.
void ring_md(char* pRingBuf, uint16_t& index, uint32_t instNo);

// The default help lines, for a key file.
std::string DefaultDriverHint(const std::string& keyFile);
std::string DefaultContactLine();
