// Chip programming on simulated readers, through the simulated library and the
// station's binding: EFUSE, FLASH of the three download families, EEPROM and
// the media sector, with the resets in between, over a recording host that
// plays the controller's part of a reset.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "chipprog/DeviceReset.h"
#include "chipprog/MpFlowEfuse.h"
#include "chipprog/MpFlowFlash.h"
#include "chipprog/MpFlowSector.h"
#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"

namespace qmv::enginetest {
namespace {

constexpr int kPort = 4;

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A FLASH image whose bytes all differ from their neighbours' (no 0xFF run
// that an unwritten chip would match).
Bytes FlashImage(size_t bytes) {
    Bytes image(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        image[i] = static_cast<uint8_t>((i * 7 + i / 251) % 251);
    }
    return image;
}

class ChipProgramming : public SimLineFixture {
protected:
    void SetUp() override {
        SimLineFixture::SetUp();
        ctx_.ch.m_pLib = &table_;
        ctx_.ch.isStopRequested = [this] { return host_.stop; };
    }
    void TearDown() override {
        ctx_.zu.ZUFun_Close();
        SimLineFixture::TearDown();
    }
    // A reader of the model on the port, bound to the flows and to the
    // host's record (so that its resets are waited for).
    std::string Bind(const std::string& modelName, int32_t phyType = 0) {
        at_ = phyType == 1 ? sim::Address{0, 0, 1} : sim::Address{1, kPort, 0};
        EXPECT_EQ(model_.PlugReader(at_, modelName, 0, 0, &id_), "");
        ctx_.ch.m_devInst = ReaderInst(id_);
        host_.instance = ctx_.ch.m_devInst;
        host_.phyType = phyType;
        host_.findReader = [this]() -> DevInst {
            const sim::ReaderRecord r = Reader(id_);
            return r.present && !r.path.empty() ? DevInstFromPath(r.path) : 0;
        };
        return id_;
    }
    void Fault(const std::string& op, sim::FaultSpec spec) {
        EXPECT_EQ(model_.SetFault(at_, op, spec), "");
    }
    // The step lines of the panel since the last call.
    std::vector<Line> Lines() {
        const std::vector<Line> lines = StepLines(host_.panel);
        host_.panel.Clear();
        return lines;
    }
    size_t Resets(const std::vector<Line>& lines) const {
        return static_cast<size_t>(
            std::count(lines.begin(), lines.end(), Line{WM_RESULT_TEST, IDS_RESET_DEVICE}));
    }
    bool InRomCode() { return Reader(id_).rom; }
    void UnplugIfThere() {
        sim::ReaderRecord r;
        if (model_.LoadReader(id_, r) && r.present) {
            EXPECT_EQ(model_.Unplug(at_), "");
        }
    }

    FakeHost host_;
    CUcrMpConfig config_;
    DevNodeRegistry registry_{world_.Sys()};
    MpFlowContext ctx_{host_, config_, registry_};
    CMpDeviceReset reset_{ctx_};
    CMpFlow_Efuse efuse_{ctx_, reset_};
    CMpFlow_Flash flash_{ctx_, reset_};
    CMpFlow_Eeprom eeprom_{ctx_, reset_};
    CMpFlow_Sector sector_{ctx_, reset_};
    std::string id_;
    sim::Address at_;
};

// ------------------------------------------------------------ EFUSE

TEST_F(ChipProgramming, EfuseIsProgrammedReadBackAndTheUsbReaderReset) {
    const struct {
        const char* model;
        int32_t phyType;
        size_t resets;
    } cases[] = {{"default", 0, 1}, {"vkl6720", 0, 1}, {"pcie", 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Bind(c.model, c.phyType);
        config_.m_efuseData = {0x7E, 0xA5, 0x00, 0xFF, 0x3C, 0x81, 0xFE, 0x01,
                               0x10, 0x20, 0x40, 0x80, 0xF0, 0x0F, 0x55, 0xAA};
        ASSERT_EQ(efuse_.MP_UpdateEfuse(), 1) << ::testing::PrintToString(Lines());
        EXPECT_EQ(ReadBytes(model_.EfusePath(id_)), config_.m_efuseData);
        const std::vector<Line> lines = Lines();
        EXPECT_EQ(Resets(lines), c.resets) << ::testing::PrintToString(lines);
        EXPECT_EQ(host_.resets, 0);  // the controller's polls go on
        EXPECT_EQ(efuse_.MP_CheckEfuse(), 1);
        config_.m_efuseData[15] = 0xAB;
        EXPECT_EQ(efuse_.MP_CheckEfuse(), 0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_ERROR, IDS_COMPARE_DATA_FAIL}}));
        UnplugIfThere();
    }
}

TEST_F(ChipProgramming, AnEfuseBitThatIsZeroIsNeverAskedToBecomeOne) {
    for (const char* model : {"default", "vkl6720"}) {
        SCOPED_TRACE(model);
        Bind(model);
        // Byte 0 holds 0xF0 already; the image wants 0xF8 (bit 3 from 0 to 1).
        std::ofstream(model_.EfusePath(id_), std::ios::binary | std::ios::trunc)
            << std::string("\xF0") + std::string(15, '\xFF');
        config_.m_efuseData = Bytes(16, 0xFF);
        config_.m_efuseData[0] = 0xF8;
        config_.m_efuseData[1] = 0x00;
        EXPECT_EQ(efuse_.MP_UpdateEfuse(), 0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_ERROR, IDS_EFUSE_ZERO_TO_ONE}}));
        const Bytes now = ReadBytes(model_.EfusePath(id_));
        EXPECT_EQ(now[0], 0xF0);
        EXPECT_EQ(now[1], 0xFF);  // nothing was programmed
        UnplugIfThere();
    }
}

// The 6720 family's register path programs only the bytes that differ: with
// the image equal to the chip, each byte is compared (one trace line each)
// and none is written.
TEST_F(ChipProgramming, TheSameEfuseContentsProgramNothingOnThe6720Family) {
    Bind("vkl6720");
    config_.m_efuseData = Bytes(16, 0xFF);
    config_.m_efuseData[3] = 0x0F;
    const std::string saved = GetProgramDir();
    SetProgramDir(world_.Dir());
    TraceOpen(LOG_CAT_MP);
    EXPECT_EQ(efuse_.MP_UpdateEfuse(), 1);  // one byte programmed
    config_.m_efuseData = ReadBytes(model_.EfusePath(id_));
    EXPECT_EQ(efuse_.MP_UpdateEfuse(), 1);  // nothing left to program
    const std::string path = TraceFilePath();
    TraceClose();
    SetProgramDir(saved);
    std::string ascii;
    const Bytes trace = ReadBytes(path);
    for (size_t i = 2; i + 1 < trace.size(); i += 2) {
        ascii.push_back(static_cast<char>(trace[i]));
    }
    size_t compares = 0;
    for (size_t at = ascii.find("rBuf[i] == wBuf[i]"); at != std::string::npos;
         at = ascii.find("rBuf[i] == wBuf[i]", at + 1)) {
        ++compares;
    }
    EXPECT_EQ(compares, 32u);
    EXPECT_EQ(ascii.find("Efuse_WriteData_USB6720 3 0F"), ascii.rfind("Efuse_WriteData_USB6720"));
    EXPECT_NE(ascii.find("Efuse_ReadData_USB6720 3 0F"), std::string::npos);
    EXPECT_EQ(ReadBytes(model_.EfusePath(id_))[3], 0x0F);
}

TEST_F(ChipProgramming, TwoFailedEfuseCallsAreRetriedWithTheLdoRaisedAndRestored) {
    const struct {
        int failures;
        int32_t result;
    } cases[] = {{2, 1}, {3, 1}, {4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        Bind("default");
        const uint8_t ldo = Reader(id_).ldo;
        config_.m_efuseData = Bytes(16, 0x5A);
        Fault("ZUWriteEfuse", sim::FaultSpec{.fail = c.failures, .delayMs = 0, .vanishAfter = 0});
        EXPECT_EQ(efuse_.MP_UpdateEfuse(), c.result);
        EXPECT_EQ(Reader(id_).ldo, ldo);
        const std::vector<Line> lines = Lines();
        if (c.result == 0) {
            // The read-back decides.
            EXPECT_EQ(lines, (std::vector<Line>{{WM_RESULT_ERROR, IDS_COMPARE_DATA_FAIL}}));
        } else {
            EXPECT_EQ(ReadBytes(model_.EfusePath(id_)), config_.m_efuseData);
        }
        UnplugIfThere();
    }
}

// ------------------------------------------------------------ FLASH

TEST_F(ChipProgramming, EveryFlashFamilyTakesAnImageOfSeveralChunks) {
    for (const char* model : {"flash0", "flash1", "flash2"}) {
        SCOPED_TRACE(model);
        Bind(model);
        // 4096 + 4096 + 1808 bytes.
        config_.m_flashData = FlashImage(10000);
        ASSERT_EQ(flash_.MP_UpdateFlash(), 1) << ::testing::PrintToString(Lines());
        const Bytes chip = ReadBytes(model_.FlashPath(id_));
        ASSERT_GE(chip.size(), 10000u);
        EXPECT_TRUE(
            std::equal(config_.m_flashData.begin(), config_.m_flashData.end(), chip.begin()));
        EXPECT_TRUE(
            std::all_of(chip.begin() + 10000, chip.end(), [](uint8_t b) { return b == 0xFF; }));
        const std::vector<Line> lines = Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), Line{WM_RESULT_TEST, IDS_UPDATE_FLASH}),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), Line{WM_RESULT_TEST, IDS_CHECK_FLASH}),
                  lines.end());
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), Line{WM_RESULT_ERROR, IDS_READ_FLASH_FAIL}), 0);
        // The new code runs.
        EXPECT_FALSE(InRomCode());
        // A check reads (or, family 0, verifies) what was written.
        EXPECT_EQ(flash_.MP_CheckFlash(), 1) << ::testing::PrintToString(Lines());
        config_.m_flashData[9999] ^= 0x01;
        EXPECT_EQ(flash_.MP_CheckFlash(), 0);
        const std::vector<Line> check = Lines();
        EXPECT_NE(
            std::find(check.begin(), check.end(), Line{WM_RESULT_ERROR, IDS_COMPARE_DATA_FAIL}),
            check.end());
        EXPECT_FALSE(InRomCode());
        UnplugIfThere();
    }
}

TEST_F(ChipProgramming, AReaderInRomCodeIsNotResetBeforeItsDownload) {
    Bind("flash1");
    config_.m_flashData = FlashImage(5000);
    ASSERT_EQ(flash_.MP_UpdateFlash(), 1);
    // Into ROM code and back into the new FLASH code.
    EXPECT_EQ(Resets(Lines()), 2u);
    ASSERT_EQ(reset_.MP_OpenRomDev(), 1);
    ctx_.zu.ZUFun_Close();
    ASSERT_TRUE(InRomCode());
    Lines();
    ASSERT_EQ(flash_.MP_UpdateFlash(), 1);
    EXPECT_EQ(Resets(Lines()), 1u);
}

TEST_F(ChipProgramming, AFlashUpdateThatCannotCompleteFails) {
    const struct {
        const char* name;
        const char* model;
        size_t bytes;
        const char* faultOp;
        sim::FaultSpec fault;
        bool stopAtWrite;
        uint32_t error;
        bool untouched;  // refused before the erase
    } cases[] = {
        {"an image too long for family 1",
         "flash1",
         0x10001,
         "",
         {},
         false,
         IDS_UPDATE_FLASH_DATA_FAIL,
         true},
        {"an image longer than the chip",
         "flash2",
         4 * 1024 * 1024,
         "",
         {},
         false,
         IDS_UPDATE_FLASH_DATA_FAIL,
         false},
        {"every write of a chunk fails",
         "flash2",
         5000,
         "ZUWriteFlash2",
         {.fail = 8},
         false,
         IDS_UPDATE_FLASH_DATA_FAIL,
         false},
        {"the erase fails twice",
         "flash1",
         5000,
         "ZUEraseFlash",
         {.fail = 2},
         false,
         IDS_ERASE_FLASH_FAIL,
         true},
        {"the reader vanishes mid-write",
         "flash2",
         10000,
         "ZUWriteFlash2",
         {.vanishAfter = 1},
         false,
         IDS_UPDATE_FLASH_DATA_FAIL,
         false},
        {"a stop during the family-0 write",
         "flash0",
         10000,
         "",
         {},
         true,
         IDS_UPDATE_FLASH_DATA_FAIL,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bind(c.model);
        const Bytes before = ReadBytes(model_.FlashPath(id_));
        config_.m_flashData = FlashImage(c.bytes);
        if (*c.faultOp != '\0') {
            Fault(c.faultOp, c.fault);
        }
        host_.stop = false;
        host_.panel.SetReaction([&](const Msg& msg) {
            if (c.stopAtWrite && msg.message == WM_RESULT_TEST && msg.wParam == IDS_UPDATE_FLASH) {
                host_.stop = true;
            }
        });
        EXPECT_EQ(flash_.MP_UpdateFlash(), 0);
        host_.panel.SetReaction(nullptr);
        host_.stop = false;
        const std::vector<Line> lines = Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), Line{WM_RESULT_ERROR, c.error}),
                  lines.end())
            << ::testing::PrintToString(lines);
        if (c.untouched) {
            EXPECT_EQ(ReadBytes(model_.FlashPath(id_)), before);
        }
        EXPECT_EQ(host_.resets, 0);
        UnplugIfThere();
    }
}

// ------------------------------------------------------------ EEPROM

TEST_F(ChipProgramming, TheEepromIsErasedWrittenComparedAndTheReaderReset) {
    Bind("default");
    Bytes image(128);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i ^ 0x5A);
    }
    config_.m_eepromData = image;
    ASSERT_EQ(eeprom_.MP_UpdateEeprom(), 1) << ::testing::PrintToString(Lines());
    const Bytes chip = ReadBytes(model_.EepromPath(id_));
    ASSERT_GE(chip.size(), 511u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.begin()));
    // The erase block's blank after the image.
    EXPECT_TRUE(
        std::all_of(chip.begin() + 128, chip.begin() + 511, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_TEST, IDS_RESET_DEVICE}}));
    EXPECT_EQ(eeprom_.MP_CheckEeprom(), 1);

    Fault("ZUReadEeprom", sim::FaultSpec{.fail = 2});
    EXPECT_EQ(eeprom_.MP_CheckEeprom(), 0);
    EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_ERROR, IDS_READ_EEPROM_FAIL}}));
    Fault("ZUWriteEeprom", sim::FaultSpec{.fail = 2});
    EXPECT_EQ(eeprom_.MP_UpdateEeprom(), 0);
    EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_ERROR, IDS_ERASE_EEPROM_FAIL}}));
}

// ------------------------------------------------------------ resets

TEST_F(ChipProgramming, AResetWaitsForTheControllerToGiveTheReaderBack) {
    Bind("default");
    const DevInst inst = host_.instance;
    ASSERT_EQ(ctx_.mp.MP_OpenScsiDev(), 1);
    ASSERT_EQ(reset_.MP_ResetDevice(kResetSoftware), 1);
    EXPECT_TRUE(ctx_.ch.HasHandle());  // reopened on the reader as it came back
    ASSERT_EQ(host_.controller.size(), 1u);
    EXPECT_EQ(host_.controller[0].message, WM_QMV_DEV_REENUM);
    EXPECT_EQ(host_.controller[0].wParam, host_.key);
    EXPECT_EQ(host_.controller[0].lParam, static_cast<intptr_t>(inst));
    EXPECT_EQ(host_.maxResets, 1);
    EXPECT_EQ(host_.resets, 0);
    ctx_.zu.ZUFun_Close();

    // A reader that never comes back: the old instance stays in the record.
    host_.findReader = [] { return DevInst{0}; };
    ASSERT_EQ(ctx_.mp.MP_OpenScsiDev(), 1);
    EXPECT_EQ(reset_.MP_ResetDevice(kResetSoftware), 0);
    EXPECT_EQ(host_.instance, inst);
    EXPECT_EQ(host_.resets, 0);

    // A worker never bound to an instance only waits a moment.
    host_.instance = 0;
    host_.controller.clear();
    EXPECT_EQ(reset_.MP_WaitReaderBack(), 1);
    EXPECT_TRUE(host_.controller.empty());
}

// ------------------------------------------------------------ media sector

TEST_F(ChipProgramming, TheSectorImageGoesToTheLastSectorAndSectorZero) {
    const struct {
        const char* name;
        bool marker;
        uint8_t twentieth;  // the marker's last byte
    } cases[] = {{"a marked card", true, 'B'},
                 {"sector 0 differs in its twentieth byte", true, 'C'},
                 {"an unmarked card", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bind("default");
        Insert(kPort, "CF");  // the storage channel's own unit
        ASSERT_EQ(ctx_.mp.MP_OpenScsiDev(), 1);
        uint32_t last = 0;
        ASSERT_EQ(ctx_.zu.VKL_GetLastLba(last), 1);
        Bytes zero(512, 0x33);
        if (c.marker) {
            std::fill_n(zero.begin(), 16, 0xAA);
            zero[16] = 'Q';
            zero[17] = 'X';
            zero[18] = 'M';
            zero[19] = c.twentieth;
        }
        ASSERT_EQ(ctx_.zu.ZUFun_PpWrite10Ex(0, zero.data()), 1);
        ctx_.zu.ZUFun_Close();
        config_.m_sectorData = Bytes(512);
        for (size_t i = 0; i < 512; ++i) {
            config_.m_sectorData[i] = static_cast<uint8_t>(i * 3);
        }
        ASSERT_EQ(sector_.MP_UpdateSector(), 1) << ::testing::PrintToString(Lines());
        const std::vector<Line> lines = Lines();
        // One sector past the card's end: only for a marked card, and its
        // failure does not count.
        const bool beyond = c.marker && c.twentieth == 'B';
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), Line{WM_RESULT_WARNING, IDS_WRITE_SECTOR_FAIL}),
            beyond ? 1 : 0)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(Resets(lines), 1u);
        ASSERT_EQ(ctx_.mp.MP_OpenScsiDev(), 1);
        Bytes s(512);
        for (const uint32_t lba : {last, 0u}) {
            ASSERT_EQ(ctx_.zu.ZUFun_PpRead10Ex(lba, s.data()), 1);
            EXPECT_EQ(s, config_.m_sectorData) << lba;
        }
        ASSERT_EQ(ctx_.zu.ZUFun_PpRead10Ex(1, s.data()), 1);
        EXPECT_EQ(s, Bytes(512, 0));
        ctx_.zu.ZUFun_Close();
        UnplugIfThere();
    }
}

TEST_F(ChipProgramming, ACardThatRefusesWritesFailsTheSectorUpdateWithoutAReset) {
    Bind("default");
    sim::InsertSpec spec;
    spec.kind = "CF";
    spec.refuseWrites = true;
    ASSERT_EQ(model_.Insert({1, kPort, 0}, spec), "");
    config_.m_sectorData = Bytes(512, 0x42);
    EXPECT_EQ(sector_.MP_UpdateSector(), 0);
    const std::vector<Line> lines = Lines();
    EXPECT_EQ(lines.front(), (Line{WM_RESULT_WARNING, IDS_WRITE_SECTOR_FAIL}));
    EXPECT_EQ(Resets(lines), 0u);
}

}  // namespace
}  // namespace qmv::enginetest
