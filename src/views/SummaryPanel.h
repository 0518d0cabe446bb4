#pragma once

#include "log/ResultText.h"
#include "platform/PostTarget.h"
#include "views/ViewHost.h"

namespace qmv::views {

// The summary panel without a window: header, PASS and FAIL counts, last and
// average test time (the shared summary model). A second, always visible
// copy of the model keeps the counts for the console's final summary even
// when the panel itself is hidden (`Picture Only`).
class SummaryPanelModel {
public:
    void SetVisible(bool visible) { m_summary.SetVisible(visible); }
    void OnMessage(const Msg& msg, ViewHost& host);

    CSummaryText& Summary() { return m_summary; }
    const CSummaryText& Summary() const { return m_summary; }
    const CSummaryText& ConsoleSummary() const { return m_console; }

private:
    CSummaryText m_summary;
    CSummaryText m_console;
};

}  // namespace qmv::views
