// libFuzzer target for the snapshot channel's packet handler: a sequence of captured
// frames, reassembled, decoded and checked as on the snapshot worker.
//
// Input: one setup byte (enabled feeds in the low nibble, then options, recvall and
// shielding), then records of [control][length, 2 bytes LE][bytes]:
//   control bit 7 set: the bytes are a whole frame; bit 0 asks for its TCP checksum
//     to be made right when its headers allow it;
//   otherwise the bytes are a payload the target wraps into a server-to-client segment:
//     bits 0-1 pick one of four client ports, bit 2 the 4ps server port, bit 3 sends
//     RST+ACK, bit 4 takes a signed 16-bit sequence shift from the first two bytes,
//     bit 5 keeps the sequence number from advancing (a repeat).
// Each input starts from a cleared channel.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/CommonLog.h"
#include "common/tcpcheck.h"
#include "support/SnapshotEnv.h"
#include "support/TcpFuncPeer.h"

namespace {

constexpr size_t ETH = 14;
constexpr size_t IP = 20;
constexpr size_t TCP = 20;

// The channel as the snapshot tests build it, subscribing a product and one instrument,
// logging everything so that every log call's arguments are exercised.
struct Harness : SnapshotEnv {
    Harness() {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));
        config.listen_insts = {"cu", "al2410"};
        config.total_listen_cnt = 2;
    }
};

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}

// Makes the TCP checksum of a frame right when its headers describe a segment it holds.
void FixChecksum(std::vector<uint8_t>& f) {
    if (f.size() < ETH + IP) return;
    const size_t ihl = (f[ETH] & 0x0Fu) * 4u;
    if (ihl < IP || f.size() < ETH + ihl + TCP) return;
    const size_t total = (static_cast<size_t>(f[ETH + 2]) << 8) | f[ETH + 3];
    if (total < ihl + TCP) return;
    const size_t tcpLen = total - ihl;
    if (ETH + ihl + tcpLen > f.size() || tcpLen > TCP_CHECK_BUF_SIZE - TCP_PSEUDO_HDR_SIZE) return;
    uint8_t* th = f.data() + ETH + ihl;
    th[16] = th[17] = 0;
    std::vector<uint8_t> buf(TCP_PSEUDO_HDR_SIZE + tcpLen);
    memcpy(buf.data(), f.data() + ETH + 12, 8);
    buf[9] = 6;
    Put16(buf.data() + 10, static_cast<uint16_t>(tcpLen));
    memcpy(buf.data() + TCP_PSEUDO_HDR_SIZE, th, tcpLen);
    const uint16_t sum = _TcpCheckSum(buf.data(), static_cast<int32_t>(buf.size()));
    memcpy(th + 16, &sum, 2);
}

std::vector<uint8_t> Segment(uint16_t srcPort, uint16_t dstPort, uint32_t seq, uint8_t flags, const uint8_t* data,
                             size_t len) {
    std::vector<uint8_t> f(ETH + IP + TCP + len, 0);
    f[12] = 0x08;
    uint8_t* ip = f.data() + ETH;
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint16_t>(IP + TCP + len));
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip + 12, 0x0a000001);
    Put32(ip + 16, 0x0a000002);
    uint8_t* th = ip + IP;
    Put16(th, srcPort);
    Put16(th + 2, dstPort);
    Put32(th + 4, seq);
    th[12] = 0x50;
    th[13] = flags;
    Put16(th + 14, 65535);
    if (len != 0) memcpy(th + TCP, data, len);
    FixChecksum(f);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    static std::vector<uint16_t> ports;  // sessions the previous input may have touched
    if (size < 1) return 0;
    CExanicTcpFuncTestPeer::ClearTouched(*h.tcp, ports);
    ports.clear();
    const uint8_t setup = data[0];
    h.enabled.mask = (setup & 0x0F) != 0 ? (setup & 0x0F) : 0x05;
    h.config.options = (setup >> 4) & 1;
    h.config.recvall = (setup >> 5) & 1;
    h.config.shield_price_check = ((setup >> 6) & 1) != 0;

    uint32_t seq[4] = {0xFFFFFF00u, 1000u, 0x7FFFFFF0u, 0u};
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t ctl = data[at];
        size_t len = static_cast<size_t>(data[at + 1]) | (static_cast<size_t>(data[at + 2]) << 8);
        at += 3;
        len = std::min(len, size - at);
        const uint8_t* body = data + at;
        at += len;

        std::vector<uint8_t> frame;
        if ((ctl & 0x80) != 0) {
            frame.assign(body, body + std::min<size_t>(len, RECV_BUF_SIZE));
            if ((ctl & 0x01) != 0) FixChecksum(frame);
        } else {
            const int port = ctl & 3;
            uint32_t s = seq[port];
            if ((ctl & 0x10) != 0 && len >= 2) {
                s += static_cast<uint32_t>(static_cast<int16_t>(body[0] | (body[1] << 8)));
                body += 2;
                len -= 2;
            }
            len = std::min(len, RECV_BUF_SIZE - ETH - IP - TCP);
            const uint8_t flags = (ctl & 0x08) != 0 ? 0x14 : 0x18;
            frame =
                Segment((ctl & 4) != 0 ? PORT_4PS : PORT_2PS, static_cast<uint16_t>(50000 + port), s, flags, body, len);
            if ((ctl & 0x20) == 0) seq[port] = s + static_cast<uint32_t>(len);
        }
        if (frame.empty()) continue;
        if (frame.size() >= ETH + IP) {
            const size_t ihl = (frame[ETH] & 0x0Fu) * 4u;
            if (frame.size() >= ETH + ihl + 4) {
                ports.push_back(static_cast<uint16_t>(frame[ETH + ihl + 2] << 8 | frame[ETH + ihl + 3]));
            }
        }
        // The worker hands the handler a private copy of exactly the frame's length.
        std::unique_ptr<char[]> copy(new char[frame.size()]);
        memcpy(copy.get(), frame.data(), frame.size());
        CExanicTcpFuncTestPeer::PacketHandler(*h.tcp, copy.get(), static_cast<uint32_t>(frame.size()));
    }
    return 0;
}
