// Page "1.EFUSE/FLASH/EEPROM" of the configuration sheet, driven with the
// mouse and the keyboard over a station directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/QmvApp.h"
#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "platform/StationTables.h"
#include "ui/ImagesPage.h"

namespace qmv::ui {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 2024-03-05 06:07:08 local time.
std::time_t FixedNow() {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 6;
    t.tm_min = 7;
    t.tm_sec = 8;
    t.tm_isdst = -1;
    return std::mktime(&t);
}
const std::string kStamp = "20240305060708";

// An information block: IDs (USB layout) and the three main strings.
void PutInfoBlock(Bytes& image, size_t at, uint16_t vid, uint16_t pid,
                  const std::vector<std::string>& strings) {
    image[at + 2] = static_cast<uint8_t>(vid >> 8);
    image[at + 3] = static_cast<uint8_t>(vid);
    image[at + 4] = static_cast<uint8_t>(pid >> 8);
    image[at + 5] = static_cast<uint8_t>(pid);
    constexpr size_t kArea = 80;
    image[at + 8] = static_cast<uint8_t>(37 + kArea);
    size_t b = at + 9;
    for (const std::string& s : strings) {
        image[b] = static_cast<uint8_t>(s.size() + 2);
        image[b + 1] = 0x03;
        std::copy(s.begin(), s.end(), image.begin() + static_cast<std::ptrdiff_t>(b + 2));
        b += s.size() + 2;
    }
}

Bytes FlashImage(uint16_t vid, uint16_t pid, const std::string& serial) {
    Bytes image(1024, 0);
    image[768] = 0x55;
    image[769] = 0xAA;
    PutInfoBlock(image, 768, vid, pid, {"Maker", "Reader", serial});
    return image;
}

Bytes EepromImage(uint16_t vid, uint16_t pid, const std::string& serial) {
    Bytes image(128, 0);
    PutInfoBlock(image, 0, vid, pid, {"Maker", "Reader", serial});
    return image;
}

Bytes SectorImage(uint16_t vid, uint16_t pid, const std::string& serial) {
    Bytes image(512, 0);
    image[32] = static_cast<uint8_t>(vid >> 8);
    image[33] = static_cast<uint8_t>(vid);
    image[34] = static_cast<uint8_t>(pid >> 8);
    image[35] = static_cast<uint8_t>(pid);
    image[96] = static_cast<uint8_t>(2 * serial.size() + 2);
    image[97] = 0x03;
    for (size_t i = 0; i < serial.size(); ++i) {
        image[98 + 2 * i] = static_cast<uint8_t>(serial[i]);
    }
    return image;
}

QString Text(uint32_t id, Language lang) {
    const std::string_view t = LoadText(lang, id);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

// A station directory with a config.ini, the application's settings store
// over it and the settings objects loaded as the main window loads them.
class StationDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-pages-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        SetProgramDir(dir_ + "/");
        SetCurrentLanguage(Language::English);
    }
    void TearDown() override {
        CloseApp();
        SetCurrentLanguage(Language::English);
        fs::remove_all(dir_);
    }
    CStationSettings& Open(const std::string& config) {
        std::ofstream(dir_ + "/config.ini", std::ios::binary) << config;
        app_ = std::make_unique<CQMV_2010App>(CommandLine{});
        EXPECT_TRUE(app_->InitInstance());
        app_->Settings().LoadAtWindowCreation(1920, 1080);
        return app_->Settings();
    }
    void CloseApp() {
        page_.reset();
        if (app_) {
            app_->ExitInstance();
            app_.reset();
        }
        ClearStationTables();
    }
    // The config.ini the station writes at exit.
    std::string ExitAndReadConfig() {
        CloseApp();
        std::ifstream in(dir_ + "/config.ini", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string WriteFile(const std::string& name, const Bytes& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    CStationSettings& S() { return app_->Settings(); }

    std::string dir_;
    std::unique_ptr<CQMV_2010App> app_;
    // The page under test; it goes before the settings it edits.
    std::unique_ptr<ConfigPage> page_;
};

// Clicks a button where a person would: on a check box's box and text,
// which may be narrower than the box's place in the layout.
void Click(QAbstractButton* b) {
    QPoint at = b->rect().center();
    if (auto* check = qobject_cast<QCheckBox*>(b)) {
        QStyleOptionButton option;
        option.initFrom(check);
        option.text = check->text();
        at = check->style()->subElementRect(QStyle::SE_CheckBoxClickRect, &option, check).center();
    }
    QTest::mouseClick(b, Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
}

// Replaces an edit's text by typing, as the operator does.
void Type(QLineEdit* e, const QString& text) {
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, text);
}

// Chooses an item of a closed combo box with the arrow keys.
void Choose(QComboBox* c, int index) {
    c->setFocus();
    while (c->currentIndex() < index) {
        QTest::keyClick(c, Qt::Key_Down);
    }
    while (c->currentIndex() > index) {
        QTest::keyClick(c, Qt::Key_Up);
    }
}

// ----------------------------------------------------------------------------
// Page "1.EFUSE/FLASH/EEPROM"

class ImagesPageTest : public StationDir {
protected:
    ImagesPage& Make(const std::string& efffee, const std::string& config = "") {
        Open("[QMV Config]\r\n" + config + "[QMV EFFFEE]\r\n" + efffee);
        auto page = std::make_unique<ImagesPage>(S());
        images_ = page.get();
        page_ = std::move(page);
        images_->SetClock(FixedNow);
        images_->SetFilePicker([this](const QString& filter, const QString& start) {
            pickedFilter_ = filter;
            pickedStart_ = start;
            ++picks_;
            return QString::fromStdString(nextPick_);
        });
        page_->show();
        page_->Activate(true);
        QCoreApplication::processEvents();
        return *images_;
    }
    const ImagesPage::Controls& G(ImagesPage::Group g) { return images_->GroupControls(g); }

    ImagesPage* images_ = nullptr;
    std::string nextPick_;
    QString pickedFilter_;
    QString pickedStart_;
    int picks_ = 0;
};

TEST_F(ImagesPageTest, ShowsTheStoredSettings) {
    Make(
        "Update FLASH=1\r\nFLASH File=/nowhere/flash.bin\r\nFLASH Serial Number=SN0042\r\n"
        "FF SNMode=2\r\nFF DelEnum=1\r\nCheck EEPROM=1\r\nEEPROM File=ee.bin\r\n"
        "EE SNMode=1\r\nUpdate Sector=1\r\nSector Serial Number=S-7\r\nSector SNMode=3\r\n");
    EXPECT_EQ(page_->Title(), "1.EFUSE/FLASH/EEPROM");
    EXPECT_TRUE(G(ImagesPage::kFlash).update->isChecked());
    EXPECT_FALSE(G(ImagesPage::kFlash).check->isChecked());
    EXPECT_EQ(G(ImagesPage::kFlash).file->text(), "/nowhere/flash.bin");
    EXPECT_EQ(G(ImagesPage::kFlash).serial->text(), "SN0042");
    EXPECT_EQ(G(ImagesPage::kFlash).snMode->currentText(), "Increase HEX");
    EXPECT_TRUE(G(ImagesPage::kFlash).delEnum->isChecked());
    EXPECT_TRUE(G(ImagesPage::kEeprom).check->isChecked());
    EXPECT_EQ(G(ImagesPage::kEeprom).file->text(), "ee.bin");
    EXPECT_EQ(G(ImagesPage::kEeprom).snMode->currentText(), "Increase DEC");
    EXPECT_TRUE(G(ImagesPage::kSector).update->isChecked());
    EXPECT_EQ(G(ImagesPage::kSector).serial->text(), "S-7");
    EXPECT_EQ(G(ImagesPage::kSector).snMode->currentText(), "XXXX + DATE + TIME");
    EXPECT_EQ(G(ImagesPage::kSector).rule->currentText(), "VKL3317 Sector Mode");
    EXPECT_EQ(G(ImagesPage::kSector).box->title(), "Media Card");
    // The serial-number formats in mode order.
    const QComboBox* modes = G(ImagesPage::kEeprom).snMode;
    ASSERT_EQ(modes->count(), 4);
    EXPECT_EQ(modes->itemText(0), "Fixed");
    EXPECT_EQ(modes->itemText(3), "XXXX + DATE + TIME");
    // FLASH is not checked here; the vendor-only box is not offered.
    EXPECT_FALSE(G(ImagesPage::kFlash).check->isEnabled());
    EXPECT_FALSE(G(ImagesPage::kFlash).vendorOnly->isVisible());
}

TEST_F(ImagesPageTest, EditsReachTheFieldsAndThroughOkConfigIni) {
    Make("Update EEPROM=1\r\nEEPROM Serial Number=A1\r\n");
    Type(G(ImagesPage::kEeprom).serial, "QMV-0001");
    Choose(G(ImagesPage::kEeprom).snMode, 1);
    Click(G(ImagesPage::kEeprom).delEnum);
    Type(G(ImagesPage::kEeprom).file, "/data/ee.bin");
    EXPECT_EQ(S().m_dlg3.m_strEepromSn, "QMV-0001");
    EXPECT_EQ(S().m_dlg3.m_nEepromSnMode, 1);
    EXPECT_EQ(S().m_dlg3.m_bEepromDelEnum, 1);
    EXPECT_EQ(S().m_dlg3.m_strEepromFile, "/data/ee.bin");

    // An activation shows the fields again and keeps what was typed.
    page_->Activate(false);
    EXPECT_EQ(G(ImagesPage::kEeprom).serial->text(), "QMV-0001");

    page_->Accept();
    EXPECT_EQ(SettingsStore().GetString(kSecEfffee, "EEPROM Serial Number", ""), "QMV-0001");
    const std::string ini = ExitAndReadConfig();
    EXPECT_NE(ini.find("EEPROM Serial Number=QMV-0001\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("EE SNMode=1\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("EE DelEnum=1\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("EEPROM File=/data/ee.bin\r\n"), std::string::npos) << ini;
}

// Check and update of one image exclude each other; either reads the image.
struct ExclusiveCase {
    ImagesPage::Group group;
    int32_t CConfigDlg3::*check;
    int32_t CConfigDlg3::*update;
    CConfigDlg3::Image CConfigDlg3::*image;
    const char* fileKey;
};

class ImagesExclusive : public ImagesPageTest,
                        public ::testing::WithParamInterface<ExclusiveCase> {};

TEST_P(ImagesExclusive, CheckAndUpdateExcludeEachOther) {
    const ExclusiveCase& p = GetParam();
    const Bytes bytes = EepromImage(0x1234, 0x5678, "SN1");
    const std::string path = WriteFile("image.bin", bytes);
    Make(std::string(p.fileKey) + "=" + path + "\r\n");
    const ImagesPage::Controls& c = G(p.group);
    ASSERT_TRUE(S().m_dlg3.*p.image == CConfigDlg3::Image{});

    Click(c.check);
    EXPECT_TRUE(c.check->isChecked());
    EXPECT_FALSE(c.update->isChecked());
    EXPECT_EQ(S().m_dlg3.*p.check, 1);
    // Checking reads the image (the EFUSE keeps its first 16 bytes).
    ASSERT_FALSE((S().m_dlg3.*p.image).empty());
    EXPECT_TRUE(
        std::equal((S().m_dlg3.*p.image).begin(), (S().m_dlg3.*p.image).end(), bytes.begin()));

    Click(c.update);
    EXPECT_TRUE(c.update->isChecked());
    EXPECT_FALSE(c.check->isChecked());
    EXPECT_EQ(S().m_dlg3.*p.check, 0);
    EXPECT_EQ(S().m_dlg3.*p.update, 1);

    Click(c.check);
    EXPECT_TRUE(c.check->isChecked());
    EXPECT_FALSE(c.update->isChecked());
    EXPECT_EQ(S().m_dlg3.*p.update, 0);

    Click(c.check);
    EXPECT_FALSE(c.check->isChecked());
    EXPECT_FALSE(c.update->isChecked());
    EXPECT_FALSE(c.file->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Groups, ImagesExclusive,
    ::testing::Values(ExclusiveCase{ImagesPage::kEfuse, &CConfigDlg3::m_bCheckEfuse,
                                    &CConfigDlg3::m_bUpdateEfuse, &CConfigDlg3::m_efuseImage,
                                    "EFUSE File"},
                      ExclusiveCase{ImagesPage::kEeprom, &CConfigDlg3::m_bCheckEeprom,
                                    &CConfigDlg3::m_bUpdateEeprom, &CConfigDlg3::m_eepromImage,
                                    "EEPROM File"}),
    [](const auto& tp) { return tp.param.group == ImagesPage::kEfuse ? "Efuse" : "Eeprom"; });

TEST_F(ImagesPageTest, FlashCheckSetInTheFileGivesWayToUpdate) {
    Make("Check FLASH=1\r\n");
    EXPECT_TRUE(G(ImagesPage::kFlash).check->isChecked());
    EXPECT_TRUE(G(ImagesPage::kFlash).file->isEnabled());
    Click(G(ImagesPage::kFlash).update);
    EXPECT_EQ(S().m_dlg3.m_bCheckFlash, 0);
    EXPECT_EQ(S().m_dlg3.m_bUpdateFlash, 1);
    EXPECT_FALSE(G(ImagesPage::kFlash).check->isChecked());
}

// Which controls a group's boxes enable.
TEST_F(ImagesPageTest, EnabledStatesFollowTheBoxes) {
    Make("");
    for (const auto g :
         {ImagesPage::kEfuse, ImagesPage::kFlash, ImagesPage::kEeprom, ImagesPage::kSector}) {
        SCOPED_TRACE(g);
        const ImagesPage::Controls& c = G(g);
        EXPECT_TRUE(c.update->isEnabled());
        EXPECT_FALSE(c.file->isEnabled());
        EXPECT_FALSE(c.browse->isEnabled());
        if (c.serial != nullptr) {
            EXPECT_FALSE(c.serial->isEnabled());
            EXPECT_FALSE(c.snMode->isEnabled());
            EXPECT_FALSE(c.next->isEnabled());
            EXPECT_FALSE(c.delEnum->isEnabled());
        }
        Click(c.update);
        EXPECT_TRUE(c.file->isEnabled());
        EXPECT_TRUE(c.browse->isEnabled());
        if (c.serial != nullptr) {
            EXPECT_TRUE(c.serial->isEnabled());
            EXPECT_TRUE(c.snMode->isEnabled());
            EXPECT_TRUE(c.next->isEnabled());
            EXPECT_TRUE(c.delEnum->isEnabled());
        }
    }
    EXPECT_TRUE(G(ImagesPage::kSector).rule->isEnabled());
    // A check alone needs the file but no serial number.
    Click(G(ImagesPage::kEeprom).check);
    EXPECT_TRUE(G(ImagesPage::kEeprom).file->isEnabled());
    EXPECT_FALSE(G(ImagesPage::kEeprom).serial->isEnabled());
    EXPECT_FALSE(G(ImagesPage::kEeprom).next->isEnabled());
}

TEST_F(ImagesPageTest, PickedImagesBringTheirIdsAndSerialNumber) {
    const std::string flash = WriteFile("flash.bin", FlashImage(0x1A2B, 0x01C3, "FL0007"));
    const std::string ee = WriteFile("ee.bin", EepromImage(0x0BDA, 0x0129, "EE0009"));
    const std::string sector = WriteFile("sector.bin", SectorImage(0x1111, 0x2222, "SC05"));
    Make("Update FLASH=1\r\nUpdate EEPROM=1\r\nUpdate Sector=1\r\nEFUSE File=\r\n");

    nextPick_ = flash;
    Click(G(ImagesPage::kFlash).browse);
    EXPECT_EQ(pickedFilter_, "Binary Files (*.bin);;All Files (*)");
    EXPECT_EQ(pickedStart_, QString::fromStdString(dir_ + "/"));
    EXPECT_EQ(G(ImagesPage::kFlash).file->text(), QString::fromStdString(flash));
    EXPECT_EQ(G(ImagesPage::kFlash).serial->text(), "FL0007");
    EXPECT_EQ(S().m_dlg3.m_nFlashVid, 0x1A2B);
    EXPECT_EQ(S().m_dlg3.m_nFlashPid, 0x01C3);

    nextPick_ = ee;
    Click(G(ImagesPage::kEeprom).browse);
    EXPECT_EQ(G(ImagesPage::kEeprom).serial->text(), "EE0009");
    EXPECT_EQ(S().m_dlg3.m_nEepromVid, 0x0BDA);

    nextPick_ = sector;
    Click(G(ImagesPage::kSector).browse);
    EXPECT_EQ(G(ImagesPage::kSector).serial->text(), "SC05");
    EXPECT_EQ(S().m_dlg3.m_nSectorVid, 0x1111);
    EXPECT_EQ(S().m_dlg3.m_nSectorPid, 0x2222);

    // Cancelling the file dialog changes nothing.
    nextPick_.clear();
    Click(G(ImagesPage::kFlash).browse);
    EXPECT_EQ(G(ImagesPage::kFlash).file->text(), QString::fromStdString(flash));
    EXPECT_EQ(picks_, 4);
}

// In mode 3 a picked image, or choosing the mode, gives "XXXX" and the time.
class ImagesDateTime : public ImagesPageTest,
                       public ::testing::WithParamInterface<ImagesPage::Group> {};

TEST_P(ImagesDateTime, PickedImageInDateTimeModeGivesTemplate) {
    const ImagesPage::Group g = GetParam();
    const std::string path =
        WriteFile("image.bin", g == ImagesPage::kFlash ? FlashImage(1, 2, "FROMIMAGE")
                                                       : EepromImage(1, 2, "FROMIMAGE"));
    Make("Update FLASH=1\r\nFF SNMode=3\r\nUpdate EEPROM=1\r\nEE SNMode=3\r\n");
    nextPick_ = path;
    Click(G(g).browse);
    EXPECT_EQ(G(g).serial->text(), QString::fromStdString("XXXX" + kStamp));
}

TEST_P(ImagesDateTime, ChoosingDateTimeModeGivesTemplate) {
    const ImagesPage::Group g = GetParam();
    Make(
        "Update FLASH=1\r\nFLASH Serial Number=AB12\r\nUpdate EEPROM=1\r\n"
        "EEPROM Serial Number=AB12\r\nUpdate Sector=1\r\nSector Serial Number=AB12\r\n");
    Choose(G(g).snMode, 2);
    EXPECT_EQ(G(g).serial->text(), "AB12");
    Choose(G(g).snMode, 3);
    EXPECT_EQ(G(g).serial->text(), QString::fromStdString("XXXX" + kStamp));
    // "Next" in this mode takes a new time, never the same number twice.
    Click(G(g).next);
    EXPECT_EQ(G(g).serial->text(), "XXXX20240305060709");
}

INSTANTIATE_TEST_SUITE_P(Groups, ImagesDateTime,
                         ::testing::Values(ImagesPage::kFlash, ImagesPage::kEeprom),
                         [](const auto& tp) {
                             return tp.param == ImagesPage::kFlash ? "Flash" : "Eeprom";
                         });

TEST_F(ImagesPageTest, SectorModeThreeChosenGivesTemplate) {
    Make("Update Sector=1\r\nSector Serial Number=AB12\r\n");
    Choose(G(ImagesPage::kSector).snMode, 3);
    EXPECT_EQ(S().m_dlg3.m_strSectorSn, "XXXX" + kStamp);
}

// "Next" advances the shown serial number once by its mode.
struct NextCase {
    ImagesPage::Group group;
    int mode;
    const char* before;
    const char* after;
};

class ImagesNext : public ImagesPageTest, public ::testing::WithParamInterface<NextCase> {};

TEST_P(ImagesNext, NextAdvancesTheSerialNumber) {
    const NextCase& p = GetParam();
    const std::string image = WriteFile("flash.bin", FlashImage(1, 2, "INIMAGE"));
    Make("Update FLASH=1\r\nFLASH File=" + image + "\r\nUpdate EEPROM=1\r\nUpdate Sector=1\r\n");
    const Bytes imageBefore = S().m_dlg3.m_flashImage;
    const ImagesPage::Controls& c = G(p.group);
    Choose(c.snMode, p.mode);
    Type(c.serial, QString::fromLatin1(p.before));
    Click(c.next);
    EXPECT_EQ(c.serial->text(), QString::fromLatin1(p.after));
    Click(c.next);
    // The image itself is not touched.
    EXPECT_EQ(S().m_dlg3.m_flashImage, imageBefore);
}

INSTANTIATE_TEST_SUITE_P(Modes, ImagesNext,
                         ::testing::Values(NextCase{ImagesPage::kFlash, 1, "SN0099", "SN0100"},
                                           NextCase{ImagesPage::kFlash, 0, "SN0099", "SN0099"},
                                           NextCase{ImagesPage::kEeprom, 2, "00FF", "0100"},
                                           NextCase{ImagesPage::kEeprom, 1, "A1B", "A1B"},
                                           NextCase{ImagesPage::kSector, 2, "0a9", "0aA"},
                                           NextCase{ImagesPage::kSector, 1, "SN99", "SN00"}));

TEST_F(ImagesPageTest, UnreadableImageLeavesTheOldImage) {
    const Bytes bytes = FlashImage(0x1A2B, 0x01C3, "FL0007");
    const std::string good = WriteFile("flash.bin", bytes);
    Make("Update FLASH=1\r\nFLASH File=" + good + "\r\nFLASH Serial Number=FL0100\r\n");
    ASSERT_EQ(S().m_dlg3.m_flashImage, bytes);

    // A folder and a missing file are both no image file.
    for (const std::string& bad : {dir_, dir_ + "/missing.bin"}) {
        nextPick_ = bad;
        Click(G(ImagesPage::kFlash).browse);
        EXPECT_EQ(G(ImagesPage::kFlash).file->text(), QString::fromStdString(bad));
        EXPECT_EQ(S().m_dlg3.m_flashImage, bytes);
        EXPECT_EQ(G(ImagesPage::kFlash).serial->text(), "FL0100");
        EXPECT_EQ(S().m_dlg3.m_nFlashVid, 0xFFFF);
    }
}

TEST_F(ImagesPageTest, CancelRestoresTheStoredSettings) {
    Make("Update EEPROM=1\r\nEEPROM Serial Number=KEEP1\r\nEE SNMode=2\r\n");
    Type(G(ImagesPage::kEeprom).serial, "CHANGED");
    Choose(G(ImagesPage::kEeprom).snMode, 0);
    Click(G(ImagesPage::kEeprom).update);
    Click(G(ImagesPage::kEfuse).update);
    ASSERT_EQ(S().m_dlg3.m_bUpdateEeprom, 0);
    page_->Reject();
    EXPECT_EQ(S().m_dlg3.m_strEepromSn, "KEEP1");
    EXPECT_EQ(S().m_dlg3.m_nEepromSnMode, 2);
    EXPECT_EQ(S().m_dlg3.m_bUpdateEeprom, 1);
    EXPECT_EQ(S().m_dlg3.m_bUpdateEfuse, 0);
    EXPECT_EQ(G(ImagesPage::kEeprom).serial->text(), "KEEP1");
    EXPECT_TRUE(G(ImagesPage::kEeprom).update->isChecked());
    EXPECT_FALSE(G(ImagesPage::kEfuse).update->isChecked());
    // Nothing reached the store.
    EXPECT_EQ(SettingsStore().GetString(kSecEfffee, "EEPROM Serial Number", ""), "KEEP1");
}

TEST_F(ImagesPageTest, HelpTextsInTheCurrentLanguage) {
    for (const Language lang : {Language::English, Language::Chinese}) {
        CloseApp();
        // The station takes its language from config.ini.
        Make("", lang == Language::Chinese ? "Language ID=1\r\n" : "");
        ASSERT_EQ(CurrentLanguage(), lang);
        EXPECT_EQ(G(ImagesPage::kSector).update->toolTip(), Text(42724, lang));
        EXPECT_EQ(G(ImagesPage::kEfuse).update->toolTip(), Text(42721, lang));
        EXPECT_EQ(G(ImagesPage::kFlash).next->toolTip(), Text(42733, lang));
        EXPECT_EQ(G(ImagesPage::kEeprom).snMode->toolTip(), Text(42731, lang));
        EXPECT_FALSE(G(ImagesPage::kEfuse).update->toolTip().isEmpty());
    }
    EXPECT_NE(Text(42724, Language::English), Text(42724, Language::Chinese));
}

}  // namespace
}  // namespace qmv::ui
