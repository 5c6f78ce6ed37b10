// libFuzzer target for the INI reader and the feed configuration: any bytes as a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/CommonLog.h"
#include "config/ConfigParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/mdfeed-fuzz-config-" + std::to_string(getpid()) + ".ini";
    static const int removedAtExit = atexit([] { unlink(path.c_str()); });  // not left in /tmp
    (void)removedAtExit;
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    fwrite(data, 1, size, file);
    fclose(file);
    ExanicMdConfigData config;
    CConfigParse parse(config);
    parse.InitConfig(path);
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));  // keep formatting every line
    return 0;
}
