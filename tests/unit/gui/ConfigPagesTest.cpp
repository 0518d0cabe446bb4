// Pages "1.EFUSE/FLASH/EEPROM" and "3.Card and Device" of the configuration
// sheet, driven with the mouse and the keyboard over a station directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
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
#include "app/StationApp.h"
#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "platform/StationTables.h"
#include "ui/CardPage.h"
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
        app_ = std::make_unique<StationApp>(CommandLine{});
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
    std::unique_ptr<StationApp> app_;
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

// Toggles the selection of a list line with the mouse.
void ClickRow(QListWidget* list, int row) {
    QListWidgetItem* item = list->item(row);
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}

std::vector<QString> Lines(const QListWidget* list) {
    std::vector<QString> out;
    for (int i = 0; i < list->count(); ++i) {
        out.push_back(list->item(i)->text());
    }
    return out;
}

std::vector<int> SelectedRows(const QListWidget* list) {
    std::vector<int> out;
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->isSelected()) {
            out.push_back(i);
        }
    }
    return out;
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
    // Every group's check can be chosen, FLASH's too; the vendor-only box is
    // not offered.
    for (const auto g : {ImagesPage::kEfuse, ImagesPage::kFlash, ImagesPage::kEeprom}) {
        EXPECT_TRUE(G(g).check->isEnabled()) << g;
    }
    EXPECT_FALSE(G(ImagesPage::kFlash).vendorOnly->isVisible());
}

TEST_F(ImagesPageTest, EditsReachTheFieldsAndThroughOkConfigIni) {
    Make("Update EEPROM=1\r\nEEPROM Serial Number=A1\r\n");
    Type(G(ImagesPage::kEeprom).serial, "QMV-0001");
    Choose(G(ImagesPage::kEeprom).snMode, 1);
    Click(G(ImagesPage::kEeprom).delEnum);
    Type(G(ImagesPage::kEeprom).file, "/data/ee.bin");
    EXPECT_EQ(S().m_images.m_strEepromSn, "QMV-0001");
    EXPECT_EQ(S().m_images.m_nEepromSnMode, 1);
    EXPECT_EQ(S().m_images.m_bEepromDelEnum, 1);
    EXPECT_EQ(S().m_images.m_strEepromFile, "/data/ee.bin");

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
    int32_t ImageSettings::*check;
    int32_t ImageSettings::*update;
    ImageSettings::Image ImageSettings::*image;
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
    ASSERT_TRUE(S().m_images.*p.image == ImageSettings::Image{});

    Click(c.check);
    EXPECT_TRUE(c.check->isChecked());
    EXPECT_FALSE(c.update->isChecked());
    EXPECT_EQ(S().m_images.*p.check, 1);
    // Checking reads the image (the EFUSE keeps its first 16 bytes).
    ASSERT_FALSE((S().m_images.*p.image).empty());
    EXPECT_TRUE(
        std::equal((S().m_images.*p.image).begin(), (S().m_images.*p.image).end(), bytes.begin()));

    Click(c.update);
    EXPECT_TRUE(c.update->isChecked());
    EXPECT_FALSE(c.check->isChecked());
    EXPECT_EQ(S().m_images.*p.check, 0);
    EXPECT_EQ(S().m_images.*p.update, 1);

    Click(c.check);
    EXPECT_TRUE(c.check->isChecked());
    EXPECT_FALSE(c.update->isChecked());
    EXPECT_EQ(S().m_images.*p.update, 0);

    Click(c.check);
    EXPECT_FALSE(c.check->isChecked());
    EXPECT_FALSE(c.update->isChecked());
    EXPECT_FALSE(c.file->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Groups, ImagesExclusive,
    ::testing::Values(ExclusiveCase{ImagesPage::kEfuse, &ImageSettings::m_bCheckEfuse,
                                    &ImageSettings::m_bUpdateEfuse, &ImageSettings::m_efuseImage,
                                    "EFUSE File"},
                      ExclusiveCase{ImagesPage::kFlash, &ImageSettings::m_bCheckFlash,
                                    &ImageSettings::m_bUpdateFlash, &ImageSettings::m_flashImage,
                                    "FLASH File"},
                      ExclusiveCase{ImagesPage::kEeprom, &ImageSettings::m_bCheckEeprom,
                                    &ImageSettings::m_bUpdateEeprom, &ImageSettings::m_eepromImage,
                                    "EEPROM File"}),
    [](const auto& tp) {
        return tp.param.group == ImagesPage::kEfuse   ? "Efuse"
               : tp.param.group == ImagesPage::kFlash ? "Flash"
                                                      : "Eeprom";
    });

TEST_F(ImagesPageTest, FlashCheckSetInTheFileGivesWayToUpdate) {
    Make("Check FLASH=1\r\n");
    EXPECT_TRUE(G(ImagesPage::kFlash).check->isChecked());
    EXPECT_TRUE(G(ImagesPage::kFlash).file->isEnabled());
    Click(G(ImagesPage::kFlash).update);
    EXPECT_EQ(S().m_images.m_bCheckFlash, 0);
    EXPECT_EQ(S().m_images.m_bUpdateFlash, 1);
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
    EXPECT_EQ(S().m_images.m_nFlashVid, 0x1A2B);
    EXPECT_EQ(S().m_images.m_nFlashPid, 0x01C3);

    nextPick_ = ee;
    Click(G(ImagesPage::kEeprom).browse);
    EXPECT_EQ(G(ImagesPage::kEeprom).serial->text(), "EE0009");
    EXPECT_EQ(S().m_images.m_nEepromVid, 0x0BDA);

    nextPick_ = sector;
    Click(G(ImagesPage::kSector).browse);
    EXPECT_EQ(G(ImagesPage::kSector).serial->text(), "SC05");
    EXPECT_EQ(S().m_images.m_nSectorVid, 0x1111);
    EXPECT_EQ(S().m_images.m_nSectorPid, 0x2222);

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
    EXPECT_EQ(S().m_images.m_strSectorSn, "XXXX" + kStamp);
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
    const Bytes imageBefore = S().m_images.m_flashImage;
    const ImagesPage::Controls& c = G(p.group);
    Choose(c.snMode, p.mode);
    Type(c.serial, QString::fromLatin1(p.before));
    Click(c.next);
    EXPECT_EQ(c.serial->text(), QString::fromLatin1(p.after));
    Click(c.next);
    // The image itself is not touched.
    EXPECT_EQ(S().m_images.m_flashImage, imageBefore);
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
    ASSERT_EQ(S().m_images.m_flashImage, bytes);

    // A folder and a missing file are both no image file.
    for (const std::string& bad : {dir_, dir_ + "/missing.bin"}) {
        nextPick_ = bad;
        Click(G(ImagesPage::kFlash).browse);
        EXPECT_EQ(G(ImagesPage::kFlash).file->text(), QString::fromStdString(bad));
        EXPECT_EQ(S().m_images.m_flashImage, bytes);
        EXPECT_EQ(G(ImagesPage::kFlash).serial->text(), "FL0100");
        EXPECT_EQ(S().m_images.m_nFlashVid, 0xFFFF);
    }
}

TEST_F(ImagesPageTest, CancelRestoresTheStoredSettings) {
    Make("Update EEPROM=1\r\nEEPROM Serial Number=KEEP1\r\nEE SNMode=2\r\n");
    Type(G(ImagesPage::kEeprom).serial, "CHANGED");
    Choose(G(ImagesPage::kEeprom).snMode, 0);
    Click(G(ImagesPage::kEeprom).update);
    Click(G(ImagesPage::kEfuse).update);
    ASSERT_EQ(S().m_images.m_bUpdateEeprom, 0);
    page_->Reject();
    EXPECT_EQ(S().m_images.m_strEepromSn, "KEEP1");
    EXPECT_EQ(S().m_images.m_nEepromSnMode, 2);
    EXPECT_EQ(S().m_images.m_bUpdateEeprom, 1);
    EXPECT_EQ(S().m_images.m_bUpdateEfuse, 0);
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

// ----------------------------------------------------------------------------
// Page "3.Card and Device"

class CardPageTest : public StationDir {
protected:
    CardPage& Make(const std::string& device, const std::string& config = "Detect Mode=1\r\n") {
        Open("[QMV Config]\r\n" + config + "[QMV Device]\r\n" + device);
        auto page = std::make_unique<CardPage>(S());
        cards_ = page.get();
        page_ = std::move(page);
        cards_->SetFilePicker([this](const QString& start) {
            pickedStart_ = start;
            return QString::fromStdString(nextPick_);
        });
        cards_->SetFolderPicker([this](const QString& start) {
            pickedStart_ = start;
            return QString::fromStdString(nextFolder_);
        });
        page_->resize(640, 520);
        page_->show();
        page_->Activate(true);
        QCoreApplication::processEvents();
        return *cards_;
    }
    const CardPage::Controls& W() { return cards_->Widgets(); }
    std::vector<int32_t> Codes() {
        std::vector<int32_t> out;
        for (const CardTestEntry& e : S().m_cardTests.m_cardList) {
            out.push_back(e.cardType);
        }
        return out;
    }

    CardPage* cards_ = nullptr;
    std::string nextPick_;
    std::string nextFolder_;
    QString pickedStart_;
};

TEST_F(CardPageTest, ListsShowTheTestListAndTheCardTypes) {
    Make("CardsToBeTested=2,4,6,34\r\n[QMV Device Detail]\r\nTest Lun List=1,255,0,255\r\n");
    EXPECT_EQ(page_->Title(), "3.Card and Device");
    EXPECT_EQ(Lines(W().testList), (std::vector<QString>{"SD.1", "xD", "MSPRO.0", "USB Device"}));
    const std::vector<QString> types = Lines(W().typeList);
    ASSERT_EQ(types.size(), 35u);
    EXPECT_EQ(types[0], "CF");
    EXPECT_EQ(types[2], "SD");
    EXPECT_EQ(types[28], "LED ON");
    EXPECT_EQ(types[34], "USB Device");
    EXPECT_EQ(W().typeLabel->text(), "<- To be tested, move the card/device to the left list");
}

TEST_F(CardPageTest, AddAppendsEverySelectedTypeEachTime) {
    Make("CardsToBeTested=4\r\n");
    ClickRow(W().typeList, 2);  // SD
    Click(W().add);
    Click(W().add);
    EXPECT_EQ(Codes(), (std::vector<int32_t>{4, 2, 2}));
    EXPECT_EQ(Lines(W().testList), (std::vector<QString>{"xD", "SD", "SD"}));
    // The entries are new ones built for their code.
    EXPECT_EQ(S().m_cardTests.m_cardList.back(), MakeCardTestEntry(2));

    ClickRow(W().typeList, 29);  // HID Btn as well, in code order
    Click(W().add);
    EXPECT_EQ(Codes(), (std::vector<int32_t>{4, 2, 2, 2, 29}));
}

TEST_F(CardPageTest, RemoveTakesTheSelectedEntriesOut) {
    Make("CardsToBeTested=0,1,2,3,4\r\n");
    ClickRow(W().testList, 1);
    ClickRow(W().testList, 3);
    Click(W().remove);
    EXPECT_EQ(Codes(), (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(Lines(W().testList), (std::vector<QString>{"CF", "SD", "xD"}));
    EXPECT_TRUE(SelectedRows(W().testList).empty());
}

// UP and DN move runs of selected entries by one place, selections kept.
struct MoveCase {
    const char* name;
    std::vector<int> selected;
    bool up;
    std::vector<int32_t> order;
    std::vector<int> selectedAfter;
};

class CardMoves : public CardPageTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(CardMoves, RunsMoveByOnePlace) {
    const MoveCase& p = GetParam();
    Make("CardsToBeTested=0,1,2,3,4\r\n");
    for (const int row : p.selected) {
        ClickRow(W().testList, row);
    }
    ASSERT_EQ(SelectedRows(W().testList), p.selected);
    Click(p.up ? W().up : W().down);
    EXPECT_EQ(Codes(), p.order);
    EXPECT_EQ(SelectedRows(W().testList), p.selectedAfter);
    std::vector<QString> names;
    for (const int32_t code : p.order) {
        names.push_back(CardEntryText(code, 0xFF));
    }
    EXPECT_EQ(Lines(W().testList), names);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CardMoves,
    ::testing::Values(MoveCase{"UpFirstTwoStays", {0, 1}, true, {0, 1, 2, 3, 4}, {0, 1}},
                      MoveCase{"UpSecondAndThird", {1, 2}, true, {1, 2, 0, 3, 4}, {0, 1}},
                      MoveCase{"UpTwoRuns", {1, 3, 4}, true, {1, 0, 3, 4, 2}, {0, 2, 3}},
                      MoveCase{"UpTopRunStaysOtherMoves", {0, 2}, true, {0, 2, 1, 3, 4}, {0, 1}},
                      MoveCase{"DownLastTwoStays", {3, 4}, false, {0, 1, 2, 3, 4}, {3, 4}},
                      MoveCase{"DownFirstAndSecond", {0, 1}, false, {2, 0, 1, 3, 4}, {1, 2}},
                      MoveCase{"DownTwoRuns", {0, 2, 3}, false, {1, 0, 4, 2, 3}, {1, 3, 4}},
                      MoveCase{"NothingSelected", {}, true, {0, 1, 2, 3, 4}, {}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Which controls each mode and bus enables.
struct StateCase {
    const char* name;
    int mode;
    int phy;
    bool wait;
    bool lists;
    bool burning;
};

class CardStates : public CardPageTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CardStates, EnabledStatesFollowModeAndBus) {
    const StateCase& p = GetParam();
    Make(
        "CardsToBeTested=2,4\r\nCopyFileFlag=1\r\nQuickFormat=1\r\n",
        "Detect Mode=" + std::to_string(p.mode) + "\r\nPhy Type=" + std::to_string(p.phy) + "\r\n");
    EXPECT_EQ(W().waitRemove->isEnabled(), p.wait);
    EXPECT_EQ(W().waitTime->isEnabled(), p.wait);
    for (QWidget* w :
         std::initializer_list<QWidget*>{W().testList, W().typeList, W().add, W().remove, W().up,
                                         W().down, W().detail, W().quickFormat, W().formatLabel,
                                         W().copyFile, W().copyDir, W().browseFile, W().copyPath}) {
        EXPECT_EQ(w->isEnabled(), p.lists) << w->metaObject()->className();
    }
    EXPECT_FALSE(W().browseDir->isEnabled());
    EXPECT_EQ(W().burning->isEnabled(), p.burning);
    EXPECT_TRUE(W().detailType->isEnabled());
    EXPECT_FALSE(W().checkCapacity->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Modes, CardStates,
                         ::testing::Values(StateCase{"SimpleUsb", 0, 0, false, true, true},
                                           StateCase{"NormalUsb", 1, 0, true, true, true},
                                           StateCase{"RandomUsb", 2, 0, false, false, false},
                                           StateCase{"NormalPcie", 1, 1, true, true, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(CardPageTest, RandomModeLeavesTheListAsItIs) {
    Make("CardsToBeTested=2,4,6\r\n", "Detect Mode=2\r\n");
    ClickRow(W().testList, 1);
    ClickRow(W().typeList, 0);
    const std::vector<QAbstractButton*> buttons = {W().add, W().remove, W().up, W().down,
                                                   W().detail};
    for (QAbstractButton* b : buttons) {
        Click(b);
    }
    EXPECT_EQ(Codes(), (std::vector<int32_t>{2, 4, 6}));
    EXPECT_FALSE(cards_->DetailDialog()->isVisible());
}

TEST_F(CardPageTest, PcieClearsBurningTestOnActivation) {
    Make("BurningTest=1\r\n", "Detect Mode=1\r\nPhy Type=1\r\n");
    EXPECT_EQ(S().m_cardTests.m_bBurningTest, 0);
    EXPECT_FALSE(W().burning->isChecked());
    EXPECT_FALSE(W().burning->isEnabled());
    // With USB readers it stays.
    S().m_mode.m_nPhyType = 0;
    S().m_cardTests.m_bBurningTest = 1;
    page_->Activate(false);
    EXPECT_TRUE(W().burning->isChecked());
    EXPECT_TRUE(W().burning->isEnabled());
}

// Burn-in, quick format and the copy tests: start flags, a click, the flags after.
struct TestsCase {
    const char* name;
    int quick, burning, copyFile, copyDir;
    const char* click;
    int quickAfter, burningAfter, copyFileAfter, copyDirAfter;
};

class CardTestOptions : public CardPageTest, public ::testing::WithParamInterface<TestsCase> {};

TEST_P(CardTestOptions, ClicksKeepTheTestsConsistent) {
    const TestsCase& p = GetParam();
    Make("QuickFormat=" + std::to_string(p.quick) + "\r\nBurningTest=" + std::to_string(p.burning) +
         "\r\nCopyFileFlag=" + std::to_string(p.copyFile) +
         "\r\nCopyDirFlag=" + std::to_string(p.copyDir) + "\r\n");
    const std::string click = p.click;
    Click(click == "burning"    ? static_cast<QAbstractButton*>(W().burning)
          : click == "quick"    ? W().quickFormat
          : click == "copyFile" ? W().copyFile
                                : W().copyDir);
    const CardTestSettings& d = S().m_cardTests;
    EXPECT_EQ(d.m_bQuickFormat, p.quickAfter);
    EXPECT_EQ(d.m_bBurningTest, p.burningAfter);
    EXPECT_EQ(d.m_bCopyFileFlag, p.copyFileAfter);
    EXPECT_EQ(d.m_bCopyDirFlag, p.copyDirAfter);
    EXPECT_EQ(W().quickFormat->isChecked(), p.quickAfter == 1);
    EXPECT_EQ(W().burning->isChecked(), p.burningAfter == 1);
    EXPECT_EQ(W().copyFile->isChecked(), p.copyFileAfter == 1);
    EXPECT_EQ(W().copyDir->isChecked(), p.copyDirAfter == 1);
    // The pickers and edits follow their tests.
    EXPECT_EQ(W().browseFile->isEnabled(), p.copyFileAfter == 1);
    EXPECT_EQ(W().browseDir->isEnabled(), p.copyDirAfter == 1);
    EXPECT_EQ(W().copyPath->isEnabled(), p.copyFileAfter == 1 || p.copyDirAfter == 1);
    EXPECT_EQ(W().formatLabel->isEnabled(), p.quickAfter == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, CardTestOptions,
    ::testing::Values(TestsCase{"BurningClearsCopyTests", 0, 0, 1, 0, "burning", 0, 1, 0, 0},
                      TestsCase{"BurningWithFormatKeepsCopy", 1, 0, 1, 0, "burning", 1, 1, 1, 0},
                      TestsCase{"FormatOffWithBurningClearsCopy", 1, 1, 0, 1, "quick", 0, 1, 0, 0},
                      TestsCase{"CopyFileClearsDirAndBurning", 0, 1, 0, 0, "copyFile", 0, 0, 1, 0},
                      TestsCase{"CopyDirClearsFile", 0, 0, 1, 0, "copyDir", 0, 0, 0, 1},
                      TestsCase{"CopyWithFormatKeepsBurning", 1, 1, 0, 0, "copyDir", 1, 1, 0, 1},
                      TestsCase{"CopyFileOffKeepsBurning", 1, 1, 1, 0, "copyFile", 1, 1, 0, 0}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(CardPageTest, PickersFillTheCopyPath) {
    Make("CopyFileFlag=1\r\n");
    nextPick_ = "/data/copy.bin";
    Click(W().browseFile);
    EXPECT_EQ(pickedStart_, QString::fromStdString(dir_ + "/"));
    EXPECT_EQ(W().copyPath->text(), "/data/copy.bin");
    EXPECT_EQ(S().m_cardTests.m_strCopyFilePath, "/data/copy.bin");
    Click(W().copyDir);
    nextFolder_ = "/data/tree";
    Click(W().browseDir);
    EXPECT_EQ(S().m_cardTests.m_strCopyFilePath, "/data/tree");
    // A cancelled dialog keeps the path.
    nextFolder_.clear();
    Click(W().browseDir);
    EXPECT_EQ(S().m_cardTests.m_strCopyFilePath, "/data/tree");
    Type(W().copyPath, "/typed");
    EXPECT_EQ(S().m_cardTests.m_strCopyFilePath, "/typed");
}

// What typing in "Wait Time (s) :" gives.
struct WaitCase {
    const char* typed;
    const char* shown;
    int field;
    bool message;
};

class CardWaitTime : public CardPageTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(CardWaitTime, OnlyFourTo255Seconds) {
    const WaitCase& p = GetParam();
    Make("WaitTime=20\r\n");
    EXPECT_FALSE(W().waitTimeError->isVisible());
    Type(W().waitTime, QString::fromLatin1(p.typed));
    EXPECT_EQ(W().waitTime->text(), QString::fromLatin1(p.shown));
    EXPECT_EQ(S().m_cardTests.m_nWaitTime, p.field);
    EXPECT_EQ(W().waitTimeError->isVisible(), p.message);
    if (p.message) {
        EXPECT_EQ(W().waitTimeError->text(), "Please enter an integer between 4 and 255.");
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, CardWaitTime,
                         ::testing::Values(WaitCase{"4", "4", 4, false},
                                           WaitCase{"255", "255", 255, false},
                                           WaitCase{"3", "3", 20, true}, WaitCase{"", "", 20, true},
                                           WaitCase{"256", "25", 25, false},
                                           WaitCase{"1x2", "12", 12, false}));

// The quick format's label takes only what a FAT volume label can hold; a
// refused character says why.
struct LabelCase {
    const char* name;
    const char* typed;
    const char* shown;  // also the field
    bool message;
};

class CardFormatLabel : public CardPageTest, public ::testing::WithParamInterface<LabelCase> {};

const QString kLabelRule = QStringLiteral(
    "A volume label has at most 11 characters: ASCII letters, digits, blanks and punctuation "
    "other than * ? . , ; : / \\ | + = < > [ ] \", and it does not begin with a blank.");

TEST_P(CardFormatLabel, OnlyWhatAVolumeLabelCanHold) {
    const LabelCase& p = GetParam();
    Make("QuickFormat=1\r\nFormatLabel=OLD\r\n");
    EXPECT_FALSE(W().formatLabelError->isVisible());
    Type(W().formatLabel, QString::fromUtf8(p.typed));
    EXPECT_EQ(W().formatLabel->text(), QString::fromUtf8(p.shown));
    EXPECT_EQ(S().m_cardTests.m_strFormatLabel, p.shown);
    EXPECT_EQ(W().formatLabelError->isVisible(), p.message);
    EXPECT_EQ(W().formatLabelError->text(), kLabelRule);
}

INSTANTIATE_TEST_SUITE_P(Texts, CardFormatLabel,
                         ::testing::Values(LabelCase{"Plain", "QMV CARD_01", "QMV CARD_01", false},
                                           LabelCase{"Star", "CARD*", "CARD", true},
                                           LabelCase{"Question", "A?", "A", true},
                                           LabelCase{"Dot", "V1.", "V1", true},
                                           LabelCase{"Twelve", "ABCDEFGHIJKL", "ABCDEFGHIJK", true},
                                           LabelCase{"LeadingBlank", " ", "", true},
                                           LabelCase{"BeyondAscii", "\xC3\x84", "", true},
                                           // A refusal's text goes with the next character taken.
                                           LabelCase{"TypedOn", "CARD*1", "CARD1", false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A label in config.ini that no volume can have is shown as it is, with the
// rule, and can be shortened into one that can.
TEST_F(CardPageTest, AStoredLabelTheFormatRefusesIsShownWithTheRule) {
    Make("QuickFormat=1\r\nFormatLabel=LONGER-THAN-11\r\n");
    EXPECT_EQ(W().formatLabel->text(), "LONGER-THAN-11");
    EXPECT_TRUE(W().formatLabelError->isVisible());
    W().formatLabel->setFocus();
    W().formatLabel->end(false);
    QTest::keyClick(W().formatLabel, Qt::Key_Backspace);
    EXPECT_EQ(S().m_cardTests.m_strFormatLabel, "LONGER-THAN-1");
    EXPECT_TRUE(W().formatLabelError->isVisible());
    QTest::keyClick(W().formatLabel, Qt::Key_Backspace);
    QTest::keyClick(W().formatLabel, Qt::Key_Backspace);
    EXPECT_EQ(S().m_cardTests.m_strFormatLabel, "LONGER-THAN");
    EXPECT_FALSE(W().formatLabelError->isVisible());
}

TEST_F(CardPageTest, OptionsReachTheFieldsAndThroughOkConfigIni) {
    Make("CardsToBeTested=2\r\nWaitRemoveCard=0\r\nDetailCardType=1\r\nQuickFormat=1\r\n");
    Click(W().waitRemove);
    Type(W().waitTime, "30");
    Click(W().detailType);
    Type(W().formatLabel, "LABEL-TOO-LONG-1");
    EXPECT_EQ(W().formatLabel->text(), "LABEL-TOO-L");
    ClickRow(W().typeList, 4);
    Click(W().add);
    page_->Accept();
    EXPECT_EQ(SettingsStore().GetString(kSecDevice, "CardsToBeTested", ""), "2,4");
    const std::string ini = ExitAndReadConfig();
    for (const char* line :
         {"CardsToBeTested=2,4\r\n", "WaitRemoveCard=1\r\n", "WaitTime=30\r\n",
          "DetailCardType=0\r\n", "FormatLabel=LABEL-TOO-L\r\n", "Test Lun List=255,255\r\n"}) {
        EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
    }
}

TEST_F(CardPageTest, CancelRestoresTheStoredSettings) {
    Make("CardsToBeTested=2,4\r\nWaitTime=9\r\nCopyDirFlag=1\r\nCopyFilePath=/keep\r\n");
    ClickRow(W().testList, 0);
    Click(W().remove);
    Type(W().waitTime, "99");
    Click(W().copyFile);
    Type(W().copyPath, "/changed");
    ASSERT_EQ(Codes(), (std::vector<int32_t>{4}));
    page_->Reject();
    EXPECT_EQ(Codes(), (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(Lines(W().testList), (std::vector<QString>{"SD", "xD"}));
    EXPECT_EQ(S().m_cardTests.m_nWaitTime, 9);
    EXPECT_EQ(W().waitTime->text(), "9");
    EXPECT_EQ(S().m_cardTests.m_bCopyDirFlag, 1);
    EXPECT_EQ(S().m_cardTests.m_bCopyFileFlag, 0);
    EXPECT_EQ(W().copyPath->text(), "/keep");
}

TEST_F(CardPageTest, DetailShowsTheDialogBesideTheButton) {
    Make("CardsToBeTested=2,4\r\nCopyFileFlag=1\r\n");
    QWidget* dialog = cards_->DetailDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->isWindow());

    Click(W().detail);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(W().detail->isChecked());
    const QPoint button = W().detail->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(dialog->pos(), QPoint(button.x() + W().detail->width() + 10, button.y() - 5));
    for (QWidget* w :
         std::initializer_list<QWidget*>{W().add, W().remove, W().up, W().down, W().copyFile,
                                         W().copyDir, W().browseFile, W().copyPath}) {
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    }
    EXPECT_TRUE(W().detail->isEnabled());

    // The dialog changes an entry's logical unit; hiding it shows the suffix.
    S().m_cardTests.m_cardList[0].lun = 1;
    Click(W().detail);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(W().detail->isChecked());
    EXPECT_EQ(Lines(W().testList), (std::vector<QString>{"SD.1", "xD"}));
    for (QWidget* w :
         std::initializer_list<QWidget*>{W().add, W().remove, W().up, W().down, W().copyFile,
                                         W().copyDir, W().browseFile, W().copyPath}) {
        EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();
    }
}

TEST_F(CardPageTest, EscapeInTheDetailDialogHidesItAsTheButtonDoes) {
    Make("CardsToBeTested=2,4\r\n");
    Click(W().detail);
    QWidget* dialog = cards_->DetailDialog();
    ASSERT_TRUE(dialog->isVisible());
    S().m_cardTests.m_cardList[1].lun = 3;
    QTest::keyClick(dialog, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(W().detail->isChecked());
    EXPECT_TRUE(W().up->isEnabled());
    EXPECT_EQ(Lines(W().testList), (std::vector<QString>{"SD", "xD.3"}));
    // The next click shows it again.
    Click(W().detail);
    EXPECT_TRUE(dialog->isVisible());
    page_->Reject();
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(CardPageTest, HelpTextsInTheCurrentLanguage) {
    for (const Language lang : {Language::English, Language::Chinese}) {
        CloseApp();
        Make("", lang == Language::Chinese ? "Language ID=1\r\n" : "");
        ASSERT_EQ(CurrentLanguage(), lang);
        EXPECT_EQ(W().detail->toolTip(), Text(42761, lang));
        EXPECT_EQ(W().burning->toolTip(), Text(42762, lang));
        EXPECT_EQ(W().waitTime->toolTip(), Text(42767, lang));
        EXPECT_FALSE(W().copyDir->toolTip().isEmpty());
    }
}

}  // namespace
}  // namespace qmv::ui
