// The snapshot phase: polls receive port 1, queues every frame for the worker and waits
// until every enabled feed has its snapshot or the waiting windows run out.
#include <sched.h>
#include <sys/sysinfo.h>

#include <ctime>
#include <exanic/fifo_rx.h>
#include <vector>

#include "common/CommonLog.h"
#include "tcp/ExanicTcpFunc.h"
#include "tcp/thread.h"

namespace {
constexpr uint32_t MIN_FRAME_LEN = 15;
constexpr int SNAPSHOT_CPU_INHERIT = -1;

// Moves the calling (snapshot) thread to `cpu`; the worker it starts afterwards inherits
// the binding. -1 keeps the driver's binding; a core that cannot be used only warns, and
// the threads then keep the driver's binding too.
void BindSnapshotCpu(int cpu) {
    if (cpu == SNAPSHOT_CPU_INHERIT) return;
    if (cpu < 0 || cpu > get_nprocs()) {
        MD_LOG(LOG_WARNING, "snapshot CPU[%d] exceed max procs", cpu);
        return;
    }
    cpu_set_t cpuSet;
    CPU_ZERO(&cpuSet);
    if (cpu < CPU_SETSIZE) CPU_SET(cpu, &cpuSet);
    if (sched_setaffinity(0, sizeof(cpuSet), &cpuSet) != 0) {
        MD_LOG(LOG_WARNING, "set snapshot CPU[%d] affinity failed", cpu);
        return;
    }
    MD_LOG(LOG_INFO, "set snapshot CPU[%d] affinity successful", cpu);
}
}  // namespace

void CExanicTcpFunc::TcpRecv(CThread& thr) {
    const uint32_t len = static_cast<uint32_t>(exanic_receive_frame(m_pRxBuffer, m_recvBuf, RECV_BUF_SIZE, nullptr));
    if (len == 0) {
        // Nothing waiting: give the core away. By default this thread shares the driver's
        // core, and spinning here would hold the driver off the decode port for whole
        // scheduler slices while it caches; on a core of its own the call returns at once.
        sched_yield();
        return;
    }
    if (len >= MIN_FRAME_LEN && len <= RECV_BUF_SIZE) {
        std::vector<char> frame(m_recvBuf, m_recvBuf + len);
        thr.Enqueue([this, frame = std::move(frame)]() mutable {
            if (_AllFinished()) return;
            _PacketHandler(frame.data(), static_cast<uint32_t>(frame.size()));
        });
        return;
    }
    MD_LOG(LOG_WARNING, "receive abnormal decode length: %u", len);
}

void CExanicTcpFunc::RunTcpDecoder() {
    int timeoutCnt = m_refConfigData.timeout_cnt;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int startTime = static_cast<int>(ts.tv_sec);

    BindSnapshotCpu(m_refConfigData.snapshot_cpucore);
    StoreMask(m_refFinishedMask, 0);
    _Cleandata();
    MD_LOG(LOG_INFO, "start initialization, enabled mask 0x%x", m_refEnabledMask.mask);

    {
        CThread thr;
        // The frame that completes the last feed sets its bit before the worker checks the
        // books, and a failed check clears the snapshot again: equal masks count only once
        // the worker has finished every frame queued so far.
        const auto completeAndChecked = [this, &thr] {
            if (!_AllFinished()) return false;
            thr.Enqueue([] {}).wait();
            return _AllFinished();
        };
        int windowOffset = 0;
        while (m_runningFlag.load(std::memory_order_seq_cst)) {
            if (completeAndChecked()) break;
            TcpRecv(thr);
            clock_gettime(CLOCK_REALTIME, &ts);
            if (static_cast<int>(ts.tv_sec) - (startTime + windowOffset) > m_initWindowSec) {
                timeoutCnt -= 1;
                if (timeoutCnt <= 0) {
                    MD_LOG(LOG_ERROR, "too many initialization failures");
                    m_initialized.store(MD_INIT_FAILED, std::memory_order_seq_cst);
                    break;
                }
                MD_LOG(LOG_WARNING, "initialization still not completed");
                windowOffset += m_initWindowSec;
            }
        }
        if (completeAndChecked()) {
            m_initialized.store(MD_INIT_DONE, std::memory_order_seq_cst);
            MD_LOG(LOG_INFO, "initialization completed");
        }
        thr.Join();
    }
}
