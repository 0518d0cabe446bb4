#include "headless/HeadlessFrame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/StationApp.h"
#include "config/SettingsStore.h"
#include "headless/ViewTarget.h"
#include "platform/FileHelpers.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {

using headless::kViewConfig;
using headless::kViewCount;
using headless::kViewFrame;
using headless::kViewPicture0;
using headless::kViewResult0;
using headless::kViewSummary;
using headless::kViewTree;

namespace {
// The console has no screen; placement defaults are those of a full-HD one.
constexpr int32_t kNominalScreenWidth = 1920;
constexpr int32_t kNominalScreenHeight = 1080;
}  // namespace

HeadlessFrame::HeadlessFrame(StationApp& app, std::FILE* out, HeadlessOptions options,
                             std::shared_ptr<op::PanelObserver> observer)
    : m_app(app),
      m_console(out, options.quiet),
      m_options(options),
      m_observer(std::move(observer)),
      m_frame(*this, m_runtime, *this, {.maxReaders = options.maxReaders}) {
    SetName("qmv-frame");
    for (views::ResultPanelModel& panel : m_results) {
        const int index = panel.Index();
        panel.Text().SetListener([this, index](const CResultText& text, size_t from) {
            if (text.IsVisible()) {
                m_console.PanelChanged(index, text, from);
            }
        });
    }
}

void HeadlessFrame::RegisterViews(const std::shared_ptr<HeadlessFrame>& frame) {
    auto target = [&](uint32_t view) {
        return std::make_shared<headless::ViewTarget>(frame, view);
    };
    RegisterTarget(StationSlot::MainFrame, frame);
    RegisterTarget(StationSlot::DeviceTree, target(kViewTree));
    RegisterTarget(StationSlot::ConfigView, target(kViewConfig));
    RegisterTarget(StationSlot::SummaryPanel, target(kViewSummary));
    for (int i = 0; i < kPanelCount; ++i) {
        RegisterResultPanel(i, target(kViewResult0 + static_cast<uint32_t>(i)));
        RegisterPicturePanel(i, target(kViewPicture0 + static_cast<uint32_t>(i)));
    }
}

// --- ViewHost ---------------------------------------------------------------

const CStationSettings& HeadlessFrame::Settings() const {
    return m_app.Settings();
}

void HeadlessFrame::PostToView(uint32_t view, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    Post(views::ToViewMessage(view, message), wParam, lParam);
}

void HeadlessFrame::ReaderFound(int panel, DevInst reader) {
    if (m_observer) {
        m_observer->OnReaderFound(panel, reader);
    }
}

// --- the thread -------------------------------------------------------------

bool HeadlessFrame::InitInstance() {
    CStationSettings& settings = m_app.Settings();
    settings.LoadAtWindowCreation(kNominalScreenWidth, kNominalScreenHeight);
    const ModeSettings& modeSettings = settings.m_mode;
    static constexpr const char* kModes[] = {"Simple", "Normal", "Random"};
    const char* mode = modeSettings.m_nDetectMode >= 0 && modeSettings.m_nDetectMode <= 2
                           ? kModes[modeSettings.m_nDetectMode]
                           : "unknown";
    m_console.Note("QMV " + ProgramVersionTag() + " headless station in " + GetProgramDir());
    m_console.Note(std::string("  mode ") + mode + ", " + std::to_string(modeSettings.m_nViewNum) +
                   " reader(s) at a time, " +
                   std::to_string(settings.m_cardTests.m_cardList.size()) + " card item(s)");
    if (modeSettings.m_bPictureOnly != 0) {
        m_console.Note(
            "  Picture Only is on: the result texts are hidden, only verdicts are "
            "printed (Picture Only=0 in config.ini shows them)");
    }
    m_console.Note("  press Ctrl+C to stop");
    m_frame.ApplyLayout();

    if (m_options.durationSeconds > 0) {
        const double ms = std::min(m_options.durationSeconds * 1000.0, 4.0e9);
        SetTimer(static_cast<uint32_t>(std::max(1.0, std::ceil(ms))),
                 headless::WM_HEADLESS_DURATION);
    }
    StationRuntime::Options runtime;
    runtime.testRecords = !m_app.Command().noRecords;
    if (m_options.startController) {
        if (m_runtime.Start(settings, runtime)) {
            m_frame.Started();
        } else {
            std::fprintf(stderr, "qmv: the controller thread cannot be started\n");
            Post(WM_CLOSE);
        }
    }
    return true;
}

int HeadlessFrame::ExitInstance() {
    m_runtime.End();
    return 0;
}

void HeadlessFrame::OnMessage(const Msg& msg) {
    const uint32_t view = views::ViewOfMessage(msg.message);
    Msg m = msg;
    m.message = views::MessageOfView(msg.message);
    if (view == kViewFrame) {
        OnFrameMessage(m);
    } else if (view == kViewTree) {
        m_tree.OnMessage(m, *this);
    } else if (view == kViewConfig) {
        if (m.message == WM_CONFIGVIEW_REFRESH) {
            m_config.Refresh(m_app.Settings());
            if (m_config.IsVisible()) {
                m_console.ConfigText(m_config.Text());
            }
        }
    } else if (view == kViewSummary) {
        m_summary.OnMessage(m, *this);
    } else if (view >= kViewResult0 && view < kViewResult0 + kPanelCount) {
        OnResultMessage(static_cast<int>(view - kViewResult0), m);
    } else if (view >= kViewPicture0 && view < kViewCount) {
        const int panel = static_cast<int>(view - kViewPicture0);
        const bool readerDone = m_pictures[static_cast<size_t>(panel)].EndsReader(
            m_app.Settings().m_mode.m_nDetectMode, m);
        const std::string line = m_pictures[static_cast<size_t>(panel)].OnMessage(m);
        if (!line.empty()) {
            m_console.Picture(panel, line, m.message == WM_PIC_MARK);
        }
        if (readerDone) {
            m_frame.ReaderDone();
        }
        if (m_observer) {
            m_observer->OnPictureMessage(panel, m);
        }
    }
}

void HeadlessFrame::OnResultMessage(int panel, const Msg& msg) {
    views::ResultPanelModel& view = m_results[static_cast<size_t>(panel)];
    view.OnMessage(msg, *this);
    switch (msg.message) {
        case WM_RESULT_PASS:
        case WM_RESULT_FAIL:
            m_console.Verdict(panel, msg.message == WM_RESULT_PASS, view.IsVisible());
            m_console.DetailLog(panel, view.LastDetailLog());
            if (IsReaderVerdict(msg.message, msg.lParam)) {
                m_frame.ReaderDone();
            }
            break;
        case WM_RESULT_INPUT_FOCUS:
            m_nFocusPanel = panel;
            break;
        default:
            break;
    }
    if (m_observer) {
        m_observer->OnResultMessage(panel, msg);
    }
}

void HeadlessFrame::Close(const std::string& why) {
    if (!m_frame.IsClosing()) {
        m_console.Note(why + "; closing.");
        Post(WM_CLOSE);
    }
}

void HeadlessFrame::OnFrameMessage(const Msg& msg) {
    if (m_frame.OnMessage(msg)) {
        return;
    }
    switch (msg.message) {
        case headless::WM_HEADLESS_DURATION:
            KillTimer(static_cast<uint32_t>(msg.wParam));
            Close("Run time over");
            break;
        case headless::WM_HEADLESS_KEY:
            if (m_nFocusPanel >= 0) {
                PostToView(kViewResult0 + static_cast<uint32_t>(m_nFocusPanel), headless::WM_CHAR,
                           msg.wParam);
            }
            break;
        default:
            break;  // menu and status bar have no console form
    }
}

// --- FrameOutput ------------------------------------------------------------

void HeadlessFrame::ShowLayout(const views::FrameLayout& layout) {
    for (int i = 0; i < kPanelCount; ++i) {
        m_results[static_cast<size_t>(i)].SetVisible(layout.ResultPanelShown(i));
    }
    m_summary.SetVisible(layout.PanelColumnsShown());
    m_config.SetVisible(layout.PanelColumnsShown());
}

void HeadlessFrame::ShowWarning(const std::string& text) {
    m_console.Frame(text);
}

void HeadlessFrame::StationStopping() {
    m_console.Note("Stopping the station...");
}

void HeadlessFrame::StationRestarting() {
    m_console.Note("Restarting the station...");
}

void HeadlessFrame::CloseForReaders(int readers) {
    Close(std::to_string(readers) + " reader(s) tested");
}

void HeadlessFrame::Closed() {
    m_console.Summary(m_summary.ConsoleSummary());
    m_app.Settings().SaveAtWindowDestruction();
    RegisterTarget(StationSlot::MainFrame, nullptr);
    PostQuit();
}

}  // namespace qmv
