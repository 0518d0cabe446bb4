#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "app/StationRuntime.h"
#include "headless/Console.h"
#include "operator/PanelObserver.h"
#include "platform/MsgThread.h"
#include "views/ConfigSummary.h"
#include "views/DeviceTree.h"
#include "views/FrameModel.h"
#include "views/PicturePanel.h"
#include "views/ResultPanel.h"
#include "views/StationViewHost.h"
#include "views/SummaryPanel.h"

namespace qmv {

class StationApp;

// How the console station runs and when it ends by itself.
struct HeadlessOptions {
    bool quiet = false;
    int maxReaders = 0;           // close after this many verdicts; 0: never
    double durationSeconds = 0;   // close after this many station seconds; 0: never
    bool startController = true;  // false only in tests of the views
};

// The main frame of the console station and, on the same thread, every view:
// the device tree, the configuration summary, the summary panel, eight result
// panels and eight picture panels. Each view is reached through its own
// station-table entry (a headless::ViewTarget) that queues into this thread,
// so one ordered queue serves them all.
//
// At its start (the main window's creation) the frame loads the settings
// objects, shows the layout, starts the controller; it prints what the views
// show (headless::Console). Its frame model (views::FrameModel) runs the
// close sequence: a close request (Ctrl+C, the run limits, an automatic
// quit) asks the controller to end; the controller's exit posts
// WM_FRAME_CLOSE_NOW; the frame then waits for it, prints the summary, saves
// what the window saves and ends.
class HeadlessFrame : public MsgThread, public views::StationViewHost, views::FrameOutput {
public:
    HeadlessFrame(StationApp& app, std::FILE* out, HeadlessOptions options = {},
                  std::shared_ptr<op::PanelObserver> observer = nullptr);

    // Registers the frame and every view in the station tables. Call before
    // Start: the controller waits until all of them are there.
    static void RegisterViews(const std::shared_ptr<HeadlessFrame>& frame);

    // ViewHost
    const CStationSettings& Settings() const override;
    void PostToView(uint32_t view, uint32_t message, uintptr_t wParam = 0,
                    intptr_t lParam = 0) override;
    void ReaderFound(int panel, DevInst reader) override;

protected:
    StationCommands& Station() override { return m_runtime; }
    const StationCommands& Station() const override { return m_runtime; }

public:
    // The views, for tests (only while the thread is not running).
    const views::ResultPanelModel& ResultPanel(int index) const {
        return m_results[static_cast<size_t>(index)];
    }
    const views::DeviceTreeModel& Tree() const { return m_tree; }
    const views::SummaryPanelModel& SummaryPanel() const { return m_summary; }
    const views::PicturePanelModel& PicturePanel(int index) const {
        return m_pictures[static_cast<size_t>(index)];
    }
    const views::ConfigSummaryModel& ConfigView() const { return m_config; }
    int Verdicts() const { return m_frame.Verdicts(); }

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void OnMessage(const Msg& msg) override;

private:
    void OnFrameMessage(const Msg& msg);
    void OnResultMessage(int panel, const Msg& msg);
    // A close request with its reason, behind what is queued.
    void Close(const std::string& why);

    // FrameOutput
    void ShowLayout(const views::FrameLayout& layout) override;
    void ShowTitle(const views::FrameTitle& /*title*/) override {}  // no title bar
    void ShowWarning(const std::string& text) override;
    void StationStopping() override;
    void StationRestarting() override;
    void CloseForReaders(int readers) override;
    void Closed() override;

    StationApp& m_app;
    headless::Console m_console;
    HeadlessOptions m_options;
    std::shared_ptr<op::PanelObserver> m_observer;
    StationRuntime m_runtime;
    views::FrameModel m_frame;

    views::DeviceTreeModel m_tree;
    views::ConfigSummaryModel m_config;
    views::SummaryPanelModel m_summary;
    std::array<views::ResultPanelModel, 8> m_results{
        views::ResultPanelModel(0), views::ResultPanelModel(1), views::ResultPanelModel(2),
        views::ResultPanelModel(3), views::ResultPanelModel(4), views::ResultPanelModel(5),
        views::ResultPanelModel(6), views::ResultPanelModel(7)};
    std::array<views::PicturePanelModel, 8> m_pictures{};

    int m_nFocusPanel = -1;  // the result panel whose text box has the keyboard focus
};

}  // namespace qmv
