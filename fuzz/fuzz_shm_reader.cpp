// libFuzzer target for the example reader (examples/shm_reader.c) against a corrupt update
// ring: any process that can write the segment can put anything in it.
//
// Input: [fill, 1 byte] then ring entries (2 bytes LE each) written from position 0; the
// rest of the ring holds the end marker when fill is even, else a slot number (a ring
// with no end marker at all). The table's ids fill all 16 bytes, without a terminator.
// The reader runs with an update limit and no idle wait, so every input ends.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdfeed/commonheader.h"

extern "C" int shm_reader_main(int argc, char* argv[]);

namespace {

constexpr size_t kRingSlots = 65536;

struct Segments {
    std::string tableKey;
    std::string ringKey;
    int tableId = -1;
    int ringId = -1;
    share_t* table = nullptr;
    uint16_t* ring = nullptr;

    static std::string KeyFile(const char* what) {
        // A fixed name: a run that is killed leaves its two segments for the next run to reuse.
        std::string path = std::string("/tmp/fuzz_shm_reader.") + what;
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr) abort();
        fclose(f);
        return path;
    }
    static int Create(const std::string& keyFile, size_t size) {
        const int id = shmget(ftok(keyFile.c_str(), 82), size, IPC_CREAT | 0600);
        if (id == -1) abort();
        return id;
    }
    Segments() : tableKey(KeyFile("e")), ringKey(KeyFile("f")) {
        tableId = Create(tableKey, sizeof(share_t));
        ringId = Create(ringKey, kRingSlots * sizeof(uint16_t));
        table = static_cast<share_t*>(shmat(tableId, nullptr, 0));
        ring = static_cast<uint16_t*>(shmat(ringId, nullptr, 0));
        if (table == reinterpret_cast<share_t*>(-1) || ring == reinterpret_cast<uint16_t*>(-1)) abort();
        for (instrument& inst : table->instmts) memset(inst.inst_id, 'A', sizeof(inst.inst_id));
        if (freopen("/dev/null", "w", stdout) == nullptr) abort();  // the reader prints every update
        atexit([] { Instance().Remove(); });
    }
    void Remove() {
        shmctl(tableId, IPC_RMID, nullptr);
        shmctl(ringId, IPC_RMID, nullptr);
        unlink(tableKey.c_str());
        unlink(ringKey.c_str());
    }
    // Never destroyed, so the exit handler above still finds its paths.
    static Segments& Instance() {
        static Segments* s = new Segments;
        return *s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Segments& s = Segments::Instance();
    if (size < 1) return 0;
    const size_t entries = std::min((size - 1) / 2, kRingSlots);
    memcpy(s.ring, data + 1, entries * 2);
    const uint16_t fill = (data[0] & 1) == 0 ? 0xFFFF : static_cast<uint16_t>(data[0] * 97u);
    for (size_t i = entries; i < kRingSlots; ++i) s.ring[i] = fill;

    std::string args[] = {"shm_reader", "-t", s.tableKey, "-r", s.ringKey, "-n", "3000", "-w", "0"};
    char* argv[10];
    for (size_t i = 0; i < 9; ++i) argv[i] = args[i].data();
    argv[9] = nullptr;
    optind = 1;
    if (shm_reader_main(9, argv) != 0) __builtin_trap();  // both segments are there
    return 0;
}
