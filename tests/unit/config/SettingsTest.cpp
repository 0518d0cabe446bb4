#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "config/IniFile.h"
#include "config/Password.h"
#include "config/StationSettings.h"

namespace qmv {
namespace {

CIniFile FromText(const std::string& text) {
    CIniFile ini;
    ini.LoadFromText(text);
    return ini;
}

struct ClampCase {
    const char* line;
    int32_t viewNum;
};

class ViewNumClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ViewNumClamp, ClampedOnLoad) {
    const CIniFile ini = FromText(std::string("[QMV Config]\n") + GetParam().line + "\n");
    ModeSettings page;
    page.LoadSettings(&ini);
    EXPECT_EQ(page.m_nViewNum, GetParam().viewNum);
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewNumClamp,
                         ::testing::Values(ClampCase{"View Num=0", 1}, ClampCase{"View Num=-5", 1},
                                           ClampCase{"View Num=1", 1}, ClampCase{"View Num=2", 2},
                                           ClampCase{"View Num=7", 7}, ClampCase{"View Num=8", 8},
                                           ClampCase{"View Num=12", 8}, ClampCase{"Other=1", 1}));

TEST(ModeSettings, DefaultsOnEmptyStore) {
    const CIniFile ini;
    ModeSettings page;
    page.m_nViewNum = 5;
    page.LoadSettings(&ini);
    EXPECT_EQ(page.m_nDetectMode, 0);
    EXPECT_EQ(page.m_nViewNum, 1);
    EXPECT_EQ(page.m_bPictureOnly, 1);
    EXPECT_EQ(page.m_bLogEnable, 0);
    EXPECT_EQ(page.m_nPatchNum, 0);
    EXPECT_FALSE(page.HasPassword());
}

TEST(ModeSettings, ValueRulesOnLoad) {
    const CIniFile ini = FromText(
        "[QMV Config]\nDetect Mode=7\nBar Code Len=256\nOperator ID= Ann \n"
        "Picture Only=x\n[QMV Log]\nLogCategory=1\n");
    ModeSettings page;
    page.LoadSettings(&ini);
    EXPECT_EQ(page.m_nDetectMode, 7);          // not clamped
    EXPECT_EQ(page.m_nBarCodeLen, 0);          // low 8 bits of 256
    EXPECT_EQ(page.m_strOperatorId, " Ann ");  // never trimmed
    EXPECT_EQ(page.m_bPictureOnly, 0);         // not a number reads as 0, not the default
    EXPECT_EQ(page.m_bLogEnable, 1);

    CIniFile out;
    page.SaveSettings(&out);
    EXPECT_EQ(out.GetString("QMV Log", "LogCategory", ""), "255");
    EXPECT_EQ(out.GetString("QMV Config", "IniVersion", ""), ProgramVersionTag());
}

TEST(ModeSettings, DevicePatchList) {
    const CIniFile ini = FromText(
        "[Qmv DevPatch]\n"
        "Item00_Enable=2\nItem00_Address=0x1111\n"
        "Item02_Enable=1\nItem02_Address=0x12345\nItem02_Mask=0x1F0\nItem02_Data=010\n"
        "Item03_Enable=1\nItem03_Address=0xFE00\nItem03_Mask=255\nItem03_Data=0x80\n");
    ModeSettings page;
    page.m_nPatchNum = 4;
    page.m_patchList.fill(DevPatchItem{1, 1, 1, 1});
    page.LoadSettings(&ini);
    ASSERT_EQ(page.m_nPatchNum, 2);
    EXPECT_EQ(page.m_patchList[0], (DevPatchItem{1, 0x2345, 0xF0, 8}));
    EXPECT_EQ(page.m_patchList[1], (DevPatchItem{1, 0xFE00, 0xFF, 0x80}));
    EXPECT_EQ(page.m_patchList[2], DevPatchItem{});  // rebuilt, not left over

    CIniFile out;
    page.SaveSettings(&out);
    EXPECT_EQ(out.FindSection("Qmv DevPatch"), -1);  // never written
}

TEST(ModeSettings, OldClearPasswordIsHashedAtSave) {
    const CIniFile ini = FromText("[QMV Config]\nPassword=line42\n");
    ModeSettings page;
    page.LoadSettings(&ini);
    EXPECT_TRUE(page.CheckPassword("line42"));
    EXPECT_FALSE(page.CheckPassword("line4"));
    EXPECT_FALSE(page.CheckPassword(""));

    CIniFile out;
    page.SaveSettings(&out);
    const std::string stored = out.GetString("QMV Config", "Password", "");
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_EQ(stored.find("line42"), std::string::npos);

    // The saved hash is read back as a hash, not as a clear password.
    ModeSettings again;
    again.LoadSettings(&out);
    EXPECT_TRUE(again.CheckPassword("line42"));
    EXPECT_FALSE(again.CheckPassword(stored));
    EXPECT_FALSE(again.CheckPassword("LINE42"));
}

TEST(ModeSettings, SetPassword) {
    ModeSettings page;
    EXPECT_FALSE(page.SetPassword("$argon2id$v=19$m=1,t=1,p=1$x$y"));
    EXPECT_FALSE(page.HasPassword());
    ASSERT_TRUE(page.SetPassword("s3cret"));
    EXPECT_TRUE(IsPasswordHash(page.StoredPassword()));
    EXPECT_TRUE(page.CheckPassword("s3cret"));
    // Salted: the same password never gives the same text twice.
    ModeSettings other;
    ASSERT_TRUE(other.SetPassword("s3cret"));
    EXPECT_NE(other.StoredPassword(), page.StoredPassword());
    ASSERT_TRUE(page.SetPassword(""));
    EXPECT_FALSE(page.HasPassword());
    EXPECT_TRUE(page.CheckPassword(""));
}

TEST(Password, HashFormIsRecognisedStrictly) {
    EXPECT_FALSE(IsPasswordHash(""));
    EXPECT_FALSE(IsPasswordHash("$argon2id$"));
    EXPECT_FALSE(IsPasswordHash("$argon2id$garbage"));
    EXPECT_FALSE(IsPasswordHash("argon2id"));
    EXPECT_TRUE(IsPasswordHash(HashPassword("x")));
    EXPECT_TRUE(HashPassword("").empty());
}

struct CardListCase {
    const char* text;
    std::vector<int32_t> codes;
};

class CardsToBeTested : public ::testing::TestWithParam<CardListCase> {};

TEST_P(CardsToBeTested, BuildsTheList) {
    CDetailCardConfig cfg;
    cfg.m_cardList.resize(9);
    cfg.BuildCardList(GetParam().text);
    std::vector<int32_t> codes;
    for (const auto& e : cfg.m_cardList) {
        codes.push_back(e.cardType);
    }
    EXPECT_EQ(codes, GetParam().codes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardsToBeTested,
    ::testing::Values(CardListCase{"", {}}, CardListCase{"2,4,6", {2, 4, 6}},
                      CardListCase{"2,4,", {2, 4, 0}}, CardListCase{"2,,4", {2, 0, 4}},
                      CardListCase{"99", {99}}, CardListCase{" 3,+5,-2", {3, 5, -2}},
                      CardListCase{"7x,x7", {7, 0}}, CardListCase{",", {0, 0}},
                      // Over-long codes are refused as an unknown entry, in place.
                      CardListCase{"1234,2,0022", {-1, 2, -1}}));

TEST(CardTypes, EntriesCopyTheirRow) {
    const CardTestEntry sd = MakeCardTestEntry(CARD_SD);
    EXPECT_EQ(sd.isMemoryCard, 1);
    EXPECT_EQ(sd.socketGroup, 2);
    EXPECT_EQ(sd.mediaCode, 2);
    EXPECT_EQ(sd.lun, 0xFF);
    EXPECT_EQ(sd.attr12, 0xFF);
    EXPECT_EQ(sd.usbVid, 0xFFFF);

    EXPECT_EQ(MakeCardTestEntry(CARD_SD_WP).checkWp, 1);
    EXPECT_EQ(MakeCardTestEntry(CARD_SDXC).mediaCode, 17);
    EXPECT_EQ(MakeCardTestEntry(CARD_SIM).busWidth, 0xFF);
    EXPECT_EQ(MakeCardTestEntry(CARD_FINGERPRINT).attr12, 1);

    // Codes the table lacks: LED ON, the chip items and anything else.
    for (int32_t code : {28, 35, 39, 40, 99, -1}) {
        const CardTestEntry e = MakeCardTestEntry(code);
        EXPECT_EQ(e.isMemoryCard, 0) << code;
        EXPECT_EQ(e.socketGroup, 0xFF) << code;
        EXPECT_EQ(e.mediaCode, 0xFF) << code;
        EXPECT_EQ(e.checkWp, 0) << code;
        EXPECT_EQ(e.busWidth, 0) << code;
        EXPECT_EQ(e.attr12, 1) << code;
    }
    EXPECT_EQ(CardTypeName(28), "LED ON");
    EXPECT_EQ(CardTypeName(11), "SDXC");
    EXPECT_EQ(CardTypeName(99), "Unknown");
    EXPECT_EQ(CardTypeName(-1), "Unknown");
    EXPECT_TRUE(IsCardTypeOffered(34));
    EXPECT_FALSE(IsCardTypeOffered(35));
}

TEST(DetailLists, AssignInOrderAndLeaveTheRest) {
    CDetailCardConfig cfg;
    cfg.BuildCardList("2,4,6");
    using D = CDetailCardConfig::Detail;
    cfg.ApplyDetailList(D::Lun, "1,2");
    EXPECT_EQ(cfg.m_cardList[0].lun, 1);
    EXPECT_EQ(cfg.m_cardList[1].lun, 2);
    EXPECT_EQ(cfg.m_cardList[2].lun, 0xFF);

    cfg.ApplyDetailList(D::UsbVid, "0x1A2B,070000,4,5,6");  // extra numbers ignored
    EXPECT_EQ(cfg.m_cardList[0].usbVid, 0x1A2B);
    EXPECT_EQ(cfg.m_cardList[1].usbVid, static_cast<uint16_t>(070000));
    EXPECT_EQ(cfg.m_cardList[2].usbVid, 4);

    cfg.ApplyDetailList(D::ReadSpeed, "-1,4294967296,");
    EXPECT_EQ(cfg.m_cardList[0].readSpeedMin, 0xFFFFFFFFu);
    EXPECT_EQ(cfg.m_cardList[1].readSpeedMin, 0xFFFFFFFFu);
    EXPECT_EQ(cfg.m_cardList[2].readSpeedMin, 0u);  // the empty last token is 0
    EXPECT_EQ(cfg.DetailListText(D::ReadSpeed), "-1,-1,0");

    cfg.ApplyDetailList(D::CheckWp, "");  // empty: nothing changes
    EXPECT_EQ(cfg.m_cardList[0].checkWp, 0);

    // A token longer than 15 characters is refused; its entry keeps its value.
    cfg.ApplyDetailList(D::HidMode, "3,0000000000000004,5");
    EXPECT_EQ(cfg.m_cardList[0].hidMode, 3);
    EXPECT_EQ(cfg.m_cardList[1].hidMode, 0);
    EXPECT_EQ(cfg.m_cardList[2].hidMode, 5);
    cfg.ApplyDetailList(D::HidMode, "000000000000004");  // 15 characters is fine
    EXPECT_EQ(cfg.m_cardList[0].hidMode, 4);

    cfg.ApplyDetailList(D::BusWidth, "260");  // cut to the field
    EXPECT_EQ(cfg.m_cardList[0].busWidth, 4);
}

TEST(CardTestSettings, LoadAndSave) {
    const CIniFile ini = FromText(
        "[QMV Device]\nCardsToBeTested=2,34\nWaitTime=300\nFormatLabel=MY CARD\n"
        "[QMV Device Detail]\nUSB VID=4660\nUSB PID=22136,1,2\nTest Lun List=0\n");
    CardTestSettings dlg;
    dlg.LoadSettings(&ini);
    EXPECT_EQ(dlg.m_nWaitTime, 44);  // low 8 bits of 300
    EXPECT_EQ(dlg.m_bDetailCardType, 1);
    EXPECT_EQ(dlg.m_nBurnInCount, 80);
    EXPECT_EQ(dlg.m_nErrorNum, 5);
    ASSERT_EQ(dlg.m_cardList.size(), 2u);
    EXPECT_EQ(dlg.m_cardList[0].usbVid, 4660);
    EXPECT_EQ(dlg.m_cardList[1].usbVid, 0xFFFF);
    EXPECT_EQ(dlg.m_cardList[0].usbPid, 22136);
    EXPECT_EQ(dlg.m_cardList[1].usbPid, 1);

    CIniFile out;
    dlg.SaveSettings(&out);
    EXPECT_EQ(out.ToText(),
              "[QMV Device]\r\nCardsToBeTested=2,34\r\nWaitRemoveCard=0\r\nWaitTime=44\r\n"
              "DetailCardType=1\r\nBurningTest=0\r\nBurnInCount=80\r\nErrorNum=5\r\n"
              "QuickFormat=0\r\nFormatLabel=MY CARD\r\nCopyFileFlag=0\r\nCopyDirFlag=0\r\n"
              "CopyFilePath\r\nSLE PSC=FFFFFF\r\n\r\n"
              "[QMV Device Detail]\r\nTest Lun List=0,255\r\nTest WP List=0,255\r\n"
              "Test Card Bits List=0,255\r\nTest Card Mode List=0,0\r\nUSB Port=255,255\r\n"
              "USB VID=4660,65535\r\nUSB PID=22136,1\r\nRead Speed=0,0\r\nWrite Speed=0,0\r\n"
              "Hid Mode List=0,0\r\n\r\n");
}

TEST(CardTestSettings, EmptyCardListWritesEmptyLists) {
    const CIniFile ini = FromText("[QMV Device]\nCardsToBeTested=\n");
    CardTestSettings dlg;
    dlg.LoadSettings(&ini);
    EXPECT_TRUE(dlg.m_cardList.empty());
    CIniFile out;
    dlg.SaveSettings(&out);
    EXPECT_EQ(out.GetString("QMV Device", "CardsToBeTested", "x"), "");
    EXPECT_EQ(out.GetString("QMV Device Detail", "Test Lun List", "x"), "");
}

// The labels the FAT format tools take, and every kind they refuse.
TEST(CardTestSettings, FormatLabelsAFatVolumeCanHave) {
    const struct {
        std::string label;
        bool valid;
    } cases[] = {
        {"", true},
        {"QMV", true},
        {"NO NAME", true},
        {"ABCDEFGHIJK", true},  // 11
        {"lower case", true},
        {"A!#$%&'()-@", true},
        {"^_`{}~ END ", true},    // a blank at the end is part of the padding
        {"ABCDEFGHIJKL", false},  // 12
        {" LEADING", false},
        {std::string("A\x01B"), false},
        {"A\x7F", false},
        {"\xC3\x84RGER", false},  // beyond ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidFormatLabel(c.label), c.valid) << '"' << c.label << '"';
    }
    for (const char refused : std::string("*?.,;:/\\|+=<>[]\"")) {
        EXPECT_FALSE(IsValidFormatLabel(std::string("A") + refused + "B")) << refused;
    }
}

TEST(ImageSettings, IdsAreSixteenBitsAndWrittenUnsigned) {
    const CIniFile ini = FromText("[QMV EFFFEE]\nFF Vid=0x10\nEE Pid=-1\nSector Vid=0x12345\n");
    ImageSettings dlg;
    dlg.LoadSettings(&ini);
    EXPECT_EQ(dlg.m_nFlashVid, 16);
    EXPECT_EQ(dlg.m_nFlashPid, 0xFFFF);
    EXPECT_EQ(dlg.m_nEepromPid, 0xFFFF);
    EXPECT_EQ(dlg.m_nSectorVid, 0x2345);
    EXPECT_EQ(dlg.m_nDelEnumCount, 256);
    CIniFile out;
    dlg.SaveSettings(&out);
    EXPECT_EQ(out.GetString("QMV EFFFEE", "FF Vid", ""), "16");
    EXPECT_EQ(out.GetString("QMV EFFFEE", "EE Pid", ""), "65535");
    // Save order: Sector File comes before Sector Mode.
    const auto& keys = out.SectionKeys(0);
    ASSERT_EQ(keys.size(), 30u);
    EXPECT_EQ(keys.front(), "Check EFUSE");
    EXPECT_EQ(keys[22], "Sector File");
    EXPECT_EQ(keys[23], "Sector Mode");
    EXPECT_EQ(keys[28], "Sector DelEnum");
    // A key added later goes last: the others keep their order.
    EXPECT_EQ(keys.back(), "SN Wrap");
}

TEST(FirmwareChecksAndRs232, DefaultsAndOrder) {
    const CIniFile empty;
    FirmwareCheckSettings fw;
    fw.LoadSettings(&empty);
    CQmvRs232Dlg rs;
    rs.LoadSettings(&empty);
    CIniFile out;
    fw.SaveSettings(&out);
    rs.SaveSettings(&out);
    EXPECT_EQ(out.ToText(),
              "[QMV FW Info]\r\nCheck VIDPID=0\r\nVID=1A2B\r\nPID=01C3\r\nCheckMaxLun=0\r\n"
              "MaxLunNum=5\r\nCheckFW=0\r\nFirmware=8E22\r\nCheckUsbSpeed=0\r\nUsbSpeed=2\r\n"
              "CheckModeSel=0\r\nModeSel=0\r\n\r\n"
              "[RS232 Config]\r\nEnable RS232=0\r\nCOM Port=1\r\nBaudrate=9600\r\nDataSize=8\r\n"
              "Parity=No Parity\r\nStopBit=1\r\nFlowCtrl=0\r\nCOM Device\r\n\r\n");

    const CIniFile big = FromText("[QMV FW Info]\nMaxLunNum=0x105\n");
    fw.LoadSettings(&big);
    EXPECT_EQ(fw.m_nMaxLunNum, 5);
}

// A station with its own settings store, as the application creates it.
class StationSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DestroySettingsStore();
        CreateSettingsStore(dir_.File("config.ini"));
    }
    void TearDown() override { DestroySettingsStore(); }

    test::TempDir dir_;
    std::vector<std::string> warnings_;
    SettingsWarning warn_ = [this](std::string_view caption, std::string_view text) {
        warnings_.push_back(std::string(caption) + ": " + std::string(text));
    };
};

TEST_F(StationSettingsTest, FreshStartWritesTheWindowSectionsOnly) {
    CStationSettings s;
    s.LoadAtWindowCreation(1920, 1080);
    EXPECT_EQ(s.m_frame.m_nRectX, 480);
    EXPECT_EQ(s.m_frame.m_nRectY, 270);
    EXPECT_EQ(s.m_frame.m_nRectCx, 960);
    EXPECT_EQ(s.m_frame.m_nRectCy, 540);
    s.SaveAtWindowDestruction();
    const CIniFile& store = SettingsStore();
    ASSERT_EQ(store.SectionCount(), 3);
    EXPECT_EQ(store.SectionName(0), "QMV EFFFEE");
    EXPECT_EQ(store.SectionName(1), "QMV MAIN FRAME");
    EXPECT_EQ(store.SectionName(2), "QMV Config");
    EXPECT_EQ(store.SectionKeys(2), (std::vector<std::string>{"Top Window", "Language ID"}));
}

TEST_F(StationSettingsTest, SaveAndLoadAnotherFileRestoresTheSettings) {
    CStationSettings a;
    a.LoadAtWindowCreation(800, 600);
    a.m_mode.m_nDetectMode = 1;
    a.m_mode.m_nViewNum = 4;
    a.m_mode.m_strStationId = "L2-07";
    ASSERT_TRUE(a.m_mode.SetPassword("pw"));
    a.m_cardTests.BuildCardList("10,22,34");
    a.m_cardTests.m_cardList[2].usbVid = 0x0BDA;
    a.m_images.m_strFlashSn = "SN0099";
    a.m_firmwareChecks.m_strFirmware = "9A01";
    a.m_rs232.m_nComPort = 3;
    const std::string other = dir_.File("line2.ini");
    ASSERT_TRUE(a.SaveToFile(other, warn_));

    CStationSettings b;
    b.LoadAtWindowCreation(800, 600);
    ASSERT_TRUE(b.LoadFromFile(other, warn_));
    EXPECT_TRUE(warnings_.empty());
    EXPECT_EQ(b.m_mode.m_nDetectMode, 1);
    EXPECT_EQ(b.m_mode.m_nViewNum, 4);
    EXPECT_EQ(b.m_mode.m_strStationId, "L2-07");
    EXPECT_TRUE(b.m_mode.CheckPassword("pw"));
    EXPECT_EQ(b.m_mode.m_strLoadIni, other);
    EXPECT_EQ(b.m_cardTests.m_cardList, a.m_cardTests.m_cardList);
    EXPECT_EQ(b.m_images.m_strFlashSn, "SN0099");
    EXPECT_EQ(b.m_firmwareChecks.m_strFirmware, "9A01");
    EXPECT_EQ(b.m_rs232.m_nComPort, 3);
    EXPECT_EQ(SettingsStore().SectionCount(), 0);  // the store waits for OK
}

TEST_F(StationSettingsTest, OtherVersionWarnsAndLoadsAnyway) {
    const std::string other = dir_.File("old.ini");
    test::WriteAll(other, "[QMV Config]\r\nIniVersion=0.99\r\nView Num=3\r\n");
    CStationSettings s;
    ASSERT_TRUE(s.LoadFromFile(other, warn_));
    EXPECT_EQ(warnings_, (std::vector<std::string>{"QMV Warning: INI Version is Wrong!"}));
    EXPECT_EQ(s.m_mode.m_nViewNum, 3);
}

// A settings file that stops loading part way gives none of its settings:
// the chip section's keys after the bad line would be defaults.
TEST_F(StationSettingsTest, AFileReadInPartLoadsNothing) {
    const std::string other = dir_.File("line2.ini");
    test::WriteAll(other,
                   "[QMV Config]\r\nView Num=3\r\n[QMV EFFFEE]\r\nUpdate FLASH=1\r\n"
                   "\tFLASH Serial Number=SN000041\r\nFF SNMode=1\r\n");
    CStationSettings s;
    s.m_mode.m_nViewNum = 2;
    EXPECT_FALSE(s.LoadFromFile(other, warn_));
    EXPECT_EQ(
        warnings_,
        (std::vector<std::string>{"QMV Warning: Cannot read the settings file " + other +
                                  ": line 5 (in [QMV EFFFEE]) begins with a tab (0x09). No setting "
                                  "was loaded from it."}));
    EXPECT_EQ(s.m_mode.m_nViewNum, 2);
    EXPECT_EQ(s.m_images.m_bUpdateFlash, 0);
    EXPECT_EQ(s.m_mode.m_strLoadIni, "");
}

TEST_F(StationSettingsTest, ConfigIniItselfIsRefused) {
    test::WriteAll(dir_.File("config.ini"), "[QMV Config]\r\n");
    CStationSettings s;
    EXPECT_FALSE(s.LoadFromFile(dir_.File("CONFIG.INI"), warn_));
    EXPECT_FALSE(s.SaveToFile(dir_.Dir() + "./config.ini", warn_));
    ASSERT_EQ(warnings_.size(), 2u);
    EXPECT_EQ(warnings_[0],
              "QMV Warning: Config.ini is used by QMV, Please change the select file.");
    EXPECT_EQ(warnings_[1], "QMV Warning: Config.ini is used by QMV, Please change the file name.");
    EXPECT_EQ(test::ReadAll(dir_.File("config.ini")), "[QMV Config]\r\n");
}

}  // namespace
}  // namespace qmv
