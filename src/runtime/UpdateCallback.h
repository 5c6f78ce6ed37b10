// The process-wide update callback of the library build.
#pragma once

#include <atomic>

#include "mdfeed/commonheader.h"

using UpdateCallback = void (*)(instrument*);

extern std::atomic<UpdateCallback> update_md;

inline UpdateCallback GetUpdateCallback() { return update_md.load(std::memory_order_relaxed); }

class CExanicUdpFunc;

// The decoder whose frame made the change the callback on this thread is being given; null
// outside the callback.
extern thread_local const CExanicUdpFunc* t_publishingFrom __attribute__((tls_model("initial-exec")));
