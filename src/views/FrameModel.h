#pragma once

#include <cstdint>
#include <string>

#include "platform/PostTarget.h"
#include "views/ReaderLimit.h"

namespace qmv {
class StationCommands;
}

namespace qmv::views {

class ViewHost;

// Which views a frame shows, from `View Num` and `Picture Only`: Picture
// Only shows the picture column alone; otherwise the tree and the
// configuration summary (the left column), `View Num` result panels and the
// summary panel (the middle column).
struct FrameLayout {
    int positions = 1;              // reader positions in use, 1-8
    bool pictureOnly = false;       // the picture column alone
    bool pictureOnlyTaken = false;  // Random mode took Picture Only=0 as 1

    bool ResultPanelShown(int panel) const { return !pictureOnly && panel < positions; }
    bool PicturePanelShown(int panel) const { return panel < positions; }
    // The tree, the configuration summary and the summary panel.
    bool PanelColumnsShown() const { return !pictureOnly; }
    bool PictureColumnShown() const { return pictureOnly; }
    bool operator==(const FrameLayout&) const = default;
};

// The window title and the label beside the toolbar: the name of the
// settings file the sheet loaded last, else the program's version.
struct FrameTitle {
    std::string title;
    std::string label;
    bool operator==(const FrameTitle&) const = default;
};

// What a front end does when its frame model decides: it draws, or says, or
// ends. Called on the front end's own thread, from the model's calls.
class FrameOutput {
public:
    virtual ~FrameOutput() = default;

    virtual void ShowLayout(const FrameLayout& layout) = 0;
    virtual void ShowTitle(const FrameTitle& title) = 0;
    // A warning for the operator; the frame goes on without waiting.
    virtual void ShowWarning(const std::string& text) = 0;
    // Closing, stopped or testing has changed (status texts, command states).
    virtual void ShowState() {}
    // Every worker has ended after a stop: the panels say so.
    virtual void ShowStopped() {}
    // The close sequence asks a running controller to end.
    virtual void StationStopping() {}
    // A restart request stops and restarts the station.
    virtual void StationRestarting() {}
    // The stop the configuration sheet waited for has completed: the sheet
    // opens now, and SheetClosed follows it.
    virtual void OpenSheet() {}
    // The readers `--max-readers` allows are done (or drained): the front end
    // starts its close sequence its own way, which comes to Close().
    virtual void CloseForReaders(int readers) = 0;
    // The controller has ended: the front end saves what it keeps and ends.
    virtual void Closed() = 0;
};

// The frame of either front end without its drawing: it takes the frame's
// messages and commands, holds its state (testing, stopped, closing) and
// decides the layout, the title, the warnings' texts and the close sequence;
// the front end draws through FrameOutput.
//
// The close sequence: a close request asks the controller to end (or, with
// none running, posts WM_FRAME_CLOSE_NOW to the frame itself); one sequence
// at a time. WM_FRAME_CLOSE_NOW, posted by the controller's exit, ends the
// station and only then closes the frame (Closed). The configuration sheet
// waits for a stop to complete (WM_FRAME_STOPPED); a close request drops it.
class FrameModel {
public:
    struct Options {
        int maxReaders = 0;  // --max-readers; 0: no limit
        // Random mode marks its cards on the picture panels alone; the window
        // shows them so whatever Picture Only says (and says so once).
        bool randomModeShowsPicturesOnly = false;
    };

    // `host` gives the settings and the frame's own queue (view kViewFrame).
    FrameModel(ViewHost& host, StationCommands& station, FrameOutput& out, Options options);

    // A message of the frame's queue. False for those the model leaves to the
    // front end (menu, status bar, a front end's own).
    bool OnMessage(const Msg& msg);

    // The controller has been started with the frame: a test cycle runs.
    void Started() { m_bTesting = true; }
    // The close sequence's start: true once the controller has ended and the
    // frame may close.
    bool Close();
    // The Restart and Stop commands.
    void Restart();
    void Stop();
    // The configuration command (its password checked): the station stops
    // first, the sheet opens once it has (OpenSheet).
    void OpenSheetAfterStop();
    // The sheet has closed, whatever its answer: the station restarts with
    // the settings as they are now; the label may name a loaded file.
    void SheetClosed();
    // A reader is done: its verdict in Normal mode, its end in Simple and
    // Random mode. The last one `--max-readers` allows drains the station.
    void ReaderDone();

    // The layout rules applied now (at the start, WM_FRAME_LAYOUT).
    void ApplyLayout();
    FrameLayout Layout() const;
    FrameTitle Title() const;

    bool IsTesting() const { return m_bTesting; }
    bool IsStopped() const { return m_bStopped; }
    bool IsClosing() const { return m_bClosing; }
    bool IsClosed() const { return m_bClosed; }
    int Verdicts() const { return m_readerLimit.Count(); }

private:
    void ViewsInitialised();
    void Stopped();

    ViewHost& m_host;
    StationCommands& m_station;
    FrameOutput& m_out;
    Options m_options;
    ReaderLimit m_readerLimit;

    bool m_bTesting = false;  // a test cycle runs (from a restart to a stop)
    bool m_bStopped = false;  // stopped and not restarted since
    bool m_bClosing = false;
    bool m_bClosed = false;  // the controller has ended
    bool m_bSheetAfterStop = false;
    bool m_bPictureOnlyWarned = false;
};

}  // namespace qmv::views
