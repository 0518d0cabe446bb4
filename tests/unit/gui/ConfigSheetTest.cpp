// The configuration sheet driven like an operator: the password at opening,
// OK, Cancel and Apply against config.ini, the "QMV Mode" and "2.Firmware
// Information" pages with their rules, the password dialog, Load and Save of
// other INI files, and the "QMV Config..." command of the window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "DialogAnswers.h"
#include "GuiTestSupport.h"
#include "app/CommandLine.h"
#include "app/StationApp.h"
#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"
#include "ui/ConfigSheet.h"
#include "ui/FirmwarePage.h"
#include "ui/MainFrame.h"
#include "ui/ModePage.h"
#include "ui/PasswordDialog.h"
#include "ui/Rs232Dialog.h"

namespace qmv::ui {
namespace {

namespace fs = std::filesystem;

constexpr int kModeTab = 0;
constexpr int kFirmwareTab = 2;

// ------------------------------------------------------------ operator's hands

void Type(QLineEdit* edit, const QString& text) {
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

void Press(QAbstractButton* button) {
    QTest::keyClick(button, Qt::Key_Space);
}

void Click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

// Moves the selection of a closed combo box with the arrow keys.
void Choose(QComboBox* combo, int index) {
    for (int guard = 0; combo->currentIndex() < index && guard < 16; ++guard) {
        QTest::keyClick(combo, Qt::Key_Down);
    }
    for (int guard = 0; combo->currentIndex() > index && guard < 16; ++guard) {
        QTest::keyClick(combo, Qt::Key_Up);
    }
}

void ShowTab(ConfigSheet& sheet, int index) {
    QTabBar* bar = sheet.Tabs()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
}

// ------------------------------------------------------------ the station

class ConfigSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-cfgsheet-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        SetProgramDir(dir_ + "/");
        SetCurrentLanguage(Language::English);
    }
    void TearDown() override {
        Drain();
        EXPECT_EQ(g_pendingAnswers, 0);
        sheet_.reset();
        Stop();
        SetCurrentLanguage(Language::English);
        fs::remove_all(dir_);
    }
    // The station over this config.ini ([QMV Config] lines, then others).
    CStationSettings& Start(const std::string& config, const std::string& more = "") {
        std::ofstream(dir_ + "/config.ini", std::ios::binary) << "[QMV Config]\r\n"
                                                              << config << more;
        app_ = std::make_unique<StationApp>(CommandLine{});
        EXPECT_TRUE(app_->InitInstance());
        app_->Settings().LoadAtWindowCreation(1920, 1080);
        return app_->Settings();
    }
    void Stop() {
        if (app_) {
            app_->ExitInstance();
            app_.reset();
        }
    }
    CStationSettings& S() { return app_->Settings(); }

    // The sheet as the window shows it, without blocking the test; file
    // dialogs answer with `chosen_` and are recorded.
    ConfigSheet& Open() {
        sheet_ = std::make_unique<ConfigSheet>(S());
        sheet_->Mode()->SetFileChooser([this](QWidget*, const FileRequest& r) {
            requests_.push_back(r);
            return chosen_;
        });
        sheet_->open();
        QCoreApplication::processEvents();
        return *sheet_;
    }
    template <typename W>
    W* Find(const char* name) {
        W* w = sheet_->findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // config.ini as the station writes it at exit.
    CIniFile Written() {
        sheet_.reset();
        Stop();
        CIniFile ini(dir_ + "/config.ini");
        EXPECT_TRUE(ini.Load());
        return ini;
    }
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
    std::unique_ptr<StationApp> app_;
    std::unique_ptr<ConfigSheet> sheet_;
    QString chosen_;
    std::vector<FileRequest> requests_;
};

TEST_F(ConfigSheetTest, OpensOnTheModePageWithoutAPassword) {
    ShownWindows shown;
    Start("Detect Mode=1\r\n");
    ConfigSheet& sheet = Open();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.windowTitle(), "QMV Config");
    const char* titles[] = {"QMV Mode", "1.EFUSE/FLASH/EEPROM", "2.Firmware Information",
                            "3.Card and Device"};
    ASSERT_EQ(sheet.PageCount(), 4);
    for (int i = 0; i < sheet.PageCount(); ++i) {
        EXPECT_EQ(sheet.Tabs()->tabText(i), titles[i]);
        EXPECT_EQ(sheet.Page(i)->Title(), titles[i]);
        EXPECT_EQ(sheet.WasActivated(i), i == kModeTab) << i;
    }
    EXPECT_EQ(shown.Count("qmv::ui::PasswordDialog"), 0);
    ShowTab(sheet, kFirmwareTab);
    EXPECT_TRUE(sheet.WasActivated(kFirmwareTab));
    EXPECT_FALSE(sheet.WasActivated(1));
}

TEST_F(ConfigSheetTest, ThePasswordAtOpeningLetsInOnlyTheRightOne) {
    struct Case {
        const char* name;
        bool cancel;
        QString typed;
        bool open;
    };
    const Case cases[] = {{"right", false, "line 7", true},
                          {"wrong", false, "line 8", false},
                          {"empty", false, "", false},
                          {"cancelled", true, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start("Detect Mode=1\r\nOperator ID=ann\r\n");
        ASSERT_TRUE(S().m_mode.SetPassword("line 7"));
        S().m_mode.SaveSettings();
        ShownWindows shown;
        bool confirmEnabled = true;
        sheet_ = std::make_unique<ConfigSheet>(S());
        sheet_->open();
        Said said;
        WhenShown<PasswordDialog>([&](PasswordDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Config Password");
            confirmEnabled = d->findChild<QLineEdit*>("confirm")->isEnabled();
            EXPECT_EQ(d->findChild<QLineEdit*>("password")->echoMode(), QLineEdit::Password);
            if (c.cancel) {
                Click(d->findChild<QPushButton*>("cancel"));
            } else {
                if (!c.open) {
                    ReadMessageBox(said);
                }
                AnswerPassword(d, c.typed);
            }
        });
        Drain();
        EXPECT_FALSE(confirmEnabled);
        EXPECT_EQ(sheet_->isVisible(), c.open);
        if (!c.open) {
            EXPECT_EQ(sheet_->result(), QDialog::Rejected);
        }
        // A wrong password says so; a cancelled one says nothing.
        const bool wrong = !c.open && !c.cancel;
        EXPECT_EQ(shown.Count("QMessageBox"), wrong ? 1 : 0);
        EXPECT_EQ(said.text, wrong ? "Password is wrong!" : "");
        EXPECT_EQ(shown.Count("qmv::ui::PasswordDialog"), 1);
        // The settings are as they were.
        EXPECT_EQ(S().m_mode.m_strOperatorId, "ann");
        EXPECT_TRUE(S().m_mode.CheckPassword("line 7"));
        sheet_.reset();
        Stop();
    }
}

TEST_F(ConfigSheetTest, OkWritesTheEditsOfEveryShownPageIntoConfigIni) {
    Start("Detect Mode=1\r\nPass Log=1\r\n", "[QMV FW Info]\r\nVID=1A2B\r\n");
    ConfigSheet& sheet = Open();
    Type(Find<QLineEdit>("operatorId"), "op-17");
    Press(Find<QCheckBox>("hideConfig"));
    ShowTab(sheet, kFirmwareTab);
    Press(Find<QCheckBox>("checkVidPid"));
    Type(Find<QLineEdit>("vid"), "0BDA");
    Press(Find<QCheckBox>("checkMaxLun"));
    Type(Find<QLineEdit>("maxLunNum"), "3");
    Press(Find<QCheckBox>("checkModeSel"));
    Choose(Find<QComboBox>("modeSel"), 1);
    // Back to the first page: the edits made there are still shown.
    ShowTab(sheet, kModeTab);
    EXPECT_EQ(Find<QLineEdit>("operatorId")->text(), "op-17");
    Click(sheet.OkButton());
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);

    const CIniFile ini = Written();
    EXPECT_EQ(ini.GetString(kSecConfig, "Operator ID", ""), "op-17");
    EXPECT_EQ(ini.GetInt(kSecConfig, "Hide Config", -1), 1);
    EXPECT_EQ(ini.GetInt(kSecFwInfo, "Check VIDPID", -1), 1);
    EXPECT_EQ(ini.GetString(kSecFwInfo, "VID", ""), "0BDA");
    EXPECT_EQ(ini.GetInt(kSecFwInfo, "CheckMaxLun", -1), 1);
    EXPECT_EQ(ini.GetInt(kSecFwInfo, "MaxLunNum", -1), 3);
    EXPECT_EQ(ini.GetInt(kSecFwInfo, "CheckModeSel", -1), 1);
    EXPECT_EQ(ini.GetInt(kSecFwInfo, "ModeSel", -1), 1);
    EXPECT_EQ(ini.GetString(kSecConfig, "IniVersion", "none"), ProgramVersionTag());
}

TEST_F(ConfigSheetTest, CancelLeavesConfigIniAndTheSettingsAsTheyWere) {
    Start("Detect Mode=1\r\nPass Log=1\r\nOperator ID=ann\r\nView Num=4\r\n",
          "[QMV FW Info]\r\nCheck VIDPID=0\r\nVID=1A2B\r\n");
    const std::string before = SettingsStore().ToText();
    ConfigSheet& sheet = Open();
    Type(Find<QLineEdit>("operatorId"), "bob");
    Choose(Find<QComboBox>("viewNumber"), 7);
    ShowTab(sheet, kFirmwareTab);
    Press(Find<QCheckBox>("checkVidPid"));
    Type(Find<QLineEdit>("vid"), "FFFF");
    EXPECT_EQ(S().m_mode.m_strOperatorId, "bob");  // the fields follow the edits
    Click(sheet.CancelButton());
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
    EXPECT_EQ(SettingsStore().ToText(), before);
    EXPECT_EQ(S().m_mode.m_strOperatorId, "ann");
    EXPECT_EQ(S().m_mode.m_nViewNum, 4);
    EXPECT_EQ(S().m_firmwareChecks.m_bCheckVidPid, 0);
    EXPECT_EQ(S().m_firmwareChecks.m_strVid, "1A2B");
    const CIniFile ini = Written();
    EXPECT_EQ(ini.GetString(kSecConfig, "Operator ID", ""), "ann");
    EXPECT_EQ(ini.GetString(kSecFwInfo, "VID", ""), "1A2B");
}

TEST_F(ConfigSheetTest, ApplySavesAndStaysOpenAndALaterCancelKeepsIt) {
    Start("Detect Mode=1\r\nFail Log=1\r\nStation ID=s1\r\n");
    ConfigSheet& sheet = Open();
    Type(Find<QLineEdit>("stationId"), "s2");
    Click(sheet.ApplyButton());
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(SettingsStore().GetString(kSecConfig, "Station ID", ""), "s2");
    Type(Find<QLineEdit>("stationId"), "s3");
    Click(sheet.CancelButton());
    EXPECT_EQ(S().m_mode.m_strStationId, "s2");
    EXPECT_EQ(Written().GetString(kSecConfig, "Station ID", ""), "s2");
}

TEST_F(ConfigSheetTest, TheModeComboSetsViewsAndPictureOnly) {
    Start("Detect Mode=1\r\nView Num=4\r\nPicture Only=0\r\n");
    Open();
    auto* mode = Find<QComboBox>("mpMode");
    auto* views = Find<QComboBox>("viewNumber");
    auto* pictureOnly = Find<QCheckBox>("pictureOnly");
    EXPECT_EQ(mode->currentText(), "Normal   (Multi-Reader,  Single-Setting)");
    EXPECT_EQ(views->currentText(), "4");
    EXPECT_TRUE(views->isEnabled());
    EXPECT_FALSE(pictureOnly->isEnabled());

    struct Step {
        int mode;
        QString views;
        bool pictureOnly;
        bool viewsEnabled;
    };
    const Step steps[] = {{0, "1", true, false},  // Simple
                          {1, "1", false, true},  // Normal again: 1 stays
                          {2, "1", true, false},  // Random
                          {1, "1", false, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mode);
        Choose(mode, s.mode);
        EXPECT_EQ(mode->currentIndex(), s.mode);
        EXPECT_EQ(S().m_mode.m_nDetectMode, s.mode);
        EXPECT_EQ(views->currentText(), s.views);
        EXPECT_EQ(pictureOnly->isChecked(), s.pictureOnly);
        EXPECT_EQ(S().m_mode.m_bPictureOnly, s.pictureOnly ? 1 : 0);
        EXPECT_EQ(views->isEnabled(), s.viewsEnabled);
        EXPECT_EQ(Find<QPushButton>("rs232Button")->isEnabled(), s.mode == 1);
        EXPECT_FALSE(pictureOnly->isEnabled());
    }
    Choose(views, 5);
    EXPECT_EQ(S().m_mode.m_nViewNum, 6);
}

TEST_F(ConfigSheetTest, PcieReadersDropUsbOneAndTheSpeedCheck) {
    Start("Detect Mode=1\r\nPhy Type=0\r\nView Num=3\r\nUSB11=1\r\n",
          "[QMV FW Info]\r\nCheckUsbSpeed=1\r\nUsbSpeed=3\r\n");
    ConfigSheet& sheet = Open();
    auto* usb11 = Find<QCheckBox>("usb11");
    EXPECT_TRUE(usb11->isEnabled());
    Press(Find<QRadioButton>("pcieReader"));
    EXPECT_EQ(S().m_mode.m_nPhyType, 1);
    EXPECT_FALSE(usb11->isEnabled());
    EXPECT_EQ(S().m_mode.m_nViewNum, 1);
    EXPECT_EQ(Find<QComboBox>("viewNumber")->currentText(), "1");

    ShowTab(sheet, kFirmwareTab);
    auto* check = Find<QCheckBox>("checkUsbSpeed");
    auto* speed = Find<QComboBox>("usbSpeed");
    EXPECT_FALSE(check->isChecked());
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(speed->isEnabled());
    EXPECT_EQ(S().m_firmwareChecks.m_bCheckUsbSpeed, 0);
    EXPECT_EQ(speed->currentText(), "Super Speed");

    // USB again: the check can be set once more.
    ShowTab(sheet, kModeTab);
    Press(Find<QRadioButton>("usbReader"));
    EXPECT_TRUE(usb11->isEnabled());
    ShowTab(sheet, kFirmwareTab);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_FALSE(speed->isEnabled());
    Press(check);
    EXPECT_TRUE(speed->isEnabled());
    Press(Find<QRadioButton>("pcieReader"));  // not on this page: nothing happens
    Click(sheet.OkButton());
    EXPECT_EQ(Written().GetInt(kSecFwInfo, "CheckUsbSpeed", -1), 1);
}

TEST_F(ConfigSheetTest, TheSpeedCheckReadsByModeAndEveryValueFollowsItsCheck) {
    struct Case {
        int mode;
        const char* text;
        bool comboEnabled;
    };
    const Case cases[] = {{0, "Check USB Speed", true},
                          {1, "Check USB Speed", true},
                          {2, "Display USB Speed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Start("Detect Mode=" + std::to_string(c.mode) + "\r\n",
              "[QMV FW Info]\r\nCheckUsbSpeed=1\r\nCheck VIDPID=1\r\n");
        ConfigSheet& sheet = Open();
        ShowTab(sheet, kFirmwareTab);
        EXPECT_EQ(Find<QCheckBox>("checkUsbSpeed")->text(), c.text);
        EXPECT_TRUE(Find<QCheckBox>("checkUsbSpeed")->isEnabled());
        EXPECT_EQ(Find<QComboBox>("usbSpeed")->isEnabled(), c.comboEnabled);

        struct Pair {
            const char* check;
            std::vector<const char*> values;
            bool checked;
        };
        const Pair pairs[] = {{"checkVidPid", {"vid", "pid"}, true},
                              {"checkMaxLun", {"maxLunNum"}, false},
                              {"checkFw", {"firmware"}, false},
                              {"checkModeSel", {"modeSel"}, false}};
        for (const Pair& p : pairs) {
            SCOPED_TRACE(p.check);
            for (const char* v : p.values) {
                EXPECT_EQ(Find<QWidget>(v)->isEnabled(), p.checked) << v;
            }
            Press(Find<QCheckBox>(p.check));
            for (const char* v : p.values) {
                EXPECT_EQ(Find<QWidget>(v)->isEnabled(), !p.checked) << v;
            }
        }
        // Only hexadecimal digits, four at most; a disk count of 0 to 8.
        Type(Find<QLineEdit>("firmware"), "12g3456");
        EXPECT_EQ(Find<QLineEdit>("firmware")->text(), "1234");
        Type(Find<QLineEdit>("maxLunNum"), "9");
        EXPECT_EQ(Find<QLineEdit>("maxLunNum")->text(), "");
        Type(Find<QLineEdit>("maxLunNum"), "8");
        EXPECT_EQ(S().m_firmwareChecks.m_nMaxLunNum, 8);
        sheet_.reset();
        Stop();
    }
}

TEST_F(ConfigSheetTest, LogsBarCodeAndIdentitiesAreEditableOnlyWhenUsed) {
    Start("Detect Mode=1\r\n");
    Open();
    const char* passControls[] = {"passLogFile", "passLogPick", "autoPassQuit"};
    const char* failControls[] = {"failLogFile", "failLogPick", "autoFailQuit"};
    struct Step {
        const char* click;
        bool pass;
        bool fail;
        bool barCode;
    };
    const Step steps[] = {{nullptr, false, false, false}, {"passLog", true, false, false},
                          {"failLog", true, true, false}, {"passLog", false, true, false},
                          {"barCode", false, true, true}, {"failLog", false, false, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.click != nullptr ? s.click : "start");
        if (s.click != nullptr) {
            Press(Find<QCheckBox>(s.click));
        }
        for (const char* n : passControls) {
            EXPECT_EQ(Find<QWidget>(n)->isEnabled(), s.pass) << n;
        }
        for (const char* n : failControls) {
            EXPECT_EQ(Find<QWidget>(n)->isEnabled(), s.fail) << n;
        }
        EXPECT_EQ(Find<QWidget>("operatorId")->isEnabled(), s.pass || s.fail);
        EXPECT_EQ(Find<QWidget>("stationId")->isEnabled(), s.pass || s.fail);
        EXPECT_EQ(Find<QWidget>("barCodeLen")->isEnabled(), s.barCode);
    }
    Type(Find<QLineEdit>("barCodeLen"), "300");
    EXPECT_EQ(Find<QLineEdit>("barCodeLen")->text(), "30");
    EXPECT_EQ(S().m_mode.m_nBarCodeLen, 30);
    EXPECT_FALSE(Find<QWidget>("autoInstallDriver")->isEnabled());
}

// The line database and its serial block are edited on the mode page and
// saved with OK; a connection string that holds a password is masked once
// typed, and when the page opens with one, and the hint under it shows.
TEST_F(ConfigSheetTest, TheLineDatabaseIsSavedAndAPasswordInItIsNeverShown) {
    Start(
        "Detect Mode=1\r\nLine Database=postgresql://qmv_station@linehost/line\r\n"
        "Line Serial Block=250\r\n");
    ConfigSheet& sheet = Open();
    QLineEdit* db = Find<QLineEdit>("lineDatabase");
    QLabel* hint = Find<QLabel>("lineDatabaseHint");
    EXPECT_EQ(db->text(), "postgresql://qmv_station@linehost/line");
    EXPECT_EQ(db->echoMode(), QLineEdit::Normal);
    EXPECT_FALSE(hint->isVisible());
    EXPECT_EQ(Find<QSpinBox>("lineSerialBlock")->value(), 250);

    const QString secret = "postgresql://qmv:s3cret@linehost/line";
    Type(db, secret);
    emit db->editingFinished();  // the operator leaves the field
    EXPECT_NE(db->echoMode(), QLineEdit::Normal);
    EXPECT_FALSE(db->displayText().contains("s3cret"));
    EXPECT_TRUE(hint->isVisible());
    Find<QSpinBox>("lineSerialBlock")->setValue(500);
    Click(sheet.OkButton());
    const CIniFile ini = Written();
    EXPECT_EQ(ini.GetString(kSecConfig, "Line Database", ""), secret.toStdString());
    EXPECT_EQ(ini.GetInt(kSecConfig, "Line Serial Block", -1), 500);

    // Opened again with the password in config.ini: masked from the start.
    Start("Detect Mode=1\r\nLine Database=" + secret.toStdString() + "\r\n");
    Open();
    EXPECT_FALSE(Find<QLineEdit>("lineDatabase")->displayText().contains("s3cret"));
    EXPECT_TRUE(Find<QLabel>("lineDatabaseHint")->isVisible());
    // Emptied, the station keeps its records and numbers to itself.
    Type(Find<QLineEdit>("lineDatabase"), "");
    EXPECT_EQ(S().m_mode.m_strLineDatabase, "");
}

TEST_F(ConfigSheetTest, TheLogFilePickersStartInTheStationDirectory) {
    Start("Detect Mode=1\r\nPass Log=1\r\nFail Log=1\r\n");
    ConfigSheet& sheet = Open();
    Type(Find<QLineEdit>("operatorId"), "kept");
    chosen_ = QString::fromStdString(dir_ + "/pass.log");
    Click(Find<QPushButton>("passLogPick"));
    chosen_ = QString::fromStdString(dir_ + "/fail.log");
    Click(Find<QPushButton>("failLogPick"));
    chosen_.clear();  // cancelled: nothing changes
    Click(Find<QPushButton>("failLogPick"));
    ASSERT_EQ(requests_.size(), 3u);
    for (const FileRequest& r : requests_) {
        EXPECT_EQ(r.kind, FileRequest::Kind::Open);
        EXPECT_EQ(r.directory, QString::fromStdString(GetProgramDir()));
        EXPECT_EQ(r.filter, "Log Files (*.log);;All Files (*.*)");
        EXPECT_EQ(r.defaultSuffix, "log");
    }
    EXPECT_EQ(Find<QLineEdit>("passLogFile")->text(), QString::fromStdString(dir_ + "/pass.log"));
    EXPECT_EQ(Find<QLineEdit>("failLogFile")->text(), QString::fromStdString(dir_ + "/fail.log"));
    EXPECT_EQ(Find<QLineEdit>("operatorId")->text(), "kept");
    Click(sheet.OkButton());
    const CIniFile ini = Written();
    EXPECT_EQ(ini.GetString(kSecConfig, "Pass LogFile", ""), dir_ + "/pass.log");
    EXPECT_EQ(ini.GetString(kSecConfig, "Fail LogFile", ""), dir_ + "/fail.log");
}

TEST_F(ConfigSheetTest, PasswordButtonClearsASetPasswordAtOnce) {
    Start("Detect Mode=1\r\n");
    ASSERT_TRUE(S().m_mode.SetPassword("pw"));
    S().m_mode.SaveSettings();
    ShownWindows shown;
    sheet_ = std::make_unique<ConfigSheet>(S());
    sheet_->open();
    WhenShown<PasswordDialog>([](PasswordDialog* d) { AnswerPassword(d, "pw"); });
    Drain();
    ASSERT_TRUE(sheet_->isVisible());
    auto* button = Find<QPushButton>("passwordButton");
    EXPECT_EQ(button->text(), "Disable Password");
    Click(button);
    EXPECT_EQ(button->text(), "Enable Password ...");
    EXPECT_FALSE(S().m_mode.HasPassword());
    EXPECT_EQ(shown.Count("qmv::ui::PasswordDialog"), 1);  // only the one at opening
    Click(sheet_->OkButton());
    EXPECT_EQ(Written().GetString(kSecConfig, "Password", "none"), "");
}

TEST_F(ConfigSheetTest, SettingAPasswordWantsItTwiceTheSame) {
    Start("Detect Mode=1\r\n");
    ConfigSheet& sheet = Open();
    auto* button = Find<QPushButton>("passwordButton");
    EXPECT_EQ(button->text(), "Enable Password ...");
    Said mismatch;
    bool stayedOpen = false;
    bool confirmEnabled = false;
    WhenShown<PasswordDialog>([&](PasswordDialog* d) {
        confirmEnabled = d->findChild<QLineEdit*>("confirm")->isEnabled();
        ReadMessageBox(mismatch);
        AnswerPassword(d, "new one", "new 0ne");
        stayedOpen = d->isVisible();
        // The operator types both again.
        Type(d->findChild<QLineEdit*>("password"), "new one");
        Type(d->findChild<QLineEdit*>("confirm"), "new one");
        Click(d->findChild<QPushButton*>("ok"));
    });
    Click(button);
    Drain();
    EXPECT_TRUE(confirmEnabled);
    EXPECT_EQ(mismatch.text, "Confirm password isn't correct!");
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(S().m_mode.CheckPassword("new one"));
    EXPECT_EQ(button->text(), "Disable Password");

    // Cancelled: nothing changes.
    Click(button);
    EXPECT_FALSE(S().m_mode.HasPassword());
    WhenShown<PasswordDialog>(
        [](PasswordDialog* d) { Click(d->findChild<QPushButton*>("cancel")); });
    Click(button);
    Drain();
    EXPECT_FALSE(S().m_mode.HasPassword());
    EXPECT_EQ(button->text(), "Enable Password ...");

    // Kept only as a hash.
    WhenShown<PasswordDialog>([](PasswordDialog* d) { AnswerPassword(d, "abc", "abc"); });
    Click(button);
    Drain();
    Click(sheet.OkButton());
    const std::string stored = Written().GetString(kSecConfig, "Password", "");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("abc"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ + "/config.ini").find("=abc"), std::string::npos);
}

TEST_F(ConfigSheetTest, LoadShowsAnotherIniOnEveryPage) {
    Start("Detect Mode=1\r\nOperator ID=ann\r\nLoadIni=/old/path.ini\r\n",
          "[QMV FW Info]\r\nVID=1A2B\r\n");
    const std::string other = dir_ + "/line-b.ini";
    std::ofstream(other, std::ios::binary)
        << "[QMV Config]\r\nIniVersion=" << ProgramVersionTag()
        << "\r\nDetect Mode=0\r\nOperator ID=zed\r\nBar Code=1\r\nBar Code Len=12\r\n"
        << "[QMV FW Info]\r\nCheck VIDPID=1\r\nVID=0BDA\r\n";
    ShownWindows shown;
    ConfigSheet& sheet = Open();
    EXPECT_EQ(S().m_mode.m_strLoadIni, "");  // emptied at opening
    ShowTab(sheet, kFirmwareTab);
    EXPECT_EQ(Find<QLineEdit>("vid")->text(), "1A2B");
    ShowTab(sheet, kModeTab);
    chosen_ = QString::fromStdString(other);
    Click(Find<QPushButton>("loadButton"));
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].kind, FileRequest::Kind::Open);
    EXPECT_EQ(requests_[0].filter, "Config Files (*.ini);;All Files (*.*)");
    EXPECT_EQ(requests_[0].defaultSuffix, "ini");
    EXPECT_TRUE(requests_[0].mustExist);
    EXPECT_EQ(requests_[0].directory, QString::fromStdString(GetProgramDir()));
    EXPECT_EQ(shown.Count("QMessageBox"), 0);  // same version: no warning

    EXPECT_EQ(Find<QLineEdit>("operatorId")->text(), "zed");
    EXPECT_EQ(Find<QComboBox>("mpMode")->currentIndex(), 0);
    EXPECT_EQ(Find<QLineEdit>("barCodeLen")->text(), "12");
    EXPECT_TRUE(Find<QLineEdit>("barCodeLen")->isEnabled());
    EXPECT_EQ(S().m_mode.m_strLoadIni, other);
    ShowTab(sheet, kFirmwareTab);
    EXPECT_EQ(Find<QLineEdit>("vid")->text(), "0BDA");
    EXPECT_TRUE(Find<QCheckBox>("checkVidPid")->isChecked());
    Click(sheet.OkButton());
    const CIniFile ini = Written();
    EXPECT_EQ(ini.GetString(kSecConfig, "LoadIni", ""), other);
    EXPECT_EQ(ini.GetString(kSecConfig, "Operator ID", ""), "zed");
    EXPECT_EQ(ini.GetString(kSecFwInfo, "VID", ""), "0BDA");
}

TEST_F(ConfigSheetTest, ALoadedFileReplacesWhatAnotherShownPageHeld) {
    Start("Detect Mode=1\r\n", "[QMV FW Info]\r\nVID=1A2B\r\n");
    const std::string other = dir_ + "/line-c.ini";
    std::ofstream(other, std::ios::binary) << "[QMV Config]\r\nIniVersion=" << ProgramVersionTag()
                                           << "\r\n[QMV FW Info]\r\nVID=CAFE\r\n";
    ConfigSheet& sheet = Open();
    ShowTab(sheet, kFirmwareTab);
    ShowTab(sheet, kModeTab);
    chosen_ = QString::fromStdString(other);
    Click(Find<QPushButton>("loadButton"));
    Click(sheet.OkButton());  // the firmware page is not shown again
    EXPECT_EQ(Written().GetString(kSecFwInfo, "VID", ""), "CAFE");
}

TEST_F(ConfigSheetTest, AnotherProgramVersionIsLoadedAfterAWarning) {
    Start("Detect Mode=1\r\n");
    const std::string other = dir_ + "/old.ini";
    std::ofstream(other, std::ios::binary)
        << "[QMV Config]\r\nIniVersion=0.00\r\nStation ID=old\r\n";
    Open();
    Said said;
    ReadMessageBox(said);
    chosen_ = QString::fromStdString(other);
    Click(Find<QPushButton>("loadButton"));
    Drain();
    EXPECT_EQ(said.caption, "QMV Warning");
    EXPECT_EQ(said.text, "INI Version is Wrong!");
    EXPECT_EQ(said.icon, QMessageBox::Critical);
    EXPECT_EQ(Find<QLineEdit>("stationId")->text(), "old");
}

TEST_F(ConfigSheetTest, LoadAndSaveRefuseTheStationsOwnConfigIni) {
    struct Case {
        const char* button;
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"loadButton", "config.ini", "Config.ini is used by QMV, Please change the select file."},
        {"loadButton", "CONFIG.INI", "Config.ini is used by QMV, Please change the select file."},
        {"saveButton", "config.ini", "Config.ini is used by QMV, Please change the file name."},
        {"saveButton", "Config.Ini", "Config.ini is used by QMV, Please change the file name."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + c.file);
        Start("Detect Mode=1\r\nFail Log=1\r\nOperator ID=ann\r\n");
        const std::string before = ReadFile(dir_ + "/config.ini");
        Open();
        Type(Find<QLineEdit>("operatorId"), "edited");
        Said said;
        ReadMessageBox(said);
        chosen_ = QString::fromStdString(dir_ + "/" + c.file);
        Click(Find<QPushButton>(c.button));
        Drain();
        EXPECT_EQ(said.caption, "QMV Warning");
        EXPECT_EQ(said.text, c.text);
        EXPECT_EQ(said.icon, QMessageBox::Critical);
        EXPECT_EQ(S().m_mode.m_strLoadIni, "");
        EXPECT_EQ(Find<QLineEdit>("operatorId")->text(), "edited");
        EXPECT_EQ(ReadFile(dir_ + "/config.ini"), before);
        sheet_.reset();
        Stop();
    }
}

TEST_F(ConfigSheetTest, ASavedFileLoadsBackTheSameSettings) {
    Start("Detect Mode=1\r\nView Num=5\r\nPass Log=1\r\n",
          "[QMV FW Info]\r\nCheckFW=1\r\nFirmware=9A01\r\n[RS232 Config]\r\nCOM Port=3\r\n");
    ConfigSheet& sheet = Open();
    Type(Find<QLineEdit>("operatorId"), "saved op");
    Press(Find<QCheckBox>("qmvLog"));
    const std::string saved = dir_ + "/saved.ini";
    chosen_ = QString::fromStdString(saved);
    Click(Find<QPushButton>("saveButton"));
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].kind, FileRequest::Kind::Save);
    EXPECT_EQ(requests_[0].filter, "Config Files (*.ini);;All Files (*.*)");
    EXPECT_EQ(requests_[0].defaultSuffix, "ini");
    ASSERT_TRUE(fs::exists(saved));

    // Everything changed, then the file loaded again.
    Choose(Find<QComboBox>("viewNumber"), 1);
    Type(Find<QLineEdit>("operatorId"), "other");
    Press(Find<QCheckBox>("qmvLog"));
    Press(Find<QCheckBox>("passLog"));
    ShowTab(sheet, kFirmwareTab);
    Press(Find<QCheckBox>("checkFw"));
    S().m_rs232.m_nComPort = 7;
    ShowTab(sheet, kModeTab);
    ShownWindows shown;
    Click(Find<QPushButton>("loadButton"));
    EXPECT_EQ(shown.Count("QMessageBox"), 0);
    EXPECT_EQ(Find<QComboBox>("viewNumber")->currentText(), "5");
    EXPECT_EQ(Find<QLineEdit>("operatorId")->text(), "saved op");
    EXPECT_TRUE(Find<QCheckBox>("qmvLog")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>("passLog")->isChecked());
    EXPECT_EQ(S().m_rs232.m_nComPort, 3);
    ShowTab(sheet, kFirmwareTab);
    EXPECT_TRUE(Find<QCheckBox>("checkFw")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("firmware")->text(), "9A01");
    // The saved file is a whole station's settings.
    CIniFile ini(saved);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.GetString(kSecConfig, "IniVersion", "none"), ProgramVersionTag());
    EXPECT_EQ(ini.GetInt(kSecLog, "LogCategory", -1), 255);
    EXPECT_NE(ini.FindSection(kSecDevice), -1);
    EXPECT_NE(ini.FindSection(kSecEfffee), -1);
}

TEST_F(ConfigSheetTest, Rs232OpensItsDialogInNormalModeOnly) {
    Start("Detect Mode=1\r\n");
    Open();
    auto* button = Find<QPushButton>("rs232Button");
    ASSERT_TRUE(button->isEnabled());
    bool modal = false;
    WhenShown<Rs232Dialog>([&modal](Rs232Dialog* d) {
        modal = d->isModal();
        d->reject();
    });
    Click(button);
    Drain();
    EXPECT_TRUE(modal);
    Choose(Find<QComboBox>("mpMode"), 2);
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(ConfigSheetTest, HelpTextsInBothLanguages) {
    struct Help {
        const char* control;
        uint32_t id;
    };
    const Help helps[] = {{"mpMode", 42701},     {"viewNumber", 42702},     {"usb11", 42703},
                          {"hideConfig", 42704}, {"passwordButton", 42705}, {"loadButton", 42706},
                          {"saveButton", 42707}, {"qmvLog", 42709},         {"barCode", 42711},
                          {"operatorId", 42712}, {"stationId", 42712},      {"passLog", 42716},
                          {"failLog", 42716},    {"autoPassQuit", 42717},   {"autoFailQuit", 42718},
                          {"rs232Button", 42719}};
    for (const Language lang : {Language::English, Language::Chinese}) {
        SCOPED_TRACE(static_cast<int>(lang));
        Start("Detect Mode=1\r\nLanguage ID=" + std::to_string(static_cast<int>(lang)) + "\r\n");
        ASSERT_EQ(CurrentLanguage(), lang);
        ConfigSheet& sheet = Open();
        EXPECT_EQ(sheet.windowTitle().toStdString(), LoadText(lang, 42200));
        for (const Help& h : helps) {
            EXPECT_FALSE(LoadText(lang, h.id).empty()) << h.id;
            EXPECT_EQ(Find<QWidget>(h.control)->toolTip().toStdString(), LoadText(lang, h.id))
                << h.control;
        }
        sheet_.reset();
        Stop();
    }
}

// Every text fits its control, in both languages; with QMV_GUI_SHOTS set the
// pages and the password dialog are drawn into that folder.
TEST_F(ConfigSheetTest, PagesShowEveryTextWhole) {
    const QByteArray shots = qgetenv("QMV_GUI_SHOTS");
    for (const Language lang : {Language::English, Language::Chinese}) {
        const char* suffix = lang == Language::English ? "en" : "zh";
        SCOPED_TRACE(suffix);
        Start(
            "Detect Mode=1\r\nPass Log=1\r\nPass LogFile=/var/log/qmv/pass.log\r\n"
            // (a password in the line database's string shows the hint under it)
            "Line Database=postgresql://qmv:pw@linehost/line\r\n"
            "Language ID=" +
            std::to_string(static_cast<int>(lang)) + "\r\n");
        ASSERT_EQ(CurrentLanguage(), lang);
        ConfigSheet& sheet = Open();
        for (const int tab : {kModeTab, 1, kFirmwareTab, 3}) {
            ShowTab(sheet, tab);
            QWidget* page = sheet.Page(tab);
            for (auto* b : page->findChildren<QAbstractButton*>()) {
                if (!b->isVisible()) {
                    continue;  // controls the page keeps hidden
                }
                if (qobject_cast<QPushButton*>(b) != nullptr) {
                    // A push button may be narrower than the style's usual
                    // width ("..."), never than its text.
                    QString text = b->text();
                    text.remove('&');
                    EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(text) + 8)
                        << text.toStdString();
                } else {
                    EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->text().toStdString();
                }
                EXPECT_GE(b->height(), b->minimumSizeHint().height()) << b->text().toStdString();
            }
            for (auto* l : page->findChildren<QLabel*>()) {
                if (l->isVisible()) {
                    EXPECT_GE(l->width(), l->minimumSizeHint().width()) << l->text().toStdString();
                }
            }
            for (auto* c : page->findChildren<QComboBox*>()) {
                if (!c->isVisible()) {
                    continue;
                }
                EXPECT_GE(c->width(), c->minimumSizeHint().width())
                    << c->objectName().toStdString();
            }
            const QImage shot = sheet.grab().toImage();
            EXPECT_FALSE(shot.isNull());
            if (!shots.isEmpty()) {
                const QString dir = QString::fromLocal8Bit(shots);
                QDir().mkpath(dir);
                static const char* const kNames[] = {"mode", "images", "firmware", "cards"};
                const QString name = kNames[tab];
                EXPECT_TRUE(shot.save(QStringLiteral("%1/%2-%3.png").arg(dir, name, suffix)));
            }
        }
        PasswordDialog password(true);
        password.show();
        QCoreApplication::processEvents();
        for (auto* l : password.findChildren<QLabel*>()) {
            EXPECT_GE(l->width(), l->minimumSizeHint().width());
        }
        if (!shots.isEmpty()) {
            EXPECT_TRUE(password.grab().save(
                QStringLiteral("%1/password-%2.png").arg(QString::fromLocal8Bit(shots), suffix)));
        }
        password.close();
        sheet_.reset();
        Stop();
    }
}

// In Chinese no page keeps an English word on a label, a box, a button or a
// list of choices: only the names of chips, buses and marks stay as they are.
TEST_F(ConfigSheetTest, EveryPageSpeaksChinese) {
    static const QSet<QString> kNames = {"QMV",    "USB",  "PCIE", "Korvane", "EFUSE", "FLASH",
                                         "EEPROM", "RS",   "VID",  "PID",     "VKL",   "XTAL",
                                         "PASS",   "FAIL", "XXXX", "HID",     "LUN",   "SD"};
    static const QRegularExpression kWord(QStringLiteral("[A-Za-z]{2,}"));
    const auto englishIn = [](QString text) {
        text.remove('&');
        QStringList left;
        for (auto it = kWord.globalMatch(text); it.hasNext();) {
            const QString word = it.next().captured();
            if (!kNames.contains(word)) {
                left << word;
            }
        }
        return left.join(' ');
    };
    struct Page {
        int tab;
        const char* config;  // the mode the page is looked at in
    };
    const Page pages[] = {{kModeTab, "Detect Mode=1\r\n"},
                          {1, "Detect Mode=1\r\nUpdate FLASH=1\r\nUpdate EEPROM=1\r\n"},
                          {kFirmwareTab, "Detect Mode=2\r\n"},
                          {3, "Detect Mode=1\r\n"}};
    for (const Page& page : pages) {
        SCOPED_TRACE(page.tab);
        Start(std::string(page.config) + "Language ID=1\r\n");
        SetCurrentLanguage(Language::Chinese);
        ConfigSheet& sheet = Open();
        ShowTab(sheet, page.tab);
        QWidget* w = sheet.Page(page.tab);
        QStringList texts = {sheet.Tabs()->tabText(page.tab), sheet.windowTitle()};
        for (auto* l : w->findChildren<QLabel*>()) {
            if (l->isVisible()) {
                texts << l->text();
            }
        }
        for (auto* b : sheet.findChildren<QAbstractButton*>()) {
            if (b->isVisible() && (w->isAncestorOf(b) || !sheet.Tabs()->isAncestorOf(b))) {
                texts << b->text();
            }
        }
        for (auto* g : w->findChildren<QGroupBox*>()) {
            if (g->isVisible()) {
                texts << g->title();
            }
        }
        for (auto* c : w->findChildren<QComboBox*>()) {
            for (int i = 0; c->isVisible() && i < c->count(); ++i) {
                texts << c->itemText(i);
            }
        }
        int checked = 0;
        for (const QString& t : texts) {
            if (t.trimmed().isEmpty()) {
                continue;
            }
            ++checked;
            EXPECT_EQ(englishIn(t).toStdString(), "") << t.toStdString();
        }
        EXPECT_GT(checked, 8);
        sheet_.reset();
        Stop();
    }
}

// ------------------------------------------------------------ from the window

using ControllerPosts = test::MessageRecorder;

class ConfigFromWindow : public ConfigSheetTest {
protected:
    void TearDown() override {
        Drain();
        frame_.reset();
        ClearStationTables();
        ConfigSheetTest::TearDown();
    }
    MainFrame& OpenWindow(const std::string& config) {
        Start(config, "[QMV MAIN FRAME]\r\nRECTX=10\r\nRECTY=20\r\nRECTCX=900\r\nRECTCY=600\r\n");
        WindowOptions options;
        options.startController = false;
        options.splash = false;
        frame_ = std::make_unique<MainFrame>(*app_, options);
        frame_->Start();
        RegisterTarget(StationSlot::Controller, controller_);
        frame_->show();
        QCoreApplication::processEvents();
        return *frame_;
    }

    std::unique_ptr<MainFrame> frame_;
    std::shared_ptr<ControllerPosts> controller_ = std::make_shared<ControllerPosts>();
};

TEST_F(ConfigFromWindow, TheSheetIsBracketedByAStopAndARestartWhateverItsResult) {
    MainFrame& f = OpenWindow("Detect Mode=1\r\n");
    const std::string other = dir_ + "/line-d.ini";
    std::ofstream(other, std::ios::binary) << "[QMV Config]\r\nIniVersion=" << ProgramVersionTag()
                                           << "\r\nDetect Mode=1\r\nStation ID=d\r\n";
    struct Case {
        const char* button;
        int result;
        QString label;
    };
    const Case cases[] = {{"cancel", QDialog::Rejected, ""},
                          {"ok", QDialog::Accepted, "line-d.ini"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        const QString before = f.Label()->text();
        const size_t posts = controller_->Posts().size();
        int result = -1;
        std::vector<uint32_t> whileShown;
        WhenShown<ConfigSheet>([&](ConfigSheet* sheet) {
            whileShown = controller_->Posts();
            sheet->Mode()->SetFileChooser(
                [&other](QWidget*, const FileRequest&) { return QString::fromStdString(other); });
            Click(sheet->findChild<QPushButton*>("loadButton"));
            QObject::connect(sheet, &QDialog::finished, [&result](int r) { result = r; });
            Click(sheet->findChild<QPushButton*>(c.button));
        });
        f.Action(32782)->trigger();
        Drain();
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(whileShown.size(), posts + 1);
        EXPECT_EQ(whileShown.back(), WM_QMV_STOP);
        const std::vector<uint32_t> after = controller_->Posts();
        ASSERT_EQ(after.size(), posts + 2);
        EXPECT_EQ(after.back(), WM_QMV_RESTART);
        // The toolbar label names a file loaded and kept.
        EXPECT_EQ(f.Label()->text(), c.label.isEmpty() ? before : c.label);
    }
}

}  // namespace
}  // namespace qmv::ui
