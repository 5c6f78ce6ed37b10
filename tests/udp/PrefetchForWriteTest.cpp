// The decoder takes record lines owned only where the core has the instruction: the CPUID
// bit it reads must be the one the kernel reports as "3dnowprefetch".
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "udp/PrefetchForWrite.h"

namespace {

// The flags of the first processor in /proc/cpuinfo, space-padded; empty when unreadable.
std::string KernelCpuFlags() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) return " " + line.substr(colon + 1) + " ";
        }
    }
    return {};
}

TEST(PrefetchForWriteTest, DetectionAgreesWithTheKernel) {
    const std::string flags = KernelCpuFlags();
    if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
    const bool kernelSays = flags.find(" 3dnowprefetch ") != std::string::npos;
    EXPECT_EQ(CpuPrefetchesForWrite(), kernelSays) << "flags:" << flags;
}

}  // namespace
