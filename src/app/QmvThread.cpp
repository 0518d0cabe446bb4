#include "app/QmvThread.h"

#include "app/StationRecords.h"

#include "config/StationSettings.h"
#include "engine/UcrMpThread.h"
#include "io/DriverMode.h"
#include "io/RobotThread.h"
#include "log/Trace.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"
#include "platform/StationTables.h"

namespace qmv {

namespace {

// Discovery's binding when the station runs without a reader library: every
// entry null, so every probe fails.
ZuLibTable& NoLibrary() {
    static ZuLibTable table;
    return table;
}

}  // namespace

CQmvThread::CQmvThread(const CStationSettings& settings, ZuLibTable* lib)
    : DeviceWatch(settings, lib != nullptr ? *lib : NoLibrary()), m_pLib(lib) {
    SetName("qmv-controller");
}

CQmvThread::~CQmvThread() {
    QuitAndJoin();
}

bool CQmvThread::InitInstance() {
    CTraceScope scope("CQmvThread::InitInstance", LOG_CAT_STATION);
    m_nTimerId = 0;
    Post(WM_QMV_RESTART);
    return true;
}

int CQmvThread::ExitInstance() {
    CTraceScope scope("CQmvThread::ExitInstance", LOG_CAT_STATION);
    OnQmvThreadStop();
    // The workers are gone: every record they committed is written now.
    if (m_pRecords) {
        m_pRecords->Stop();
    }
    // Only now may the main frame finish closing.
    PostTo(StationSlot::MainFrame, WM_FRAME_CLOSE_NOW);
    return 0;
}

void CQmvThread::OnMessage(const Msg& msg) {
    switch (msg.message) {
        case WM_QMV_RESTART:
            OnQmvThreadRestart();
            break;
        case WM_QMV_STOP:
            OnQmvThreadStop();
            // Stopped until the next restart: the tree still shows what is
            // plugged in, and the frame says the station is stopped.
            m_nWatchTimerId = SetTimer(kStoppedPollPeriodMs, WM_QMV_POLL);
            PostTo(StationSlot::MainFrame, WM_FRAME_STOPPED);
            break;
        case WM_QMV_POLL:
            OnDevicePoll();
            break;
        case WM_QMV_SINGLE_BEGIN:
            AllowSingleBegin();
            break;
        case WM_QMV_DRAIN:
            BeginDrain();
            ReportIfDrained();
            break;
        case WM_QMV_DEV_REENUM:
            OnDeviceReEnum(static_cast<uint32_t>(msg.wParam), static_cast<DevInst>(msg.lParam));
            break;
        default:
            break;
    }
}

bool CQmvThread::AllViewsRegistered() {
    for (const StationSlot slot : {StationSlot::MainFrame, StationSlot::DeviceTree,
                                   StationSlot::ConfigView, StationSlot::SummaryPanel}) {
        if (!GetTarget(slot)) {
            return false;
        }
    }
    for (int i = 0; i < kPanelCount; ++i) {
        if (!GetResultPanel(i) || !GetPicturePanel(i)) {
            return false;
        }
    }
    return true;
}

void CQmvThread::OnQmvThreadRestart() {
    CTraceScope scope("CQmvThread::OnQmvThreadRestart", LOG_CAT_STATION);
    if (!AllViewsRegistered()) {
        // The front end is still creating its views.
        StationClock::Sleep(kWaitUiMs);
        Post(WM_QMV_RESTART);
        TracePrint(scope, "Wait UI\n");
        return;
    }
    OnQmvThreadStop();
    AdoptNextSettings();
    ApplyDriverSettings();
    ResetDeviceWatch();
    AllViewInit();
    m_threadFlag.SetStop(false);
    AllThreadInit();
    WaitWorkersReady();
    if (m_pRobot) {
        m_pRobot->Post(WM_ROBOT_COM_OPEN);
    }
    m_nTimerId = SetTimer(kPollPeriodMs, WM_QMV_POLL);
    Post(WM_QMV_POLL);
}

void CQmvThread::OnQmvThreadStop() {
    CTraceScope scope("CQmvThread::OnQmvThreadStop", LOG_CAT_STATION);
    for (std::atomic<uint32_t>* timer : {&m_nTimerId, &m_nWatchTimerId}) {
        if (const uint32_t id = timer->exchange(0); id != 0) {
            KillTimer(id);
        }
    }
    if (m_pRobot) {
        m_pRobot->Post(WM_ROBOT_COM_CLOSE);
    }
    m_threadFlag.SetStop(true);
    AllThreadQuit();
    ResetDriverPattern();
    if (IsDraining()) {
        ReportIfDrained();  // no worker is left
    }
}

void CQmvThread::ReportIfDrained() {
    if (!m_bDrainedReported && IsDrained()) {
        m_bDrainedReported = true;
        TraceLine("CQmvThread::ReportIfDrained", LOG_CAT_STATION, "no reader under test\n");
        PostTo(StationSlot::MainFrame, WM_FRAME_DRAINED);
    }
}

void CQmvThread::ApplyDriverSettings() {
    CDriverMode(m_run.m_mode.m_strDriverParamRoot).ApplyDriverSettings(m_run);
}

void CQmvThread::ResetDriverPattern() {
    CDriverMode(m_run.m_mode.m_strDriverParamRoot).SetDriverPattern(0);
}

void CQmvThread::AllViewInit() {
    CTraceScope scope("CQmvThread::AllViewInit", LOG_CAT_STATION);
    PostTo(StationSlot::MainFrame, WM_FRAME_VIEWS_INIT);
    PostTo(StationSlot::DeviceTree, WM_TREE_CLEAR);
    PostTo(StationSlot::SummaryPanel, WM_SUMMARY_BEGIN);
    for (int i = 0; i < kPanelCount; ++i) {
        if (TargetPtr panel = GetResultPanel(i)) {
            panel->Post(WM_RESULT_BEGIN);
        }
        if (TargetPtr panel = GetPicturePanel(i)) {
            panel->Post(WM_PIC_CLEAR);
        }
        // The panels reach their worker through this table; there is none
        // until the workers are created.
        RegisterWorker(i, nullptr);
    }
}

void CQmvThread::AllThreadInit() {
    CTraceScope scope("CQmvThread::AllThreadInit", LOG_CAT_STATION);
    if (!m_pRobot) {
        auto robot = MakeMsgThread<CRobotThread>(&m_threadFlag, &m_run);
        RegisterTarget(StationSlot::Robot, robot);
        m_pRobot = robot;
        if (!robot->Start()) {
            TracePrint(scope, "robot thread not started\n");
        }
    }
    if (!m_pRecords && m_bTestRecords) {
        m_pRecords = std::make_unique<StationRecords>();
    }
    for (int i = 0; i < kPanelCount; ++i) {
        if (m_workers[static_cast<size_t>(i)]) {
            continue;
        }
        TracePrint(scope, "Create MP %d\n", i);
        WorkerParams params;
        params.index = i;
        params.threadFlag = &m_threadFlag;
        params.lib = m_pLib;
        params.resultPanel = GetResultPanel(i);
        params.picturePanel = GetPicturePanel(i);
        params.settings = &m_run;
        params.control = this;
        params.records = m_pRecords ? &m_pRecords->Writer() : nullptr;
        auto worker = MakeMsgThread<CUcrMpThread>(params);
        m_workers[static_cast<size_t>(i)] = worker;
        // The panels find their worker here; every worker exists, those at or
        // above `View Num` stay idle.
        RegisterWorker(i, worker);
        if (!worker->Start()) {
            TracePrint(scope, "MP %d not started\n", i);
        }
    }
}

void CQmvThread::WaitWorkersReady() {
    // A new worker counts as busy until its first restart has cleared its
    // record. A reader that is already plugged in would otherwise meet a busy
    // worker at the first poll and be refused until it is plugged in again.
    const uint32_t begin = StationClock::TickCount();
    const int32_t n = ViewNum();
    for (int32_t i = 0; i < n; ++i) {
        const auto& w = m_workers[static_cast<size_t>(i)];
        while (w && !w->IsIdle() && !w->HasEnded()) {
            if (StationClock::TickCount() - begin >= kWorkerReadyMs) {
                TraceLine("CQmvThread::OnQmvThreadRestart", LOG_CAT_STATION, "MP %d not ready\n",
                          i);
                return;
            }
            StationClock::Sleep(kWaitUiMs);
        }
    }
    // Its restart clears the record once more on the way to its wait for a
    // reader (Normal mode); a reader handed over before that would be lost.
    StationClock::Sleep(kWorkerSettleMs);
}

void CQmvThread::AllThreadQuit() {
    CTraceScope scope("CQmvThread::AllThreadQuit", LOG_CAT_STATION);
    if (m_pRobot) {
        m_pRobot->PostQuit();
    }
    for (const auto& w : m_workers) {
        if (w) {
            w->PostQuit();
        }
    }
    // A worker ends after the handler it is in; ask again until every
    // registered thread has gone.
    int32_t count = 0;
    do {
        StationClock::Sleep(kQuitWaitMs);
        const int lowest = m_threadFlag.LowestRunningWorker();
        if (lowest >= 0 && m_workers[static_cast<size_t>(lowest)]) {
            m_workers[static_cast<size_t>(lowest)]->PostQuit();
        }
        count = m_threadFlag.ThreadCount();
    } while (count > 0);
    StationClock::Sleep(kQuitWaitMs);

    // A thread that had not yet counted itself when the count was read ends
    // at its quit all the same; joining makes sure none is left behind.
    if (m_pRobot) {
        m_pRobot->Join();
        if (GetTarget(StationSlot::Robot) == m_pRobot) {
            RegisterTarget(StationSlot::Robot, nullptr);
        }
        m_pRobot.reset();
    }
    for (int i = 0; i < kPanelCount; ++i) {
        auto& w = m_workers[static_cast<size_t>(i)];
        if (!w) {
            continue;
        }
        w->Join();
        if (GetWorker(i) == w) {
            RegisterWorker(i, nullptr);
        }
        w.reset();
    }
}

void CQmvThread::OnDevicePoll() {
    if (m_nTimerId == 0) {
        if (m_nWatchTimerId != 0) {
            StoppedPoll();
        }
        return;  // stopped: nothing is handed over
    }
    if (m_run.m_mode.m_nPhyType == 1) {
        PcieViewInfo();
        if (IsDraining()) {
            ReportIfDrained();
        }
        return;
    }
    switch (m_run.m_mode.m_nDetectMode) {
        case 0:
        case 2:
            SimplePoll();
            break;
        case 1:
            UsbNormalPoll();
            break;
        default:
            break;
    }
    if (IsDraining()) {
        ReportIfDrained();
    }
}

void CQmvThread::OnDeviceReEnum(uint32_t topologyKey, DevInst oldInst) {
    CTraceScope scope("CQmvThread::OnDeviceReEnum", LOG_CAT_STATION);
    TracePrint(scope, "key %X, old instance %X\n", topologyKey, oldInst);
    DevInst newInst = 0;
    int attempts = 0;
    // The reader leaves the bus when it resets; give it time to come back.
    while (newInst == 0 && attempts < kReEnumAttempts) {
        StationClock::Sleep(kReEnumPeriodMs);
        newInst = Find().FindDevByTopologyKey(topologyKey);
        ++attempts;
    }
    m_nLastReEnumAttempts = attempts;
    if (newInst == 0) {
        TracePrint(scope, "no device at key %X after %d attempts\n", topologyKey, attempts);
        return;
    }
    TracePrint(scope, "new instance %X\n", newInst);
    PostTo(StationSlot::DeviceTree, WM_TREE_REKEY, oldInst, static_cast<intptr_t>(newInst));
    if (oldInst != newInst) {
        ReplaceKnownDevice(oldInst, newInst);
    }
    const int32_t n = ViewNum();
    for (int32_t i = 0; i < n; ++i) {
        const auto& w = m_workers[static_cast<size_t>(i)];
        if (!w) {
            continue;
        }
        // The worker waiting for its reader sees this and goes on.
        if (w->TakeNewInstance(topologyKey, newInst)) {
            break;
        }
    }
}

}  // namespace qmv
