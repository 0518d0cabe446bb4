#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "discovery/DevInfo.h"
#include "engine/UcrMpConfig.h"
#include "platform/ManualResetEvent.h"
#include "platform/MsgThread.h"
#include "platform/StationTables.h"

namespace qmv {

class CThreadFlag;
struct CStationSettings;
struct ZuLibTable;

// What the controller gives a worker when it creates it.
struct WorkerParams {
    int index = 0;                         // 0-7
    CThreadFlag* threadFlag = nullptr;     // registry and stop flag
    ZuLibTable* lib = nullptr;             // the reader library, shared by all workers
    TargetPtr resultPanel;                 // m_pRightView
    TargetPtr picturePanel;                // m_pPicView
    CStationSettings* settings = nullptr;  // the live settings (read only here)
};

// One worker: the thread that drives one reader through its test, one
// message handler per step. The controller hands a reader over through the
// start event, after writing the snapshot and four fields of the device record.
class CUcrMpThread : public MsgThread {
public:
    explicit CUcrMpThread(const WorkerParams& params);
    ~CUcrMpThread() override;

    int Index() const { return m_nIndex; }

    // Hand-over between controller and worker. Idle: neither event is set.
    ManualResetEvent& StartEvent() { return m_eventStart; }
    ManualResetEvent& BusyEvent() { return m_eventBusy; }
    bool IsIdle() const { return !m_eventStart.IsSet() && !m_eventBusy.IsSet(); }

    // The device record, guarded by DevLock().
    std::mutex& DevLock() { return m_lockDev; }
    CDevInfo& DevRecord() { return m_devInfo; }
    // The settings snapshot; the controller fills it while the worker is idle.
    CUcrMpConfig& Snapshot() { return m_config; }

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void OnMessage(const Msg& msg) override;

private:
    struct Impl;

    const int m_nIndex;
    ManualResetEvent m_eventStart{false};
    ManualResetEvent m_eventBusy{true};
    std::mutex m_lockDev;
    CDevInfo m_devInfo;
    CUcrMpConfig m_config;
    std::unique_ptr<Impl> m_impl;  // the flows, channel, buffers and chain state
};

}  // namespace qmv
