#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/DeviceWatch.h"
#include "engine/ThreadFlag.h"
#include "platform/MsgThread.h"
#include "reader/ZuLib.h"

namespace qmv {

class CRobotThread;
class StationRecords;
struct CStationSettings;

// The controller thread: it owns the workers, the robot thread and the
// device watch. Started once with the main window, it waits until every view
// has registered, then restarts the station: stop whatever runs, clear the
// views, create the robot thread and eight workers, and poll for readers
// every 256 ms. Every change of settings reaches the engine through such a
// restart (a restart always passes through a stop and recreates all
// threads). Quitting the thread stops the station and tells the main frame
// that it may close.
//
// A stop (WM_QMV_STOP) leaves the station stopped until the next restart: no
// worker runs, the frame hears WM_FRAME_STOPPED, and a slower watch keeps the
// device tree up to date without handing any reader over.
//
// Messages: WM_QMV_RESTART, WM_QMV_STOP, WM_QMV_POLL (the timers),
// WM_QMV_DEV_REENUM (a worker whose reader was reset) and WM_QMV_DRAIN (the
// station ends once the readers under test have their verdicts).
class CQmvThread : public MsgThread, public DeviceWatch {
public:
    static constexpr uint32_t kPollPeriodMs = 256;
    // The watch of a stopped station (WM_QMV_STOP until the next restart).
    static constexpr uint32_t kStoppedPollPeriodMs = 512;
    static constexpr uint32_t kWaitUiMs = 2;
    static constexpr uint32_t kQuitWaitMs = 128;
    static constexpr int kReEnumAttempts = 65;
    static constexpr uint32_t kReEnumPeriodMs = 512;
    // How long a restart waits for new workers to become idle.
    static constexpr uint32_t kWorkerReadyMs = 2048;
    static constexpr uint32_t kWorkerSettleMs = 64;

    // `settings`: the station's settings at its start, copied; `lib` the reader library
    // binding shared by discovery and the workers (null: no library, every
    // reader operation fails).
    CQmvThread(const CStationSettings& settings, ZuLibTable* lib);
    ~CQmvThread() override;

    // Handlers, public so that a test may run them on a thread of its own
    // while this one is not started.
    void OnQmvThreadRestart();
    void OnQmvThreadStop();
    void OnDevicePoll();
    void OnDeviceReEnum(uint32_t topologyKey, DevInst oldInst);

    void AllViewInit();
    void AllThreadInit();
    void AllThreadQuit();
    // Waits (bounded) until the workers below `View Num` are idle.
    void WaitWorkersReady();

    // Whether every view is in the station tables: main frame, device tree,
    // configuration view, summary panel, eight result and eight picture
    // panels.
    static bool AllViewsRegistered();

    CThreadFlag& ThreadFlag() { return m_threadFlag; }
    // The poll timer; 0 while the station is stopped (any thread).
    uint32_t PollTimerId() const { return m_nTimerId.load(); }
    // How many lookups the last re-enumeration made (any thread).
    int LastReEnumAttempts() const { return m_nLastReEnumAttempts.load(); }
    const std::shared_ptr<CRobotThread>& Robot() const { return m_pRobot; }
    // Whether the workers keep test records; before Start only (on by default).
    void SetTestRecords(bool on) { m_bTestRecords = on; }

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void OnMessage(const Msg& msg) override;

private:
    // Storage-driver parameters under `Driver Parameter Root` (CDriverMode):
    // a restart writes "Pattern" (Normal mode without format or copy tests)
    // and the auto-delink values, a stop sets "Pattern" back to 0.
    void ApplyDriverSettings();
    void ResetDriverPattern();
    // Draining: WM_FRAME_DRAINED to the main frame, once, when no reader is
    // under test.
    void ReportIfDrained();

    ZuLibTable* const m_pLib;
    CThreadFlag m_threadFlag;
    std::atomic<uint32_t> m_nTimerId{0};
    std::atomic<uint32_t> m_nWatchTimerId{0};  // while stopped
    std::atomic<int> m_nLastReEnumAttempts{0};
    std::shared_ptr<CRobotThread> m_pRobot;
    // Opened with the first workers, closed after the last (ExitInstance).
    std::unique_ptr<StationRecords> m_pRecords;
    bool m_bTestRecords = true;
    bool m_bDrainedReported = false;
};

}  // namespace qmv
