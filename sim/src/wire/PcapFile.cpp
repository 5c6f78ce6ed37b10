/*
 * Stores raw frames in a pcap capture file and loads such a file back whole, on top of libpcap. A
 * writer exists only once Open has both the libpcap handle and the dump file, so the other writer
 * methods use them without null checks, and the destructor closes both. Reading is one call that
 * either delivers the complete list of frames or leaves the caller's list untouched and sets an
 * error text.
 */
#include "sim/wire/PcapFile.h"

#include <pcap.h>
#include <sys/time.h>

namespace sim {

std::unique_ptr<PcapWriter> PcapWriter::Open(const std::string& path, int linktype, std::string* error) {
    pcap_t* p = pcap_open_dead(linktype, 65535);
    if (p == nullptr) {
        *error = "cannot set up a pcap writer for " + path;
        return nullptr;
    }
    pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
    if (d == nullptr) {
        *error = "cannot write " + path + ": " + pcap_geterr(p);
        // Closed only after pcap_geterr, whose text lives inside the handle.
        pcap_close(p);
        return nullptr;
    }
    return std::unique_ptr<PcapWriter>(new PcapWriter(p, d));
}

PcapWriter::~PcapWriter() {
    pcap_dump_close(static_cast<pcap_dumper_t*>(m_dumper));
    pcap_close(static_cast<pcap_t*>(m_pcap));
}

void PcapWriter::Write(const void* data, size_t len) {
    pcap_pkthdr h{};
    gettimeofday(&h.ts, nullptr);
    // Both lengths are the full size, because ReadAll rejects a frame whose caplen differs from
    // its len.
    h.caplen = static_cast<bpf_u_int32>(len);
    h.len = static_cast<bpf_u_int32>(len);
    pcap_dump(static_cast<u_char*>(m_dumper), &h, static_cast<const u_char*>(data));
    ++m_frames;
}

void PcapWriter::Flush() { pcap_dump_flush(static_cast<pcap_dumper_t*>(m_dumper)); }

bool PcapReader::ReadAll(const std::string& path, int linktype, size_t maxFrame,
                         std::vector<std::vector<uint8_t>>* frames, std::string* error) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    if (p == nullptr) {
        *error = "cannot read " + path + ": " + errbuf;
        return false;
    }
    bool ok = true;
    if (pcap_datalink(p) != linktype) {
        *error = path + ": linktype " + std::to_string(pcap_datalink(p)) + ", expected " + std::to_string(linktype);
        ok = false;
    }
    std::vector<std::vector<uint8_t>> out;
    while (ok) {
        pcap_pkthdr* h = nullptr;
        const u_char* data = nullptr;
        const int r = pcap_next_ex(p, &h, &data);
        if (r == PCAP_ERROR_BREAK) {
            break;
        }
        // A packet gives 1 and the end of the file was handled above, so what remains is a read
        // error.
        if (r != 1) {
            *error = path + ": " + pcap_geterr(p);
            ok = false;
            break;
        }
        if (h->caplen != h->len) {
            *error = path + ": frame " + std::to_string(out.size() + 1) + " captured with " +
                     std::to_string(h->caplen) + " of its " + std::to_string(h->len) + " bytes";
            ok = false;
        } else if (h->caplen == 0 || h->caplen > maxFrame) {
            *error = path + ": frame " + std::to_string(out.size() + 1) + " of " + std::to_string(h->caplen) +
                     " bytes (1 to " + std::to_string(maxFrame) + " allowed)";
            ok = false;
        } else {
            // Copied because libpcap owns the packet buffer and may reuse it on the next read.
            out.emplace_back(data, data + h->caplen);
        }
    }
    pcap_close(p);
    if (ok) {
        *frames = std::move(out);
    }
    return ok;
}

}  // namespace sim
