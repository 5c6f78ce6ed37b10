// Snapshot channel state: construction, one session's reset and the clear of the whole state.
#include "tcp/ExanicTcpFunc.h"

#include <cstdlib>
#include <cstring>

// Brings the channel's state to a known start and returns it there. The configuration, shared
// table, masks and calculation data belong to the caller and must outlive the object. Register and
// buffer pointers stay null until InitTcp stores them, so it has to run before instrument records
// are decoded. Destructor and full clear both go through ResetSession, which frees what a session
// owns.
CExanicTcpFunc::CExanicTcpFunc(ExanicMdConfigData& configData, share_t* pShareMem, UEnableMask& enabledMask,
                               UEnableMask& finishedMask, PriceCalcInfo& calcInfo)
    : m_refConfigData(configData),
      m_pRegisters(nullptr),
      m_pRxBuffer(nullptr),
      m_pShareMem(pShareMem),
      m_refEnabledMask(enabledMask),
      m_refFinishedMask(finishedMask),
      m_refCalcInfo(calcInfo),
      m_recvBuf{},
      m_sessions{},
      inter_infos{},
      m_initialized(MD_INIT_DOING),
      m_runningFlag(true),
      m_instCnt80Armed{true, true},
      m_instNoLimitArmed{true, true},
      m_initWindowSec(SNAP_INIT_WINDOW_SEC) {}

CExanicTcpFunc::~CExanicTcpFunc() {
    for (TcpSession& session : m_sessions) ResetSession(session);
}

int CExanicTcpFunc::InitTcp(volatile uint32_t* pRegisters, exanic_rx_t* pRxBuffer) {
    m_pRegisters = pRegisters;
    m_pRxBuffer = pRxBuffer;
    return RET_OK;
}

void CExanicTcpFunc::StartRunning() {
    m_initialized.store(MD_INIT_DOING, std::memory_order_seq_cst);
    m_runningFlag.store(true, std::memory_order_seq_cst);
}

void CExanicTcpFunc::StopRunning() { m_runningFlag.store(false, std::memory_order_seq_cst); }

int CExanicTcpFunc::GetInitialized() { return m_initialized.load(std::memory_order_seq_cst); }

void CExanicTcpFunc::_FreeLostList(TcpSession& session) {
    TcpLostBuf* node = session.lost_buf_head;
    while (node != nullptr) {
        // The link is read before its node is freed.
        TcpLostBuf* next = node->next;
        free(node);
        node = next;
    }
    session.lost_buf_head = nullptr;
    session.lost_buf_size = 0;
    session.lost_flag = 0;
}

// Safe to repeat: freeing a null pointer does nothing and both owned pointers end up null.
// Addresses and sequence numbers keep their old values.
void CExanicTcpFunc::ResetSession(TcpSession& refSession) {
    refSession.frag_flag = 0;
    refSession.lost_flag = 0;
    refSession.init = 0;
    refSession.frag_buf_offset = 0;
    free(refSession.frag_buf);
    refSession.frag_buf = nullptr;
    _FreeLostList(refSession);
    refSession.em_dqp_data_type = MDQP_DATA_TYPE_UNKNOW;
}

// Zeroing the shared table wipes the instrument ids too, so records are dropped until instruments
// register again. The enabled mask stays as it is.
void CExanicTcpFunc::_Cleandata() {
    memset(static_cast<void*>(m_pShareMem), 0, sizeof(share_t));
    for (TcpSession& session : m_sessions) ResetSession(session);
    StoreMask(m_refFinishedMask, 0);
    for (inter_info& info : inter_infos) info = inter_info{};
    memset(static_cast<void*>(&m_refCalcInfo), 0, sizeof(PriceCalcInfo));
    for (bool& armed : m_instCnt80Armed) armed = true;
    for (bool& armed : m_instNoLimitArmed) armed = true;
}

// Exact equality: with 0b011 enabled, 0b001 is unfinished, and so is 0b111.
bool CExanicTcpFunc::_AllFinished() { return LoadMask(m_refFinishedMask) == m_refEnabledMask.mask; }
