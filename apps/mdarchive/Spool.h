// The local spool: batches the database has not taken yet, one file each, sent back in the
// order they were written. Bounded in bytes: a batch that does not fit is refused and its
// rows counted as lost. A file that does not read back whole (bad header, size, checksum)
// is renamed to *.bad with a log line and skipped, never sent and never a crash. A batch
// the database refuses for good is moved, intact, into the subfolder `rejected` for an
// operator to replay; it no longer counts against the bound. A batch the database took
// whose file cannot be removed (a read-only folder) is marked sent in its header, in place,
// and no later start sends it again. A file's format says which of its table's columns its
// rows carry: 3 every column of this release's, 1 and 2 (the first release's) those the
// tables were made with; so each file is sent right whatever the table has then.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ArchiveSchema.h"

namespace mdarchive {

struct Batch {
    Table table = Table::Ticks;
    uint32_t rows = 0;
    uint64_t runId = 0;
    uint64_t firstSeq = 0;  // ring positions the batch covers: [firstSeq, endSeq)
    uint64_t endSeq = 0;
    std::string payload;    // RowBinary rows
    uint32_t dumpRows = 0;  // of `rows`, those of a table dump (source 1); in memory only
    // How many of the table's columns (ColumnsOf, from the first) each row carries; 0: all
    // of them, as the batcher writes rows. The send leaves out those a table lacks.
    uint16_t columns = 0;
    size_t Columns() const { return columns != 0 ? columns : ColumnsOf(table).size(); }
};

using LogFn = std::function<void(const std::string&)>;

class Spool {
public:
    static constexpr size_t kHeaderBytes = 64;

    Spool(std::string dir, uint64_t maxBytes, LogFn log);

    // Creates the folder when missing and takes stock of the files already in it (a
    // restarted archiver sends them first; files marked sent are removed, or left out when
    // they cannot be). False with a reason when the folder is unusable; a folder that cannot
    // be written is logged, not refused (the archiver then sends its batches straight on).
    bool Open(std::string* error);

    // Full: it does not fit the bound; Unwritable: the folder or the disk refuses the file.
    enum class PutResult { Ok, Full, Unwritable };
    // Writes the batch as the newest file (written under a temporary name, then renamed, so
    // a crash never leaves half a batch under a spool name).
    PutResult Append(const Batch& batch, std::string* error);

    // The oldest whole batch; false when none is left. Malformed files are set aside.
    bool Oldest(Batch* batch, uint64_t* id) { return After(0, batch, id); }
    // The oldest whole batch of an id above `after`, as Oldest.
    bool After(uint64_t after, Batch* batch, uint64_t* id);
    // Removed: gone. MarkedSent: the file could not be removed, its header now says sent
    // and no later Open sends it again. Kept: neither could be done (a read-only file or
    // file system): a later Open sends it again. *error says why when not Removed.
    enum class RemoveResult { Removed, MarkedSent, Kept };
    RemoveResult Remove(uint64_t id, std::string* error = nullptr);
    // Moves the file into Dir()/rejected (made when missing) under its own name, with the
    // reason beside it in <name>.error; *moved is its new path. False with a reason when
    // it cannot be moved: it then stays where it is.
    bool Reject(uint64_t id, const std::string& why, std::string* moved, std::string* error);
    std::string PathOf(uint64_t id) const;
    bool Holds(uint64_t id) const { return m_files.count(id) != 0; }

    // The files one insert joins, written down before it is sent (Dir()/insert.group): until
    // ClickHouse has taken it, a restarted archiver sends the same files in the same insert,
    // byte for byte, which a replicated table drops when it holds it already. A group of one
    // file needs no note. False with a reason when the note cannot be written.
    bool SaveGroup(const std::vector<uint64_t>& ids, std::string* error);
    // The noted group, empty when none (or a note that does not read as one).
    std::vector<uint64_t> LoadGroup() const;
    void ClearGroup();
    std::string RejectedDir() const { return m_dir + "/rejected"; }

    // The end (endSeq) of the newest ticks batch of writer run `runId` the spool holds, read
    // from the files' headers; false when it holds none.
    bool NewestEnd(uint64_t runId, uint64_t* end) const;

    size_t Files() const { return m_files.size(); }
    uint64_t NewestId() const { return m_files.empty() ? 0 : m_files.rbegin()->first; }
    uint64_t OldestId() const { return m_files.empty() ? 0 : m_files.begin()->first; }
    uint64_t Bytes() const { return m_bytes; }
    uint64_t SetAside() const { return m_setAside; }
    // Files marked sent that Open could not remove (left out of Files() and Bytes()).
    uint64_t SentLeftBehind() const { return m_sentLeft; }
    const std::string& Dir() const { return m_dir; }

    // Encoding of one file, public for the tests: its header, then the payload.
    static std::string Encode(const Batch& batch);
    static std::string EncodeHeader(const Batch& batch);
    // Empty when `data` is a whole batch, else what is wrong with it.
    static std::string Decode(const std::string& data, Batch* batch);

private:
    void SetAsideFile(uint64_t id, const std::string& why);
    static bool MarkedSent(const std::string& path);

    std::string m_dir;
    uint64_t m_maxBytes;
    LogFn m_log;
    std::map<uint64_t, uint64_t> m_files;  // id -> bytes
    uint64_t m_bytes = 0;
    uint64_t m_nextId = 1;
    uint64_t m_setAside = 0;
    uint64_t m_sentLeft = 0;
    std::string m_readBuffer;
};

}  // namespace mdarchive
