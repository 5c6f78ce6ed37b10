// Shared helpers of the device tests: the test peer and a device over a fresh configuration.
#pragma once

#include <string>

#include "config/ExanicMdConfigData.h"
#include "dev/ExanicDevFunc.h"
#include "dev/UEnableMask.h"

class CExanicDevFuncTestPeer {
public:
    explicit CExanicDevFuncTestPeer(CExanicDevFunc& dev) : m_dev(dev) {}
    void SetRegisters(volatile uint32_t* regs) { m_dev.m_pRegisters = regs; }
    void InitReg() { m_dev._InitReg(); }
    void SetIpAndPort(uint32_t ipReg, uint32_t portReg, const std::string& text) {
        m_dev._SetIpAndPort(ipReg, portReg, text);
    }
    int BindCpu() { return m_dev._BindCpu(); }
    exanic_t* Handle() const { return m_dev.m_pNicHandler; }

private:
    CExanicDevFunc& m_dev;
};

struct DevFixture {
    ExanicMdConfigData cfg;
    UEnableMask enabled{};
    CExanicDevFunc dev{cfg, enabled};
    CExanicDevFuncTestPeer peer{dev};
};
