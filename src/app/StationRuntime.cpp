#include "app/StationRuntime.h"
#include "engine/UcrMpThread.h"
#include "platform/Messages.h"

#include "app/QmvThread.h"
#include "config/SerialJournal.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/FrameText.h"
#include "platform/StationTables.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr uint32_t IDS_FORMAT_LABEL_RULE = 46212;
constexpr uint32_t IDS_FORMAT_LABEL_INVALID = 46213;
constexpr uint32_t IDS_SERIAL_EMPTY_TO_COUNT = 46240;
constexpr uint32_t IDS_STANDARD_READER_LIBRARY = 46500;

// Settings that would fail every reader, said before the first one does: a
// config.ini edited by hand can hold what the sheet refuses.
void WarnOfSettingsThatFailEveryReader(const CStationSettings& settings, CTraceScope& scope) {
    const CardTestSettings& cards = settings.m_cardTests;
    if (cards.m_bQuickFormat == 1 && !IsValidFormatLabel(cards.m_strFormatLabel)) {
        const std::string text =
            FormatText(IDS_FORMAT_LABEL_INVALID, cards.m_strFormatLabel.c_str(),
                       std::string(LoadText(IDS_FORMAT_LABEL_RULE)).c_str());
        TracePrint(scope, "%s\n", text.c_str());
        PostFrameTextWarning(text);
    }
    // A counting mode cannot count on from an empty number: every update
    // would fail with "No Serial Number Available!".
    const ImageSettings& chips = settings.m_images;
    const struct {
        int32_t update;
        const std::string& serial;
        int32_t mode;
        SerialKind kind;
        const char* modeKey;
        const char* name;
    } updates[] = {
        {chips.m_bUpdateFlash, chips.m_strFlashSn, chips.m_nFlashSnMode, SerialKind::Flash,
         "FF SNMode", "FLASH"},
        {chips.m_bUpdateEeprom, chips.m_strEepromSn, chips.m_nEepromSnMode, SerialKind::Eeprom,
         "EE SNMode", "EEPROM"},
        {chips.m_bUpdateSector, chips.m_strSectorSn, chips.m_nSectorSnMode, SerialKind::Sector,
         "Sector SNMode", "Sector"},
    };
    for (const auto& u : updates) {
        if (u.update == 1 && u.serial.empty() && (u.mode == 1 || u.mode == 2)) {
            const std::string text =
                FormatText(IDS_SERIAL_EMPTY_TO_COUNT, std::string(SerialNumberKey(u.kind)).c_str(),
                           u.modeKey, u.mode, u.name);
            TracePrint(scope, "%s\n", text.c_str());
            PostFrameTextWarning(text);
        }
    }
}

}  // namespace

StationRuntime::~StationRuntime() {
    End();
}

bool StationRuntime::Start(CStationSettings& settings) {
    return Start(settings, Options{});
}

bool StationRuntime::Start(CStationSettings& settings, const Options& options) {
    std::lock_guard lock(m_mu);
    if (m_controller) {
        return false;
    }
    CTraceScope scope("StationRuntime::Start", LOG_CAT_STATION);
    // The binding exists before any worker does: each gets it at creation.
    if (g_pZuLib == nullptr) {
        g_pZuLib = new ZuLibTable;
        m_bOwnsLibrary = true;
    }
    std::string problem;
    if (options.libraryDir.empty()) {
        ZULib_Load(*g_pZuLib, &problem);
    } else {
        ZULib_LoadFrom(*g_pZuLib, options.libraryDir, &problem);
    }
    std::string missing;
    ZULib_Resolve(*g_pZuLib, &missing);
    if (problem.empty()) {
        problem = missing;
    }
    if (!problem.empty()) {
        // The station runs on, every reader operation failing; the operator
        // learns why once, not from each reader's failure.
        PostFileWarningOnce(problem, problem);
    } else if (CurrentReaderLibrary() == ReaderLibrary::Standard) {
        // Said before the first reader fails a chip step for want of a chip
        // the library can talk to. Once a run, not at every restart.
        const std::string text =
            FormatText(IDS_STANDARD_READER_LIBRARY, (ZuLibDirectory() + kZuLibFileName).c_str());
        TracePrint(scope, "%s\n", text.c_str());
        PostFileWarningOnce("standard reader library", text);
    }
    WarnOfSettingsThatFailEveryReader(settings, scope);

    auto controller = MakeMsgThread<CQmvThread>(settings, g_pZuLib);
    controller->SetTestRecords(options.testRecords);
    RegisterTarget(StationSlot::Controller, controller);
    if (!controller->Start()) {
        TracePrint(scope, "controller thread not started\n");
        RegisterTarget(StationSlot::Controller, nullptr);
        return false;
    }
    m_controller = std::move(controller);
    m_pLive = &settings;
    return true;
}

void StationRuntime::SettingsChanged() {
    std::lock_guard lock(m_mu);
    if (m_controller && m_pLive != nullptr) {
        m_controller->SetNextSettings(*m_pLive);
    }
}

void StationRuntime::CopyIssuedSerials() {
    std::lock_guard lock(m_mu);
    if (m_controller && m_pLive != nullptr) {
        m_controller->CopyIssuedSerialsTo(*m_pLive);
    }
}

void StationRuntime::RefuseNewReaders() {
    std::lock_guard lock(m_mu);
    if (m_controller) {
        m_controller->RefuseNewReaders();
    }
}

void StationRuntime::End() {
    std::shared_ptr<CQmvThread> controller;
    bool freeLibrary = false;
    {
        std::lock_guard lock(m_mu);
        controller = std::move(m_controller);
        freeLibrary = m_bOwnsLibrary;
        m_bOwnsLibrary = false;
    }
    if (controller) {
        // Quitting runs the controller's exit, which stops the station; a
        // controller that has ended already only needs its thread joined.
        controller->PostQuit();
        controller->Join();
        // The numbers the run issued reach the live settings, which the exit
        // save writes.
        if (m_pLive != nullptr) {
            controller->CopyIssuedSerialsTo(*m_pLive);
        }
        if (GetTarget(StationSlot::Controller) == controller) {
            RegisterTarget(StationSlot::Controller, nullptr);
        }
        controller.reset();
    }
    // No thread calls into the library any more.
    if (freeLibrary && g_pZuLib != nullptr) {
        ZULib_Free(*g_pZuLib);
        delete g_pZuLib;
        g_pZuLib = nullptr;
    }
}

bool StationRuntime::IsStarted() const {
    std::lock_guard lock(m_mu);
    return m_controller != nullptr;
}

std::shared_ptr<CQmvThread> StationRuntime::Controller() const {
    std::lock_guard lock(m_mu);
    return m_controller;
}

bool StationRuntime::Runs() const {
    return GetTarget(StationSlot::Controller) != nullptr;
}

void StationRuntime::Restart() {
    SettingsChanged();
    PostTo(StationSlot::Controller, WM_QMV_RESTART);
}

void StationRuntime::Stop() {
    PostTo(StationSlot::Controller, WM_QMV_STOP);
}

bool StationRuntime::Close() {
    TargetPtr controller = GetTarget(StationSlot::Controller);
    if (!controller) {
        return false;
    }
    RefuseNewReaders();
    controller->Post(WM_QUIT);
    return true;
}

void StationRuntime::Finish() {
    End();
    // A stand-in controller of a test as well.
    RegisterTarget(StationSlot::Controller, nullptr);
}

bool StationRuntime::Drain() {
    TargetPtr controller = GetTarget(StationSlot::Controller);
    if (!controller) {
        return false;
    }
    controller->Post(WM_QMV_DRAIN);
    return true;
}

std::optional<WorkerDevice> StationRuntime::WorkerDeviceOf(int index) const {
    const TargetPtr target = GetWorker(index);
    auto* worker = dynamic_cast<CUcrMpThread*>(target.get());
    if (worker == nullptr) {
        return std::nullopt;
    }
    const CDevInfo rec = worker->DevRecordNow();
    return WorkerDevice{rec.m_devInst, rec.m_hubInst, rec.m_iPort};
}

bool StationRuntime::PushKey(int index, char16_t key) {
    return PushWorkerKey(index, key);
}

void StationRuntime::PostToWorker(int index, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (const TargetPtr worker = GetWorker(index)) {
        worker->Post(message, wParam, lParam);
    }
}

}  // namespace qmv
