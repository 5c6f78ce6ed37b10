// The logger of the fuzz targets: every level passes (the targets set the mask) and every
// accepted message is formatted in full, so a bad argument shows under the sanitizers;
// then the sink drops it instead of writing it.
#include "common/CommonLog.h"

namespace {

void DropLine(ELOGLEVEL, const char*) {}

// The logger is constant-initialised, so a static initialiser may set its sink.
const bool kSinkSet = [] {
    CCommonLog::GetInstance().SetSink(&DropLine);
    return true;
}();

}  // namespace
