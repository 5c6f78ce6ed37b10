// The local spool: batches the database has not taken yet, one file each, sent back in the
// order they were written. Bounded in bytes: a batch that does not fit is refused and its
// rows counted as lost. A file that does not read back whole (bad header, size, checksum)
// is renamed to *.bad with a log line and skipped, never sent and never a crash. A batch
// the database refuses for good is moved, intact, into the subfolder `rejected` for an
// operator to replay; it no longer counts against the bound.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ArchiveSchema.h"

namespace mdarchive {

struct Batch {
    Table table = Table::Ticks;
    uint32_t rows = 0;
    uint64_t runId = 0;
    uint64_t firstSeq = 0;  // ring positions the batch covers: [firstSeq, endSeq)
    uint64_t endSeq = 0;
    std::string payload;  // RowBinary rows
};

using LogFn = std::function<void(const std::string&)>;

class Spool {
public:
    static constexpr size_t kHeaderBytes = 64;

    Spool(std::string dir, uint64_t maxBytes, LogFn log);

    // Creates the folder when missing and takes stock of the files already in it (a
    // restarted archiver sends them first). False with a reason when the folder is unusable.
    bool Open(std::string* error);

    enum class PutResult { Ok, Full, Error };
    // Writes the batch as the newest file (written under a temporary name, then renamed, so
    // a crash never leaves half a batch under a spool name).
    PutResult Append(const Batch& batch, std::string* error);

    // The oldest whole batch; false when none is left. Malformed files are set aside.
    bool Oldest(Batch* batch, uint64_t* id) { return After(0, batch, id); }
    // The oldest whole batch of an id above `after`, as Oldest.
    bool After(uint64_t after, Batch* batch, uint64_t* id);
    void Remove(uint64_t id);
    // Moves the file into Dir()/rejected (made when missing) under its own name, with the
    // reason beside it in <name>.error; *moved is its new path. False with a reason when
    // it cannot be moved: it then stays where it is.
    bool Reject(uint64_t id, const std::string& why, std::string* moved, std::string* error);
    std::string PathOf(uint64_t id) const;
    std::string RejectedDir() const { return m_dir + "/rejected"; }

    size_t Files() const { return m_files.size(); }
    uint64_t Bytes() const { return m_bytes; }
    uint64_t SetAside() const { return m_setAside; }
    const std::string& Dir() const { return m_dir; }

    // Encoding of one file, public for the tests: its header, then the payload.
    static std::string Encode(const Batch& batch);
    static std::string EncodeHeader(const Batch& batch);
    // Empty when `data` is a whole batch, else what is wrong with it.
    static std::string Decode(const std::string& data, Batch* batch);

private:
    void SetAsideFile(uint64_t id, const std::string& why);

    std::string m_dir;
    uint64_t m_maxBytes;
    LogFn m_log;
    std::map<uint64_t, uint64_t> m_files;  // id -> bytes
    uint64_t m_bytes = 0;
    uint64_t m_nextId = 1;
    uint64_t m_setAside = 0;
    std::string m_readBuffer;
};

}  // namespace mdarchive
