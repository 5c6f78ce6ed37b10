// Card bring-up and release, CPU binding and FPGA programming.
#include "dev/ExanicDevFunc.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <exanic/util.h>
#include <thread>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "config/DecimalText.h"
#include "dev/FeedTable.h"

namespace {

// The CPU set handed to the kernel: 1024 CPUs, 128 bytes.
static_assert(sizeof(cpu_set_t) == 128);

// libexanic's reason for the last failure, never null.
const char* LastExanicError() {
    const char* err = exanic_get_last_error();
    return err != nullptr ? err : "";
}

}  // namespace

CExanicDevFunc::CExanicDevFunc(const ExanicMdConfigData& configData, UEnableMask& enabledMask)
    : m_refConfigData(configData),
      m_pNicHandler(nullptr),
      m_pRegisters(nullptr),
      m_pTcpRxBuffer(nullptr),
      m_pUdpRxBuffer(nullptr),
      m_refEnabledMask(enabledMask) {}

int CExanicDevFunc::InitDev() {
    // A thread left unbound still runs; _BindCpu has said why.
    (void)_BindCpu();

    const char* device = m_refConfigData.device.c_str();
    m_pNicHandler = exanic_acquire_handle(device);
    if (m_pNicHandler == nullptr) {
        MD_LOG(LOG_ERROR, "get [%s] handle failed, %s", device, LastExanicError());
        return RET_FAILED;
    }
    m_pRegisters = exanic_get_devkit_registers(m_pNicHandler);
    if (m_pRegisters == nullptr) {
        MD_LOG(LOG_ERROR, "get [%s] registers failed, %s", device, LastExanicError());
        return RET_FAILED;
    }
    m_pTcpRxBuffer = exanic_acquire_rx_buffer(m_pNicHandler, EXANIC_RECV_PORT_ORIG, 0);
    if (m_pTcpRxBuffer == nullptr) {
        MD_LOG(LOG_ERROR, "get [%s] tcp rx buffer failed, %s", device, LastExanicError());
        return RET_FAILED;
    }
    m_pUdpRxBuffer = exanic_acquire_rx_buffer(m_pNicHandler, EXANIC_RECV_PORT_DECODE, 0);
    if (m_pUdpRxBuffer == nullptr) {
        MD_LOG(LOG_ERROR, "get [%s] udp rx buffer failed, %s", device, LastExanicError());
        return RET_FAILED;
    }
    _InitReg();
    return RET_OK;
}

void CExanicDevFunc::ReleaseDev() {
    if (m_pUdpRxBuffer != nullptr) {
        exanic_release_rx_buffer(m_pUdpRxBuffer);
        m_pUdpRxBuffer = nullptr;
    }
    if (m_pTcpRxBuffer != nullptr) {
        exanic_release_rx_buffer(m_pTcpRxBuffer);
        m_pTcpRxBuffer = nullptr;
    }
    if (m_pNicHandler != nullptr) {
        exanic_release_handle(m_pNicHandler);
        m_pNicHandler = nullptr;
    }
}

int CExanicDevFunc::_BindCpu() {
    const int cpu = m_refConfigData.cpucore;
    // -1 asks for no pinning (a shared machine, the simulator beside): said, not warned.
    if (cpu == -1) {
        MD_LOG(LOG_INFO, "cpucore -1: the handler's thread is not pinned");
        return RET_FAILED;
    }
    // A core equal to the count passes this test; the kernel then refuses it.
    if (cpu < 0 || cpu > get_nprocs()) {
        MD_LOG(LOG_WARNING, "CPU[%d] exceed max procs", cpu);
        return RET_FAILED;
    }
    cpu_set_t cpuSet;
    CPU_ZERO(&cpuSet);
    if (cpu < CPU_SETSIZE) CPU_SET(cpu, &cpuSet);  // beyond the set: empty, refused below
    if (sched_setaffinity(0, sizeof(cpuSet), &cpuSet) != 0) {
        MD_LOG(LOG_WARNING, "set CPU[%d] affinity failed", cpu);
        return RET_FAILED;
    }
    MD_LOG(LOG_INFO, "set CPU[%d] affinity successful", cpu);
    return RET_OK;
}

void CExanicDevFunc::_InitReg() {
    const uint32_t version = m_pRegisters[EXANIC_FPGA_VERSION];
    const uint32_t data = m_pRegisters[EXANIC_FPGA_DATA];
    MD_LOG(LOG_INFO, "FPGA version: %x, update data: %x", version, data);

    m_pRegisters[EXANIC_FPGA_RESET] = 1;
    m_pRegisters[EXANIC_FPGA_RESET] = 0;
    std::this_thread::sleep_for(std::chrono::microseconds(1));

    StoreMask(m_refEnabledMask, 0);
    const ExanicMdConfigData& cfg = m_refConfigData;
    // Per exchange (SHFE, then INE) the first switched-on feed: the 4ps one wins over the 2ps.
    for (const EExchange exchange : {EExchange::SHFE, EExchange::INE}) {
        const ExchangeDesc& desc = ExchangeInfo(exchange);
        for (const EMdqpDataType type : FEEDS_BY_PRECEDENCE[static_cast<uint16_t>(exchange)]) {
            const FeedDesc& feed = FeedInfo(type);
            if (!(cfg.*feed.enabled)) continue;
            _SetIpAndPort(desc.ipA, desc.portA, cfg.*feed.ipA);
            _SetIpAndPort(desc.ipB, desc.portB, cfg.*feed.ipB);
            SetMaskBits(m_refEnabledMask, feed.maskBit);
            break;
        }
    }

    m_pRegisters[EXANIC_FPGA_ALL_INE_SW] = 0;
    m_pRegisters[EXANIC_FPGA_ALL_SHFE_SW] = 0;
    m_pRegisters[EXANIC_FPGA_START_PKT_NO] = 0;
    // The signed 8-bit value widens with its sign.
    m_pRegisters[EXANIC_FPGA_SPLIT_ALL_FIELD] = static_cast<uint32_t>(static_cast<int32_t>(cfg.split_all_field));

    // Both subscription tables emptied, INE's first.
    for (const EExchange exchange : {EExchange::INE, EExchange::SHFE}) {
        const ExchangeDesc& desc = ExchangeInfo(exchange);
        for (uint32_t i = 0; i < static_cast<uint32_t>(desc.instLimit); ++i) {
            m_pRegisters[desc.addrWr] = i;
            m_pRegisters[desc.dataWr] = 0;
        }
    }
}

void CExanicDevFunc::_SetIpAndPort(uint32_t ipReg, uint32_t portReg, std::string ipPortStr) {
    const size_t colon = ipPortStr.find(':');
    if (colon == std::string::npos) {
        m_pRegisters[ipReg] = 0;
        m_pRegisters[portReg] = 0;
        return;
    }
    // inet_addr gives network order (a first in memory); the register wants a in the top
    // byte. An address it cannot parse is 0xFFFFFFFF either way.
    const in_addr_t addr = inet_addr(ipPortStr.substr(0, colon).c_str());
    m_pRegisters[ipReg] = ntohl(addr);
    m_pRegisters[portReg] = static_cast<uint32_t>(DecimalToInt(ipPortStr.substr(colon + 1)));
}
