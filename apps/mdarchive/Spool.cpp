/*
 * Keeps batches as numbered files in one folder until their rows are delivered, so that they
 * outlast the process. Open scans the folder and fills the map of ids to sizes and the byte total,
 * which the other methods then work from, so it has to run first. Append writes a batch under the
 * next id, After reads the next one above a given id, and the caller ends its stay with Remove or
 * Reject. A small side file notes which ids were joined into one insert. Nothing here takes a
 * lock, so callers on several threads must serialize their calls.
 */
#include "Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace mdarchive {

namespace {

constexpr char kMagic[8] = {'M', 'D', 'A', 'S', 'P', 'O', 'O', 'L'};
// Version 2 changed the checksum only; files of version 1 (an earlier mdarchive's) still read.
// The version also says which columns the rows carry: in versions 1 and 2 (the first
// release's) those the tables were made with, in version 3 every column of this release's.
// The header is the same in all three.
constexpr uint32_t kVersion = 3;
constexpr uint32_t kVersionOriginalColumns = 2;
constexpr uint32_t kVersionFnv = 1;
constexpr char kSuffix[] = ".batch";
// The header's word at byte 20 (0 when written): "SENT" once the database took the batch
// but the file could not be removed. The checksum covers the payload only.
constexpr size_t kStateOffset = 20;
// Put copies the number in the machine's byte order, so a little-endian machine writes the bytes
// 53 45 4E 54, which read SENT in a dump of the file.
constexpr uint32_t kStateSent = 0x544E4553;

// Version 1's checksum: FNV-1a a byte at a time. At 1 M rows/s it cost most of a CPU.
uint64_t ChecksumFnv(const std::string& data) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// r must stay between 1 and 63: at 0 the right shift would be by 64, which C++ leaves undefined.
uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Version 2's: 8-byte words in four independent multiply-rotate lanes (the structure of
// xxHash64), then the tail a byte at a time; about ten times faster than ChecksumFnv.
uint64_t Checksum(const std::string& data) {
    // These constants, the lane starts and the rotations are part of the file format: changing one
    // makes the files already spooled fail their checksum, so a change needs a new version number,
    // with this function kept for the old ones.
    constexpr uint64_t P1 = 11400714785074694791ull, P2 = 14029467366897019727ull, P3 = 1609587929392839161ull;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    const size_t n = data.size();
    uint64_t lane[4] = {P1 + P2, P2, 0, 0 - P1};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            // The copy allows any alignment and takes the word in the machine's byte order, so the
            // sum holds only between machines of the same order.
            std::memcpy(&w, p + i + 8 * k, 8);
            lane[k] = Rotl(lane[k] + w * P2, 31) * P1;
        }
    }
    // The length goes into the sum too. Of a payload of 70 bytes the lanes take 64 in two rounds,
    // and the loop below the last 6; one shorter than 32 bytes goes through that loop alone, with
    // the lanes at their starting values.
    uint64_t h = Rotl(lane[0], 1) + Rotl(lane[1], 7) + Rotl(lane[2], 12) + Rotl(lane[3], 18) + n;
    for (; i < n; ++i) h = Rotl(h ^ (p[i] * P3), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    return h;
}

template <typename T>
void Put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// There is no bounds check: the caller must have made sure that pos + sizeof(T) bytes are there,
// as Decode does by checking the header's length first.
template <typename T>
T Get(const std::string& data, size_t pos) {
    T value;
    std::memcpy(&value, data.data() + pos, sizeof(T));
    return value;
}

// write may take only part of the data, so the loop goes on from what was taken. On false, errno
// still holds the reason and part of the data may be in the file.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The whole file at `path`, in one allocation and one copy.
bool ReadFile(const std::string& path, std::string* out) {
    // False means that the file could not be opened or its size not read. A read that fails or
    // ends early still returns true with the bytes got so far, and Decode then refuses them by
    // their length.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        out->resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < out->size()) {
            const ssize_t n = read(fd, out->data() + done, out->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                out->resize(done);  // shorter than it said: Decode names what is wrong
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

}  // namespace

Spool::Spool(std::string dir, uint64_t maxBytes, LogFn log)
    : m_dir(std::move(dir)), m_maxBytes(maxBytes), m_log(std::move(log)) {}

// Twenty digits hold the largest uint64_t, and the zeros in front make names sort as their ids do:
// id 42 becomes 00000000000000000042.batch. Open relies on this fixed width to recognize the
// files.
std::string Spool::PathOf(uint64_t id) const {
    char name[64];
    snprintf(name, sizeof name, "/%020" PRIu64 "%s", id, kSuffix);
    return m_dir + name;
}

// Returns false only when the folder cannot be made or listed. One that can be read but not
// written is logged and still opens, so that the batches in it can be sent.
bool Spool::Open(std::string* error) {
    if (mkdir(m_dir.c_str(), 0750) != 0 && errno != EEXIST) {
        *error = "spool folder " + m_dir + ": " + strerror(errno);
        return false;
    }
    DIR* dir = opendir(m_dir.c_str());
    if (dir == nullptr) {
        *error = "spool folder " + m_dir + ": " + strerror(errno);
        return false;
    }
    m_files.clear();
    m_bytes = 0;
    m_sentLeft = 0;
    std::string sentError;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const size_t suffix = sizeof(kSuffix) - 1;
        // The exact length leaves out the .tmp of an unfinished write and the .bad of a malformed
        // file, as well as insert.group.
        if (name.size() != 20 + suffix || name.compare(20, suffix, kSuffix) != 0) continue;
        // The first character that is no digit must be the dot at index 20, so the conversion
        // below sees digits only.
        if (name.find_first_not_of("0123456789") != 20) continue;
        const uint64_t id = std::stoull(name.substr(0, 20));
        struct stat st;
        if (stat(PathOf(id).c_str(), &st) != 0) continue;
        // A batch marked as sent gets another try at removal and stays out of the map either way,
        // so After cannot return it.
        if (MarkedSent(PathOf(id))) {
            if (unlink(PathOf(id).c_str()) != 0 && errno != ENOENT) {
                sentError = strerror(errno);
                ++m_sentLeft;
            }
            continue;
        }
        m_files[id] = static_cast<uint64_t>(st.st_size);
        m_bytes += static_cast<uint64_t>(st.st_size);
    }
    closedir(dir);
    // With files 7 and 9 left the next id is 10, which keeps new batches behind the old ones in
    // the sending order.
    m_nextId = m_files.empty() ? 1 : m_files.rbegin()->first + 1;
    if (m_sentLeft > 0) {
        m_log("ERROR: spool " + m_dir + " holds " + std::to_string(m_sentLeft) +
              " batches ClickHouse already took that cannot be removed (" + sentError +
              "): not sent again; remove them once the folder can be written");
    }
    if (access(m_dir.c_str(), W_OK) != 0) {
        m_log("ERROR: spool folder " + m_dir + " cannot be written (" + strerror(errno) +
              "): batches go straight to ClickHouse, and are lost while it does not take them");
    }
    if (!m_files.empty()) {
        m_log("spool " + m_dir + " holds " + std::to_string(m_files.size()) + " batches (" + std::to_string(m_bytes) +
              " bytes) from an earlier run: sending them first");
    }
    return true;
}

std::string Spool::Encode(const Batch& batch) { return EncodeHeader(batch) + batch.payload; }

// The fields fill 64 bytes without gaps: magic at 0, version 8, table 12, rows 16, state 20, run
// 24, first seq 32, end seq 40, payload length 48, checksum 56. Decode, NewestEnd and MarkedSent
// read them at these fixed offsets, so a field cannot move without changing all of them.
std::string Spool::EncodeHeader(const Batch& batch) {
    std::string out;
    out.reserve(kHeaderBytes);
    out.append(kMagic, sizeof kMagic);
    // A batch read from a file of the first release keeps its version: its rows are those.
    const bool original =
        batch.Columns() == OriginalColumns(batch.table) && batch.Columns() != ColumnsOf(batch.table).size();
    // For a table whose columns have not changed since the first release both counts are equal,
    // and its batches are written as version 3.
    Put<uint32_t>(out, original ? kVersionOriginalColumns : kVersion);
    Put<uint32_t>(out, static_cast<uint32_t>(batch.table));
    Put<uint32_t>(out, batch.rows);
    Put<uint32_t>(out, 0);
    Put<uint64_t>(out, batch.runId);
    Put<uint64_t>(out, batch.firstSeq);
    Put<uint64_t>(out, batch.endSeq);
    Put<uint64_t>(out, batch.payload.size());
    Put<uint64_t>(out, Checksum(batch.payload));
    return out;
}

// Returns an empty string for a good file, otherwise the reason it was refused. The batch is
// filled before the checksum is compared, so its contents count only when the result is empty.
std::string Spool::Decode(const std::string& data, Batch* batch) {
    if (data.size() < kHeaderBytes) return "shorter than its header (" + std::to_string(data.size()) + " bytes)";
    if (std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return "not a spool batch (bad magic)";
    const uint32_t version = Get<uint32_t>(data, 8);
    if (version != kVersion && version != kVersionOriginalColumns && version != kVersionFnv) {
        return "unknown version " + std::to_string(version);
    }
    const uint32_t table = Get<uint32_t>(data, 12);
    // Checked before the cast below, since the table picks the column list. This relies on Events
    // being the last value of the enum.
    if (table > static_cast<uint32_t>(Table::Events)) return "unknown table " + std::to_string(table);
    const uint64_t length = Get<uint64_t>(data, 48);
    // The subtraction cannot wrap, as the size was checked above. A file of 1064 bytes must
    // announce a payload of 1000; a truncated one is caught here, before anything is copied.
    if (length != data.size() - kHeaderBytes) {
        return "payload of " + std::to_string(data.size() - kHeaderBytes) + " bytes, header says " +
               std::to_string(length);
    }
    batch->table = static_cast<Table>(table);
    batch->columns =
        static_cast<uint16_t>(version == kVersion ? ColumnsOf(batch->table).size() : OriginalColumns(batch->table));
    batch->rows = Get<uint32_t>(data, 16);
    batch->runId = Get<uint64_t>(data, 24);
    batch->firstSeq = Get<uint64_t>(data, 32);
    batch->endSeq = Get<uint64_t>(data, 40);
    batch->payload.assign(data, kHeaderBytes, std::string::npos);
    const uint64_t sum = version == kVersionFnv ? ChecksumFnv(batch->payload) : Checksum(batch->payload);
    if (sum != Get<uint64_t>(data, 56)) return "checksum mismatch";
    if (batch->rows == 0 && !batch->payload.empty()) return "rows without a count";
    return "";
}

// The id, the map and the total change only after the rename, so a failed write uses up no id and
// the next call tries the same name again.
Spool::PutResult Spool::Append(const Batch& batch, std::string* error) {
    // The header and the payload written as they are: a copy of a batch of several MB into
    // fresh memory cost more, in page faults, than writing it.
    const size_t columns = batch.Columns();
    // The file records its columns only through the version, so a batch with any other count could
    // not be read back correctly.
    if (columns != ColumnsOf(batch.table).size() && columns != OriginalColumns(batch.table)) {
        *error = "a batch of " + std::to_string(columns) + " columns, which no spool format holds";
        return PutResult::Unwritable;
    }
    const std::string header = EncodeHeader(batch);
    const size_t size = header.size() + batch.payload.size();
    // The header counts too, and the limit itself may be reached: with 900 of 1000 bytes used, a
    // file of 100 still fits and one of 101 is Full.
    if (m_bytes + size > m_maxBytes) {
        *error =
            "spool " + m_dir + " is full (" + std::to_string(m_bytes) + " of " + std::to_string(m_maxBytes) + " bytes)";
        return PutResult::Full;
    }
    const uint64_t id = m_nextId;
    const std::string path = PathOf(id);
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = "spool folder " + m_dir + " cannot be written (" + tmp + ": " + strerror(errno) + ")";
        return PutResult::Unwritable;
    }
    const bool ok = WriteAll(fd, header) && WriteAll(fd, batch.payload);
    // close may overwrite errno, so the reason for a failed write is kept for the message below.
    const int saved = errno;
    close(fd);
    // The rename gives the file its .batch name only once both parts are written, so a process
    // killed midway leaves just a .tmp, which Open passes over.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "spool folder " + m_dir + " cannot be written (" + path + ": " + strerror(ok ? errno : saved) + ")";
        unlink(tmp.c_str());
        return PutResult::Unwritable;
    }
    ++m_nextId;
    m_files[id] = size;
    m_bytes += size;
    return PutResult::Ok;
}

bool Spool::Reject(uint64_t id, const std::string& why, std::string* moved, std::string* error) {
    const std::string dir = RejectedDir();
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        *error = "cannot make " + dir + ": " + strerror(errno);
        return false;
    }
    const std::string from = PathOf(id);
    // Cutting off the folder leaves the slash and the name, so the file keeps its numbered name in
    // the rejected folder.
    const std::string to = dir + from.substr(m_dir.size());
    // The reason first: a file in rejected/ always has its reason beside it.
    {
        std::ofstream out(to + ".error", std::ios::trunc);
        out << why << "\n";
    }
    // If the move fails the batch stays in the map and in the total, so After still returns it;
    // the reason just written is taken away again.
    if (rename(from.c_str(), to.c_str()) != 0) {
        *error = "cannot move " + from + " to " + dir + ": " + strerror(errno);
        unlink((to + ".error").c_str());
        return false;
    }
    const auto it = m_files.find(id);
    if (it != m_files.end()) {
        m_bytes -= it->second;
        m_files.erase(it);
    }
    *moved = to;
    return true;
}

void Spool::SetAsideFile(uint64_t id, const std::string& why) {
    const std::string path = PathOf(id);
    m_log("spool file " + path + " is malformed (" + why + "): set aside as " + path + ".bad, not sent");
    rename(path.c_str(), (path + ".bad").c_str());
    ++m_setAside;
}

// Returns the batch with the lowest id above `after`, or false when there is none; 0 asks for the
// oldest, as new ids start at 1. The batch stays in the spool, so the same call returns it again
// until Remove or Reject. Each turn looks the position up anew, because erasing an entry
// invalidates its iterator.
bool Spool::After(uint64_t after, Batch* batch, uint64_t* id) {
    for (auto it = m_files.upper_bound(after); it != m_files.end(); it = m_files.upper_bound(after)) {
        const uint64_t fileId = it->first;
        std::string& data = m_readBuffer;  // kept: its capacity serves the next file
        std::string why;
        if (!ReadFile(PathOf(fileId), &data)) {
            m_bytes -= it->second;
            m_files.erase(it);
            m_log("spool file " + PathOf(fileId) + " vanished: skipped");
            continue;
        }
        why = Decode(data, batch);
        if (!why.empty()) {
            m_bytes -= it->second;
            m_files.erase(it);
            SetAsideFile(fileId, why);
            continue;
        }
        // Still counted until removed, at its size as read.
        m_bytes = m_bytes - it->second + data.size();
        it->second = data.size();
        *id = fileId;
        return true;
    }
    return false;
}

// The entry leaves the map and the total first, whatever happens to the file, so this run does not
// read the batch again. The result tells what a later start will find: no file, one marked as
// sent, or one that looks unsent.
Spool::RemoveResult Spool::Remove(uint64_t id, std::string* error) {
    const auto it = m_files.find(id);
    if (it != m_files.end()) {
        m_bytes -= it->second;
        m_files.erase(it);
    }
    const std::string path = PathOf(id);
    // A file already gone counts as removed.
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return RemoveResult::Removed;
    std::string why = "cannot remove " + path + ": " + strerror(errno);
    // The file stays: its header says it was sent, so that no later start sends it again.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool marked = false;
    if (fd >= 0) {
        // Removing a file needs write permission on the folder, overwriting its bytes only on the
        // file itself, so the mark can succeed where unlink failed. It changes four bytes in place
        // and leaves the payload and its checksum as they were.
        const uint32_t sent = kStateSent;
        marked =
            pwrite(fd, &sent, sizeof sent, kStateOffset) == static_cast<ssize_t>(sizeof sent) && fdatasync(fd) == 0;
        if (!marked) why += "; cannot mark it sent: " + std::string(strerror(errno));
        close(fd);
    } else {
        why += "; cannot mark it sent: " + std::string(strerror(errno));
    }
    if (error != nullptr) *error = why;
    return marked ? RemoveResult::MarkedSent : RemoveResult::Kept;
}

// Writes one id per line and replaces the old note by a rename, so a reader finds either the old
// group or the new one. On failure the earlier note stays.
bool Spool::SaveGroup(const std::vector<uint64_t>& ids, std::string* error) {
    const std::string path = m_dir + "/insert.group";
    std::string text;
    for (uint64_t id : ids) text += std::to_string(id) + "\n";
    const int fd = open((path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    bool ok = fd >= 0 && WriteAll(fd, text);
    const int saved = errno;
    if (fd >= 0) close(fd);
    ok = ok && rename((path + ".tmp").c_str(), path.c_str()) == 0;
    if (!ok) {
        *error = "cannot write " + path + ": " + strerror(fd >= 0 ? errno : saved);
        unlink((path + ".tmp").c_str());
    }
    return ok;
}

std::vector<uint64_t> Spool::LoadGroup() const {
    std::ifstream in(m_dir + "/insert.group");
    std::vector<uint64_t> ids;
    unsigned long long id = 0;
    while (in >> id) {
        // Ascending, as the sender joins them; anything else is no group of ours.
        if (!ids.empty() && id <= ids.back()) return {};
        ids.push_back(id);
    }
    // A single id is no joined insert, so it comes back as no group, just as a missing or empty
    // note does.
    return ids.size() > 1 ? ids : std::vector<uint64_t>();
}

void Spool::ClearGroup() { unlink((m_dir + "/insert.group").c_str()); }

// Finds the highest end position among the run's tick batches; `end` is left untouched when there
// is none. Only headers are read, which spares loading payloads of several MB.
bool Spool::NewestEnd(uint64_t runId, uint64_t* end) const {
    bool found = false;
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
        const int fd = open(PathOf(it->first).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char header[kHeaderBytes];
        const bool whole = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
        close(fd);
        if (!whole || std::memcmp(header, kMagic, sizeof kMagic) != 0) continue;
        const std::string h(header, sizeof header);
        // Event batches and other runs are passed over.
        if (Get<uint32_t>(h, 12) != static_cast<uint32_t>(Table::Ticks) || Get<uint64_t>(h, 24) != runId) continue;
        const uint64_t e = Get<uint64_t>(h, 40);
        // The search does not stop at the first match but keeps the maximum: if the newest file
        // ends at 420 and an older one at 500, the result is 500.
        if (!found || e > *end) *end = e;
        found = true;
    }
    return found;
}

// A file that cannot be read, is too short or has another magic counts as not sent: Open then
// keeps it in the map, and After decides what becomes of it.
bool Spool::MarkedSent(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // 24 bytes, just enough to reach the end of the state word.
    char header[kStateOffset + 4];
    const bool whole = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    close(fd);
    return whole && std::memcmp(header, kMagic, sizeof kMagic) == 0 &&
           Get<uint32_t>(std::string(header, sizeof header), kStateOffset) == kStateSent;
}

}  // namespace mdarchive
