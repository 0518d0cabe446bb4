#include "views/SummaryPanel.h"

#include "config/SettingsStore.h"
#include "platform/BuildInfo.h"
#include "platform/Messages.h"
#include "views/ViewIds.h"

namespace qmv::views {

void SummaryPanelModel::OnMessage(const Msg& msg, ViewHost& host) {
    const auto w = static_cast<uint32_t>(msg.wParam);
    const auto l = static_cast<uint32_t>(msg.lParam);
    for (CSummaryText* s : {&m_summary, &m_console}) {
        switch (msg.message) {
            case WM_SUMMARY_BEGIN:
                // The model writes the counters and time lines right after
                // the header, as the panel's two posts to itself would.
                s->Begin(ProgramVersionTag(), BuildDateText());
                break;
            case WM_SUMMARY_COUNT:
                s->Count(w);
                break;
            case WM_SUMMARY_START_TIME:
                s->StartTime(w, l);
                break;
            case WM_SUMMARY_END_TIME:
                s->EndTime(w, l);
                break;
            case WM_SUMMARY_TIME:
                s->TimeLine();
                break;
            default:
                break;
        }
    }
    if (msg.message == WM_SUMMARY_END_TIME) {
        host.PostToView(kViewSummary, WM_SUMMARY_TIME);
    }
}

}  // namespace qmv::views
