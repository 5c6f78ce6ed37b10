// The process-wide update callback of the library build.
#pragma once

#include <atomic>

#include "mdfeed/commonheader.h"

using UpdateCallback = void (*)(instrument*);

extern std::atomic<UpdateCallback> update_md;

inline UpdateCallback GetUpdateCallback() { return update_md.load(std::memory_order_relaxed); }
