#pragma once

#include <cstdint>
#include <string>

#include "log/ResultText.h"
#include "platform/PostTarget.h"
#include "views/ViewHost.h"

namespace qmv::views {

// One result panel without a window: the running result text of its worker's
// reader (the shared model of every front end), the big picture, the barcode
// and the keyboard input flag. Messages append to the text only while the
// panel is visible. The panel only shows: the detail log of a verdict is the
// worker's, written from the test record before the verdict is posted.
class ResultPanelModel {
public:
    // Pictures beyond the guidance table.
    static constexpr int kNoPicture = -1;
    static constexpr int kPicturePass = 100;
    static constexpr int kPictureFail = 101;

    explicit ResultPanelModel(int index) : m_nIndex(index) {}

    int Index() const { return m_nIndex; }
    void SetVisible(bool visible) { m_text.SetVisible(visible); }
    bool IsVisible() const { return m_text.IsVisible(); }

    // Handles one result-panel message (or a typed WM_CHAR).
    void OnMessage(const Msg& msg, ViewHost& host);
    // The station was stopped: the text ends with the note that says so, the
    // picture goes and no key is taken any more.
    void Stopped();
    // Whether the panel waits for a reader to be plugged in: its dots do not
    // move meanwhile (the text model's rule, kept by every copy of the text).
    bool WaitsForReader() const { return m_text.WaitsForReader(); }

    CResultText& Text() { return m_text; }
    const CResultText& Text() const { return m_text; }
    int Picture() const { return m_nPicture; }
    bool InputFlag() const { return m_bInput; }
    // The detail log of the last verdict; empty when none was written.
    const std::string& LastDetailLog() const { return m_strLastLog; }

private:
    void Verdict(bool pass, ViewHost& host);

    const int m_nIndex;
    CResultText m_text;
    int m_nPicture = kNoPicture;
    bool m_bInput = false;  // typed characters go to the worker
    std::string m_strLastLog;
};

}  // namespace qmv::views
