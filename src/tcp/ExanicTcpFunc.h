// The snapshot channel: watches the exchanges' mirrored snapshot TCP connections on
// receive port 1, reassembles each stream, decodes its MDQP messages into the
// instrument table (registering and subscribing instruments on the way), checks the
// books once every enabled feed is in, and reports the outcome to the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <exanic/fifo_rx.h>
#include <vector>

#include "common/BaseDataType.h"
#include "common/DateType.h"
#include "config/ExanicMdConfigData.h"
#include "dev/ExanicFpgaReg.h"
#include "dev/FeedTable.h"
#include "dev/PriceCalcInfo.h"
#include "dev/UEnableMask.h"
#include "mdfeed/commonheader.h"
#include "tcp/MdqpRecords.h"

class CThread;

// Snapshot phase state shared with the driver.
constexpr int32_t MD_INIT_DOING = 0;
constexpr int32_t MD_INIT_DONE = 1;
constexpr int32_t MD_INIT_FAILED = -1;

// Limit prices of one slot.
struct inter_info {
    double upper_limit_price = 0.0;
    double lower_limit_price = 0.0;
};

// One early TCP segment, kept whole until the gap before it is filled.
struct TcpLostBuf {
    char buf[RECV_BUF_SIZE];  // the frame from its Ethernet header
    uint32_t len;
    TcpLostBuf* next;
    TcpLostBuf* before;
};

// Reassembly state of one watched connection, indexed by its TCP destination port.
struct TcpSession {
    uint32_t src_host = 0;  // network order
    uint32_t dst_host = 0;  // network order
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    TcpLostBuf* lost_buf_head = nullptr;  // ascending sequence order
    char* frag_buf = nullptr;             // SNAP_FRAG_BUF_SIZE bytes once prepared for binding
    uint32_t lost_buf_size = 0;
    int32_t frag_buf_offset = 0;
    uint32_t next_expt_seq = 0;
    uint32_t current_seq = 0;
    uint8_t frag_flag = 0;  // frag_buf holds the start of an incomplete message
    uint8_t lost_flag = 0;  // the out-of-order list is not empty
    uint8_t init = 0;       // bound to a feed
    uint8_t reserved = 0;
    EMdqpDataType em_dqp_data_type = MDQP_DATA_TYPE_UNKNOW;
};

constexpr uint32_t SNAP_FRAG_BUF_SIZE = 100000;
constexpr int32_t SNAP_FRAG_LIMIT = 65535;
constexpr int32_t SNAP_OPEN_MIN_PAYLOAD = 45;
constexpr int32_t SNAP_INIT_WINDOW_SEC = 120;

class CExanicTcpFunc {
public:
    CExanicTcpFunc(ExanicMdConfigData& configData, share_t* pShareMem, UEnableMask& enabledMask,
                   UEnableMask& finishedMask, PriceCalcInfo& calcInfo);
    // Frees what the sessions still own (fragment buffers, early segments).
    ~CExanicTcpFunc();
    CExanicTcpFunc(const CExanicTcpFunc&) = delete;
    CExanicTcpFunc& operator=(const CExanicTcpFunc&) = delete;

    int InitTcp(volatile uint32_t* pRegisters, exanic_rx_t* pRxBuffer);
    void StartRunning();
    void RunTcpDecoder();
    void StopRunning();
    int GetInitialized();
    void TcpRecv(CThread& thr);

    void ResetSession(TcpSession& refSession);

    int ShfePriceCheck();
    int ShfeInstPriceCheck(instrument instmts, inter_info interInfo);
    int CheckPrice(std::vector<double>& _price, std::vector<int32_t>& _vol, double& upper_limit_price,
                   double& lower_limit_price, bool isSpread);

private:
    friend class CExanicTcpFuncTestPeer;

    // How a step of the reassembly left the frame.
    enum class EFrameStep { GoOn, End, Cleared };

    void _Cleandata();
    int _ParseMdqp(MdqpHeader* mdqp, uint16_t dstPort);
    bool _ProtectInstNo(const EMdqpDataType& refMDQPDataType, int32_t& inst_no);
    bool _IsSubscribed(int32_t instNo);

    void _PacketHandler(char* packet, uint32_t packetLen);
    int _InitTcpSession(TcpSession& refSession);

    void _OnInstInfo(const char* data, EMdqpDataType type);
    void _OnDealInfo(const char* data, EMdqpDataType type);
    void _OnPriceDetail(const char* data, EMdqpDataType type, uint16_t prevFieldId);
    void _OnOrderStatis(const char* data, EMdqpDataType type);
    bool _ListenMatch(const char* instId) const;
    bool _SlotOf(EMdqpDataType type, int32_t instNo, uint32_t& slot);

    EFrameStep _BindSession(TcpSession& session, const char* payload, int32_t payloadSize, uint32_t seq,
                            uint16_t dstPort);
    EFrameStep _FeedStream(TcpSession& session, const char* data, int32_t size, bool fromList);
    void _CutMessages(TcpSession& session, const char* buf, int32_t total);
    EFrameStep _KeepEarly(TcpSession& session, const char* packet, uint32_t packetLen, uint32_t seq);
    EFrameStep _DrainLost(TcpSession& session);
    void _CompletionTest();
    static void _FreeLostList(TcpSession& session);
    bool _AllFinished();

    ExanicMdConfigData& m_refConfigData;
    volatile uint32_t* m_pRegisters;
    exanic_rx_t* m_pRxBuffer;
    share_t* m_pShareMem;
    const UEnableMask& m_refEnabledMask;
    UEnableMask& m_refFinishedMask;
    PriceCalcInfo& m_refCalcInfo;
    alignas(64) char m_recvBuf[RECV_BUF_SIZE];
    TcpSession m_sessions[MAX_SESSION_CNT];
    inter_info inter_infos[INST_SLOT_CNT];
    std::atomic<int32_t> m_initialized;
    std::atomic<bool> m_runningFlag;
    // One-shot warnings per exchange (EExchange), armed again at every clear.
    bool m_instCnt80Armed[2];    // the exchange's count passed 80 % of its range
    bool m_instNoLimitArmed[2];  // an instrument number beyond the exchange's range
    int32_t m_initWindowSec;     // length of one waiting window; only tests shorten it
};
