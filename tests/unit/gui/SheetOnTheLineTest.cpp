// The configuration sheet of a running station on a simulated line: a card
// added to the list, with a detail set in the card-detail window, reaches the
// next reader's test.
#include <gtest/gtest.h>

#if __has_include("sim/World.h")

#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/CommandLine.h"
#include "app/StationApp.h"
#include "operator/SimLineOperator.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"
#include "platform/StationTables.h"
#include "platform/SystemPaths.h"
#include "sim/World.h"
#include "ui/CardPage.h"
#include "ui/ConfigSheet.h"
#include "ui/MainFrame.h"

namespace qmv::ui {
namespace {

namespace fs = std::filesystem;

constexpr double kScale = 20;

class SheetOnTheLine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-sheet-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
        fs::create_directories(base_ + "/st");
        ASSERT_EQ(sim::World::Create(World(), 1, 4, false, 1.0), "");
        ASSERT_EQ(sim::World(World()).ChangeSettings(std::nullopt, 20, std::nullopt), "");
        ASSERT_TRUE(UseSimulatedWorld(World()));
        ::setenv("QMV_SIM_TIME_SCALE", "20", 1);
        StationClock::SetScale(kScale);
        SetProgramDir(base_ + "/st/");
        std::ofstream(base_ + "/st/config.ini", std::ios::binary)
            << "[QMV Config]\r\nDetect Mode=1\r\nView Num=1\r\nPicture Only=0\r\n"
               "[QMV Device]\r\nCardsToBeTested=2\r\nWaitTime=20\r\nWaitRemoveCard=0\r\n";
    }
    void TearDown() override {
        StationClock::SetScale(1.0);
        ::unsetenv("QMV_SIM_TIME_SCALE");
        SetSysfsRoot("/sys");
        SetMountTable("/proc/self/mountinfo");
        SetDevRoot("/dev");
        ClearStationTables();
        if (HasFailure()) {
            std::fprintf(stderr, "scratch directories kept in %s\n", base_.c_str());
        } else {
            fs::remove_all(base_);
        }
    }
    std::string World() const { return base_ + "/w"; }

    std::string base_;
};

TEST_F(SheetOnTheLine, ANewCardListReachesTheNextReader) {
    StationApp app(CommandLine{});
    ASSERT_TRUE(app.InitInstance());
    op::OperatorSettings who;
    who.profile = op::OperatorProfile::Good;
    who.maxReaders = 2;
    who.viewNum = 1;
    who.detectMode = 1;
    const std::shared_ptr<op::PanelObserver> hands = op::StartSimLineOperator(World(), who);
    ASSERT_TRUE(hands);
    {
        WindowOptions options;
        options.splash = false;
        options.observer = hands;
        MainFrame frame(app, options);
        frame.show();
        frame.Start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return frame.Verdicts() >= 1; }, 60000));
        const std::string first = frame.ResultPanelAt(0)->Model().Text().TextUtf8();
        EXPECT_EQ(first.find("Check xD Card"), std::string::npos) << first;

        // The engineer adds xD, sets its LUN in the detail window, and OKs.
        // The sheet opens once the station has stopped.
        bool edited = false;
        std::function<void()> answer;
        answer = [&] {
            auto* sheet = qobject_cast<ConfigSheet*>(QApplication::activeModalWidget());
            if (sheet == nullptr) {
                QTimer::singleShot(20, answer);
                return;
            }
            sheet->Tabs()->setCurrentIndex(3);
            auto* cards = qobject_cast<CardPage*>(sheet->Page(3));
            ASSERT_NE(cards, nullptr);
            const CardPage::Controls& c = cards->Widgets();
            const auto xd = c.typeList->findItems("xD", Qt::MatchExactly);
            ASSERT_EQ(xd.size(), 1);
            c.typeList->clearSelection();
            xd.front()->setSelected(true);
            QTest::mouseClick(c.add, Qt::LeftButton);
            QTest::mouseClick(c.detail, Qt::LeftButton);
            auto* detail = sheet->findChild<QWidget*>("cardDetailDialog");
            if (detail == nullptr) {
                detail = cards->DetailDialog();
            }
            ASSERT_NE(detail, nullptr);
            auto* list = detail->findChild<QListWidget*>("cardList");
            auto* lun = detail->findChild<QComboBox*>("lunCombo");
            ASSERT_TRUE(list != nullptr && lun != nullptr);
            ASSERT_EQ(list->count(), 2);
            list->item(1)->setSelected(true);
            lun->setCurrentIndex(2);  // LUN 1, the SM/xD slot
            emit lun->activated(2);
            QTest::mouseClick(c.detail, Qt::LeftButton);  // hides the window
            edited = true;
            QTest::mouseClick(sheet->OkButton(), Qt::LeftButton);
        };
        QTimer::singleShot(20, answer);
        frame.Action(32782)->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return edited; }, 60000));
        EXPECT_EQ(app.Settings().m_cardTests.m_cardList.size(), 2u);

        // The next reader is tested with SD and xD.
        ASSERT_TRUE(QTest::qWaitFor([&] { return frame.Verdicts() >= 2; }, 60000));
        const std::string second = frame.ResultPanelAt(0)->Model().Text().TextUtf8();
        EXPECT_NE(second.find("Check xD Card Pass."), std::string::npos) << second;
        std::ifstream in(base_ + "/st/config.ini", std::ios::binary);
        const std::string ini((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(ini.find("CardsToBeTested=2,4"), std::string::npos) << ini;
        EXPECT_NE(ini.find("Test Lun List=255,1"), std::string::npos) << ini;

        frame.close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !frame.isVisible(); }, 30000));
    }
    op::StopSimLineOperator(hands);
    ClearStationTables();
    app.ExitInstance();
}

}  // namespace
}  // namespace qmv::ui

#endif
