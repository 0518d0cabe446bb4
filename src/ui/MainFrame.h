#pragma once

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSplitter>

#include <array>
#include <map>
#include <memory>

#include "app/StationRuntime.h"
#include "operator/PanelObserver.h"
#include "ui/BmpPic.h"
#include "ui/ViewWidgets.h"
#include "views/FrameModel.h"
#include "views/StationViewHost.h"

class QAction;
class QDockWidget;
class QMenu;
class QToolBar;

namespace qmv {
class StationApp;
}

namespace qmv::ui {

class QtViewTarget;

// How the window runs.
struct WindowOptions {
    bool startController = true;  // false only in tests of the window
    bool splash = true;
    int maxReaders = 0;          // close after this many verdicts; 0: never
    double durationSeconds = 0;  // close after this many station seconds; 0: never
    // Someone who watches the panels (the auto operator of a simulated line).
    std::shared_ptr<op::PanelObserver> observer;
    QString simWorld;  // the simulated line, for the simulator dock; empty: none
};

// The station's main window: menu, toolbar with its red label, status bar,
// and a three-column splitter with every view: the device tree and the
// configuration summary on the left, eight result panels and the summary
// panel in the middle, eight picture panels on the right. Which of them show
// follows `View Num` and `Picture Only`.
//
// The views get the station's messages as queued events through their
// station-table entries. The frame model (views::FrameModel) decides what the
// frame's messages and commands do: a close request asks the controller to
// end; its exit posts WM_FRAME_CLOSE_NOW, and only then does the window
// close, saving its placement and options.
class MainFrame : public QMainWindow,
                  public views::StationViewHost,
                  public StationView,
                  views::FrameOutput {
    Q_OBJECT

public:
    MainFrame(StationApp& app, WindowOptions options = {});
    ~MainFrame() override;

    // Registers the frame and every view in the station tables, applies the
    // language, makes the simulator dock (with a simulated line) and starts
    // the controller (unless the options say not to).
    void Start();
    // Shows the window: maximised at the first start (config.ini holds no
    // placement yet), else where it was.
    void ShowAtStart();
    bool IsFirstStart() const { return m_bFirstStart; }

    // ViewHost
    const CStationSettings& Settings() const override;
    void PostToView(uint32_t view, uint32_t message, uintptr_t wParam = 0,
                    intptr_t lParam = 0) override;
    void ReaderFound(int panel, DevInst reader) override;

protected:
    StationCommands& Station() override { return m_runtime; }
    const StationCommands& Station() const override { return m_runtime; }

public:
    // StationView: the frame's own messages.
    void Handle(const Msg& msg) override;

    // The views, for tests and the front end.
    ResultPanel* ResultPanelAt(int index) const { return m_results[static_cast<size_t>(index)]; }
    PicturePanel* PicturePanelAt(int index) const { return m_pictures[static_cast<size_t>(index)]; }
    SummaryPanel* Summary() const { return m_summary; }
    DeviceTreeView* Tree() const { return m_tree; }
    ConfigSummaryView* ConfigView() const { return m_config; }
    QSplitter* MainSplitter() const { return m_main; }
    QSplitter* LeftSplitter() const { return m_left; }
    QSplitter* MiddleSplitter() const { return m_middle; }
    QSplitter* RightSplitter() const { return m_right; }
    QLabel* Label() const { return m_label; }
    QLabel* StatusText() const { return m_statusText; }
    // The simulator dock (with --sim-world), or null.
    QDockWidget* Dock() const { return m_dock; }
    // The station has been stopped (Stop) and not restarted since.
    bool IsStopped() const { return m_frame.IsStopped(); }
    // The title of the Save Log dialog.
    static QString SaveLogTitle();
    // The manual the Help command opens; empty when it is not installed.
    static QString ManualPath();
    // The program that opens the manual in the desktop's browser (tests set
    // another).
    void SetHelpOpener(const QString& program) { m_helpOpener = program; }
    QAction* Action(int id) const;
    // "Report...": the report over the station's test records.
    QAction* ReportAction() const { return m_reportAction; }
    QDialog* OpenReport() const { return m_report; }
    int Verdicts() const { return m_frame.Verdicts(); }
    bool IsClosing() const { return m_frame.IsClosing(); }
    // What "Save Log..." writes: every visible result panel and the summary.
    QString LogText() const;
    bool SaveLogTo(const QString& path) const;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void CreateViews();
    void BuildMenu();
    void BuildToolBar();
    void UpdateStatusTexts();
    void ApplyRowHeights();
    void ApplyColumnWidths();
    void SwitchLanguage(int language, bool restart);
    void SetTopWindow(bool on);
    void UpdateCommandStates();
    void Warn(const QString& text);
    // The restored rectangle to save, kept inside the available screen.
    QRect RestoredPlacement() const;
    void BuildDock();
    void SizeDock();

    void OnRestart();
    void OnStop();
    void OnConfig();
    void OnHelp();
    void OnSaveLog();
    void OnAbout();
    void OnReport();

    // FrameOutput
    void ShowLayout(const views::FrameLayout& layout) override;
    void ShowTitle(const views::FrameTitle& title) override;
    void ShowWarning(const std::string& text) override;
    void ShowState() override;
    void ShowStopped() override;
    // The configuration sheet, once the station has stopped.
    void OpenSheet() override;
    void CloseForReaders(int readers) override;
    void Closed() override;

    StationApp& m_app;
    WindowOptions m_options;
    StationRuntime m_runtime;
    views::FrameModel m_frame;
    CBmpPic m_bitmaps;

    QSplitter* m_main = nullptr;
    QSplitter* m_left = nullptr;
    QSplitter* m_middle = nullptr;
    QSplitter* m_right = nullptr;
    DeviceTreeView* m_tree = nullptr;
    ConfigSummaryView* m_config = nullptr;
    SummaryPanel* m_summary = nullptr;
    std::array<ResultPanel*, 8> m_results{};
    std::array<PicturePanel*, 8> m_pictures{};
    QToolBar* m_toolbar = nullptr;
    QLabel* m_label = nullptr;
    QLabel* m_statusText = nullptr;
    std::map<int, QAction*> m_actions;
    QAction* m_reportAction = nullptr;
    QPointer<QDialog> m_report;

    // The station-table entries of the frame and its views, by view number.
    std::map<uint32_t, std::shared_ptr<QtViewTarget>> m_targets;

    QDockWidget* m_dock = nullptr;
    QString m_helpOpener = QStringLiteral("xdg-open");

    int m_nLanguage = -1;  // not applied yet
    bool m_bFirstStart = false;
    bool m_bTopWindow = false;
    bool m_bSheetPasswordChecked = false;  // QMV Config asked for it already
};

}  // namespace qmv::ui
