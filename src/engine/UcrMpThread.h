#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "discovery/DevInfo.h"
#include "flow/MpFlowHost.h"
#include "flow/UcrMpConfig.h"
#include "platform/ManualResetEvent.h"
#include "platform/MsgThread.h"
#include "platform/StationTables.h"
#include "reader/WorkerRandom.h"
#include "records/TestRecord.h"

namespace qmv {

class CReaderRecorder;
class CThreadFlag;
class RecordWriter;
class StationControl;
struct CStationSettings;
struct ZuLibTable;

// What the controller gives a worker when it creates it.
struct WorkerParams {
    int index = 0;                      // 0-7
    CThreadFlag* threadFlag = nullptr;  // registry and stop flag
    ZuLibTable* lib = nullptr;          // the reader library, shared by all workers
    TargetPtr resultPanel;              // m_pResultPanel
    TargetPtr picturePanel;             // m_pPicturePanel
    // The run's settings, unchanged while the worker lives.
    const CStationSettings* settings = nullptr;
    // The controller's reset counter, for the steps that reset the reader
    // (chip programming); may be null while no such step exists.
    StationControl* control = nullptr;
    // Where the verdicts' test records go; null: none are kept.
    RecordWriter* records = nullptr;
};

// One worker: the thread that drives one reader through its test, one
// message handler per step. The controller hands a reader over through the
// start event, after writing the snapshot and four fields of the device record
// (and the reader's IDs, for its test record).
//
// Normal mode (`Detect Mode` 1): WM_MP_RESTART -> WM_MP_NORMAL_RESTART ->
// WM_MP_WAIT_READER_PRESENT (polls the start event, 1024 ms) ->
// WM_MP_NORMAL_TEST_CHIP (waits for the tree item, runs the phases, reports
// PASS or FAIL) -> WM_MP_WAIT_READER_ABSENT (until the controller resets the
// start event) -> WM_MP_NORMAL_RESTART.
//
// Simple mode (`Detect Mode` 0, worker 0 only): WM_MP_SIMPLE_RESTART builds
// the step sequence; each step is a chip step (WM_MP_SIMPLE_EFUSE, _FLASH,
// _EEPROM, _TEST_CHIP) or a card step (WM_MP_WAIT_CARD_PRESENT ->
// WM_MP_SIMPLE_TEST_CARD -> WM_MP_WAIT_CARD_ABSENT), marked PASS or FAIL on
// the picture panel; a failed step is repeated once the reader or the card
// is taken out. After the last step the cycle starts again (after the reader
// is taken out when the sequence has chip steps).
//
// Random mode (`Detect Mode` 2, worker 0 only): WM_MP_RANDOM_RESTART ->
// WM_MP_RANDOM_WAIT_READER -> WM_MP_RANDOM_PREPARE -> WM_MP_RANDOM_SCAN_SLOTS
// (one picture per card slot) -> WM_MP_RANDOM_CARD, repeated every 128 ms
// while the reader answers: a card inserted into any slot is tested once and
// its picture marked.
//
// Other threads talk to it only by posted messages, the two events, the
// hand-over calls below (each under the record's lock) and PushKey(). The
// device tree answers
// WM_TREE_FIND_READER (lParam = the worker's index, which is also its result
// panel's) by posting WM_MP_SET_TREE_ITEM to GetWorker(index).
class CUcrMpThread : public MsgThread, public MpFlowHost {
public:
    explicit CUcrMpThread(const WorkerParams& params);
    ~CUcrMpThread() override;

    int Index() const { return m_nIndex; }

    // Hand-over between controller and worker. Idle: neither event is set.
    ManualResetEvent& StartEvent() { return m_eventStart; }
    ManualResetEvent& BusyEvent() { return m_eventBusy; }
    bool IsIdle() const { return !m_eventStart.IsSet() && !m_eventBusy.IsSet(); }
    // A reader is handed over and has no verdict yet (any thread). After its
    // verdict the worker only waits for the reader to be taken away.
    bool HasReaderInTest() const {
        return m_eventStart.IsSet() && !m_bVerdictGiven.load(std::memory_order_acquire);
    }
    // The bus's number of the reader when its verdict was decided (after any
    // reset of its test); 0 before that or when none could be read.
    uint32_t VerdictDeviceNumber() const {
        return m_nVerdictDevnum.load(std::memory_order_acquire);
    }

    // The controller's side of a hand-over, while the worker is idle: the
    // snapshot the next reader is tested by (1, or 0 when the settings cannot
    // give one), then the reader itself, which sets the start event.
    // `retest`: the reader was plugged in before the station restarted.
    int TakeSnapshot(const CStationSettings& run, ImageSettings& issuer);
    void HandOver(const CDevInfo& reader, bool retest);
    // The snapshot as taken; `AdjustSnapshot` changes it before the hand-over
    // (tests stand in for settings that way).
    const CUcrMpConfig& Snapshot() const { return m_config; }
    void AdjustSnapshot(const std::function<void(CUcrMpConfig&)>& adjust) { adjust(m_config); }

    // The device record (any thread; the worker clears it when its reader
    // has gone). `SetDevRecord` replaces it as a whole: a Simple run starts
    // with an empty one.
    CDevInfo DevRecordNow() const;
    void SetDevRecord(const CDevInfo& record);
    // Whether the record holds this reader.
    bool HoldsReader(DevInst inst) const;
    // The reader at `topologyKey` came back from a reset as `inst`: the
    // worker waiting for it goes on. False when no reader of this worker sits
    // there.
    bool TakeNewInstance(uint32_t topologyKey, DevInst inst);
    // The controller's reset counter (null when it gave none).
    StationControl* Control() const { return m_pControl; }

    // A character typed for this worker (barcode entry); any thread. The
    // front end pushes only while the worker's panel asks for input.
    void PushKey(char16_t c);

    // WorkerServices
    // With test records on, the panel's messages pass through the recorder.
    PostTarget* ResultPanel() override;
    void PostErrorText(uint32_t textId) override;
    void PostWarningText(uint32_t textId) override;
    bool IsReaderAssigned() override { return m_eventStart.IsSet(); }
    int32_t PhyType() override;
    bool IsFileTestSelected() override;
    int32_t Rand() override { return m_random.Next(); }

    // MpFlowHost
    bool IsStopRequested() override;
    void PostStepFail(uint32_t textId) override;
    void PostRobot(uint32_t message, uintptr_t wParam) override;
    bool HasSummaryPanel() override;
    uint32_t TopologyKey() override;
    DevInst ReaderInstance() override { return RecordedDevInst(); }
    void SetReaderInstance(DevInst inst) override;
    void PostController(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void IncrementResetCount() override;
    void DecrementResetCount() override;
    void PostPicture(uint32_t message, uintptr_t wParam, intptr_t lParam = 0) override;

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void OnMessage(const Msg& msg) override;

private:
    struct Impl;

    // Handlers of the Normal chain.
    void OnMpRestart();
    void OnSetTreeItem(uintptr_t item);
    void OnNormalMpRestart();
    void OnWaitReaderPresent();
    void OnNormalMpTestChip();
    void OnWaitReaderAbsent();

    // Handlers of the Simple and Random chains (UcrMpThreadModes.cpp).
    void OnModeMessage(const Msg& msg);
    void OnSimpleMpRestart();
    void OnSimpleChipStep(uint32_t message);
    void OnSimpleMpTestChip();
    void OnWaitCardPresent();
    void OnSimpleMpTestCard();
    void OnWaitCardAbsent(uintptr_t result);
    void OnSimpleWaitReaderAbsent(uint32_t message, uintptr_t result);
    void SimpleStepDone(int32_t result);
    void SimpleNextStep(int32_t result);
    // The message of the sequence's chip-programming step (0 when none),
    // by the run's settings.
    uint32_t SimpleChipMessage() const;
    bool SimpleDeviceCheckOn() const;
    void OnRandomMpRestart();
    void OnRandomWaitReaderPresent();
    void OnRandomMpPrepare();
    void OnRandomMpScanSlots();
    void OnRandomMpCard();
    // Clears the panels and the record, as a restart does.
    void ClearForRestart();

    // Shared steps.
    void ResetDevRecord();
    int32_t ProbeReader();
    // The test record of a verdict, committed before the panel may show it
    // (waiting a bounded time for the disk; not kept by a station without
    // test records). `cancelTextId` names why a cancelled test has no verdict.
    TestRecord CommitRecord(TestRecord::Verdict verdict, uint32_t cancelTextId = 0);
    // The outputs of a committed pass or fail: its detail log, the panel,
    // the tree, the summary and the robot thread's simple log.
    void ReportVerdict(const TestRecord& record);
    // The robot thread writes the simple log of a verdict.
    void PostResultLog(bool pass);
    // The line equipment learns that a test begins: the start signal, and
    // the simple logs of the last verdict are cleared.
    void SignalTestStart(uint8_t port);
    // The phases 1 to 8 in order until one returns 0; the last one's result,
    // or kRetestCancelled when a retested reader left the bus during phase 1.
    // A retest sends the start signal only once phase 1 is over.
    static constexpr int32_t kRetestCancelled = -1;
    int32_t RunPhases(bool retest, uint8_t port);
    // Whether the recorded reader is still on the bus.
    bool ReaderOnBus();
    // The reader's verdict is decided: its bus number as it is now (after
    // any reset of its test), for the controller to tell it from another.
    void NoteVerdictDeviceNumber();
    // The verdict has been recorded and told to every view.
    void MarkVerdictGiven();
    // The result codes held back while a reader is under test: noted at
    // its verdict, dropped when it has none (stopped, retest cancelled).
    void NoteDeferredCodes();
    void DropDeferredCodes();

    // The reader's device instance as the controller recorded it.
    DevInst RecordedDevInst();
    // Next frame of a prompt animation: 1, 2, 3, 4, 1 ...
    static void Advance(int32_t& frame);
    int32_t DetectMode() const;
    int32_t ViewNum() const;

    const int m_nIndex;
    CThreadFlag* const m_pThreadFlag;
    const CStationSettings* const m_pSettings;
    StationControl* const m_pControl;
    const TargetPtr m_pResultPanel;
    const TargetPtr m_pPicturePanel;
    RecordWriter* const m_pRecords;
    const std::unique_ptr<CReaderRecorder> m_pRecorder;  // always there
    ManualResetEvent m_eventStart{false};
    ManualResetEvent m_eventBusy{true};
    mutable std::mutex m_lockDev;
    CDevInfo m_devInfo;
    bool m_bRetest = false;
    // Set once the reader handed over has its verdict; cleared with the
    // record, before the worker becomes idle again.
    std::atomic<bool> m_bVerdictGiven{false};
    std::atomic<uint32_t> m_nVerdictDevnum{0};
    CUcrMpConfig m_config;
    WorkerRandom m_random;

    // Worker thread only.
    uintptr_t m_hTreeItem = 0;
    int32_t m_nInsertAnim = 0;
    int32_t m_nRemoveAnim = 0;
    bool m_bDeferCodes = false;
    uint32_t m_nLastErrorText = 0;  // the last error line of the test under way
    std::vector<std::pair<bool, int32_t>> m_deferredCodes;  // {failed step?, text id}

    std::unique_ptr<Impl> m_impl;  // the flows, channel, buffers and key queue
};

// Hands a typed character to worker `index` of the station tables; false
// when there is no such worker.
bool PushWorkerKey(int index, char16_t c);

}  // namespace qmv
