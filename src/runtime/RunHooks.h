// Test seam of the driver: when set, called once per run with the snapshot channel
// right after it is built (tests shorten its waiting window through it). Null in
// production; the shared library does not export it.
#pragma once

class CExanicTcpFunc;

extern void (*g_pfnSnapshotChannelHook)(CExanicTcpFunc&);
