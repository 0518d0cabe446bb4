#include "views/FrameModel.h"

#include <algorithm>

#include "app/StationCommands.h"
#include "config/SettingsStore.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"
#include "views/ViewHost.h"
#include "views/ViewIds.h"

namespace qmv::views {

namespace {

constexpr const char* kTitle = "Korvane Quillmark";
constexpr uint32_t IDS_VERSION_LABEL = 42231;  // "QMV Version %S"
constexpr uint32_t IDS_PORT_NOT_AVAILABLE = 46303;
constexpr uint32_t IDS_PORT_X_NOT_AVAILABLE = 46304;  // "This HUB Port(%x) is Not Available!"
constexpr uint32_t IDS_RANDOM_PICTURES_ONLY = 46310;
constexpr int32_t kRandomMode = 2;

}  // namespace

FrameModel::FrameModel(ViewHost& host, StationCommands& station, FrameOutput& out, Options options)
    : m_host(host),
      m_station(station),
      m_out(out),
      m_options(options),
      m_readerLimit(options.maxReaders) {}

bool FrameModel::OnMessage(const Msg& msg) {
    switch (msg.message) {
        case WM_CLOSE:
            Close();
            return true;
        case WM_FRAME_CLOSE_NOW:
            // The controller has ended (or none ran): its thread is waited
            // for and the reader library freed before the frame closes.
            m_station.Finish();
            m_bClosed = true;
            m_out.Closed();
            return true;
        case WM_FRAME_VIEWS_INIT:
            ViewsInitialised();
            return true;
        case WM_FRAME_LAYOUT:
            ApplyLayout();
            return true;
        case WM_FRAME_TITLE:
            m_out.ShowTitle(Title());
            return true;
        case WM_FRAME_WARNING:
            m_out.ShowWarning(std::string(LoadText(static_cast<uint32_t>(msg.wParam))));
            return true;
        case WM_FRAME_TEXT_WARNING:
            // A warning whose text names something, such as a directory.
            m_out.ShowWarning(msg.Text());
            return true;
        case WM_FRAME_PORT_WARNING:
            m_out.ShowWarning(msg.wParam == 0 ? std::string(LoadText(IDS_PORT_NOT_AVAILABLE))
                                              : FormatText(IDS_PORT_X_NOT_AVAILABLE,
                                                           static_cast<unsigned>(msg.wParam)));
            return true;
        case WM_FRAME_DRAINED:
            m_out.CloseForReaders(m_readerLimit.Count());
            return true;
        case WM_FRAME_RESTART:
            // A stop and a restart (SIGUSR1), as the configuration command
            // brackets its sheet.
            if (m_station.Runs() && !m_bClosing) {
                m_out.StationRestarting();
                m_station.Stop();
                Restart();
            }
            return true;
        case WM_FRAME_STOPPED:
            Stopped();
            return true;
        default:
            return false;
    }
}

bool FrameModel::Close() {
    if (m_bClosed) {
        return true;
    }
    if (m_bClosing) {
        return false;  // one close sequence at a time
    }
    m_bClosing = true;
    // A sheet that waited for a stop opens no more: the station is ending.
    m_bSheetAfterStop = false;
    if (m_station.Runs()) {
        m_out.StationStopping();
    }
    m_out.ShowState();
    // The controller stops every test; its exit posts WM_FRAME_CLOSE_NOW.
    if (!m_station.Close()) {
        m_host.PostToView(kViewFrame, WM_FRAME_CLOSE_NOW);
    }
    return false;
}

void FrameModel::Restart() {
    m_station.Restart();
    m_bTesting = true;
    m_out.ShowState();
}

void FrameModel::Stop() {
    m_station.Stop();
    m_bTesting = false;
    m_out.ShowState();
}

void FrameModel::OpenSheetAfterStop() {
    if (m_bClosing) {
        return;
    }
    // No worker or controller step runs while the settings change.
    if (m_station.Runs()) {
        m_bSheetAfterStop = true;
        m_station.Stop();
    } else {
        m_out.OpenSheet();
    }
}

void FrameModel::SheetClosed() {
    m_station.Restart();
    m_bTesting = true;
    m_out.ShowTitle(Title());
    m_out.ShowState();
}

void FrameModel::ReaderDone() {
    if (m_readerLimit.ReaderDone(m_bClosing, m_station)) {
        m_out.CloseForReaders(m_readerLimit.Count());
    }
}

void FrameModel::ViewsInitialised() {
    // A restart: whatever stopped the station is over, and a test cycle runs
    // (a stop that came late must not leave Stop off).
    bool changed = m_bStopped;
    m_bStopped = false;
    if (!m_bClosing && !m_bTesting) {
        m_bTesting = true;
        changed = true;
    }
    if (changed) {
        m_out.ShowState();
    }
    m_host.PostToView(kViewFrame, WM_FRAME_LAYOUT);
    m_host.PostToView(kViewFrame, WM_FRAME_TITLE);
    m_host.PostToView(kViewConfig, WM_CONFIGVIEW_REFRESH);
}

void FrameModel::Stopped() {
    if (!m_bClosing) {
        // Every worker has ended: nothing is tested until Restart.
        m_bStopped = true;
        m_bTesting = false;
        m_out.ShowStopped();
        m_out.ShowState();
    }
    if (m_bSheetAfterStop) {
        m_bSheetAfterStop = false;
        m_out.OpenSheet();
    }
}

FrameLayout FrameModel::Layout() const {
    const ModeSettings& modeSettings = m_host.Settings().m_mode;
    FrameLayout layout;
    layout.positions = std::clamp<int32_t>(modeSettings.m_nViewNum, 1, kPanelCount);
    layout.pictureOnly = modeSettings.m_bPictureOnly != 0;
    if (m_options.randomModeShowsPicturesOnly && modeSettings.m_nDetectMode == kRandomMode &&
        !layout.pictureOnly) {
        // Random mode writes nothing but its date line into the result
        // panels: its cards are marked on the picture panels (the sheet
        // always sets Picture Only for this mode).
        layout.pictureOnly = true;
        layout.pictureOnlyTaken = true;
    }
    return layout;
}

void FrameModel::ApplyLayout() {
    const FrameLayout layout = Layout();
    if (layout.pictureOnlyTaken && !m_bPictureOnlyWarned) {
        m_bPictureOnlyWarned = true;
        m_out.ShowWarning(std::string(LoadText(IDS_RANDOM_PICTURES_ONLY)));
    }
    m_out.ShowLayout(layout);
}

FrameTitle FrameModel::Title() const {
    FrameTitle t;
    t.title = kTitle;
    const std::string& loaded = m_host.Settings().m_mode.m_strLoadIni;
    if (!loaded.empty()) {
        const size_t cut = loaded.find_last_of("/\\");
        t.label = cut == std::string::npos ? loaded : loaded.substr(cut + 1);
    } else {
        t.label = std::string(LoadText(IDS_VERSION_LABEL));
        const size_t at = t.label.find("%S");
        if (at != std::string::npos) {
            t.label.replace(at, 2, ProgramVersionTag());
        }
    }
    return t;
}

}  // namespace qmv::views
