// Frames to and from pcap files through libpcap: port 1 as Ethernet (linktype 1), port 0's
// decoded frames as linktype USER0 (147).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

inline constexpr int LINKTYPE_ETHERNET = 1;
inline constexpr int LINKTYPE_USER0 = 147;

class PcapWriter {
public:
    // nullptr with the reason in *error when the file cannot be opened.
    static std::unique_ptr<PcapWriter> Open(const std::string& path, int linktype, std::string* error);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // One frame with the current wall-clock time.
    void Write(const void* data, size_t len);
    void Flush();
    uint64_t Frames() const { return m_frames; }

private:
    PcapWriter(void* pcap, void* dumper) : m_pcap(pcap), m_dumper(dumper) {}
    void* m_pcap;    // pcap_t
    void* m_dumper;  // pcap_dumper_t
    uint64_t m_frames = 0;
};

class PcapReader {
public:
    // Every frame of the file, in order. Fails on a missing or unreadable file, on another
    // linktype than `linktype`, and on a frame captured shorter than it was or longer than
    // `maxFrame` bytes.
    static bool ReadAll(const std::string& path, int linktype, size_t maxFrame,
                        std::vector<std::vector<uint8_t>>* frames, std::string* error);
};

}  // namespace sim
