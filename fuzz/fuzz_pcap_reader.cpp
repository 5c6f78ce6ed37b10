// libFuzzer target for the pcap reader behind `exanic-sim replay`: any file given with
// --port0 or --port1 is read through it.
//
// Input: the bytes of a pcap file; the first byte picks the linktype asked for (USER0 for
// port 0 or Ethernet for port 1) and the largest frame (16384 or a small limit).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/wire/PcapFile.h"

namespace {

// One file rewritten per input (libpcap reads files), removed at exit.
const char* InputPath() {
    static char path[] = "/dev/shm/fuzz_pcap_reader.XXXXXX";  // memory-backed: one write per input
    static const bool made = [] {
        const int fd = mkstemp(path);
        if (fd < 0) return false;
        close(fd);
        atexit([] { unlink(path); });
        return true;
    }();
    (void)made;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int linktype = (data[0] & 1) != 0 ? sim::LINKTYPE_ETHERNET : sim::LINKTYPE_USER0;
    const size_t maxFrame = (data[0] & 2) != 0 ? 64 : 16384;
    FILE* file = fopen(InputPath(), "wb");
    if (file == nullptr) return 0;
    fwrite(data + 1, 1, size - 1, file);
    fclose(file);

    std::vector<std::vector<uint8_t>> frames;
    std::string error;
    if (sim::PcapReader::ReadAll(InputPath(), linktype, maxFrame, &frames, &error)) {
        for (const auto& frame : frames) {
            if (frame.size() > maxFrame) __builtin_trap();  // the limit holds for every frame read
        }
    } else if (error.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    return 0;
}
