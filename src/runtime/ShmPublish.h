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

#include "mdfeed/mdshm.h"

constexpr uint32_t RING_SLOT_CNT = MDSHM_RING_ENTRIES;
constexpr uint32_t RING_BYTES = MDSHM_RING_BYTES;  // 0x20000
constexpr uint16_t RING_END_MARKER = MDSHM_RING_END;
constexpr int SHM_PROJECT_ID = MDSHM_PROJECT_ID;  // 'R'
static_assert(RING_BYTES == RING_SLOT_CNT * sizeof(uint16_t));

// Where the segments' keys come from, who may open them, and what to tell a user when they cannot be had.
struct ShmSettings {
    std::string tableKeyFile = "/etc/key_e";
    std::string ringKeyFile = "/etc/key_f";
    // Empty: the companion's key derives from the table key file (MDSHM_COMPANION_PROJECT_ID),
    // so set-ups that name only the table and ring files need nothing new on disk.
    std::string companionKeyFile;
    // The tape: empty key file, its key derives from the table key file (MDSHM_TAPE_PROJECT_ID);
    // 0 entries, no tape (readers follow the ring alone).
    std::string tapeKeyFile;
    uint32_t tapeEntries = MDSHM_TAPE_DEFAULT_ENTRIES;
    int mode = 0640;          // owner writes, group reads; other local users get nothing
    std::string driverHint;   // after a failed ftok or shmget; empty: a default naming the key file
    std::string contactLine;  // after every failure; empty: the default
};

// Attaches (creating if absent) the segment keyed by `fname`; ends the process with
// status 1 and a report on stderr when that fails, or when `fname` is not a regular
// file, or when an existing segment of that key has another size (nothing is written).
char* create_shm(const char* fname, u_int32_t size, const ShmSettings& settings);

// The pieces of create_shm, so that every segment is checked before any is written.
// Each ends the process with status 1 and a report on stderr when it fails.
// `projectId` other than SHM_PROJECT_ID: a key derived from `fname` for another segment
// (the companion's), whose refusals say how to name a key file of its own.
key_t ShmKeyOf(const char* fname, const ShmSettings& settings, int projectId = SHM_PROJECT_ID);
// An existing segment of `key` must be `size` bytes.
void CheckShmSize(key_t key, const char* fname, u_int32_t size, const ShmSettings& settings,
                  int projectId = SHM_PROJECT_ID);
// The tape's segment must be MDSHM_TAPE_BYTES(settings.tapeEntries) bytes.
void CheckTapeSize(key_t key, const char* fname, u_int32_t size, const ShmSettings& settings);
char* AttachShm(key_t key, const char* fname, u_int32_t size, const ShmSettings& settings,
                int projectId = SHM_PROJECT_ID);
// Two segments on one key would overlap: refused.
void CheckDistinctKeys(key_t a, const char* fileA, key_t b, const char* fileB, const ShmSettings& settings);
// Detaches a segment; ends the process with status 1 when that fails.
void free_shm(char* data);
// Publishes one slot number on the ring at `index` and advances it.
void ring_md(char* pRingBuf, uint16_t& index, uint32_t instNo);

// Where the companion's key comes from: its own key file, or the table key file with
// MDSHM_COMPANION_PROJECT_ID.
const std::string& CompanionKeySourceFile(const ShmSettings& settings);
int CompanionProjectId(const ShmSettings& settings);
// The same for the tape.
const std::string& TapeKeySourceFile(const ShmSettings& settings);
int TapeProjectId(const ShmSettings& settings);

// The default help lines, for a key file.
std::string DefaultDriverHint(const std::string& keyFile);
std::string DefaultContactLine();
