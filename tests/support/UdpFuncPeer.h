// The one test peer of the incremental channel: tests, benchmarks and fuzz targets reach
// its private operations and state only through here.
#pragma once

#include <cstdint>

#include "udp/ExanicUdpFunc.h"

class CExanicUdpFuncTestPeer {
public:
    static int ParseMirp(CExanicUdpFunc& udp, char* packet, uint32_t len) { return udp._ParseMirp(packet, len); }
    static char* RecvBuf(CExanicUdpFunc& udp) { return udp.m_recvBuf; }
    // What UdpRecv does with a live frame's stamp before it decodes the frame.
    static void KeepLiveStamp(CExanicUdpFunc& udp, exanic_cycles32_t stamp) {
        udp._KeepStamp(udp._ExpandStamp(stamp), false);
    }
};
