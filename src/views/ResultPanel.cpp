#include "views/ResultPanel.h"

#include "config/StationSettings.h"
#include "platform/Messages.h"
#include "views/ViewIds.h"

namespace qmv::views {

namespace {

// "Stopped — press Restart (Ctrl+R)", the last line of a stopped panel.
constexpr uint32_t IDS_STOPPED_NOTE = 46300;

}  // namespace

void ResultPanelModel::OnMessage(const Msg& msg, ViewHost& host) {
    std::tm now{};
    if (msg.message == WM_RESULT_BEGIN) {
        now = host.LocalTime();
        m_nPicture = kNoPicture;
        m_strLastLog.clear();
    }
    if (ApplyResultMessage(m_text, msg, now, host.Settings().m_mode.m_nViewNum)) {
        return;
    }
    switch (msg.message) {
        case WM_RESULT_PASS:
        case WM_RESULT_FAIL:
            Verdict(msg.message == WM_RESULT_PASS, host);
            // The worker wrote the detail log from the test record before it
            // posted the verdict; the message names it.
            m_strLastLog = msg.Text();
            break;
        case WM_RESULT_PICTURE:
            m_nPicture = static_cast<int>(msg.wParam & 0xFF);
            break;
        case WM_RESULT_INPUT_BEGIN:
            m_bInput = true;
            break;
        case WM_RESULT_INPUT_END:
            m_bInput = false;
            break;
        case WM_CHAR:
            // The text box is read-only: a character only ever reaches the
            // worker, and only while it asks for input.
            if (m_bInput) {
                host.PushKey(m_nIndex, static_cast<char16_t>(msg.wParam & 0xFFFF));
            }
            break;
        default:
            break;  // WM_RESULT_INPUT_FOCUS is the frame's (it owns the focus)
    }
}

void ResultPanelModel::Stopped() {
    m_text.Note(IDS_STOPPED_NOTE);
    m_nPicture = kNoPicture;
    m_bInput = false;
}

void ResultPanelModel::Verdict(bool pass, ViewHost& host) {
    const ModeSettings& modeSettings = host.Settings().m_mode;
    const bool logsEnabled = modeSettings.m_bPassLog == 1 || modeSettings.m_bFailLog == 1;
    m_text.Verdict(pass, logsEnabled, modeSettings.m_strOperatorId, modeSettings.m_strStationId);
    m_nPicture = pass ? kPicturePass : kPictureFail;
}

}  // namespace qmv::views
