// Device control: opens the ExaNIC card, pins the driver thread, programs the
// FPGA image for the configured feeds, hands out the register window and the
// two receive buffers, and switches the image's data paths.
#pragma once

#include <cstdint>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <string>

#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/UEnableMask.h"

class CExanicDevFunc {
public:
    // Holds nothing until InitDev, so ReleaseDev on a card never opened does nothing.
    CExanicDevFunc(const ExanicMdConfigData& configData, UEnableMask& enabledMask);
    // Releasing is always explicit (ReleaseDev).
    ~CExanicDevFunc() = default;
    CExanicDevFunc(const CExanicDevFunc&) = delete;
    CExanicDevFunc& operator=(const CExanicDevFunc&) = delete;

    // Binds the CPU, opens the card, takes the register window and both receive
    // buffers and programs the image. On failure whatever was acquired stays held
    // for ReleaseDev.
    int InitDev();
    // Releases the port 0 buffer, the port 1 buffer, then the handle. The register
    // window pointer is left as it was and must not be used afterwards.
    void ReleaseDev();

    volatile uint32_t* GetRegisters() const { return m_pRegisters; }
    exanic_rx_t* GetTcpRxBuffer() const { return m_pTcpRxBuffer; }
    exanic_rx_t* GetUdpRxBuffer() const { return m_pUdpRxBuffer; }
    exanic_t* GetHandle() const { return m_pNicHandler; }

    // Data-path switches: one register store each.
    void StartOrigData() { m_pRegisters[EXANIC_FPGA_ORIG_DATA_SW] = 1; }
    void StopOrigData() { m_pRegisters[EXANIC_FPGA_ORIG_DATA_SW] = 0; }
    void StartDecodeData() { m_pRegisters[EXANIC_FPGA_DECODE_SW] = 1; }
    void StopDecodeData() { m_pRegisters[EXANIC_FPGA_DECODE_SW] = 0; }
    void StartAllIne() { m_pRegisters[EXANIC_FPGA_ALL_INE_SW] = 1; }
    void StopAllIne() { m_pRegisters[EXANIC_FPGA_ALL_INE_SW] = 0; }
    void StartAllShfe() { m_pRegisters[EXANIC_FPGA_ALL_SHFE_SW] = 1; }
    void StopAllShfe() { m_pRegisters[EXANIC_FPGA_ALL_SHFE_SW] = 0; }

private:
    friend class CExanicDevFuncTestPeer;

    // Pins the calling thread to the configured core; failures only warn.
    int _BindCpu();
    // Resets the image, programs the enabled feeds' lines and clears both subscription tables.
    void _InitReg();
    // Writes "a.b.c.d:port" as (a << 24) | (b << 16) | (c << 8) | d to ipReg, then the port to portReg.
    void _SetIpAndPort(uint32_t ipReg, uint32_t portReg, std::string ipPortStr);

    const ExanicMdConfigData& m_refConfigData;
    exanic_t* m_pNicHandler;
    volatile uint32_t* m_pRegisters;
    exanic_rx_t* m_pTcpRxBuffer;
    exanic_rx_t* m_pUdpRxBuffer;
    UEnableMask& m_refEnabledMask;
};
