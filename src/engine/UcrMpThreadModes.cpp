// The Simple and Random chains of the worker.
#include "config/StationSettings.h"
#include "engine/ReaderRecorder.h"
#include "engine/UcrMpThreadImpl.h"
#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"

namespace qmv {

namespace {

// Poll periods: the Simple steps and the Random restart, the Random watch.
constexpr uint32_t kSimplePollMs = 32;
constexpr uint32_t kRandomPollMs = 128;
// A card step counts as failed only when both tries return 0.
constexpr int kCardTestAttempts = 2;
// Sent in place of a result in WM_PIC_MARK, to take a failed step's mark off before that step is
// repeated.
constexpr intptr_t kMarkCleared = 255;

// Returns a reference to the live settings, not to the worker's snapshot, so two calls can see
// different values if the settings change in between. Without settings, one shared default object
// is used, which lives as long as the program.
const CStationSettings& LiveOrDefault(const CStationSettings* settings) {
    static const CStationSettings defaults;
    return settings != nullptr ? *settings : defaults;
}

}  // namespace

// Each handler does one short piece of work and then posts the message of the next piece, or its
// own again to poll. The step result travels in wParam through the waiting messages, because the
// handlers keep no local state between messages.
void CUcrMpThread::OnModeMessage(const Msg& msg) {
    switch (msg.message) {
        case WM_MP_SIMPLE_RESTART:
            OnSimpleMpRestart();
            break;
        case WM_MP_SIMPLE_EFUSE:
        case WM_MP_SIMPLE_FLASH:
        case WM_MP_SIMPLE_EEPROM:
            OnSimpleChipStep(msg.message);
            break;
        case WM_MP_SIMPLE_TEST_CHIP:
            OnSimpleMpTestChip();
            break;
        case WM_MP_WAIT_CARD_PRESENT:
            OnWaitCardPresent();
            break;
        case WM_MP_SIMPLE_TEST_CARD:
            OnSimpleMpTestCard();
            break;
        case WM_MP_WAIT_CARD_ABSENT:
            OnWaitCardAbsent(msg.wParam);
            break;
        case WM_MP_SIMPLE_WAIT_READER_ABSENT:
        case WM_MP_SIMPLE_WAIT_READER_ABSENT_FINAL:
            OnSimpleWaitReaderAbsent(msg.message, msg.wParam);
            break;
        case WM_MP_RANDOM_RESTART:
            OnRandomMpRestart();
            break;
        case WM_MP_RANDOM_WAIT_READER:
            OnRandomWaitReaderPresent();
            break;
        case WM_MP_RANDOM_PREPARE:
            OnRandomMpPrepare();
            break;
        case WM_MP_RANDOM_SCAN_SLOTS:
            OnRandomMpScanSlots();
            break;
        case WM_MP_RANDOM_CARD:
            OnRandomMpCard();
            break;
        default:
            break;
    }
}

void CUcrMpThread::ClearForRestart() {
    PostResult(WM_RESULT_BEGIN, 0);
    PostPicture(WM_PIC_CLEAR, 0);
    m_hTreeItem = 0;
    ResetDevRecord();
}

// ------------------------------------------------------------ Simple chain

uint32_t CUcrMpThread::SimpleChipMessage() const {
    const ImageSettings& chip = LiveOrDefault(m_pSettings).m_images;
    if (chip.m_bCheckEfuse == 1 || chip.m_bUpdateEfuse == 1) {
        return WM_MP_SIMPLE_EFUSE;
    }
    if (chip.m_bCheckFlash == 1 || chip.m_bUpdateFlash == 1) {
        return WM_MP_SIMPLE_FLASH;
    }
    if (chip.m_bCheckEeprom == 1 || chip.m_bUpdateEeprom == 1) {
        return WM_MP_SIMPLE_EEPROM;
    }
    return 0;
}

bool CUcrMpThread::SimpleDeviceCheckOn() const {
    const FirmwareCheckSettings& fw = LiveOrDefault(m_pSettings).m_firmwareChecks;
    return fw.m_bCheckVidPid == 1 || fw.m_bCheckMaxLun == 1 || fw.m_bCheckFw == 1 ||
           fw.m_bCheckUsbSpeed == 1 || fw.m_bCheckModeSel == 1;
}

void CUcrMpThread::OnSimpleMpRestart() {
    // Until the controller hands a reader over, the handler only sleeps and posts itself again.
    // The sequence is built after the hand-over, so it follows the settings of that moment.
    if (!m_eventStart.IsSet()) {
        StationClock::Sleep(kSimplePollMs);
        Post(WM_MP_SIMPLE_RESTART);
        return;
    }
    // From here IsIdle() is false even if the start event is reset, until the busy event is reset
    // too.
    m_eventBusy.Set();
    const uint32_t chipMessage = SimpleChipMessage();
    SimpleChipSteps chip;
    chip.efuse = chipMessage == WM_MP_SIMPLE_EFUSE;
    chip.flash = chipMessage == WM_MP_SIMPLE_FLASH;
    chip.eeprom = chipMessage == WM_MP_SIMPLE_EEPROM;
    chip.deviceCheck = SimpleDeviceCheckOn();
    // The same chipMessage shapes the sequence and picks the first message below, so step 0 and
    // the first handler to run agree.
    m_impl->simple.SimpleMp_BuildSteps(chip);
    if (chipMessage != 0) {
        Post(chipMessage);
    } else if (chip.deviceCheck) {
        Post(WM_MP_SIMPLE_TEST_CHIP);
    } else {
        Post(WM_MP_WAIT_CARD_PRESENT);
    }
}

void CUcrMpThread::OnSimpleChipStep(uint32_t message) {
    // Returning without posting anything is what ends the chain on a stop; the waits and steps
    // after a restart all do the same.
    if (IsStopRequested()) {
        return;
    }
    if (ProbeReader() == 0) {
        StationClock::Sleep(kSimplePollMs);
        Post(message);
        return;
    }
    CMpFlow8::SimpleChip chip = CMpFlow8::SimpleChip::Efuse;
    if (message == WM_MP_SIMPLE_FLASH) {
        chip = CMpFlow8::SimpleChip::Flash;
    } else if (message == WM_MP_SIMPLE_EEPROM) {
        chip = CMpFlow8::SimpleChip::Eeprom;
    }
    // The channel holds its own copy of the device instance, so it is refreshed from the record
    // before the flow uses the reader.
    m_impl->ctx.ch.m_devInst = RecordedDevInst();
    const int32_t result = m_impl->flow.MP_SimpleChipStep(chip);
    // The mark must go out before SimpleStepDone, which moves m_nStepIndex on to the next step.
    PostPicture(WM_PIC_MARK, m_impl->simple.m_nStepIndex, result);
    if (result == 0) {
        // A failed step first waits for the reader to leave. The 0 in wParam then reaches
        // SimpleStepDone, which repeats the same step for the next reader.
        Post(WM_MP_SIMPLE_WAIT_READER_ABSENT, 0);
    } else {
        SimpleStepDone(result);
    }
}

void CUcrMpThread::OnSimpleMpTestChip() {
    if (IsStopRequested()) {
        return;
    }
    if (ProbeReader() == 0) {
        StationClock::Sleep(kSimplePollMs);
        Post(WM_MP_SIMPLE_TEST_CHIP);
        return;
    }
    m_impl->ctx.ch.m_devInst = RecordedDevInst();
    const int32_t result = m_impl->flow.MP_Phase3();
    PostPicture(WM_PIC_MARK, m_impl->simple.m_nStepIndex, result);
    if (result == 0) {
        Post(WM_MP_SIMPLE_WAIT_READER_ABSENT, 0);
    } else {
        SimpleStepDone(result);
    }
}

void CUcrMpThread::OnWaitCardPresent() {
    if (IsStopRequested()) {
        return;
    }
    m_impl->ctx.ch.m_devInst = RecordedDevInst();
    if (m_impl->simple.SimpleMp_IsCardPresent() == 1) {
        // Cleared per card, before its test, so each card step starts with fresh logs.
        PostRobot(WM_ROBOT_CLEAR_LOGS, 0);
        Post(WM_MP_SIMPLE_TEST_CARD);
        return;
    }
    StationClock::Sleep(kSimplePollMs);
    Post(WM_MP_WAIT_CARD_PRESENT);
}

void CUcrMpThread::OnSimpleMpTestCard() {
    // A stop that came while the card was being detected: the card is
    // not tested, so nothing is marked after the stop.
    if (IsStopRequested()) {
        return;
    }
    CMpSimple& simple = m_impl->simple;
    const uint32_t began = StationClock::TickCount();
    m_impl->ctx.ch.m_devInst = RecordedDevInst();
    m_impl->flow.MP_SimplePhase1();
    int32_t result = 0;
    for (int attempt = 0; attempt < kCardTestAttempts; ++attempt) {
        result = simple.SimpleMp_TestCard();
        if (result != 0) {
            break;
        }
        if (attempt + 1 < kCardTestAttempts) {
            StationClock::Sleep(kSimplePollMs);
        }
    }
    PostPicture(WM_PIC_MARK, simple.m_nStepIndex, result);
    if (simple.m_nCardIndex < m_config.m_cardList.size()) {
        const auto type = static_cast<uint32_t>(m_config.m_cardList[simple.m_nCardIndex].cardType);
        m_pRecorder->NoteStep(IDS_CARD_STEP_BASE + type, result != 0,
                              static_cast<int64_t>(StationClock::TickCount() - began));
    }
    Post(WM_MP_WAIT_CARD_ABSENT, static_cast<uintptr_t>(result));
}

void CUcrMpThread::OnWaitCardAbsent(uintptr_t result) {
    if (IsStopRequested()) {
        return;
    }
    if (m_impl->simple.SimpleMp_IsCardAbsent() == 1) {
        SimpleStepDone(static_cast<int32_t>(result));
        return;
    }
    StationClock::Sleep(kSimplePollMs);
    Post(WM_MP_WAIT_CARD_ABSENT, result);
}

void CUcrMpThread::OnSimpleWaitReaderAbsent(uint32_t message, uintptr_t result) {
    if (IsStopRequested()) {
        return;
    }
    if (ProbeReader() == 1) {
        StationClock::Sleep(kSimplePollMs);
        Post(message, result);
        return;
    }
    // After a failed chip step the sequence continues with the carried result; the FINAL message
    // means all steps are done, and falls through to the end of the cycle.
    if (message == WM_MP_SIMPLE_WAIT_READER_ABSENT) {
        SimpleStepDone(static_cast<int32_t>(result));
        return;
    }
    if (m_config.m_bUpdateFF == 1 || m_config.m_bUpdateEE == 1) {
        m_impl->flow.MP_Phase8();
    }
    // The next reader gets a snapshot of its own, with the next serial
    // numbers: the controller hands the worker over again once it is idle.
    m_eventStart.Reset();
    PostTo(StationSlot::Controller, WM_QMV_SINGLE_BEGIN, 0, 0);
    Post(WM_MP_RESTART);
}

void CUcrMpThread::SimpleStepDone(int32_t result) {
    CMpSimple& simple = m_impl->simple;
    if (result == 0) {
        CommitRecord(TestRecord::Verdict::Fail);
        PostResultLog(false);
        PostPicture(WM_PIC_MARK, simple.m_nStepIndex, kMarkCleared);
        SimpleNextStep(0);
        return;
    }
    const uint32_t chipSteps =
        static_cast<uint32_t>(simple.m_bHasChipProgStep + simple.m_bHasChipTestStep);
    if (simple.m_nStepIndex >= chipSteps) {
        ++simple.m_nCardIndex;
    }
    ++simple.m_nStepIndex;
    SimpleNextStep(result);
}

void CUcrMpThread::SimpleNextStep(int32_t result) {
    const CMpSimple& simple = m_impl->simple;
    if (simple.m_nStepIndex < simple.m_nStepTotal) {
        if (simple.m_bHasChipProgStep == 1 && simple.m_nStepIndex == 0) {
            const uint32_t chipMessage = SimpleChipMessage();
            Post(chipMessage != 0 ? chipMessage : WM_MP_SIMPLE_EFUSE);
        } else if (simple.m_bHasChipTestStep == 1 &&
                   simple.m_nStepIndex == static_cast<uint32_t>(simple.m_bHasChipProgStep)) {
            Post(WM_MP_SIMPLE_TEST_CHIP);
        } else {
            Post(WM_MP_WAIT_CARD_PRESENT);
        }
        return;
    }
    CommitRecord(TestRecord::Verdict::Pass);
    PostResultLog(true);
    if (simple.m_bHasChipProgStep == 1 || simple.m_bHasChipTestStep == 1) {
        Post(WM_MP_SIMPLE_WAIT_READER_ABSENT_FINAL, static_cast<uintptr_t>(result));
    } else {
        Post(WM_MP_RESTART);
    }
}

// ------------------------------------------------------------ Random chain

void CUcrMpThread::OnRandomMpRestart() {
    // Runs on every idle poll as well, not just once per reader.
    ClearForRestart();
    if (!m_eventStart.IsSet()) {
        StationClock::Sleep(kSimplePollMs);
        Post(WM_MP_RANDOM_RESTART);
        return;
    }
    m_eventBusy.Set();
    PostPicture(WM_PIC_ADD, kPictureWaitReader);
    CMpRandom& random = m_impl->random;
    random.m_nRandomState = CMpRandom::kStateStart;
    // The random handlers post whatever m_nRandomNextMsg holds, so it has to be set before each
    // Post.
    random.m_nRandomNextMsg = WM_MP_RANDOM_WAIT_READER;
    Post(random.m_nRandomNextMsg);
}

void CUcrMpThread::OnRandomWaitReaderPresent() {
    if (IsStopRequested()) {
        return;
    }
    CMpRandom& random = m_impl->random;
    if (ProbeReader() == 0) {
        StationClock::Sleep(kRandomPollMs);
        // State and next message are left as they are, so this repeats the same wait.
        Post(random.m_nRandomNextMsg);
        return;
    }
    random.m_nRandomState = CMpRandom::kStateReader;
    random.m_nRandomNextMsg = WM_MP_RANDOM_PREPARE;
    Post(random.m_nRandomNextMsg);
}

void CUcrMpThread::OnRandomMpPrepare() {
    if (IsStopRequested()) {
        return;
    }
    CMpRandom& random = m_impl->random;
    random.m_nRandomState = CMpRandom::kStatePrepared;
    random.m_nRandomNextMsg = WM_MP_RANDOM_SCAN_SLOTS;
    Post(random.m_nRandomNextMsg);
}

void CUcrMpThread::OnRandomMpScanSlots() {
    if (IsStopRequested()) {
        return;
    }
    CMpRandom& random = m_impl->random;
    m_impl->ctx.ch.m_devInst = RecordedDevInst();
    random.RandomMp_ShowUsbSpeed();
    random.RandomMp_ScanSlots();
    random.m_nRandomState = CMpRandom::kStateScanned;
    random.m_nRandomNextMsg = WM_MP_RANDOM_CARD;
    Post(random.m_nRandomNextMsg);
}

void CUcrMpThread::OnRandomMpCard() {
    if (IsStopRequested()) {
        return;
    }
    if (ProbeReader() == 0) {
        TraceLine("CUcrMpThread::OnRandomMpCard", LOG_CAT_MP, "Reader is Absent.\n");
        // If the start event is still set, the restart goes straight back to waiting for a reader;
        // otherwise it waits for a new hand-over.
        Post(WM_MP_RANDOM_RESTART);
        return;
    }
    CMpRandom& random = m_impl->random;
    random.RandomMp_Step();
    // Posts the message left in m_nRandomNextMsg after the step, which the slot scan had set to
    // this handler's own. There is no sleep in this handler.
    Post(random.m_nRandomNextMsg);
}

}  // namespace qmv
