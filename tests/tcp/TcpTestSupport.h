// Shared fixture of the snapshot-channel tests: the snapshot environment (the run's
// objects on the heap, the channel over them) and the channel's test peer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonLog.h"
#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/PriceCalcInfo.h"
#include "dev/UEnableMask.h"
#include "mdfeed/commonheader.h"
#include "support/SnapshotEnv.h"
#include "support/TcpFuncPeer.h"
#include "tcp/ExanicTcpFunc.h"

using Bytes = std::vector<uint8_t>;

using Peer = CExanicTcpFuncTestPeer;

// Tests of this binary run with the logger silent unless they capture it.
class QuietLogEnv : public ::testing::Environment {
public:
    void SetUp() override { CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0)); }
};
inline ::testing::Environment* const g_quietLog = ::testing::AddGlobalTestEnvironment(new QuietLogEnv);
