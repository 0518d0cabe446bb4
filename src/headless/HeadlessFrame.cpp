#include "headless/HeadlessFrame.h"

#include <cstdarg>
#include <string>

#include "app/QmvApp.h"
#include "config/SettingsStore.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {

namespace {
// The console has no screen; placement defaults are those of a full-HD one.
constexpr int32_t kNominalScreenWidth = 1920;
constexpr int32_t kNominalScreenHeight = 1080;
}  // namespace

HeadlessFrame::HeadlessFrame(CQMV_2010App& app, std::FILE* out) : m_app(app), m_out(out) {
    SetName("qmv-frame");
}

void HeadlessFrame::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(m_out, format, args);
    va_end(args);
    std::fflush(m_out);
}

bool HeadlessFrame::InitInstance() {
    m_app.Settings().LoadAtWindowCreation(kNominalScreenWidth, kNominalScreenHeight);
    const CAdvnPage& advn = m_app.Settings().m_advn;
    static constexpr const char* kModes[] = {"Simple", "Normal", "Random"};
    const char* mode =
        advn.m_nDetectMode >= 0 && advn.m_nDetectMode <= 2 ? kModes[advn.m_nDetectMode] : "unknown";
    Print("QMV %s headless station in %s\n", ProgramVersionTag().c_str(), GetProgramDir().c_str());
    Print("  mode %s, %d reader(s) at a time, %zu card item(s)\n", mode, advn.m_nViewNum,
          m_app.Settings().m_dlg1.m_cardList.size());
    Print("  press Ctrl+C to stop\n");
    return true;
}

int HeadlessFrame::ExitInstance() {
    return 0;
}

void HeadlessFrame::OnMessage(const Msg& msg) {
    switch (msg.message) {
        case WM_CLOSE:
            // The controller ends first; its exit posts WM_FRAME_CLOSE_NOW.
            if (TargetPtr controller = GetTarget(StationSlot::Controller)) {
                if (!m_bClosing) {
                    Print("Stopping the station...\n");
                }
                controller->Post(WM_QUIT);
            } else {
                Post(WM_FRAME_CLOSE_NOW);
            }
            m_bClosing = true;
            break;
        case WM_FRAME_CLOSE_NOW:
            RegisterTarget(StationSlot::Controller, nullptr);
            m_app.Settings().SaveAtWindowDestruction();
            RegisterTarget(StationSlot::MainFrame, nullptr);
            PostQuit();
            break;
        case WM_FRAME_WARNING:
            Print("Warning: %s\n",
                  std::string(LoadText(static_cast<uint32_t>(msg.wParam))).c_str());
            break;
        case WM_FRAME_PORT_WARNING:
            if (msg.wParam == 0) {
                Print("Warning: This HUB Port is Not Available!\n");
            } else {
                Print("Warning: This HUB Port(%x) is Not Available!\n",
                      static_cast<unsigned>(msg.wParam));
            }
            break;
        default:
            break;  // layout, title, menu and status bar have no console form
    }
}

}  // namespace qmv
