#include "engine/UcrMpThread.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>

#include "config/StationSettings.h"
#include "discovery/SysfsAttr.h"
#include "engine/ReaderRecorder.h"
#include "engine/StationControl.h"
#include "engine/ThreadFlag.h"
#include "engine/UcrMpThreadImpl.h"
#include "engine/VerdictOutputs.h"
#include "flow/FlowTexts.h"
#include "flow/ResultCode.h"
#include "log/Trace.h"
#include "platform/DevNodeRegistry.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/ResultMessages.h"
#include "records/RecordWriter.h"

namespace qmv {

namespace {

constexpr int32_t kModeSimple = 0;
constexpr int32_t kModeNormal = 1;
constexpr int32_t kModeRandom = 2;
constexpr int32_t kPhyPcie = 1;

// Poll periods of the Normal chain: the reader prompts (also their
// animation rate) and the wait for the tree item.
constexpr uint32_t kReaderPollMs = 1024;
constexpr uint32_t kTreeItemPollMs = 16;

constexpr int32_t kAnimFrames = 4;

// How long a retested reader whose first phase failed is watched for leaving
// the bus, and how often.
constexpr uint32_t kRetestGoneMs = 2000;
constexpr uint32_t kRetestGonePollMs = 100;

// How long a verdict waits for its test record to reach the disk before the
// panel shows it all the same (the record stays queued and is written).
constexpr std::chrono::milliseconds kRecordCommitWait{2000};

// The run's settings when the worker was given none.
const CStationSettings& DefaultSettings() {
    static const CStationSettings settings;
    return settings;
}

}  // namespace

CUcrMpThread::CUcrMpThread(const WorkerParams& params)
    : m_nIndex(params.index),
      m_pThreadFlag(params.threadFlag),
      m_pSettings(params.settings),
      m_pControl(params.control),
      m_pResultPanel(params.resultPanel),
      m_pPicturePanel(params.picturePanel),
      m_pRecords(params.records),
      m_pRecorder(std::make_unique<CReaderRecorder>(m_nIndex, m_pResultPanel.get(),
                                                    [this] { return ViewNum(); })),
      m_impl(std::make_unique<Impl>(*this, params.lib, params.threadFlag)) {}

PostTarget* CUcrMpThread::ResultPanel() {
    // Through the recorder: every panel message is also the record's.
    return m_pRecorder.get();
}

CUcrMpThread::~CUcrMpThread() {
    // The handlers use the members below; the thread must be gone first.
    QuitAndJoin();
}

// ------------------------------------------------------------ thread entry

bool CUcrMpThread::InitInstance() {
    m_random.SeedWithTime();
    // The first message is queued before the worker shows in the registry,
    // so a quit sent to a registered worker always comes after it.
    if (m_nIndex < ViewNum()) {
        Post(WM_MP_RESTART);
    }
    if (m_pThreadFlag != nullptr) {
        m_pThreadFlag->Register(m_nIndex);
    }
    return true;
}

int CUcrMpThread::ExitInstance() {
    // The channel is never left open between steps; make sure of it anyway.
    m_impl->ctx.zu.ZUFun_Close();
    if (m_pThreadFlag != nullptr) {
        m_pThreadFlag->Unregister(m_nIndex);
    }
    TraceLine("CUcrMpThread::ExitInstance", LOG_CAT_MP, "CUcrMpThread::ExitInstance %d \n",
              m_nIndex);
    return 0;
}

void CUcrMpThread::OnMessage(const Msg& msg) {
    switch (msg.message) {
        case WM_MP_RESTART:
            OnMpRestart();
            break;
        case WM_MP_SET_TREE_ITEM:
            OnSetTreeItem(msg.wParam);
            break;
        case WM_MP_NORMAL_RESTART:
            OnNormalMpRestart();
            break;
        case WM_MP_WAIT_READER_PRESENT:
            OnWaitReaderPresent();
            break;
        case WM_MP_NORMAL_TEST_CHIP:
            OnNormalMpTestChip();
            break;
        case WM_MP_WAIT_READER_ABSENT:
            OnWaitReaderAbsent();
            break;
        default:
            OnModeMessage(msg);
            break;
    }
}

// ------------------------------------------------------------ settings

int32_t CUcrMpThread::DetectMode() const {
    return (m_pSettings != nullptr ? *m_pSettings : DefaultSettings()).m_mode.m_nDetectMode;
}

int32_t CUcrMpThread::ViewNum() const {
    return (m_pSettings != nullptr ? *m_pSettings : DefaultSettings()).m_mode.m_nViewNum;
}

int32_t CUcrMpThread::PhyType() {
    return (m_pSettings != nullptr ? *m_pSettings : DefaultSettings()).m_mode.m_nPhyType;
}

bool CUcrMpThread::IsFileTestSelected() {
    const CardTestSettings& dlg =
        (m_pSettings != nullptr ? *m_pSettings : DefaultSettings()).m_cardTests;
    return dlg.m_bQuickFormat == 1 || dlg.m_bCopyFileFlag == 1 || dlg.m_bCopyDirFlag == 1;
}

// ------------------------------------------------------------ shared steps

bool CUcrMpThread::IsStopRequested() {
    return m_pThreadFlag != nullptr && m_pThreadFlag->IsStopRequested();
}

void CUcrMpThread::PostErrorText(uint32_t textId) {
    m_nLastErrorText = textId;
    PostResult(WM_RESULT_ERROR, textId);
    if (m_bDeferCodes) {
        m_deferredCodes.emplace_back(false, static_cast<int32_t>(textId));
    } else {
        NoteErrorLine(static_cast<int32_t>(textId));
    }
}

void CUcrMpThread::PostWarningText(uint32_t textId) {
    PostResult(WM_RESULT_WARNING, textId);
}

void CUcrMpThread::PostStepFail(uint32_t textId) {
    PostResult(WM_RESULT_ITEM_FAIL, textId);
    if (m_bDeferCodes) {
        m_deferredCodes.emplace_back(true, static_cast<int32_t>(textId));
    } else {
        NoteStepFailure(static_cast<int32_t>(textId));
    }
}

void CUcrMpThread::NoteVerdictDeviceNumber() {
    const std::optional<std::string> path = m_impl->ctx.devices.PathOf(RecordedDevInst());
    m_nVerdictDevnum.store(path ? ReadUsbDeviceNumber(SysfsRoot(), *path) : 0,
                           std::memory_order_release);
}

void CUcrMpThread::MarkVerdictGiven() {
    m_bVerdictGiven.store(true, std::memory_order_release);
}

void CUcrMpThread::DropDeferredCodes() {
    m_bDeferCodes = false;
    m_deferredCodes.clear();
}

void CUcrMpThread::NoteDeferredCodes() {
    m_bDeferCodes = false;
    for (const auto& [step, code] : m_deferredCodes) {
        if (step) {
            NoteStepFailure(code);
        } else {
            NoteErrorLine(code);
        }
    }
    m_deferredCodes.clear();
}

void CUcrMpThread::PostRobot(uint32_t message, uintptr_t wParam) {
    PostTo(StationSlot::Robot, message, wParam, 0);
}

bool CUcrMpThread::HasSummaryPanel() {
    return GetTarget(StationSlot::SummaryPanel) != nullptr;
}

uint32_t CUcrMpThread::TopologyKey() {
    std::lock_guard lock(m_lockDev);
    return m_devInfo.m_topologyKey;
}

void CUcrMpThread::SetReaderInstance(DevInst inst) {
    std::lock_guard lock(m_lockDev);
    m_devInfo.m_devInst = inst;
}

void CUcrMpThread::PostController(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    PostTo(StationSlot::Controller, message, wParam, lParam);
}

void CUcrMpThread::IncrementResetCount() {
    if (m_pControl != nullptr) {
        m_pControl->IncrementResetCount();
    }
}

void CUcrMpThread::DecrementResetCount() {
    if (m_pControl != nullptr) {
        m_pControl->DecrementResetCount();
    }
}

DevInst CUcrMpThread::RecordedDevInst() {
    std::lock_guard lock(m_lockDev);
    return m_devInfo.m_devInst;
}

void CUcrMpThread::PostPicture(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (m_pPicturePanel) {
        m_pPicturePanel->Post(message, wParam, lParam);
    }
}

void CUcrMpThread::PushKey(char16_t c) {
    m_impl->ctx.keys.Push(c);
}

int CUcrMpThread::TakeSnapshot(const CStationSettings& run, ImageSettings& issuer) {
    if (m_config.GetMpConfig(run, issuer) == 0) {
        return 0;
    }
    m_config.DumpMpConfig();
    return 1;
}

void CUcrMpThread::HandOver(const CDevInfo& reader, bool retest) {
    {
        std::lock_guard lock(m_lockDev);
        m_devInfo.m_hubInst = reader.m_hubInst;
        m_devInfo.m_devInst = reader.m_devInst;
        m_devInfo.m_iPort = reader.m_iPort;
        m_devInfo.m_topologyKey = reader.m_topologyKey;
        // The reader's IDs as it came, for its test record.
        m_devInfo.m_vid = reader.m_vid;
        m_devInfo.m_pid = reader.m_pid;
        m_bRetest = retest;
    }
    m_eventStart.Set();
}

CDevInfo CUcrMpThread::DevRecordNow() const {
    std::lock_guard lock(m_lockDev);
    return m_devInfo;
}

void CUcrMpThread::SetDevRecord(const CDevInfo& record) {
    std::lock_guard lock(m_lockDev);
    m_devInfo = record;
}

bool CUcrMpThread::HoldsReader(DevInst inst) const {
    std::lock_guard lock(m_lockDev);
    return m_devInfo.m_devInst == inst;
}

bool CUcrMpThread::TakeNewInstance(uint32_t topologyKey, DevInst inst) {
    std::lock_guard lock(m_lockDev);
    if (m_devInfo.m_topologyKey != topologyKey) {
        return false;
    }
    m_devInfo.m_devInst = inst;
    return true;
}

void CUcrMpThread::ResetDevRecord() {
    {
        std::lock_guard lock(m_lockDev);
        m_devInfo = CDevInfo{};
        m_bRetest = false;
    }
    m_impl->ctx.ch.m_devInst = 0;
    m_nInsertAnim = 0;
    m_nRemoveAnim = 0;
    // Before the busy event: the next reader may be handed over at once.
    m_nVerdictDevnum.store(0, std::memory_order_release);
    m_bVerdictGiven.store(false, std::memory_order_release);
    m_eventBusy.Reset();
    m_impl->ctx.ClearCardMemory();
}

int32_t CUcrMpThread::ProbeReader() {
    MpFlowContext& ctx = m_impl->ctx;
    const ChannelClosedAtEnd closeChannel(ctx.zu);
    ctx.ch.m_devInst = RecordedDevInst();
    return ctx.mp.MP_OpenScsiDev() == 1 ? 1 : 0;
}

TestRecord CUcrMpThread::CommitRecord(TestRecord::Verdict verdict, uint32_t cancelTextId) {
    CReaderRecorder::Reader reader;
    reader.stationId = m_config.m_strStationId;
    reader.operatorId = m_config.m_strOperatorId;
    reader.logsEnabled = m_config.m_bVerdictLogs == 1;
    reader.mode = DetectMode();
    reader.cancelTextId = cancelTextId;
    {
        std::lock_guard lock(m_lockDev);
        reader.topologyKey = m_devInfo.m_topologyKey;
        if (m_devInfo.m_vid != 0xFFFF) {
            reader.vid = m_devInfo.m_vid;
        }
        if (m_devInfo.m_pid != 0xFFFF) {
            reader.pid = m_devInfo.m_pid;
        }
    }
    // The numbers the snapshot issued for this reader, used or not.
    const std::pair<int32_t, const std::string*> issued[] = {
        {m_config.m_bUpdateFF, &m_config.m_strFlashSn},
        {m_config.m_bUpdateEE, &m_config.m_strEepromSn},
        {m_config.m_bUpdateSector, &m_config.m_strSectorSn},
    };
    const char* const kinds[] = {"flash", "eeprom", "sector"};
    for (size_t i = 0; i < std::size(issued); ++i) {
        if (issued[i].first == 1 && !issued[i].second->empty()) {
            reader.serials.push_back({kinds[i], *issued[i].second});
        }
    }
    TestRecord record = m_pRecorder->TakeRecord(verdict, reader);
    if (m_pRecords == nullptr) {
        return record;  // a station without test records
    }
    const std::string& id = record.recordId;
    const RecordWriter::CommitResult result = m_pRecords->Commit(record, kRecordCommitWait);
    switch (result.outcome) {
        case RecordWriter::Outcome::Committed:
            TraceLine("CUcrMpThread::CommitRecord", LOG_CAT_MP, "MP %d record %s written\n",
                      m_nIndex, id.c_str());
            break;
        case RecordWriter::Outcome::Kept:
            // On disk in the spill journal: the verdict may be shown.
            TraceLine("CUcrMpThread::CommitRecord", LOG_CAT_MP,
                      "MP %d record %s kept in %s until the database takes it%s%s\n", m_nIndex,
                      id.c_str(), m_pRecords->SpillPath().c_str(), result.error.empty() ? "" : ": ",
                      result.error.c_str());
            break;
        case RecordWriter::Outcome::TimedOut:
            TraceLine("CUcrMpThread::CommitRecord", LOG_CAT_MP,
                      "MP %d record %s waits in memory for the database%s%s\n", m_nIndex,
                      id.c_str(), result.error.empty() ? "" : ": ", result.error.c_str());
            break;
        case RecordWriter::Outcome::Failed:
            TraceLine("CUcrMpThread::CommitRecord", LOG_CAT_MP, "MP %d record %s not written: %s\n",
                      m_nIndex, id.c_str(), result.error.c_str());
            WarnRecordsOnce(result.error);
            break;
    }
    return record;
}

void CUcrMpThread::ReportVerdict(const TestRecord& record) {
    const bool pass = record.verdict == TestRecord::Verdict::Pass;
    // The panel shows the verdict and learns where its detail log went.
    PostResultText(pass ? WM_RESULT_PASS : WM_RESULT_FAIL, WriteRecordDetailLog(record, m_config));
    if (m_hTreeItem != 0) {
        PostTo(StationSlot::DeviceTree, pass ? WM_TREE_MARK_PASS : WM_TREE_MARK_FAIL, m_hTreeItem,
               0);
    }
    PostTo(StationSlot::SummaryPanel, WM_SUMMARY_COUNT, pass ? 1 : 0, 0);
    PostResultLog(pass);
}

void CUcrMpThread::PostResultLog(bool pass) {
    // The station result code as the verdict leaves it: the simple log's
    // number, whatever another worker fails with before the robot writes it.
    PostTo(StationSlot::Robot, WM_ROBOT_RESULT_LOG, pass ? 1 : 0,
           g_nResultCode.load(std::memory_order_relaxed));
}

void CUcrMpThread::Advance(int32_t& frame) {
    if (++frame > kAnimFrames) {
        frame = 1;
    }
}

// ------------------------------------------------------------ Normal chain

void CUcrMpThread::OnMpRestart() {
    const int32_t mode = DetectMode();
    if (mode == kModeNormal) {
        // 0x446 clears the panels and the record itself. Clearing here as well
        // would make the worker idle twice: a reader handed over between the
        // two would lose its record and never be released.
        Post(WM_MP_NORMAL_RESTART);
        return;
    }
    PostResult(WM_RESULT_BEGIN, 0);
    PostPicture(WM_PIC_CLEAR, 0);
    m_hTreeItem = 0;
    ResetDevRecord();
    switch (mode) {
        case kModeSimple:
            Post(WM_MP_SIMPLE_RESTART);
            break;
        case kModeRandom:
            Post(WM_MP_RANDOM_RESTART);
            break;
        default:
            break;
    }
}

void CUcrMpThread::OnSetTreeItem(uintptr_t item) {
    m_hTreeItem = item;
}

void CUcrMpThread::OnNormalMpRestart() {
    PostResult(WM_RESULT_BEGIN, 0);
    PostPicture(WM_PIC_CLEAR, 0);
    m_hTreeItem = 0;
    ResetDevRecord();
    Post(WM_MP_WAIT_READER_PRESENT);
}

void CUcrMpThread::OnWaitReaderPresent() {
    // A stop is followed by the controller's quit: nothing more to wait for.
    if (IsStopRequested()) {
        return;
    }
    if (!m_eventStart.IsSet()) {
        const uint32_t prompt =
            PhyType() == kPhyPcie ? IDS_INSERT_PCIE_READER : IDS_INSERT_USB_READER;
        if (m_nInsertAnim == 0) {
            PostResult(WM_RESULT_WAIT_PORT, prompt, m_nIndex);
            PostResult(WM_RESULT_PICTURE, kPictureWaitReader);
        } else {
            PostResult(WM_RESULT_DOTS, static_cast<uintptr_t>(m_nInsertAnim - 1));
        }
        Advance(m_nInsertAnim);
        m_eventStart.Wait(kReaderPollMs);
        Post(WM_MP_WAIT_READER_PRESENT);
        return;
    }
    m_eventBusy.Set();
    m_pRecorder->MarkStart();  // the reader's test time starts now
    PostResult(WM_RESULT_PICTURE, kPictureNone);
    uint32_t key = 0;
    DevInst inst = 0;
    {
        std::lock_guard lock(m_lockDev);
        key = m_devInfo.m_topologyKey;
        inst = m_devInfo.m_devInst;
    }
    TraceLine("CUcrMpThread::OnWaitReaderPresent", LOG_CAT_MP, "Detect Reader Present:%08x\n", key);
    PostTo(StationSlot::DeviceTree, WM_TREE_READER_PRESENT, key, static_cast<intptr_t>(inst));
    PostTo(StationSlot::DeviceTree, WM_TREE_FIND_READER, 0, m_nIndex);
    Post(WM_MP_NORMAL_TEST_CHIP);
}

void CUcrMpThread::OnNormalMpTestChip() {
    if (m_hTreeItem == 0) {
        if (IsStopRequested()) {
            return;
        }
        if (!m_eventStart.IsSet()) {
            // The reader went before the tree answered: nothing to test.
            Post(WM_MP_WAIT_READER_ABSENT);
            return;
        }
        StationClock::Sleep(kTreeItemPollMs);
        Post(WM_MP_NORMAL_TEST_CHIP);
        return;
    }
    CTraceScope scope("CUcrMpThread::OnNormalMpTestChip", LOG_CAT_MP);
    const uint8_t port = static_cast<uint8_t>(TopologyKey() & 0xFF);
    const bool comPort = m_config.m_bComPort == 1;
    bool retest = false;
    {
        std::lock_guard lock(m_lockDev);
        retest = m_bRetest;
    }
    if (!retest) {
        SignalTestStart(port);
    }
    // The result codes of this reader count only once it has a verdict of
    // its own: a test the station stops is no failure of the reader.
    m_bDeferCodes = true;
    m_nLastErrorText = 0;
    const int32_t result = RunPhases(retest, port);
    NoteVerdictDeviceNumber();
    if (result == kRetestCancelled) {
        // A reader that had passed was being pulled when the station
        // restarted: no verdict, neither on screen nor to the line equipment.
        TracePrint(scope, "retested reader left the bus: cancelled\n");
        DropDeferredCodes();
        CommitRecord(TestRecord::Verdict::Cancel, IDS_RETEST_CANCELLED);
        PostWarningText(IDS_RETEST_CANCELLED);
        MarkVerdictGiven();
        Post(WM_MP_WAIT_READER_ABSENT);
        return;
    }
    if (result != 1 && IsStopRequested()) {
        // Stopped by the station (a stop, a restart, the close): the panel
        // keeps its FAIL, the record says cancelled, the line equipment and
        // the station's result code hear nothing.
        TracePrint(scope, "test stopped by the station: cancelled\n");
        // A step the stop cut short may have failed with a fault of its own
        // ("Reset Device Fail!"); the panel's last word is why it ended.
        if (m_nLastErrorText != IDS_USER_CANCEL) {
            PostErrorText(IDS_USER_CANCEL);
        }
        DropDeferredCodes();
        CommitRecord(TestRecord::Verdict::Cancel, IDS_USER_CANCEL);
        PostResult(WM_RESULT_FAIL, 0, kResultStopped);
        MarkVerdictGiven();
        return;
    }
    NoteDeferredCodes();
    // On disk before the panel or the line equipment learns the verdict.
    const TestRecord record =
        CommitRecord(result == 1 ? TestRecord::Verdict::Pass : TestRecord::Verdict::Fail);
    if (result != 1 && comPort && !IsStopRequested()) {
        PostRobot(WM_ROBOT_COM_SIGNAL, static_cast<uint8_t>(3 * port));
    }
    ReportVerdict(record);
    PostTo(StationSlot::SummaryPanel, WM_SUMMARY_END_TIME, StationClock::TickCount(), m_nIndex);
    // Only once every view has been told: a draining station closes when no
    // reader is under test, and its frame must have counted this one.
    MarkVerdictGiven();
    Post(WM_MP_WAIT_READER_ABSENT);
}

void CUcrMpThread::SignalTestStart(uint8_t port) {
    if (GetTarget(StationSlot::Robot) == nullptr) {
        return;
    }
    if (m_config.m_bComPort == 1) {
        PostRobot(WM_ROBOT_COM_SIGNAL, static_cast<uint8_t>(3 * (port - 1) + 1));
    }
    PostRobot(WM_ROBOT_CLEAR_LOGS, 0);
}

bool CUcrMpThread::ReaderOnBus() {
    if (!m_eventStart.IsSet()) {
        return false;  // the controller saw it go
    }
    const std::optional<std::string> path = m_impl->ctx.devices.PathOf(RecordedDevInst());
    struct stat st {};
    return path && ::stat((SysfsRoot() + "/" + *path).c_str(), &st) == 0;
}

int32_t CUcrMpThread::RunPhases(bool retest, uint8_t port) {
    using Phase = int32_t (CMpFlow8::*)();
    static constexpr std::array<Phase, 8> kPhases = {
        &CMpFlow8::MP_Phase1, &CMpFlow8::MP_Phase2, &CMpFlow8::MP_Phase3, &CMpFlow8::MP_Phase4,
        &CMpFlow8::MP_Phase5, &CMpFlow8::MP_Phase6, &CMpFlow8::MP_Phase7, &CMpFlow8::MP_Phase8,
    };
    int32_t result = 0;
    for (size_t i = 0; i < kPhases.size(); ++i) {
        // The openers accept only interfaces of the reader the controller
        // recorded; it may have rebound it since the last phase.
        m_impl->ctx.ch.m_devInst = RecordedDevInst();
        result = (m_impl->flow.*kPhases[i])();
        if (i == 0 && retest) {
            if (result == 0 && !IsStopRequested()) {
                // An open fails a moment before the reader's node leaves the
                // bus; give a reader on its way out that moment.
                const uint32_t begin = StationClock::TickCount();
                bool onBus = ReaderOnBus();
                while (onBus && StationClock::TickCount() - begin < kRetestGoneMs) {
                    StationClock::Sleep(kRetestGonePollMs);
                    onBus = ReaderOnBus();
                }
                if (!onBus) {
                    return kRetestCancelled;
                }
            }
            SignalTestStart(port);
        }
        if (result == 0) {
            break;
        }
    }
    return result;
}

void CUcrMpThread::OnWaitReaderAbsent() {
    if (IsStopRequested()) {
        return;
    }
    if (!m_eventStart.IsSet()) {
        // The controller saw the reader go.
        PostTo(StationSlot::DeviceTree, WM_TREE_READER_ABSENT, 0,
               static_cast<intptr_t>(RecordedDevInst()));
        Post(WM_MP_NORMAL_RESTART);
        return;
    }
    const uint32_t prompt = PhyType() == kPhyPcie ? IDS_REMOVE_PCIE_READER : IDS_REMOVE_USB_READER;
    if (m_nRemoveAnim == 0) {
        PostResult(WM_RESULT_WAIT_PORT, prompt, m_nIndex);
    } else {
        PostResult(WM_RESULT_DOTS, static_cast<uintptr_t>(m_nRemoveAnim - 1));
    }
    Advance(m_nRemoveAnim);
    StationClock::Sleep(kReaderPollMs);
    Post(WM_MP_WAIT_READER_ABSENT);
}

// ------------------------------------------------------------ station tables

bool PushWorkerKey(int index, char16_t c) {
    const auto worker = std::dynamic_pointer_cast<CUcrMpThread>(GetWorker(index));
    if (!worker) {
        return false;
    }
    worker->PushKey(c);
    return true;
}

}  // namespace qmv
