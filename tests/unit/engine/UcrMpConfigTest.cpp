#include "flow/UcrMpConfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/SerialLeaseSource.h"
#include "config/StationSettings.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/FrameText.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {
namespace {

// Stands in for the main frame: remembers what it is posted.
class RecordingTarget : public PostTarget {
public:
    void PostMsg(Msg msg) override {
        std::lock_guard lock(mu_);
        posts_.emplace_back(msg.message, msg.wParam);
        texts_.push_back(msg.Text());
    }
    // The text each post carried, in order (empty for none).
    std::vector<std::string> Texts() {
        std::lock_guard lock(mu_);
        return texts_;
    }
    std::vector<std::pair<uint32_t, uintptr_t>> Posts() {
        std::lock_guard lock(mu_);
        return posts_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<uint32_t, uintptr_t>> posts_;
    std::vector<std::string> texts_;
};

std::vector<uint8_t> FlashWithBlock(const std::string& serial) {
    std::vector<uint8_t> image(512, 0);
    uint8_t* b = image.data() + 256;
    b[0] = 0x55;
    b[1] = 0xAA;
    b[8] = 37 + 60;
    const std::string strings[] = {"V", "P", serial};
    size_t at = 9;
    for (const auto& s : strings) {
        b[at++] = static_cast<uint8_t>(s.size() + 2);
        b[at++] = 3;
        for (char c : s) {
            b[at++] = static_cast<uint8_t>(c);
        }
    }
    return image;
}

class UcrMpConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-snap-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        SetProgramDir(dir_);
        RegisterTarget(StationSlot::MainFrame, frame_);
    }
    void TearDown() override {
        ClearStationTables();
        std::filesystem::remove_all(dir_);
    }
    std::vector<std::pair<uint32_t, uintptr_t>> Warnings() { return frame_->Posts(); }

    std::string dir_;
    std::shared_ptr<RecordingTarget> frame_ = std::make_shared<RecordingTarget>();
    CStationSettings s_;
    CUcrMpConfig snap_;
};

TEST_F(UcrMpConfigTest, CompleteSnapshot) {
    s_.m_cardTests.m_nWaitTime = 33;
    s_.m_cardTests.BuildCardList("2,34");
    s_.m_cardTests.m_bWaitRemoveCard = 1;
    s_.m_cardTests.m_bDetailCardType = 0;
    s_.m_cardTests.m_bBurningTest = 1;
    s_.m_cardTests.m_nBurnInCount = 12;
    s_.m_cardTests.m_bQuickFormat = 1;
    s_.m_cardTests.m_strFormatLabel = "QMV";
    s_.m_mode.m_bBarCode = 1;
    s_.m_mode.m_nBarCodeLen = 12;
    s_.m_mode.m_nPatchNum = 2;
    s_.m_mode.m_patchList[1] = DevPatchItem{1, 0xFE00, 0x0F, 0x05};
    s_.m_rs232.m_bEnableRs232 = 1;
    s_.m_firmwareChecks.m_bCheckVidPid = 1;
    s_.m_firmwareChecks.m_bCheckUsbSpeed = 1;
    s_.m_firmwareChecks.m_nUsbSpeed = 3;
    s_.m_images.m_bCheckEfuse = 1;
    s_.m_images.m_efuseImage.assign(16, 0xE0);
    s_.m_images.m_bUpdateFlash = 1;
    s_.m_images.m_flashImage = FlashWithBlock("SN07");
    s_.m_images.m_strFlashSn = "SN07";
    s_.m_images.m_nFlashSnMode = 1;
    s_.m_images.m_nFlashVid = 0x1234;
    s_.m_images.m_bFlashVendorOnly = 1;

    ASSERT_EQ(snap_.GetMpConfig(s_), 1);
    EXPECT_TRUE(Warnings().empty());
    EXPECT_EQ(g_nWaitTime.load(), 33);
    EXPECT_EQ(snap_.m_bBarCode, 1);
    EXPECT_EQ(snap_.m_nBarCodeLen, 12);
    EXPECT_EQ(snap_.m_bComPort, 1);
    EXPECT_EQ(snap_.m_nPatchNum, 2);
    EXPECT_EQ(snap_.m_patchList[1].address, 0xFE00);
    EXPECT_EQ(snap_.m_bCheckEfuse, 1);
    EXPECT_EQ(snap_.m_efuseData, std::vector<uint8_t>(16, 0xE0));
    EXPECT_EQ(snap_.m_bUpdateFF, 1);
    EXPECT_EQ(snap_.m_strFlashSn, "SN08");
    EXPECT_EQ(snap_.m_flashBlank, std::vector<uint8_t>(512, 0xFF));
    EXPECT_EQ(snap_.m_nFlashVid, 0x1234);
    EXPECT_EQ(snap_.m_bFlashVendorOnly, 1);
    EXPECT_EQ(snap_.m_bCheckVidPid, 1);
    EXPECT_EQ(snap_.m_strVid, "1A2B");
    EXPECT_EQ(snap_.m_bCheckUsbSpeed, 1);
    EXPECT_EQ(snap_.m_nUsbSpeed, 3);
    EXPECT_EQ(snap_.m_cardList.size(), 2u);
    EXPECT_EQ(snap_.m_bBurningTest, 1);
    EXPECT_EQ(snap_.m_nBurnInCount, 12);
    EXPECT_EQ(snap_.m_bQuickFormat, 1);
    EXPECT_EQ(snap_.m_strFormatLabel, "QMV");
    EXPECT_EQ(snap_.m_bRemove, 1);
    EXPECT_EQ(snap_.m_bDetailCardType, 0);

    // The snapshot owns its copies: the live image may change afterwards.
    s_.m_images.m_flashImage.assign(4, 0);
    EXPECT_EQ(snap_.m_flashData.size(), 512u);

    // The next hand-over starts from defaults again.
    CStationSettings plain;
    ASSERT_EQ(snap_.GetMpConfig(plain), 1);
    EXPECT_EQ(snap_.m_bUpdateFF, 0);
    EXPECT_TRUE(snap_.m_flashData.empty());
    EXPECT_EQ(snap_.m_strVid, "");
    EXPECT_EQ(snap_.m_nMaxLun, 5);
    EXPECT_EQ(snap_.m_nUsbSpeed, 2);
    EXPECT_EQ(snap_.m_nBurnInCount, 80);
    EXPECT_EQ(snap_.m_bDetailCardType, 1);
}

struct FailCase {
    const char* name;
    void (*setup)(CStationSettings&);
    uintptr_t warning;
};

class GetMpConfigFailure : public UcrMpConfigTest,
                           public ::testing::WithParamInterface<FailCase> {};

TEST_P(GetMpConfigFailure, WarnsTheFrameAndFails) {
    GetParam().setup(s_);
    EXPECT_EQ(snap_.GetMpConfig(s_), 0);
    const auto warnings = Warnings();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], (std::pair<uint32_t, uintptr_t>{WM_FRAME_WARNING, GetParam().warning}));
    // A missing image is named, with why it could not be read.
    if (warnings.size() > 1) {
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[1].first, WM_FRAME_TEXT_WARNING);
        EXPECT_TRUE(frame_->Texts()[1].ends_with(" File is empty"));
    }
    // The number that does not fit is named in the trace only.
    EXPECT_EQ(warnings.size(),
              std::string(GetParam().name) == "UpdateFlashSerialTooLong" ? 1u : 2u);
}

// An image that could not be read is read again at the next hand-over, so a
// file put in place while the station runs needs no restart; no serial
// number is used up while it is missing.
TEST_F(UcrMpConfigTest, AnImagePutInPlaceIsReadAtTheNextHandOver) {
    s_.m_images.m_bUpdateFlash = 1;
    s_.m_images.m_strFlashFile = "flash.bin";
    s_.m_images.m_strFlashSn = "SN01";
    s_.m_images.m_nFlashSnMode = 1;
    ASSERT_EQ(snap_.GetMpConfig(s_), 0);
    ASSERT_EQ(Warnings().size(), 2u);
    EXPECT_EQ(frame_->Texts()[1],
              "FLASH File " + dir_ + "/flash.bin: no such file (or not a regular file)");
    EXPECT_EQ(s_.m_images.m_strFlashSn, "SN01");

    const std::vector<uint8_t> image = FlashWithBlock("SN01");
    std::ofstream(dir_ + "/flash.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    ASSERT_EQ(snap_.GetMpConfig(s_), 1);
    EXPECT_EQ(snap_.m_strFlashSn, "SN02");
    EXPECT_EQ(snap_.m_flashData.size(), image.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetMpConfigFailure,
    ::testing::Values(FailCase{"CheckEfuseWithoutImage",
                               [](CStationSettings& s) { s.m_images.m_bCheckEfuse = 1; }, 42801},
                      FailCase{"UpdateEfuseWithoutImage",
                               [](CStationSettings& s) { s.m_images.m_bUpdateEfuse = 1; }, 42801},
                      FailCase{"CheckFlashWithoutImage",
                               [](CStationSettings& s) { s.m_images.m_bCheckFlash = 1; }, 42811},
                      FailCase{"UpdateFlashWithoutImage",
                               [](CStationSettings& s) { s.m_images.m_bUpdateFlash = 1; }, 42811},
                      FailCase{"UpdateFlashSerialTooLong",
                               [](CStationSettings& s) {
                                   s.m_images.m_bUpdateFlash = 1;
                                   s.m_images.m_flashImage = FlashWithBlock("S");
                                   s.m_images.m_strFlashSn = std::string(60, '9');
                               },
                               42811},
                      FailCase{"CheckEepromWithoutImage",
                               [](CStationSettings& s) { s.m_images.m_bCheckEeprom = 1; }, 42821},
                      FailCase{"UpdateEepromWithoutImage",
                               [](CStationSettings& s) { s.m_images.m_bUpdateEeprom = 1; }, 42821},
                      FailCase{"UpdateSectorWithoutImage",
                               [](CStationSettings& s) { s.m_images.m_bUpdateSector = 1; }, 42841},
                      // The first failure in order ends the hand-over.
                      FailCase{"EfuseBeforeFlash",
                               [](CStationSettings& s) {
                                   s.m_images.m_bCheckFlash = 1;
                                   s.m_images.m_bCheckEfuse = 1;
                               },
                               42801}),
    [](const auto& p) { return std::string(p.param.name); });

// A line's leases that refuse the numbers of one kind.
class RefusingLeases final : public CSerialLeaseSource {
public:
    explicit RefusingLeases(SerialKind refused) : refused_(refused) {}
    std::optional<std::string> NextSerial(SerialKind kind, const std::string& current, int32_t,
                                          std::string& error) override {
        asked.push_back(kind);
        if (kind == refused_) {
            error = "no lease";
            return std::nullopt;
        }
        return current + "1";
    }
    std::vector<SerialKind> asked;

private:
    SerialKind refused_;
};

// A number that cannot be issued does not refuse the hand-over: the update
// stays on, marked, for its step to fail on the reader; no later number is
// issued for this reader, and an earlier one is kept.
TEST_F(UcrMpConfigTest, AnUpdateWithNoNumberIsMarkedAndNoLaterNumberIsIssued) {
    const struct {
        SerialKind refused;
        std::vector<SerialKind> asked;
        int32_t noFlash, noEeprom;
        const char* flashSn;
    } cases[] = {
        {SerialKind::Flash, {SerialKind::Flash}, 1, 1, ""},
        {SerialKind::Eeprom, {SerialKind::Flash, SerialKind::Eeprom}, 0, 1, "SN071"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.refused));
        CStationSettings s;
        s.m_images.m_bUpdateFlash = 1;
        s.m_images.m_flashImage = FlashWithBlock("SN07");
        s.m_images.m_strFlashSn = "SN07";
        s.m_images.m_nFlashSnMode = 1;
        s.m_images.m_bUpdateEeprom = 1;
        const std::vector<uint8_t> eeprom = FlashWithBlock("EE07");
        s.m_images.m_eepromImage.assign(eeprom.begin() + 256, eeprom.end());
        s.m_images.m_strEepromSn = "EE07";
        s.m_images.m_nEepromSnMode = 1;
        RefusingLeases leases(c.refused);
        s.m_images.SetSerialLeaseSource(&leases);
        ASSERT_EQ(snap_.GetMpConfig(s), 1);
        EXPECT_TRUE(Warnings().empty());
        EXPECT_EQ(leases.asked, c.asked);
        EXPECT_EQ(snap_.m_bUpdateFF, 1);
        EXPECT_EQ(snap_.m_bUpdateEE, 1);
        EXPECT_EQ(snap_.m_bNoFlashSerial, c.noFlash);
        EXPECT_EQ(snap_.m_bNoEepromSerial, c.noEeprom);
        EXPECT_EQ(snap_.m_strFlashSn, c.flashSn);
        EXPECT_EQ(snap_.m_strEepromSn, "");
        s.m_images.SetSerialLeaseSource(nullptr);
    }
}

TEST_F(UcrMpConfigTest, ExclusiveAndBusDependentOptions) {
    s_.m_cardTests.m_bCopyFileFlag = 1;
    s_.m_cardTests.m_bCopyDirFlag = 1;
    s_.m_cardTests.m_strCopyFilePath = "/data/copy";
    s_.m_cardTests.m_bBurningTest = 1;
    s_.m_firmwareChecks.m_bCheckUsbSpeed = 1;
    s_.m_mode.m_nPhyType = 1;  // PCIe: no USB speed, no burn-in
    ASSERT_EQ(snap_.GetMpConfig(s_), 1);
    EXPECT_EQ(snap_.m_bCopyFile, 1);
    EXPECT_EQ(snap_.m_bCopyDir, 0);
    EXPECT_EQ(snap_.m_strCopyPath, "/data/copy");
    EXPECT_EQ(snap_.m_bCheckUsbSpeed, 0);
    EXPECT_EQ(snap_.m_bBurningTest, 0);

    s_.m_cardTests.m_bCopyFileFlag = 0;
    ASSERT_EQ(snap_.GetMpConfig(s_), 1);
    EXPECT_EQ(snap_.m_bCopyDir, 1);
    EXPECT_EQ(snap_.m_strCopyPath, "/data/copy");
}

TEST_F(UcrMpConfigTest, DumpWritesTheSnapshotLines) {
    TraceOpen(LOG_CAT_STATION);
    const std::string path = TraceFilePath();
    s_.m_firmwareChecks.m_bCheckFw = 1;
    ASSERT_EQ(snap_.GetMpConfig(s_), 1);
    EXPECT_EQ(snap_.DumpMpConfig(), 1);
    TraceClose();
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string ascii;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        ascii.push_back(bytes[i]);
    }
    for (const char* line :
         {":> START --->>>\r\n",
          "CUcrMpConfig::DumpMpConfig:> m_bCheckEfuse : 0 , m_bUpdateEfuse : 0\r\n",
          ":> m_bCheckFw : 1  8E22\r\n", ":> m_bCheckMaxLun : 0 , 5\r\n",
          ":> m_bBurningTest : 0 , 80 5\r\n", ":> m_bCopyDir : 0  \r\n",
          ":> m_bBarCode : 0 , m_nBarCodeLen : 0\r\n", ":> m_nPatchNum : 0\r\n",
          ":> EXIT <<<---\r\n"}) {
        EXPECT_NE(ascii.find(line), std::string::npos) << line << "\n" << ascii;
    }
}

}  // namespace
}  // namespace qmv
