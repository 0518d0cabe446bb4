#include "ui/MainFrame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "app/StationApp.h"
#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"
#include "platform/StationTables.h"
#include "records/RecordStore.h"
#include "ui/AboutDialog.h"
#include "ui/ConfigSheet.h"
#include "ui/DialogText.h"
#include "ui/ModePage.h"
#include "ui/PasswordDialog.h"
#include "ui/PicButton.h"
#include "ui/ReportDialog.h"
#include "ui/SimulatorDock.h"
#include "ui/SplashWindow.h"
#include "ui/ToolkitTexts.h"
#include "ui/UiEvents.h"
#include "views/ViewIds.h"

namespace qmv::ui {

namespace {

using views::kViewConfig;
using views::kViewFrame;
using views::kViewPicture0;
using views::kViewResult0;
using views::kViewSummary;
using views::kViewTree;

// Command ids of the menu and the toolbar.
enum Command : int {
    ID_FILE_SAVE = 57603,
    ID_RESTART = 32771,
    ID_STOP = 32772,
    ID_AUTO_START = 32773,
    ID_AUTO_EJECT = 32774,
    ID_APP_EXIT = 57665,
    ID_EDIT_COPY = 57634,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
    ID_SET_FONT = 32775,
    ID_LANG_ENGLISH = 32776,
    ID_LANG_CHINESE = 32777,
    ID_SORT_CONNECTION = 32778,
    ID_SORT_HUB = 32779,
    ID_TOP_WINDOW = 32780,
    ID_HELP_CONTENTS = 32781,
    ID_CONFIG = 32782,
    ID_APP_ABOUT = 57664,
};

constexpr uint32_t IDS_MENU_OPERATE = 46001;
constexpr uint32_t IDS_MENU_EDIT = 46002;
constexpr uint32_t IDS_MENU_VIEW = 46003;
constexpr uint32_t IDS_MENU_SETTING = 46004;
constexpr uint32_t IDS_MENU_HELP = 46005;
constexpr uint32_t IDS_MENU_LANGUAGE = 46006;
constexpr uint32_t IDS_MENU_DISPLAY = 46007;
constexpr uint32_t IDS_STOPPING = 46008;
constexpr uint32_t IDS_WARNING = 46009;
constexpr uint32_t IDS_READY = 46010;
constexpr uint32_t IDS_STOPPED = 46301;  // "Stopped — press Restart (Ctrl+R) ..."

constexpr int kSplitterGap = 7;
constexpr int kMinColumn = 20;
constexpr int kSummaryRow = 8;
// The simulator dock takes at most this part of the window's width.
constexpr int kDockShareDivisor = 4;
constexpr int kManualMessageMs = 15000;

QString Text(uint32_t id) {
    return TableText(id);
}

// Whether config.ini holds a placement the window saved before.
bool HasSavedPlacement() {
    if (!HasSettingsStore()) {
        return false;
    }
    const CIniFile& ini = SettingsStore();
    for (const char* key : {"RECTX", "RECTY", "RECTCX", "RECTCY"}) {
        if (ReadText(ini, kSecMainFrame, key, "").empty()) {
            return false;
        }
    }
    return true;
}

// A menu text of the string table: "&Restart\tCtrl+R" -> the entry's text
// ("&Restart"); the shortcut is the action's own.
QString MenuText(int id) {
    QString t = Text(static_cast<uint32_t>(id));
    const qsizetype tab = t.indexOf('\t');
    return (tab >= 0 ? t.left(tab) : t).trimmed();
}

// Equal row heights for the shown widgets of a splitter: its height divided
// by the count, minus the gap, plus one (not below 0).
void EqualSizes(QSplitter* s) {
    int shown = 0;
    for (int i = 0; i < s->count(); ++i) {
        shown += s->widget(i)->isVisibleTo(s) ? 1 : 0;
    }
    if (shown == 0) {
        return;
    }
    const int total = s->orientation() == Qt::Vertical ? s->height() : s->width();
    const int each = std::max(0, total / shown - kSplitterGap + 1);
    QList<int> sizes;
    for (int i = 0; i < s->count(); ++i) {
        sizes << (s->widget(i)->isVisibleTo(s) ? each : 0);
    }
    s->setSizes(sizes);
}

}  // namespace

MainFrame::MainFrame(StationApp& app, WindowOptions options)
    : m_app(app),
      m_options(std::move(options)),
      m_frame(*this, m_runtime, *this,
              {.maxReaders = m_options.maxReaders, .randomModeShowsPicturesOnly = true}) {
    setObjectName("mainFrame");
    InstallToolkitTexts();
    CStationSettings& settings = m_app.Settings();
    // Placement before the window exists: the one config.ini keeps from the
    // last run. The first start fills the screen (and shows maximised): half
    // a screen is too small to work in.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect whole = screen != nullptr ? screen->geometry() : QRect(0, 0, 1920, 1080);
    const QRect avail = screen != nullptr ? screen->availableGeometry() : whole;
    m_bFirstStart = !HasSavedPlacement();
    settings.LoadAtWindowCreation(whole.width(), whole.height());
    const CMainFrameSettings& f = settings.m_frame;
    if (m_bFirstStart) {
        setGeometry(avail);
    } else {
        setGeometry(f.m_nRectX, f.m_nRectY, f.m_nRectCx, f.m_nRectCy);
    }
    // The pictures are installed beside the program; a station directory of
    // its own may bring others.
    const QString besideProgram = QCoreApplication::applicationDirPath() + "/BMP";
    m_bitmaps.LoadAll(QFileInfo::exists(CBmpPic::DefaultDirectory()) ? CBmpPic::DefaultDirectory()
                                                                     : besideProgram);
    CreateViews();
    BuildToolBar();
    m_statusText = new QLabel(this);
    statusBar()->addWidget(m_statusText, 1);
    BuildMenu();
    UpdateStatusTexts();
    ShowTitle(m_frame.Title());
}

MainFrame::~MainFrame() {
    m_runtime.End();
    for (auto& [view, target] : m_targets) {
        target->Detach();
    }
    // Nothing may post to the views any more.
    if (GetTarget(StationSlot::MainFrame) == m_targets[kViewFrame]) {
        ClearStationTables();
    }
}

void MainFrame::CreateViews() {
    m_main = new QSplitter(Qt::Horizontal, this);
    m_main->setObjectName("mainSplitter");
    m_main->setHandleWidth(kSplitterGap);
    m_left = new QSplitter(Qt::Vertical, m_main);
    m_left->setObjectName("leftSplitter");
    m_middle = new QSplitter(Qt::Vertical, m_main);
    m_middle->setObjectName("middleSplitter");
    m_right = new QSplitter(Qt::Vertical, m_main);
    m_right->setObjectName("rightSplitter");
    for (QSplitter* s : {m_left, m_middle, m_right}) {
        s->setHandleWidth(kSplitterGap);
        s->setChildrenCollapsible(true);
    }
    m_tree = new DeviceTreeView(*this, m_left);
    m_config = new ConfigSummaryView(*this, m_left);
    for (int i = 0; i < kPanelCount; ++i) {
        m_results[static_cast<size_t>(i)] = new ResultPanel(i, *this, m_bitmaps, m_middle);
    }
    m_summary = new SummaryPanel(*this, m_middle);
    for (int i = 0; i < kPanelCount; ++i) {
        auto* p = new PicturePanel(
            i, m_bitmaps, [this] { return m_app.Settings().m_mode.m_nDetectMode; }, m_right);
        m_pictures[static_cast<size_t>(i)] = p;
        p->SetHook([this](int panel, const Msg& msg, bool readerDone) {
            if (readerDone) {
                m_frame.ReaderDone();
            }
            if (m_options.observer) {
                m_options.observer->OnPictureMessage(panel, msg);
            }
        });
    }
    for (int i = 0; i < kPanelCount; ++i) {
        m_results[static_cast<size_t>(i)]->SetHook([this](int panel, const Msg& msg) {
            // Verdicts of Normal mode and of Simple and Random readers count
            // for --max-readers.
            if (IsReaderVerdict(msg.message, msg.lParam)) {
                m_frame.ReaderDone();
            }
            if (m_options.observer) {
                m_options.observer->OnResultMessage(panel, msg);
            }
        });
    }
    m_tree->SetOnTooNarrow([this] { ApplyColumnWidths(); });
    setCentralWidget(m_main);
}

void MainFrame::Start() {
    const auto add = [this](uint32_t view, QObject* object) {
        auto target = std::make_shared<QtViewTarget>(object);
        m_targets[view] = target;
        return target;
    };
    RegisterTarget(StationSlot::MainFrame, add(kViewFrame, this));
    RegisterTarget(StationSlot::DeviceTree, add(kViewTree, m_tree));
    RegisterTarget(StationSlot::ConfigView, add(kViewConfig, m_config));
    RegisterTarget(StationSlot::SummaryPanel, add(kViewSummary, m_summary));
    for (int i = 0; i < kPanelCount; ++i) {
        RegisterResultPanel(
            i, add(kViewResult0 + static_cast<uint32_t>(i), m_results[static_cast<size_t>(i)]));
        RegisterPicturePanel(
            i, add(kViewPicture0 + static_cast<uint32_t>(i), m_pictures[static_cast<size_t>(i)]));
    }
    const CMainFrameSettings& f = m_app.Settings().m_frame;
    SwitchLanguage(f.m_nLanguageId == 1 ? 1 : 0, false);
    SetTopWindow(f.m_bTopWindow == 1);
    // QMV_SIM_DOCK=0 leaves the dock out, to measure the window as a line PC
    // has it on a simulated line.
    if (!m_options.simWorld.isEmpty() && qEnvironmentVariable("QMV_SIM_DOCK") != "0") {
        BuildDock();
        SizeDock();
    }
    m_frame.ApplyLayout();
    if (m_options.startController) {
        StationRuntime::Options runtime;
        runtime.testRecords = !m_app.Command().noRecords;
        if (!m_runtime.Start(m_app.Settings(), runtime)) {
            Warn(DialogText("The controller thread cannot be started."));
        } else {
            m_frame.Started();
        }
    }
    UpdateCommandStates();
    if (m_options.durationSeconds > 0) {
        const double ms = m_options.durationSeconds * 1000.0 / StationClock::Scale();
        QTimer::singleShot(static_cast<int>(std::clamp(std::ceil(ms), 1.0, 2.0e9)), this,
                           [this] { close(); });
    }
    if (m_options.splash) {
        ShowSplash(this);
    }
}

void MainFrame::ShowAtStart() {
    if (m_bFirstStart) {
        showMaximized();
    } else {
        show();
    }
}

// ------------------------------------------------------------ simulator dock

void MainFrame::BuildDock() {
    // Made again in a new language: its texts are made with it.
    Qt::DockWidgetArea area = Qt::RightDockWidgetArea;
    bool shown = true;
    int width = 0;
    if (m_dock != nullptr) {
        area = dockWidgetArea(m_dock);
        shown = m_dock->isVisibleTo(this);
        width = m_dock->width();
        removeDockWidget(m_dock);
        m_dock->deleteLater();
        m_dock = nullptr;
    }
    m_dock = CreateSimulatorDock(m_options.simWorld, this);
    if (m_dock == nullptr) {
        return;
    }
    addDockWidget(area, m_dock);
    m_dock->setVisible(shown);
    if (width > 0) {
        resizeDocks({m_dock}, {width}, Qt::Horizontal);
    }
    BuildMenu();
}

void MainFrame::SizeDock() {
    if (m_dock == nullptr || !m_dock->isVisibleTo(this)) {
        return;
    }
    // Narrow, so that the panels keep most of the width; never narrower
    // than its controls.
    const int width =
        std::max(m_dock->minimumSizeHint().width(), this->width() / kDockShareDivisor);
    resizeDocks({m_dock}, {std::min(width, m_dock->sizeHint().width())}, Qt::Horizontal);
}

// ------------------------------------------------------------ menu and toolbar

QAction* MainFrame::Action(int id) const {
    const auto it = m_actions.find(id);
    return it != m_actions.end() ? it->second : nullptr;
}

void MainFrame::BuildMenu() {
    // Actions survive a language switch; only their texts change.
    const auto action = [this](int id, const QKeySequence& key = {}) {
        QAction*& a = m_actions[id];
        if (a == nullptr) {
            a = new QAction(this);
            a->setObjectName(QString("action%1").arg(id));
            if (!key.isEmpty()) {
                a->setShortcut(key);
                a->setShortcutContext(Qt::ApplicationShortcut);
            }
        }
        a->setText(MenuText(id));
        return a;
    };
    QAction* save = action(ID_FILE_SAVE, QKeySequence(Qt::CTRL | Qt::Key_S));
    QAction* restart = action(ID_RESTART, QKeySequence(Qt::CTRL | Qt::Key_R));
    QAction* stop = action(ID_STOP, QKeySequence(Qt::CTRL | Qt::Key_T));
    QAction* autoStart = action(ID_AUTO_START);
    QAction* autoEject = action(ID_AUTO_EJECT);
    QAction* exitAct = action(ID_APP_EXIT);
    QAction* copy = action(ID_EDIT_COPY);
    QAction* toolbar = action(ID_VIEW_TOOLBAR);
    QAction* status = action(ID_VIEW_STATUS_BAR);
    QAction* font = action(ID_SET_FONT);
    QAction* english = action(ID_LANG_ENGLISH);
    QAction* chinese = action(ID_LANG_CHINESE);
    QAction* byConnection = action(ID_SORT_CONNECTION);
    QAction* byHub = action(ID_SORT_HUB);
    QAction* top = action(ID_TOP_WINDOW);
    QAction* config = action(ID_CONFIG, QKeySequence(Qt::CTRL | Qt::Key_F));
    QAction* help = action(ID_HELP_CONTENTS, QKeySequence(Qt::Key_F1));
    QAction* about = action(ID_APP_ABOUT);
    if (m_reportAction == nullptr) {
        m_reportAction = new QAction(this);
        m_reportAction->setObjectName("actionReport");
        connect(m_reportAction, &QAction::triggered, this, &MainFrame::OnReport);
        m_summary->SetReportAction(m_reportAction);
    }
    m_reportAction->setText(DialogText("Report..."));
    if (save->property("wired").isNull()) {
        save->setProperty("wired", true);
        connect(save, &QAction::triggered, this, &MainFrame::OnSaveLog);
        connect(restart, &QAction::triggered, this, &MainFrame::OnRestart);
        connect(stop, &QAction::triggered, this, &MainFrame::OnStop);
        connect(exitAct, &QAction::triggered, this, &QWidget::close);
        toolbar->setCheckable(true);
        toolbar->setChecked(true);
        connect(toolbar, &QAction::toggled, this, [this](bool on) { m_toolbar->setVisible(on); });
        status->setCheckable(true);
        status->setChecked(true);
        connect(status, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
        english->setCheckable(true);
        chinese->setCheckable(true);
        connect(english, &QAction::triggered, this, [this] { SwitchLanguage(0, true); });
        connect(chinese, &QAction::triggered, this, [this] { SwitchLanguage(1, true); });
        top->setCheckable(true);
        connect(top, &QAction::triggered, this, [this] { SetTopWindow(!m_bTopWindow); });
        connect(config, &QAction::triggered, this, &MainFrame::OnConfig);
        connect(help, &QAction::triggered, this, &MainFrame::OnHelp);
        connect(about, &QAction::triggered, this, &MainFrame::OnAbout);
        // Entries without a command of their own.
        for (QAction* a : {autoStart, autoEject, copy, font, byConnection, byHub}) {
            a->setEnabled(false);
        }
        addAction(help);
    }
    english->setChecked(m_nLanguage == 0);
    chinese->setChecked(m_nLanguage == 1);
    // The name the toolbar has in the window's context menu.
    m_toolbar->setWindowTitle(CommandTitle(ID_VIEW_TOOLBAR));

    QMenuBar* bar = menuBar();
    // The menus of the previous language go with their entries; the actions
    // stay.
    for (QMenu* old : bar->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
        old->deleteLater();
    }
    bar->clear();
    QMenu* operate = bar->addMenu(Text(IDS_MENU_OPERATE));
    operate->addAction(save);
    operate->addSeparator();
    operate->addAction(restart);
    operate->addAction(stop);
    operate->addSeparator();
    operate->addAction(autoStart);
    operate->addAction(autoEject);
    operate->addSeparator();
    operate->addAction(exitAct);
    QMenu* edit = bar->addMenu(Text(IDS_MENU_EDIT));
    edit->addAction(copy);
    QMenu* view = bar->addMenu(Text(IDS_MENU_VIEW));
    view->addAction(toolbar);
    view->addAction(status);
    if (m_dock != nullptr) {
        // Closed with its own button, the dock comes back from here.
        view->addAction(m_dock->toggleViewAction());
    }
    view->addSeparator();
    view->addAction(font);
    view->addSeparator();
    QMenu* language = view->addMenu(Text(IDS_MENU_LANGUAGE));
    language->addAction(english);
    language->addAction(chinese);
    QMenu* display = view->addMenu(Text(IDS_MENU_DISPLAY));
    display->addAction(byConnection);
    display->addAction(byHub);
    view->addSeparator();
    view->addAction(top);
    view->addSeparator();
    view->addAction(m_reportAction);
    QMenu* setting = bar->addMenu(Text(IDS_MENU_SETTING));
    setting->addAction(config);
    QMenu* helpMenu = bar->addMenu(Text(IDS_MENU_HELP));
    helpMenu->addAction(help);
    helpMenu->addAction(about);
    UpdateCommandStates();
}

void MainFrame::BuildToolBar() {
    m_toolbar = addToolBar("toolbar");
    m_toolbar->setObjectName("toolbar");
    m_toolbar->setIconSize(QSize(19, 19));
    m_toolbar->setMovable(true);
    m_label = new QLabel(this);
    m_label->setObjectName("toolbarLabel");
    m_label->setAlignment(Qt::AlignCenter);
    QPalette p = m_label->palette();
    p.setColor(QPalette::WindowText, QColor(255, 0, 0));
    m_label->setPalette(p);
}

void MainFrame::UpdateStatusTexts() {
    m_statusText->setText(m_frame.IsClosing()   ? Text(IDS_STOPPING)
                          : m_frame.IsStopped() ? Text(IDS_STOPPED)
                                                : Text(IDS_READY));
}

void MainFrame::UpdateCommandStates() {
    const bool hidden = m_app.Settings().m_mode.m_bHideConfig == 1;
    if (QAction* a = Action(ID_CONFIG)) {
        a->setEnabled(!hidden && !m_frame.IsClosing());
    }
    if (QAction* a = Action(ID_STOP)) {
        a->setEnabled(m_frame.IsTesting() && !m_frame.IsClosing());
    }
    if (QAction* a = Action(ID_RESTART)) {
        a->setEnabled(!m_frame.IsClosing());
    }
    // The toolbar: Restart, Stop, Auto Start, Auto Eject, Config, About.
    if (m_toolbar->actions().isEmpty() && Action(ID_RESTART) != nullptr) {
        for (const int id : {ID_RESTART, ID_STOP, ID_AUTO_START, ID_AUTO_EJECT, ID_CONFIG}) {
            m_toolbar->addAction(Action(id));
        }
        m_toolbar->addSeparator();
        m_toolbar->addAction(Action(ID_APP_ABOUT));
        m_toolbar->addWidget(m_label);
    }
}

// ------------------------------------------------------------ layout

void MainFrame::ShowLayout(const views::FrameLayout& layout) {
    if (layout.pictureOnlyTaken) {
        m_app.Settings().m_mode.m_bPictureOnly = 1;
    }
    m_left->setVisible(layout.PanelColumnsShown());
    m_middle->setVisible(layout.PanelColumnsShown());
    m_right->setVisible(layout.PictureColumnShown());
    for (int i = 0; i < kPanelCount; ++i) {
        m_results[static_cast<size_t>(i)]->SetShown(layout.ResultPanelShown(i));
        m_pictures[static_cast<size_t>(i)]->setVisible(layout.PicturePanelShown(i));
    }
    m_summary->SetShown(layout.PanelColumnsShown());
    m_config->SetShown(layout.PanelColumnsShown());
    ApplyColumnWidths();
    ApplyRowHeights();
    // The tree's ports follow the positions in use.
    m_tree->Rebuild();
}

void MainFrame::ApplyColumnWidths() {
    QList<int> sizes;
    int shown = 0;
    for (int i = 0; i < m_main->count(); ++i) {
        shown += m_main->widget(i)->isVisibleTo(m_main) ? 1 : 0;
    }
    const int width = m_main->width();
    int column = 0;
    for (int i = 0; i < m_main->count(); ++i) {
        if (!m_main->widget(i)->isVisibleTo(m_main)) {
            sizes << 0;
            continue;
        }
        if (shown == 2) {
            // One fifth for the tree, the rest for the panels; more for the
            // tree when its items would be cut, up to three tenths.
            // (the splitter's handle takes its gap out of the second)
            const int left = std::clamp(m_tree->NeededWidth(), width / 5, width * 3 / 10);
            sizes << std::max(kMinColumn, column == 0 ? left : width - left - kSplitterGap);
        } else {
            sizes << std::max(0, width / shown - kSplitterGap);
        }
        ++column;
    }
    m_main->setSizes(sizes);
}

void MainFrame::ApplyRowHeights() {
    const int h = m_left->height();
    m_left->setSizes({h - h / 2, h / 2});
    EqualSizes(m_middle);
    EqualSizes(m_right);
    // The summary row shows its counters and times whole: when an equal share
    // would cut them (many positions on a small screen), it takes the height
    // of its text and the result panels share the rest.
    const QList<int> sizes = m_middle->sizes();
    const int need = m_summary->FullHeight();
    if (!m_summary->isVisibleTo(m_middle) || sizes.value(kSummaryRow) >= need) {
        return;
    }
    int shown = 0;
    for (int i = 0; i < kPanelCount; ++i) {
        shown += m_middle->widget(i)->isVisibleTo(m_middle) ? 1 : 0;
    }
    if (shown == 0) {
        return;
    }
    const int rest = m_middle->height() - need - shown * m_middle->handleWidth();
    const int each = std::max(0, rest / shown);
    QList<int> rows;
    for (int i = 0; i < m_middle->count(); ++i) {
        rows << (i == kSummaryRow ? need : m_middle->widget(i)->isVisibleTo(m_middle) ? each : 0);
    }
    m_middle->setSizes(rows);
}

void MainFrame::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    ApplyColumnWidths();
    ApplyRowHeights();
}

void MainFrame::ShowTitle(const views::FrameTitle& title) {
    setWindowTitle(QString::fromStdString(title.title));
    m_label->setText(QString::fromStdString(title.label));
    // "Courier New", as high as a toolbar button, bold.
    QFont font("Courier New");
    font.setStyleHint(QFont::TypeWriter);
    font.setPixelSize(std::max(12, m_toolbar->iconSize().height()));
    font.setBold(true);
    m_label->setFont(font);
}

// ------------------------------------------------------------ language, top window

void MainFrame::SwitchLanguage(int language, bool restart) {
    if (language == m_nLanguage) {
        return;
    }
    m_nLanguage = language;
    m_app.Settings().m_frame.m_nLanguageId = language;
    SetCurrentLanguage(language == 1 ? Language::Chinese : Language::English);
    QLocale::setDefault(QLocale(language == 1 ? QLocale::Chinese : QLocale::English,
                                language == 1 ? QLocale::China : QLocale::UnitedStates));
    PostToView(kViewFrame, WM_FRAME_MENU);
    PostToView(kViewFrame, WM_FRAME_TITLE);
    PostToView(kViewFrame, WM_FRAME_STATUSBAR);
    if (restart) {
        // Every view is rebuilt in the new language.
        m_frame.Restart();
        if (m_dock != nullptr) {
            BuildDock();
        }
    }
}

void MainFrame::SetTopWindow(bool on) {
    m_bTopWindow = on;
    m_app.Settings().m_frame.m_bTopWindow = on ? 1 : 0;
    if (QAction* a = Action(ID_TOP_WINDOW)) {
        a->setChecked(on);
    }
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (shown) {
        // Changing a window flag hides the window; show it again in place.
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        show();
        setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
}

// ------------------------------------------------------------ commands

void MainFrame::OnRestart() {
    m_frame.Restart();
}

void MainFrame::OnStop() {
    m_frame.Stop();
}

void MainFrame::OnConfig() {
    if (m_app.Settings().m_mode.m_bHideConfig == 1 || m_frame.IsClosing()) {
        return;
    }
    // The password first: a wrong or cancelled one leaves the station
    // testing.
    const bool passwordSet = m_app.Settings().m_mode.HasPassword();
    if (passwordSet && !AskConfigPassword(m_app.Settings().m_mode, this)) {
        return;
    }
    // The sheet opens once the station has stopped (WM_FRAME_STOPPED).
    m_bSheetPasswordChecked = passwordSet;
    m_frame.OpenSheetAfterStop();
}

void MainFrame::OpenSheet() {
    // The numbers issued so far are what the sheet shows and saves.
    m_runtime.CopyIssuedSerials();
    {
        ConfigSheet sheet(m_app.Settings(), this);
        if (m_bSheetPasswordChecked && sheet.Mode() != nullptr) {
            sheet.Mode()->SetPasswordChecked();
        }
        sheet.exec();
    }
    // The toolbar label names a settings file loaded in the sheet.
    m_frame.SheetClosed();
}

QString MainFrame::ManualPath() {
    // The station's manual, rendered beside the program.
    const QString exeDir = QCoreApplication::applicationDirPath();
    for (const QString& candidate :
         {exeDir + "/doc/index.html", exeDir + "/../share/doc/qmv/html/index.html"}) {
        if (QFileInfo::exists(candidate)) {
            return QFileInfo(candidate).canonicalFilePath();
        }
    }
    return {};
}

void MainFrame::OnHelp() {
    const QString manual = ManualPath();
    if (manual.isEmpty()) {
        statusBar()->showMessage(DialogText("The manual is not installed beside the program."),
                                 kManualMessageMs);
        return;
    }
    // The desktop's opener starts the browser. When none can (no browser, or
    // one that refuses to run as root), the status bar says where the
    // manual is, so that it can be opened by hand.
    statusBar()->showMessage(DialogText("Opening the manual %s", {manual}), kManualMessageMs);
    auto* opener = new QProcess(this);
    const auto failed = [this, manual] {
        statusBar()->showMessage(
            DialogText("No browser could open the manual. It is at %s", {manual}),
            4 * kManualMessageMs);
    };
    connect(opener, &QProcess::errorOccurred, this, [opener, failed](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            failed();
            opener->deleteLater();
        }
    });
    connect(opener, &QProcess::finished, this,
            [opener, failed](int code, QProcess::ExitStatus status) {
                if (status != QProcess::NormalExit || code != 0) {
                    failed();
                }
                opener->deleteLater();
            });
    opener->start(m_helpOpener, {QUrl::fromLocalFile(manual).toString()});
}

QString MainFrame::LogText() const {
    QString out;
    for (int i = 0; i < kPanelCount; ++i) {
        ResultPanel* p = m_results[static_cast<size_t>(i)];
        if (!p->Model().IsVisible()) {
            continue;
        }
        out += QString("[%1]\n").arg(i);
        out += QString::fromStdString(p->Model().Text().TextUtf8()).remove('\r');
        out += "\n";
    }
    out += "[summary]\n";
    out += QString::fromStdString(m_summary->Model().Summary().TextUtf8()).remove('\r');
    out += "\n";
    return out;
}

bool MainFrame::SaveLogTo(const QString& path) const {
    return ReplaceFileAtomically(path.toStdString(), LogText().toStdString());
}

QString MainFrame::SaveLogTitle() {
    return CommandTitle(ID_FILE_SAVE);
}

void MainFrame::OnSaveLog() {
    const QString path = QFileDialog::getSaveFileName(
        this, SaveLogTitle(), QString::fromStdString(GetProgramDir()) + "qmv-results.txt",
        DialogText("Text Files (*.txt)") + QStringLiteral(";;") + DialogText("All Files (*)"));
    if (!path.isEmpty() && !SaveLogTo(path)) {
        Warn(DialogText("Cannot save %s: %s", {path, QString::fromUtf8(std::strerror(errno))}));
    }
}

void MainFrame::OnReport() {
    if (m_report) {
        m_report->raise();
        m_report->activateWindow();
        return;
    }
    using namespace std::chrono;
    const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto* dialog = new ReportDialog(RecordStore::DefaultPath(), now, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_report = dialog;
    dialog->show();
}

void MainFrame::OnAbout() {
    AboutDialog about(this);
    about.exec();
}

void MainFrame::Warn(const QString& text) {
    // Never blocks: the box is shown and the frame goes on.
    auto* box =
        new QMessageBox(QMessageBox::Critical, Text(IDS_WARNING), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

// ------------------------------------------------------------ frame messages

bool MainFrame::event(QEvent* event) {
    if (event->type() == StationEvent::EventType()) {
        Handle(static_cast<StationEvent*>(event)->Message());
        return true;
    }
    return QMainWindow::event(event);
}

void MainFrame::Handle(const Msg& msg) {
    if (m_frame.OnMessage(msg)) {
        return;
    }
    switch (msg.message) {
        case WM_FRAME_MENU:
            BuildMenu();
            break;
        case WM_FRAME_STATUSBAR:
            UpdateStatusTexts();
            break;
        default:
            break;
    }
}

QRect MainFrame::RestoredPlacement() const {
    QRect rect = normalGeometry();
    const QScreen* shown = screen();
    if (!m_bFirstStart || shown == nullptr) {
        return rect;  // as it was placed
    }
    // A window that filled the screen at its first start is restored inside
    // the screen with its frame, never larger than it.
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    const QRect room = shown->availableGeometry().adjusted(
        client.left() - frame.left(), client.top() - frame.top(), client.right() - frame.right(),
        client.bottom() - frame.bottom());
    if (room.isEmpty()) {
        return rect;
    }
    rect.setSize(rect.size().boundedTo(room.size()));
    rect.moveLeft(std::clamp(rect.left(), room.left(), room.right() - rect.width() + 1));
    rect.moveTop(std::clamp(rect.top(), room.top(), room.bottom() - rect.height() + 1));
    return rect;
}

void MainFrame::ShowWarning(const std::string& text) {
    Warn(QString::fromStdString(text));
}

void MainFrame::ShowState() {
    UpdateStatusTexts();
    UpdateCommandStates();
}

void MainFrame::ShowStopped() {
    // The panels say so instead of the last prompt.
    for (int i = 0; i < kPanelCount; ++i) {
        m_results[static_cast<size_t>(i)]->ShowStopped();
        m_pictures[static_cast<size_t>(i)]->ShowStopped();
    }
}

void MainFrame::CloseForReaders(int /*readers*/) {
    close();
}

void MainFrame::Closed() {
    close();
}

void MainFrame::closeEvent(QCloseEvent* event) {
    if (m_frame.Close()) {
        // The controller has ended: save what the window keeps.
        const QRect placement = RestoredPlacement();
        m_app.Settings().m_frame.m_nRectX = placement.x();
        m_app.Settings().m_frame.m_nRectY = placement.y();
        m_app.Settings().m_frame.m_nRectCx = placement.width();
        m_app.Settings().m_frame.m_nRectCy = placement.height();
        m_app.Settings().SaveAtWindowDestruction();
        event->accept();
        return;
    }
    // Not yet: the close sequence waits for the controller to end.
    event->ignore();
}

// ------------------------------------------------------------ ViewHost

const CStationSettings& MainFrame::Settings() const {
    return m_app.Settings();
}

void MainFrame::PostToView(uint32_t view, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const auto it = m_targets.find(view);
    if (it != m_targets.end()) {
        it->second->Post(message, wParam, lParam);
        return;
    }
    // Before the views are registered (tests): straight to the view.
    QObject* target = m_summary;
    if (view == kViewFrame) {
        target = this;
    } else if (view == kViewConfig) {
        target = m_config;
    } else if (view == kViewTree) {
        target = m_tree;
    }
    QCoreApplication::postEvent(target, new StationEvent(Msg{message, wParam, lParam}));
}

void MainFrame::ReaderFound(int panel, DevInst reader) {
    if (m_options.observer) {
        m_options.observer->OnReaderFound(panel, reader);
    }
}

}  // namespace qmv::ui
