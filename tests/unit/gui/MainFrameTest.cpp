// The station window without its controller: layout rules, commands, the
// close sequence, the panels and the pictures, in both languages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <vector>

#include "DialogAnswers.h"
#include "GuiTestSupport.h"
#include "app/CommandLine.h"
#include "app/StationApp.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"
#include "records/RecordStore.h"
#include "ui/AboutDialog.h"
#include "ui/ConfigSheet.h"
#include "ui/MainFrame.h"
#include "ui/PasswordDialog.h"
#include "ui/PicButton.h"
#include "ui/ReportDialog.h"
#include "ui/SimulatorDock.h"
#include "ui/WindowStation.h"
#if __has_include("sim/World.h")
#include "sim/World.h"
#define QMV_TEST_SIM_WORLD 1
#endif

namespace qmv::ui {
namespace {

namespace fs = std::filesystem;

using ControllerProbe = test::MessageRecorder;

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-gui-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        SetProgramDir(dir_ + "/");
        SetCurrentLanguage(Language::English);
    }
    void TearDown() override {
        Close();
        ClearStationTables();
        SetCurrentLanguage(Language::English);
        fs::remove_all(dir_);
    }
    // A window over this config.ini ([QMV Config] lines, then any others).
    // A window open before is closed first: its exit saves config.ini.
    MainFrame& Open(const std::string& config, const std::string& more = "",
                    bool placement = true) {
        Close();
        std::ofstream(dir_ + "/config.ini", std::ios::binary)
            << "[QMV Config]\r\n"
            << config
            << (placement
                    ? "[QMV MAIN FRAME]\r\nRECTX=10\r\nRECTY=20\r\nRECTCX=1000\r\nRECTCY=700\r\n"
                    : "")
            << more;
        app_ = std::make_unique<StationApp>(CommandLine{});
        EXPECT_TRUE(app_->InitInstance());
        WindowOptions options;
        options.startController = false;
        options.splash = false;
        options.simWorld = simWorld_;
        frame_ = std::make_unique<MainFrame>(*app_, options);
        frame_->Start();
        RegisterTarget(StationSlot::Controller, controller_);
        frame_->ShowAtStart();
        QCoreApplication::processEvents();
        return *frame_;
    }
    void Close() {
        frame_.reset();
        ClearStationTables();
        if (app_) {
            app_->ExitInstance();
            app_.reset();
        }
    }
    void Post(StationSlot slot, uint32_t message, uintptr_t w = 0, intptr_t l = 0) {
        PostTo(slot, message, w, l);
        QCoreApplication::processEvents();
    }
    // Heights of the shown rows of a splitter.
    static std::vector<int> ShownSizes(QSplitter* s) {
        std::vector<int> out;
        const QList<int> sizes = s->sizes();
        for (int i = 0; i < s->count(); ++i) {
            if (s->widget(i)->isVisibleTo(s)) {
                out.push_back(sizes[i]);
            }
        }
        return out;
    }

    std::string dir_;
    QString simWorld_;  // a simulated line for the dock; empty: none
    std::unique_ptr<StationApp> app_;
    std::unique_ptr<MainFrame> frame_;
    // One recorder serves the whole test, so its counts add up over everything the test does and
    // are not reset by another Open.
    std::shared_ptr<ControllerProbe> controller_ = std::make_shared<ControllerProbe>();
};

TEST_F(Window, RowsColumnsAndPictureOnlyFollowTheSettings) {
    struct Case {
        const char* config;
        bool pictureOnly;
        size_t middleRows;
    };
    const Case cases[] = {{"View Num=1\r\nPicture Only=0\r\n", false, 2},
                          {"View Num=8\r\nPicture Only=0\r\n", false, 9},
                          {"View Num=3\r\nPicture Only=1\r\n", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        MainFrame& f = Open(c.config);
        f.resize(1000, 700);
        QCoreApplication::processEvents();
        EXPECT_EQ(f.LeftSplitter()->isVisibleTo(&f), !c.pictureOnly);
        EXPECT_EQ(f.MiddleSplitter()->isVisibleTo(&f), !c.pictureOnly);
        EXPECT_EQ(f.RightSplitter()->isVisibleTo(&f), c.pictureOnly);
        if (!c.pictureOnly) {
            const std::vector<int> rows = ShownSizes(f.MiddleSplitter());
            ASSERT_EQ(rows.size(), c.middleRows);
            // The result panels share the height equally; the summary gets
            // as much, or the height of its whole text when that is more.
            for (size_t i = 0; i + 1 < rows.size(); ++i) {
                EXPECT_NEAR(rows[i], rows.front(), 1);
            }
            EXPECT_GE(rows.back(), f.Summary()->FullHeight());
            EXPECT_GE(rows.back() + 1, std::min(rows.front(), f.Summary()->FullHeight()));
            // Two columns: one fifth of the splitter for the tree.
            const std::vector<int> cols = ShownSizes(f.MainSplitter());
            ASSERT_EQ(cols.size(), 2u);
            EXPECT_EQ(cols[0], f.MainSplitter()->width() / 5);
        } else {
            EXPECT_EQ(ShownSizes(f.RightSplitter()).size(), 3u);
        }
        Close();
    }
}

TEST_F(Window, TheSameLanguageDoesNotRestartTheController) {
    MainFrame& f = Open("Language ID=0\r\n");
    f.Action(32776)->trigger();  // English, already active
    QCoreApplication::processEvents();
    EXPECT_EQ(controller_->Count(WM_QMV_RESTART), 0u);
    EXPECT_EQ(f.menuBar()->actions().front()->text(), "&Operate");
    f.Action(32777)->trigger();  // Chinese
    QCoreApplication::processEvents();
    // The count stood at 0 after English was chosen, so this one restart comes from the change to
    // Chinese. The menu text below shows that the open window changes its language without being
    // built again.
    EXPECT_EQ(controller_->Count(WM_QMV_RESTART), 1u);
    EXPECT_EQ(f.menuBar()->actions().front()->text(), QString::fromUtf8("操作(&O)"));
    EXPECT_TRUE(f.Action(32777)->isChecked());
    EXPECT_FALSE(f.Action(32776)->isChecked());
}

TEST_F(Window, HideConfigDisablesTheCommandEverywhere) {
    MainFrame& f = Open("Hide Config=1\r\n");
    EXPECT_FALSE(f.Action(32782)->isEnabled());
    // The shortcut is tried besides the action's state; a stop message at the controller would be
    // the sign that the command had run.
    QTest::keyClick(&f, Qt::Key_F, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(controller_->Count(WM_QMV_STOP), 0u);
}

// With a password set, the configuration command asks for it before it
// stops the station: a wrong one says so and the readers go on; the right
// one stops the station and opens the sheet without asking again.
TEST_F(Window, TheConfigurationPasswordIsAskedBeforeTheStationStops) {
    MainFrame& f = Open("View Num=2\r\n");
    ASSERT_TRUE(app_->Settings().m_mode.SetPassword("line 7"));
    for (const bool right : {false, true}) {
        SCOPED_TRACE(right ? "right" : "wrong");
        ShownWindows shown;
        Said said;
        size_t stopsWhenAsked = 99;
        WhenShown<PasswordDialog>([&](PasswordDialog* d) {
            stopsWhenAsked = controller_->Count(WM_QMV_STOP);
            if (right) {
                WhenShown<ConfigSheet>([](ConfigSheet* sheet) { sheet->reject(); });
            } else {
                ReadMessageBox(said);
            }
            AnswerPassword(d, right ? "line 7" : "line 8");
        });
        f.Action(32782)->trigger();  // QMV Config
        Drain();
        EXPECT_EQ(stopsWhenAsked, 0u);
        EXPECT_EQ(said.text, right ? "" : "Password is wrong!");
        EXPECT_EQ(controller_->Count(WM_QMV_STOP), right ? 1u : 0u);
        EXPECT_EQ(controller_->Count(WM_QMV_RESTART), right ? 1u : 0u);
        EXPECT_EQ(shown.Count("qmv::ui::PasswordDialog"), 1);
        EXPECT_EQ(shown.Count("qmv::ui::ConfigSheet"), right ? 1 : 0);
    }
}

// Closing while readers are tested: the controller is asked to end, the
// window says it is stopping and stays until the controller has ended; a
// second request starts no second sequence.
TEST_F(Window, ClosingWaitsForTheControllerOnce) {
    MainFrame& f = Open("View Num=2\r\n");
    f.close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(f.IsClosing());
    // The recorder never reacts to the quit message, which holds the window in its closing state
    // for the checks that follow.
    EXPECT_EQ(controller_->Count(WM_QUIT), 1u);
    EXPECT_FALSE(f.Action(32782)->isEnabled());
    f.close();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller_->Count(WM_QUIT), 1u);
    // Maximising makes the current size differ from the configured one, so the size checks at the
    // end can tell which of the two was kept.
    f.showMaximized();
    // The test itself sends the message that lets the window go.
    Post(StationSlot::MainFrame, WM_FRAME_CLOSE_NOW);
    EXPECT_FALSE(f.isVisible());
    // The restored rectangle is kept, not the maximised one.
    EXPECT_EQ(app_->Settings().m_frame.m_nRectCx, 1000);
    EXPECT_EQ(app_->Settings().m_frame.m_nRectCy, 700);
}

// A result panel: its colour, the text and the picture thirds, the marked
// lines, the guidance picture (or none when its file is missing).
TEST_F(Window, AResultPanelShowsItsTextAndPicture) {
    MainFrame& f = Open("View Num=4\r\nPicture Only=0\r\n");
    ResultPanel* p = f.ResultPanelAt(2);
    // A width that divides by three: the text gets 600 and the picture the remaining 300, starting
    // at x = 600.
    p->resize(900, 300);
    EXPECT_EQ(p->TextBox()->geometry(), QRect(0, 0, 600, 300));
    EXPECT_EQ(p->PictureBox()->geometry(), QRect(600, 0, 300, 300));
    const TargetPtr panel = GetResultPanel(2);
    // The messages are sent as one run, and the checks see only the state after the last of them.
    // The pass uses the same text number as its step, and both lines carry the number 01.
    panel->Post(WM_RESULT_BEGIN);
    panel->Post(WM_RESULT_STEP, 41702);
    panel->Post(WM_RESULT_ITEM_PASS, 41702);
    panel->Post(WM_RESULT_WAIT, 41502);
    panel->Post(WM_RESULT_PICTURE, 2);
    QCoreApplication::processEvents();
    const QString text = p->TextBox()->toPlainText();
    EXPECT_TRUE(text.contains("- Step 01 - Check SD Card")) << text.toStdString();
    EXPECT_TRUE(text.contains("Please Insert SD Card")) << text.toStdString();
    EXPECT_EQ(p->TextBox()->palette().color(QPalette::Text), QColor(128, 0, 128));
    EXPECT_TRUE(p->TextBox()->font().bold());
    EXPECT_EQ(p->TextBox()->font().pointSize(), 10);
    // The passed line sits on the pass colour.
    QTextCursor c = p->TextBox()->document()->find("Pass 01");
    // find gives a null cursor when the text is absent, so this must hold before the format is
    // read. The cursor ends behind the match, and charFormat describes the character before it,
    // here the last one of "Pass 01".
    ASSERT_FALSE(c.isNull());
    EXPECT_EQ(c.charFormat().background().color(), QColor(138, 244, 138));
    EXPECT_FALSE(p->PictureBox()->Picture().isNull());
    // A picture is on show at this point, so the check proves that a number without a file clears
    // the old picture instead of leaving it.
    panel->Post(WM_RESULT_PICTURE, 84);
    QCoreApplication::processEvents();
    EXPECT_TRUE(p->PictureBox()->Picture().isNull());
}

// Six steps in a grid that fills the panel, in the order of the steps; a
// mark set and taken away again; the first step not passed is framed.
TEST_F(Window, PicturePanelStepsAndMarks) {
    MainFrame& f = Open("Detect Mode=0\r\nView Num=1\r\nPicture Only=1\r\n");
    f.resize(1000, 700);
    const TargetPtr panel = GetPicturePanel(0);
    for (uintptr_t n : {2u, 4u, 6u, 3u, 0u, 1u}) {
        panel->Post(WM_PIC_ADD, n);
    }
    panel->Post(WM_PIC_MARK, 0, 1);
    panel->Post(WM_PIC_MARK, 1, 0);
    QCoreApplication::processEvents();
    PicturePanel* p = f.PicturePanelAt(0);
    const auto& buttons = p->Buttons();
    ASSERT_EQ(buttons.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(buttons[i]->geometry(),
                  PicturePanel::CellRect(static_cast<int>(i), 6, p->size()));
        EXPECT_EQ(buttons[i]->width(), buttons[i]->height());
        EXPECT_TRUE(p->rect().contains(buttons[i]->geometry()));
    }
    // Larger than the 128 pixels of a fixed grid, in rows read left to right.
    EXPECT_GT(buttons[0]->width(), 128);
    EXPECT_EQ(buttons[1]->y(), buttons[0]->y());
    EXPECT_GT(buttons[1]->x(), buttons[0]->geometry().right());
    EXPECT_GT(buttons[5]->y(), buttons[0]->geometry().bottom());
    EXPECT_FALSE(buttons[1]->Mark().isNull());
    EXPECT_FALSE(buttons[1]->Picture().isNull());
    EXPECT_FALSE(buttons[0]->IsCurrent());  // passed
    EXPECT_TRUE(buttons[1]->IsCurrent());   // failed: asked again
    EXPECT_FALSE(buttons[2]->IsCurrent());
    panel->Post(WM_PIC_MARK, 1, 255);
    QCoreApplication::processEvents();
    EXPECT_TRUE(buttons[1]->Mark().isNull());
    EXPECT_FALSE(buttons[1]->Picture().isNull());
    EXPECT_TRUE(buttons[1]->IsCurrent());
    panel->Post(WM_PIC_MARK, 1, 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(buttons[1]->IsCurrent());
    EXPECT_TRUE(buttons[2]->IsCurrent());
    panel->Post(WM_PIC_CLEAR);
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.PicturePanelAt(0)->Buttons().empty());
}

// The first start (no placement in config.ini) fills the screen, maximised;
// afterwards the saved placement is used.
TEST_F(Window, TheFirstStartFillsTheScreenThenThePlacementIsKept) {
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        bool placement;
        bool maximised;
        QRect geometry;
    };
    for (const Case& c : {Case{false, true, avail}, Case{true, false, QRect(10, 20, 1000, 700)}}) {
        SCOPED_TRACE(c.placement ? "placement saved" : "first start");
        MainFrame& f = Open("View Num=8\r\n", "", c.placement);
        EXPECT_EQ(f.IsFirstStart(), !c.placement);
        EXPECT_EQ(f.isMaximized(), c.maximised);
        if (c.maximised) {
            EXPECT_EQ(f.frameGeometry(), c.geometry);  // the whole available screen
        } else {
            EXPECT_EQ(f.geometry(), c.geometry);
        }
        // No dock without a simulated line.
        EXPECT_EQ(f.Dock(), nullptr);
        // The placement saved at the close: the one given, or at the first
        // start one that fits the screen with the frame.
        const QMargins frame(f.geometry().left() - f.frameGeometry().left(),
                             f.geometry().top() - f.frameGeometry().top(),
                             f.frameGeometry().right() - f.geometry().right(),
                             f.frameGeometry().bottom() - f.geometry().bottom());
        Post(StationSlot::MainFrame, WM_FRAME_CLOSE_NOW);
        const CMainFrameSettings& saved = app_->Settings().m_frame;
        const QRect restored(saved.m_nRectX, saved.m_nRectY, saved.m_nRectCx, saved.m_nRectCy);
        if (c.placement) {
            EXPECT_EQ(restored, c.geometry);
        } else {
            EXPECT_TRUE(avail.contains(restored.marginsAdded(frame))) << saved.m_nRectCx;
        }
        Close();
    }
}

// A picture keeps its shape in any box: square in a wide result panel (with
// the card's name beside it) and in a narrow one (the name below), a flat
// picture flat; the name is only shown when the picture is small.
TEST_F(Window, PicturesKeepTheirShapeInNarrowAndWidePanels) {
    MainFrame& f = Open("View Num=4\r\nPicture Only=0\r\n");
    ResultPanel* p = f.ResultPanelAt(0);
    const TargetPtr panel = GetResultPanel(0);
    panel->Post(WM_RESULT_PICTURE, 6);  // INSERT_MSPRO, 256 x 256
    QCoreApplication::processEvents();
    CPicButton* box = p->PictureBox();
    ASSERT_FALSE(box->Picture().isNull());
    EXPECT_EQ(box->Caption(), "MSPRO");
    struct Case {
        QSize panel;
        bool captionBeside;
        bool captionBelow;
    };
    const Case cases[] = {
        {{1200, 72}, true, false},    // eight positions on a small screen
        {{300, 600}, false, true},    // a narrow panel
        {{1500, 600}, false, false},  // large: the picture's own name reads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.panel.width()) + "x" + std::to_string(c.panel.height()));
        p->resize(c.panel);
        const QRect pic = box->PictureRect();
        EXPECT_EQ(pic.width(), pic.height());
        EXPECT_TRUE(box->rect().contains(pic));
        EXPECT_EQ(std::min(box->width(), box->height()) - pic.width() <= 20 ||
                      !box->CaptionRect().isEmpty(),
                  true);
        const QRect caption = box->CaptionRect();
        EXPECT_EQ(!caption.isEmpty() && caption.left() > pic.right(), c.captionBeside);
        EXPECT_EQ(!caption.isEmpty() && caption.top() > pic.bottom(), c.captionBelow);
        if (!caption.isEmpty()) {
            EXPECT_TRUE(box->rect().contains(caption));
            EXPECT_GE(caption.height(), 18);  // letters that read at a metre
        }
    }
    // A flat picture stays flat in a square box.
    CPicButton flat;
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::blue);
    flat.SetPicture(QPixmap::fromImage(image));
    flat.resize(300, 300);
    EXPECT_EQ(flat.PictureRect(), QRect(0, 75, 300, 150));
    flat.resize(100, 400);
    EXPECT_EQ(flat.PictureRect(), QRect(0, 175, 100, 50));
    // The PASS verdict is named too.
    panel->Post(WM_RESULT_BEGIN);
    panel->Post(WM_RESULT_PASS);
    QCoreApplication::processEvents();
    EXPECT_EQ(box->Caption(), "PASS");
}

// After Stop the panels say the station is stopped, the pictures go, the
// status bar says so, and a reader plugged in meanwhile shows as waiting;
// the restart ends it.
TEST_F(Window, TheStoppedStationSaysSo) {
    for (const Language lang : {Language::English, Language::Chinese}) {
        SCOPED_TRACE(lang == Language::English ? "en" : "zh");
        MainFrame& f = Open("View Num=4\r\nPicture Only=0\r\nLanguage ID=" +
                            std::to_string(static_cast<int>(lang)) + "\r\n");
        QCoreApplication::processEvents();
        const QString note = QString::fromUtf8(LoadText(46300).data()).trimmed();
        const QString status = QString::fromUtf8(LoadText(46301).data());
        const TargetPtr panel = GetResultPanel(1);
        panel->Post(WM_RESULT_BEGIN);
        panel->Post(WM_RESULT_WAIT_PORT, 42521, 1);
        panel->Post(WM_RESULT_PICTURE, 34);
        GetPicturePanel(1)->Post(WM_PIC_ADD, 2);
        Post(StationSlot::DeviceTree, WM_TREE_ADD_HUB, 0, 0x1234);
        Post(StationSlot::DeviceTree, WM_TREE_ADD_PORT_ITEMS, 4, 0x1234);
        QCoreApplication::processEvents();
        ASSERT_FALSE(f.ResultPanelAt(1)->PictureBox()->Picture().isNull());
        EXPECT_EQ(f.StatusText()->text(), QString::fromUtf8(LoadText(46010).data()));

        Post(StationSlot::MainFrame, WM_FRAME_STOPPED);
        Post(StationSlot::DeviceTree, WM_TREE_READER_WAITING, 0x0103, 0x5678);
        QCoreApplication::processEvents();
        EXPECT_TRUE(f.IsStopped());
        EXPECT_EQ(f.StatusText()->text(), status);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            ResultPanel* p = f.ResultPanelAt(i);
            EXPECT_TRUE(p->TextBox()->toPlainText().trimmed().endsWith(note))
                << p->TextBox()->toPlainText().toStdString();
            EXPECT_TRUE(p->PictureBox()->Picture().isNull());
        }
        EXPECT_TRUE(f.PicturePanelAt(1)->Buttons().empty());
        EXPECT_TRUE(f.PicturePanelAt(1)->IsStopped());
        EXPECT_FALSE(f.Action(32772)->isEnabled());  // Stop
        const QTreeWidgetItem* port3 = f.Tree()->topLevelItem(0)->child(2);
        EXPECT_TRUE(port3->text(0).endsWith(QString::fromUtf8(LoadText(46302).data())))
            << port3->text(0).toStdString();

        // Restart: the controller's views-init ends the stopped state.
        Post(StationSlot::MainFrame, WM_FRAME_VIEWS_INIT);
        QCoreApplication::processEvents();
        EXPECT_FALSE(f.IsStopped());
        EXPECT_TRUE(f.Action(32772)->isEnabled());
        EXPECT_EQ(f.StatusText()->text(), QString::fromUtf8(LoadText(46010).data()));
        GetPicturePanel(1)->Post(WM_PIC_ADD, 2);
        QCoreApplication::processEvents();
        EXPECT_FALSE(f.PicturePanelAt(1)->IsStopped());
        Close();
    }
}

// The dots of a card wait change only the end of the text: the lines before
// stay as they are in the box; the dots of a reader wait change nothing at
// all.
TEST_F(Window, TheDotsEditOnlyTheEndOfTheText) {
    MainFrame& f = Open("View Num=4\r\nPicture Only=0\r\n");
    ResultPanel* p = f.ResultPanelAt(0);
    const TargetPtr panel = GetResultPanel(0);
    panel->Post(WM_RESULT_BEGIN);
    panel->Post(WM_RESULT_STEP, 41702);
    panel->Post(WM_RESULT_ITEM_PASS, 41702);
    panel->Post(WM_RESULT_WAIT, 41504);
    QCoreApplication::processEvents();
    QTextDocument* doc = p->TextBox()->document();
    const QString before = doc->toPlainText();
    const int waitLine = static_cast<int>(before.lastIndexOf('\n')) + 1;
    std::vector<QString> earlierBlocks;
    for (QTextBlock b = doc->begin(); b.isValid() && b.position() < waitLine; b = b.next()) {
        earlierBlocks.push_back(b.text());
    }
    const QTextCursor passed = doc->find("Pass 01");
    ASSERT_FALSE(passed.isNull());
    std::vector<int> changedAt;
    QObject::connect(doc, &QTextDocument::contentsChange,
                     [&changedAt](int position, int, int) { changedAt.push_back(position); });
    for (uintptr_t dots : {1u, 2u, 3u, 3u}) {
        panel->Post(WM_RESULT_DOTS, dots);
    }
    QCoreApplication::processEvents();
    // Three edits (the fourth reads the same), each after the wait text.
    ASSERT_EQ(changedAt.size(), 3u);
    for (const int at : changedAt) {
        EXPECT_GT(at, waitLine);
    }
    const QString after = doc->toPlainText();
    EXPECT_TRUE(after.endsWith("Please Insert xD Card ...")) << after.toStdString();
    EXPECT_EQ(after.left(waitLine), before.left(waitLine));
    size_t i = 0;
    for (QTextBlock b = doc->begin(); b.isValid() && b.position() < waitLine; b = b.next(), ++i) {
        ASSERT_LT(i, earlierBlocks.size());
        EXPECT_EQ(b.text(), earlierBlocks[i]);
    }
    // The passed line keeps its colour.
    EXPECT_EQ(doc->find("Pass 01").charFormat().background().color(), QColor(138, 244, 138));

    changedAt.clear();
    panel->Post(WM_RESULT_BEGIN);
    panel->Post(WM_RESULT_WAIT_PORT, 42521, 0);
    QCoreApplication::processEvents();
    const QString waiting = doc->toPlainText();
    changedAt.clear();
    for (uintptr_t dots : {1u, 2u, 3u}) {
        panel->Post(WM_RESULT_DOTS, dots);
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(changedAt.empty());
    EXPECT_EQ(doc->toPlainText(), waiting);
    EXPECT_TRUE(p->Model().WaitsForReader());
}

// Help: when no browser opens the manual, the status bar says where it is;
// the Save Log dialog's title has no mnemonic in either language.
TEST_F(Window, HelpSaysWhereTheManualIsWhenNoBrowserOpensIt) {
    MainFrame& f = Open("Language ID=1\r\n");
    const QString manual = MainFrame::ManualPath();
    ASSERT_FALSE(manual.isEmpty()) << "build the qmv_docs target";
    for (const char* opener : {"/bin/false", "/nonexistent/xdg-open"}) {
        SCOPED_TRACE(opener);
        f.statusBar()->clearMessage();
        f.SetHelpOpener(QString::fromLatin1(opener));
        f.Action(32781)->trigger();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!f.statusBar()->currentMessage().startsWith(QString::fromUtf8("没有浏览器")) &&
               std::chrono::steady_clock::now() < deadline) {
            QTest::qWait(20);
        }
        EXPECT_EQ(f.statusBar()->currentMessage(),
                  QString::fromUtf8("没有浏览器能打开使用手册，手册位于 ") + manual);
    }
    EXPECT_EQ(MainFrame::SaveLogTitle(), QString::fromUtf8("保存记录"));
    SetCurrentLanguage(Language::English);
    EXPECT_EQ(MainFrame::SaveLogTitle(), "Save Log");
}

// The toolkit's own words follow the station's language: a message box's
// OK, the Copy and Select All of a text's context menu, the toolbar's name
// in the window's context menu.
TEST_F(Window, TheToolkitsWordsFollowTheLanguage) {
    struct Case {
        const char* config;
        const char* ok;
        const char* copy;
        const char* selectAll;
        const char* toolbar;
    };
    for (const Case& c : {Case{"Language ID=0\r\n", "OK", "&Copy", "Select All", "Toolbar"},
                          Case{"Language ID=1\r\n", "确定", "复制(&C)", "全选", "工具栏"}}) {
        SCOPED_TRACE(c.config);
        MainFrame& f = Open(c.config);
        {
            QMessageBox box(QMessageBox::Critical, "t", "x", QMessageBox::Ok);
            EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QString::fromUtf8(c.ok));
        }
        std::unique_ptr<QMenu> menu(f.Summary()->MakeContextMenu());
        QStringList entries;
        for (QAction* a : menu->actions()) {
            entries << a->text().section('\t', 0, 0);
        }
        EXPECT_TRUE(entries.contains(QString::fromUtf8(c.copy))) << entries.join('|').toStdString();
        EXPECT_TRUE(entries.contains(QString::fromUtf8(c.selectAll)))
            << entries.join('|').toStdString();
        std::unique_ptr<QMenu> popup(f.createPopupMenu());
        ASSERT_NE(popup, nullptr);
        QStringList bars;
        for (QAction* a : popup->actions()) {
            bars << a->text();
        }
        EXPECT_TRUE(bars.contains(QString::fromUtf8(c.toolbar))) << bars.join('|').toStdString();
        popup.reset();
        menu.reset();
        Close();
    }
}

// Random mode marks its cards on the picture panel only: Picture Only=0
// written by hand is taken as 1, and the window says so.
TEST_F(Window, RandomModeShowsThePicturesWhateverPictureOnlySays) {
    MainFrame& f = Open("Detect Mode=2\r\nView Num=1\r\nPicture Only=0\r\n");
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.RightSplitter()->isVisibleTo(&f));
    EXPECT_FALSE(f.MiddleSplitter()->isVisibleTo(&f));
    EXPECT_EQ(app_->Settings().m_mode.m_bPictureOnly, 1);
    int warned = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
            EXPECT_TRUE(box->text().startsWith("Random mode shows pictures only"))
                << box->text().toStdString();
            ++warned;
            box->close();
        }
    }
    EXPECT_EQ(warned, 1);
}

#ifdef QMV_TEST_SIM_WORLD
// With a simulated line the dock is shown, narrower than the panels; closed
// with its own button it comes back from the View menu, in the window's
// language.
TEST_F(Window, TheDockComesBackFromTheViewMenu) {
    ASSERT_TRUE(SimulatorDockAvailable());
    const std::string world = dir_ + "/world";
    ASSERT_EQ(sim::World::Create(world, 1, 8, false, 1.0), "");
    simWorld_ = QString::fromStdString(world);
    for (const auto& [config, title] :
         {std::pair{"Language ID=0\r\n", "Simulated line"}, {"Language ID=1\r\n", "模拟产线"}}) {
        SCOPED_TRACE(config);
        MainFrame& f =
            Open(std::string("Detect Mode=1\r\nView Num=8\r\nPicture Only=0\r\n") + config);
        f.resize(1366, 740);
        QCoreApplication::processEvents();
        QDockWidget* dock = f.Dock();
        ASSERT_NE(dock, nullptr);
        EXPECT_TRUE(dock->isVisible());
        EXPECT_GT(f.MiddleSplitter()->width(), dock->width());
        QMenu* view = f.menuBar()->actions().at(2)->menu();
        ASSERT_NE(view, nullptr);
        QAction* entry = dock->toggleViewAction();
        EXPECT_TRUE(view->actions().contains(entry));
        EXPECT_EQ(entry->text(), QString::fromUtf8(title));
        dock->close();
        QCoreApplication::processEvents();
        EXPECT_FALSE(dock->isVisible());
        entry->trigger();
        QCoreApplication::processEvents();
        EXPECT_TRUE(dock->isVisible());
        Close();
    }
}
#endif

TEST_F(Window, TheConfigurationSummaryAndTheTitle) {
    MainFrame& f = Open("View Num=2\r\nPicture Only=0\r\n",
                        "[QMV Device]\r\nCardsToBeTested=2,4\r\n[QMV FW Info]\r\nCheck VIDPID=1\r\n"
                        "CheckFW=1\r\n");
    Post(StationSlot::MainFrame, WM_FRAME_VIEWS_INIT);
    QCoreApplication::processEvents();
    // The two switches for VIDPID and firmware share the first line, and the card numbers 2 and 4
    // appear as SD and xD, each indented under the second.
    EXPECT_EQ(f.ConfigView()->TextBox()->toPlainText(),
              "1 Check VIDPID/FW\n2 Check Card:\n  SD\n  xD\n");
    EXPECT_EQ(f.windowTitle(), "Korvane Quillmark");
    // The expected text is built from the program's own tag, so a new version number needs no
    // change here.
    EXPECT_EQ(f.Label()->text(), "QMV Version " + QString::fromStdString(ProgramVersionTag()));
}

// Help > About opens the About box in the window's language: the program's
// icon, "QMV Version %S" with the version tag, the notice (read-only), OK.
TEST_F(Window, TheAboutBoxShowsTheVersionInTheWindowsLanguage) {
    struct Case {
        const char* config;
        const char* title;
        const char* version;  // "QMV Version %S" before the tag
    };
    for (const Case& c : {Case{"Language ID=0\r\n", "About QMV", "QMV Version "},
                          Case{"Language ID=1\r\n", "关于 QMV", "QMV 版本 "}}) {
        SCOPED_TRACE(c.config);
        MainFrame& f = Open(c.config);
        auto* about = f.findChild<QAction*>("action57664");
        ASSERT_NE(about, nullptr);
        bool seen = false;
        QString title, version, notice;
        bool readOnly = false;
        QColor corner;
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QDialog*>(w);
                if (dialog == nullptr || !dialog->isVisible()) {
                    continue;
                }
                auto* box = qobject_cast<AboutDialog*>(dialog);
                if (box == nullptr) {
                    dialog->reject();  // some other box: closed, so the test goes on
                    continue;
                }
                seen = true;
                title = box->windowTitle();
                version = box->Version()->text();
                notice = box->Notice()->toPlainText();
                readOnly = box->Notice()->isReadOnly();
                const QImage icon = box->Icon()->pixmap().toImage();
                corner = icon.pixelColor(icon.width() / 2, icon.height() / 24);
                box->findChild<QPushButton*>("ok")->click();
            }
        });
        about->trigger();
        ASSERT_TRUE(seen);
        EXPECT_EQ(title, QString::fromUtf8(c.title));
        EXPECT_EQ(version,
                  QString::fromUtf8(c.version) + QString::fromStdString(ProgramVersionTag()));
        const std::string_view text = LoadText(42232);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(notice, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        EXPECT_TRUE(readOnly);
        // The icon's slate, drawn from the package's desktop icon.
        EXPECT_EQ(corner, QColor(0x26, 0x32, 0x38));
    }
}

// The Chinese texts are drawn with real glyphs: the menu's font renders
// them differently from characters that no font has.
TEST_F(Window, ChineseMenusHaveGlyphs) {
    MainFrame& f = Open("Language ID=1\r\n");
    const QString title = f.menuBar()->actions().front()->text();
    ASSERT_EQ(title, QString::fromUtf8("操作(&O)"));
    // Font, image size, colours and alignment are the same in each call, so two images can differ
    // only by the glyphs drawn.
    const auto render = [&f](const QString& s) {
        QImage img(64, 32, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        p.setFont(f.menuBar()->font());
        p.setPen(Qt::black);
        p.drawText(img.rect(), Qt::AlignCenter, s);
        return img;
    };
    const QImage real = render(QString::fromUtf8("操作"));
    // Two private-use characters, as many as in the real text. Had the font no Chinese glyphs,
    // both strings would be drawn with the same substitute shapes and the images would be equal.
    const QImage missing = render(QString::fromUtf8("\uE000\uE001"));
    EXPECT_NE(real, missing);
    EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
}

// "Save Log..." writes every shown result panel and the summary.
// The summary panel's context menu offers the report over the station's
// test records, in the window's language.
TEST_F(Window, TheSummaryPanelOpensTheReportOfTheStationsRecords) {
    {
        // The inner block destroys this store before the window is opened over the same directory.
        RecordStore store;
        ASSERT_EQ(store.Open(dir_ + "/records.db"), "");
        TestRecord r;
        // The record ends at the present moment, half a second after its start, so it is a recent
        // one for the report.
        r.endMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        r.startMs = r.endMs - 500;
        r.verdict = TestRecord::Verdict::Pass;
        ASSERT_EQ(store.Insert(r), "");
    }
    MainFrame& frame = Open("Language ID=1\r\n");
    std::unique_ptr<QMenu> menu(frame.Summary()->MakeContextMenu());
    QAction* report = frame.ReportAction();
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(menu->actions().contains(report));
    EXPECT_EQ(report->text().toStdString(), "报告...");
    report->trigger();
    auto* dialog = qobject_cast<ReportDialog*>(frame.OpenReport());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // The white space may vary with the layout of the report; the word boundary keeps a count such
    // as 12 from passing as 1.
    EXPECT_TRUE(std::regex_search(dialog->ShownText().toStdString(), std::regex(R"(tested\s+1\b)")))
        << dialog->ShownText().toStdString();
    // A second request raises the same window.
    report->trigger();
    // Comparing pointers shows that neither the second trigger nor this call made another dialog.
    EXPECT_EQ(frame.OpenReport(), dialog);
}

TEST_F(Window, SaveLogWritesTheShownPanels) {
    MainFrame& f = Open("View Num=1\r\nPicture Only=0\r\n");
    GetResultPanel(0)->Post(WM_RESULT_BEGIN);
    GetResultPanel(0)->Post(WM_RESULT_STEP, 41702);
    // With View Num=1 panel 3 is not shown. It is given text all the same, so its absence from the
    // file is due to being hidden and not to being empty.
    GetResultPanel(3)->Post(WM_RESULT_STEP, 41704);  // hidden
    QCoreApplication::processEvents();
    const std::string path = dir_ + "/results.txt";
    ASSERT_TRUE(f.SaveLogTo(QString::fromStdString(path)));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration; the empty
    // braces are the end-of-stream iterator.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("[0]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- Step 01 - Check SD Card"), std::string::npos) << text;
    EXPECT_EQ(text.find("[3]"), std::string::npos) << text;
    EXPECT_NE(text.find("[summary]"), std::string::npos) << text;
}

// A start that ends instead of opening the window says why in a box, which
// holds the process until the operator closes it.
TEST(WindowStart, AStartThatEndsSaysWhyInABox) {
    const WindowStationFrontEnd window;
    QString title;
    QString text;
    int looks = 0;
    std::function<void()> look = [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w);
                box != nullptr && box->objectName() == "startMessage" && box->isVisible()) {
                title = box->windowTitle();
                text = box->text();
                box->button(QMessageBox::Ok)->click();
                return;
            }
        }
        if (++looks < 500) {
            QTimer::singleShot(10, look);
        }
    };
    QTimer::singleShot(0, look);
    window.Tell("QMV is already running!");
    EXPECT_EQ(title, "QMV");
    EXPECT_EQ(text, "QMV is already running!");
}

}  // namespace
}  // namespace qmv::ui
