#include "config/ImageSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "config/IniFile.h"
#include "config/SerialJournal.h"
#include "config/SerialLeaseSource.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/FrameText.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {
namespace {

using Bytes = std::vector<uint8_t>;

void WriteBytes(const std::string& path, const Bytes& b) {
    test::WriteAll(path, std::string(b.begin(), b.end()));
}

// An information block with the three main strings and L giving `area` bytes.
Bytes InfoBlockBytes(const std::vector<std::string>& main, size_t area, size_t size = 256) {
    Bytes b(size, 0);
    b[0] = 0x55;
    b[1] = 0xAA;
    b[2] = 0x1A;
    b[3] = 0x2B;
    b[4] = 0x01;
    b[5] = 0xC3;
    b[8] = static_cast<uint8_t>(37 + area);
    size_t at = 9;
    for (const auto& s : main) {
        b[at++] = static_cast<uint8_t>(s.size() + 2);
        b[at++] = 0x03;
        for (char c : s) {
            b[at++] = static_cast<uint8_t>(c);
        }
    }
    return b;
}

// FLASH image: code, then the information block as the last 256 bytes.
Bytes FlashImage(const std::vector<std::string>& main, size_t area = 100) {
    Bytes image(1024, 0x5A);
    image[256] = 0x55;  // an earlier block that also starts like one
    image[257] = 0xAA;
    const Bytes block = InfoBlockBytes(main, area);
    std::copy(block.begin(), block.end(), image.end() - 256);
    return image;
}

// The main frame's text warnings.
class FrameTexts final : public PostTarget {
public:
    void PostMsg(Msg msg) override {
        if (msg.message == WM_FRAME_TEXT_WARNING) {
            texts.push_back(msg.Text());
        }
    }
    std::vector<std::string> texts;
};

class ImageSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { SetProgramDir(dir_.Dir()); }
    test::TempDir dir_;
};

TEST_F(ImageSettingsTest, ImagesKeepTheirKindsLimits) {
    WriteBytes(dir_.File("e.bin"), Bytes(40, 0xE1));
    WriteBytes(dir_.File("f.bin"), Bytes(5000, 0xF1));
    WriteBytes(dir_.File("p.bin"), Bytes(300, 0xA1));
    WriteBytes(dir_.File("s.bin"), Bytes(600, 0x51));
    WriteBytes(dir_.File("tiny.bin"), Bytes(3, 0x01));
    ImageSettings dlg;
    dlg.m_strEfuseFile = "e.bin";  // relative to the station directory
    dlg.m_strFlashFile = dir_.File("f.bin");
    dlg.m_strEepromFile = "p.bin";
    dlg.m_strSectorFile = "s.bin";
    ASSERT_TRUE(dlg.LoadEfuseImage());
    ASSERT_TRUE(dlg.LoadFlashImage());
    ASSERT_TRUE(dlg.LoadEepromImage());
    ASSERT_TRUE(dlg.LoadSectorImage());
    EXPECT_EQ(dlg.m_efuseImage, Bytes(16, 0xE1));
    EXPECT_EQ(dlg.m_flashImage.size(), 5000u);
    EXPECT_EQ(dlg.m_eepromImage.size(), 128u);
    EXPECT_EQ(dlg.m_sectorImage.size(), 512u);
    EXPECT_EQ(dlg.m_strEfuseFile, dir_.File("e.bin"));  // the full path is kept
    dlg.m_strEfuseFile = "tiny.bin";
    ASSERT_TRUE(dlg.LoadEfuseImage());
    EXPECT_EQ(dlg.m_efuseImage, Bytes(3, 0x01));
}

std::string TraceText(const std::string& path) {
    const std::string bytes = test::ReadAll(path);
    std::string ascii;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        ascii.push_back(bytes[i]);
    }
    return ascii;
}

TEST_F(ImageSettingsTest, BadImageFiles) {
    TraceOpen(LOG_CAT_STATION);
    const std::string trace = TraceFilePath();
    WriteBytes(dir_.File("good.bin"), Bytes(16, 0x42));
    WriteBytes(dir_.File("empty.bin"), {});
    ImageSettings dlg;
    dlg.m_strEfuseFile = "good.bin";
    ASSERT_TRUE(dlg.LoadEfuseImage());

    // A path that names no file keeps the image read before.
    dlg.m_strEfuseFile = "missing.bin";
    EXPECT_FALSE(dlg.LoadEfuseImage());
    EXPECT_EQ(dlg.m_efuseImage, Bytes(16, 0x42));
    EXPECT_EQ(dlg.m_strEfuseFile, "missing.bin");
    dlg.m_strEfuseFile = "";
    EXPECT_FALSE(dlg.LoadEfuseImage());
    EXPECT_EQ(dlg.m_efuseImage.size(), 16u);

    // An empty file leaves no image at all.
    dlg.m_strEfuseFile = "empty.bin";
    EXPECT_FALSE(dlg.LoadEfuseImage());
    EXPECT_TRUE(dlg.m_efuseImage.empty());

    // A directory is no image either.
    ::mkdir(dir_.File("dir.bin").c_str(), 0755);
    dlg.m_strFlashFile = "dir.bin";
    EXPECT_FALSE(dlg.LoadFlashImage());

    // Each failure says which file and why.
    TraceClose();
    const std::string text = TraceText(trace);
    for (const std::string& line :
         {"CConfigDlg3::LoadImage:> EFUSE File " + dir_.File("missing.bin") + ": no such file",
          std::string("CConfigDlg3::LoadImage:> EFUSE File is empty"),
          "CConfigDlg3::LoadImage:> EFUSE File " + dir_.File("empty.bin") + ": empty or unreadable",
          "CConfigDlg3::LoadImage:> FLASH File " + dir_.File("dir.bin") + ": no such file"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(ImageSettingsTest, LoadSettingsLoadsWhatTheFlagsNeed) {
    WriteBytes(dir_.File("f.bin"), FlashImage({"V", "P", "SN1"}));
    WriteBytes(dir_.File("e.bin"), Bytes(16, 1));
    CIniFile ini;
    ini.LoadFromText(
        "[QMV EFFFEE]\nCheck FLASH=1\nFLASH File=f.bin\nEFUSE File=e.bin\nFF SNMode=1\n");
    ImageSettings dlg;
    dlg.LoadSettings(&ini);
    EXPECT_EQ(dlg.m_flashImage.size(), 1024u);  // checking alone loads the image
    EXPECT_TRUE(dlg.m_efuseImage.empty());      // no EFUSE flag, no EFUSE image
    EXPECT_EQ(dlg.m_strFlashSn, "");            // serial numbers come from the file
}

TEST_F(ImageSettingsTest, IssueFlashWritesTheNextNumberIntoTheLastBlock) {
    WriteBytes(dir_.File("f.bin"), FlashImage({"Maker", "Reader", "SN0099"}));
    ImageSettings dlg;
    dlg.m_strFlashFile = "f.bin";
    dlg.RefreshFlashInfo(0);
    EXPECT_EQ(dlg.m_nFlashVid, 0x1A2B);
    EXPECT_EQ(dlg.m_nFlashPid, 0x01C3);
    EXPECT_EQ(dlg.m_strFlashSn, "SN0099");
    EXPECT_EQ(dlg.m_nInfoBlock, 768);

    dlg.m_nFlashSnMode = 1;
    const ImageSettings::Image* image = dlg.IssueFlashSerial();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(dlg.m_strFlashSn, "SN0100");
    CStringInfo back;
    back.ParseInfoStrings(ConstInfoBlock(image->data() + 768, 256));
    EXPECT_EQ(back.m_strMain[0], "Maker");
    EXPECT_EQ(back.m_strMain[2], "SN0100");
    EXPECT_EQ((*image)[0], 0x5A);  // the code before the block is untouched
    EXPECT_EQ((*image)[258], 0x5A);
}

// A run issues from its own copy of the chip settings. A restart's new copy
// goes on from the numbers that copy issued, unless the operator gave a
// number of their own meanwhile; the live settings get the numbers issued.
TEST_F(ImageSettingsTest, ARestartGoesOnFromTheNumbersTheRunIssued) {
    WriteBytes(dir_.File("f.bin"), FlashImage({"Maker", "Reader", "SN0099"}));
    ImageSettings live;
    live.m_bUpdateFlash = 1;
    live.m_strFlashFile = "f.bin";
    live.m_strFlashSn = "SN0099";
    live.m_nFlashSnMode = 1;
    live.m_strEepromSn = "EE0005";
    live.LoadEnabledImages();
    struct Case {
        const char* name;
        std::string typedFlash;  // empty: the operator left the number
        std::string nextFlash;
    };
    const Case cases[] = {{"left as it was", "", "SN0102"}, {"set anew", "SN0500", "SN0501"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageSettings seeded = live;
        ImageSettings running = live;
        ASSERT_NE(running.IssueFlashSerial(), nullptr);
        ASSERT_NE(running.IssueFlashSerial(), nullptr);
        EXPECT_EQ(live.m_strFlashSn, "SN0099");  // the live settings are not touched

        ImageSettings next = live;  // what the restart is given
        if (!c.typedFlash.empty()) {
            next.m_strFlashSn = c.typedFlash;
        }
        next.ContinueIssuingFrom(running, seeded);
        ASSERT_NE(next.IssueFlashSerial(), nullptr);
        EXPECT_EQ(next.m_strFlashSn, c.nextFlash);
        EXPECT_EQ(next.m_strEepromSn, "EE0005");

        ImageSettings saved = live;
        next.CopySerialsTo(saved);
        EXPECT_EQ(saved.m_strFlashSn, c.nextFlash);
    }
}

TEST_F(ImageSettingsTest, IssueFlashFailures) {
    ImageSettings dlg;
    dlg.m_nFlashSnMode = 1;
    dlg.m_strFlashSn = "SN1";
    EXPECT_EQ(dlg.IssueFlashSerial(), nullptr);  // no image
    EXPECT_EQ(dlg.m_strFlashSn, "SN2");          // the number is used up all the same

    // An image shorter than one block has no information block.
    WriteBytes(dir_.File("short.bin"), InfoBlockBytes({"V", "P", "S"}, 50, 255));
    dlg.m_strFlashFile = "short.bin";
    ASSERT_TRUE(dlg.LoadFlashImage());
    EXPECT_EQ(ImageSettings::FindFlashInfoBlock(dlg.m_flashImage), -1);
    EXPECT_EQ(dlg.IssueFlashSerial(), nullptr);
    // ... which is fine when there is no serial number to write.
    dlg.m_nFlashSnMode = 0;
    dlg.m_strFlashSn.clear();
    EXPECT_NE(dlg.IssueFlashSerial(), nullptr);

    // A serial number longer than the string area holds.
    WriteBytes(dir_.File("f.bin"), FlashImage({"V", "P", "S1"}, 12));
    dlg.m_strFlashFile = "f.bin";
    ASSERT_TRUE(dlg.LoadFlashImage());
    const Bytes before = dlg.m_flashImage;
    dlg.m_strFlashSn = "S12345";  // 3 + 3 + 8 > 12
    EXPECT_EQ(dlg.IssueFlashSerial(), nullptr);
    EXPECT_EQ(dlg.m_flashImage, before);
}

// A counting mode never issues an empty number, for any image kind: there
// is nothing to count on from, and every chip would get the same nothing.
// Fixed mode writes what it is given, and the date mode makes a number.
TEST_F(ImageSettingsTest, ACountingModeNeverIssuesAnEmptyNumber) {
    WriteBytes(dir_.File("f.bin"), FlashImage({"V", "P", "SN1"}));
    WriteBytes(dir_.File("e.bin"), InfoBlockBytes({"V", "P", "EE1"}, 60, 128));
    WriteBytes(dir_.File("s.bin"), Bytes(512, 0));
    ImageSettings dlg;
    dlg.m_strFlashFile = "f.bin";
    dlg.m_strEepromFile = "e.bin";
    dlg.m_strSectorFile = "s.bin";
    ASSERT_TRUE(dlg.LoadFlashImage());
    ASSERT_TRUE(dlg.LoadEepromImage());
    ASSERT_TRUE(dlg.LoadSectorImage());
    CSerialJournal journal(dir_.File("serials.journal"));
    dlg.SetSerialJournal(&journal);
    dlg.SetClock([] { return std::time_t{1'700'000'000}; });
    const struct {
        int32_t mode;
        bool issued;
    } cases[] = {{0, true}, {1, false}, {2, false}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        dlg.m_nFlashSnMode = dlg.m_nEepromSnMode = dlg.m_nSectorSnMode = c.mode;
        dlg.m_strFlashSn.clear();
        dlg.m_strEepromSn.clear();
        dlg.m_strSectorSn.clear();
        EXPECT_EQ(dlg.IssueFlashSerial() != nullptr, c.issued);
        EXPECT_EQ(dlg.NoSerialIssued(), !c.issued);
        EXPECT_EQ(dlg.IssueEepromSerial() != nullptr, c.issued);
        EXPECT_EQ(dlg.NoSerialIssued(), !c.issued);
        EXPECT_EQ(dlg.IssueSectorSerial() != nullptr, c.issued);
        EXPECT_EQ(dlg.NoSerialIssued(), !c.issued);
        EXPECT_EQ(dlg.m_strFlashSn.empty(), c.mode != 3);
    }
}

TEST_F(ImageSettingsTest, IssueEepromUsesTheBlockAtTheStart) {
    Bytes eeprom = InfoBlockBytes({"VV", "PP", "0a9"}, 60, 128);
    eeprom[0] = 0;  // the EEPROM block has no 0x55 0xAA mark
    eeprom[1] = 0;
    WriteBytes(dir_.File("p.bin"), eeprom);
    ImageSettings dlg;
    dlg.m_strEepromFile = "p.bin";
    dlg.RefreshEepromInfo(0);
    EXPECT_EQ(dlg.m_strEepromSn, "0a9");
    dlg.m_nEepromSnMode = 2;
    const ImageSettings::Image* image = dlg.IssueEepromSerial();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(dlg.m_strEepromSn, "0aA");
    EXPECT_EQ(image->size(), 128u);

    // A block whose length byte claims more than the 128-byte image holds is
    // only used as far as the image goes.
    Bytes lying = InfoBlockBytes({"VV", "PP", "S"}, 218, 128);
    WriteBytes(dir_.File("lying.bin"), lying);
    dlg.m_strEepromFile = "lying.bin";
    ASSERT_TRUE(dlg.LoadEepromImage());
    dlg.m_strEepromSn = std::string(100, '7');  // would fit 218 bytes, not 119
    dlg.m_nEepromSnMode = 0;
    EXPECT_EQ(dlg.IssueEepromSerial(), nullptr);
    EXPECT_EQ(dlg.m_eepromImage.size(), 128u);
}

TEST_F(ImageSettingsTest, IssueSector) {
    Bytes sector(512, 0);
    sector[32] = 0x1A;
    sector[33] = 0x2B;
    sector[34] = 0x33;
    sector[35] = 0x17;
    WriteBytes(dir_.File("s.bin"), sector);
    ImageSettings dlg;
    dlg.m_strSectorFile = "s.bin";
    dlg.m_strSectorSn = "stale";
    dlg.RefreshSectorInfo();
    EXPECT_EQ(dlg.m_nSectorVid, 0x1A2B);
    EXPECT_EQ(dlg.m_nSectorPid, 0x3317);
    EXPECT_EQ(dlg.m_strSectorSn, "");  // the image holds no serial number yet
    dlg.m_strSectorSn = "MS0009";
    dlg.m_nSectorSnMode = 1;
    const ImageSettings::Image* image = dlg.IssueSectorSerial();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(CSectorConfigInfo::ReadSectorSerial(*image, 0), "MS0010");

    // Another rule leaves the image as it is.
    dlg.m_nSectorMode = 1;
    const Bytes before = dlg.m_sectorImage;
    ASSERT_NE(dlg.IssueSectorSerial(), nullptr);
    EXPECT_EQ(dlg.m_sectorImage, before);
    dlg.RefreshSectorInfo();
    EXPECT_EQ(dlg.m_nSectorVid, 0xFFFF);
    EXPECT_EQ(dlg.m_strSectorSn, "");

    // A sector file too short for the serial-number field fails the issue.
    WriteBytes(dir_.File("short.bin"), Bytes(100, 0));
    dlg.m_nSectorMode = 0;
    dlg.m_strSectorFile = "short.bin";
    ASSERT_TRUE(dlg.LoadSectorImage());
    EXPECT_EQ(dlg.IssueSectorSerial(), nullptr);
}

TEST_F(ImageSettingsTest, IssuedNumbersAreJournaledBeforeUse) {
    WriteBytes(dir_.File("f.bin"), FlashImage({"V", "P", "SN0001"}));
    CSerialJournal journal(dir_.File("serials.journal"));
    ImageSettings dlg;
    dlg.SetSerialJournal(&journal);
    dlg.m_strFlashFile = "f.bin";
    dlg.RefreshFlashInfo(0);
    dlg.m_nFlashSnMode = 1;
    ASSERT_NE(dlg.IssueFlashSerial(), nullptr);
    ASSERT_NE(dlg.IssueFlashSerial(), nullptr);
    EXPECT_EQ(CSerialJournal::Read(journal.Path())[0], "SN0003");

    // A number that cannot be recorded is not used, and the frame says why
    // once, however many readers it fails.
    auto frame = std::make_shared<FrameTexts>();
    RegisterTarget(StationSlot::MainFrame, frame);
    CSerialJournal unwritable(dir_.File("no/such/dir/serials.journal"));
    dlg.SetSerialJournal(&unwritable);
    EXPECT_EQ(dlg.IssueFlashSerial(), nullptr);
    EXPECT_TRUE(dlg.NoSerialIssued());
    EXPECT_EQ(dlg.m_strFlashSn, "SN0004");
    EXPECT_EQ(dlg.IssueFlashSerial(), nullptr);
    ClearStationTables();
    ASSERT_EQ(frame->texts.size(), 1u);
    EXPECT_NE(frame->texts[0].find("cannot be recorded in " + unwritable.Path() +
                                   " (No such file or directory); it is not used"),
              std::string::npos)
        << frame->texts[0];
}

// A journal removed or replaced under the running station is written anew
// before the next number, with every number of the run that the old file
// held, so that a crash after it cannot issue them again; the frame says so
// once for the journal, however often it happens.
TEST_F(ImageSettingsTest, AJournalRemovedOrReplacedIsWrittenAnewBeforeTheNextNumber) {
    WriteBytes(dir_.File("f.bin"), FlashImage({"V", "P", "SN000000"}));
    WriteBytes(dir_.File("e.bin"), InfoBlockBytes({"V", "P", "XXXX20240501115959"}, 100, 128));
    const struct {
        const char* name;
        void (*fault)(const std::string& path);
    } cases[] = {
        {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
        {"moved away",
         [](const std::string& path) { std::filesystem::rename(path, path + ".old"); }},
        {"replaced by an old copy",
         [](const std::string& path) {
             const std::string copy = path + ".copy";
             {
                 CSerialJournal old(copy);
                 ASSERT_TRUE(old.Record(SerialKind::Flash, "SN000001"));
             }
             std::filesystem::rename(copy, path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = std::make_shared<FrameTexts>();
        RegisterTarget(StationSlot::MainFrame, frame);
        const std::string path = dir_.File(std::string(c.name) + ".journal");
        CSerialJournal journal(path);
        ImageSettings dlg;
        dlg.SetSerialJournal(&journal);
        dlg.SetClock([] { return std::time_t{1'714'564'800}; });  // 2024-05-01 12:00:00 UTC
        dlg.m_strFlashFile = "f.bin";
        dlg.m_strEepromFile = "e.bin";
        ASSERT_TRUE(dlg.LoadFlashImage());
        ASSERT_TRUE(dlg.LoadEepromImage());
        dlg.m_nFlashSnMode = 1;
        dlg.m_nEepromSnMode = 3;
        dlg.m_strFlashSn = "SN000000";
        dlg.m_strEepromSn = "XXXX20240501115959";
        ASSERT_NE(dlg.IssueFlashSerial(), nullptr);
        ASSERT_NE(dlg.IssueEepromSerial(), nullptr);
        const std::string eeprom = dlg.m_strEepromSn;
        for (const char* next : {"SN000002", "SN000003"}) {
            c.fault(path);
            ASSERT_NE(dlg.IssueFlashSerial(), nullptr);
            EXPECT_EQ(dlg.m_strFlashSn, next);
            // What a start after a crash now would fold in.
            const CSerialJournal::Latest latest = CSerialJournal::Read(path);
            EXPECT_EQ(latest[0], next);
            EXPECT_EQ(latest[1], eeprom);
            EXPECT_EQ(CSerialJournal(path).LastStamp(SerialKind::Eeprom), "20240501120000");
        }
        ClearStationTables();
        ASSERT_EQ(frame->texts.size(), 1u);
        EXPECT_EQ(frame->texts[0], path +
                                       " was removed or replaced while the station ran; it is "
                                       "written anew with the serial numbers issued so far.");
    }
}

// A line's lease source that hands out numbers from 500 on, or none.
class FakeLeases final : public CSerialLeaseSource {
public:
    std::optional<std::string> NextSerial(SerialKind kind, const std::string& current, int32_t mode,
                                          std::string& error) override {
        calls.push_back({kind, current, mode});
        if (down) {
            error = "no lease";
            return std::nullopt;
        }
        return "SN" + std::to_string(next++);
    }
    struct Call {
        SerialKind kind;
        std::string current;
        int32_t mode;
    };
    std::vector<Call> calls;
    int next = 500;
    bool down = false;
};

// On a line the counting modes take their numbers from the leases; modes 0
// and 3 count as on a station of their own. A number the leases do not give
// leaves the image unissued and the number as it was.
TEST_F(ImageSettingsTest, OnALineTheCountingModesTakeLeasedNumbers) {
    WriteBytes(dir_.File("f.bin"), FlashImage({"VV", "PP", "SN000"}));
    ImageSettings dlg;
    dlg.m_strFlashFile = "f.bin";
    ASSERT_TRUE(dlg.LoadFlashImage());
    CSerialJournal journal(dir_.File("serials.journal"));
    dlg.SetSerialJournal(&journal);
    FakeLeases leases;
    dlg.SetSerialLeaseSource(&leases);
    dlg.SetClock([] { return std::time_t{1'700'000'000}; });
    const struct {
        int32_t mode;
        bool leased;
    } cases[] = {{1, true}, {2, true}, {0, false}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        leases.calls.clear();
        dlg.m_nFlashSnMode = c.mode;
        dlg.m_strFlashSn = "SN000";
        ASSERT_NE(dlg.IssueFlashSerial(), nullptr);
        EXPECT_EQ(leases.calls.size(), c.leased ? 1u : 0u);
        if (c.leased) {
            EXPECT_EQ(leases.calls[0].kind, SerialKind::Flash);
            EXPECT_EQ(leases.calls[0].current, "SN000");
            EXPECT_EQ(leases.calls[0].mode, c.mode);
            EXPECT_EQ(dlg.m_strFlashSn, "SN" + std::to_string(leases.next - 1));
            // Journaled as every issued number.
            EXPECT_EQ(CSerialJournal::Read(journal.Path())[0], dlg.m_strFlashSn);
        }
    }
    leases.down = true;
    dlg.m_nFlashSnMode = 1;
    dlg.m_strFlashSn = "SN501";
    EXPECT_EQ(dlg.IssueFlashSerial(), nullptr);
    EXPECT_EQ(dlg.m_strFlashSn, "SN501");
    dlg.SetSerialLeaseSource(nullptr);
    ASSERT_NE(dlg.IssueFlashSerial(), nullptr);
    EXPECT_EQ(dlg.m_strFlashSn, "SN502");
}

// The time zone of a test, with the one before it back at the end.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

std::time_t g_clock = 0;

// Mode 3 never issues a stamp at or below the last one: within one second,
// across the repeated hour of the autumn clock change, after the clock is
// set back by hand and the number set anew, and after a restart, where the
// journal carries the last stamp (a clean exit keeps it there too).
TEST_F(ImageSettingsTest, DateAndTimeNumbersNeverRepeatWhateverTheClockDoes) {
    enum class Step { Issue, SetNumber, CleanRestart, CrashRestart };
    struct Action {
        Step step;
        std::time_t at = 0;     // Issue: the clock
        const char* text = "";  // Issue: the number expected; SetNumber: the new one
    };
    // 2024-10-27 in Central Europe: 03:00 CEST becomes 02:00 CET at 01:00 UTC.
    constexpr std::time_t kCest0210 = 1729987800;
    constexpr std::time_t kCet0200 = 1729990800;
    constexpr std::time_t kUtcNoon = 1714564800;  // 2024-05-01 12:00:00 UTC
    const char* const kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
    const struct {
        const char* name;
        const char* tz;
        const char* first;  // the number config.ini holds
        std::vector<Action> actions;
    } cases[] = {
        {"same second",
         "UTC0",
         "XXXX20240501115959",
         {{Step::Issue, kUtcNoon, "XXXX20240501120000"},
          {Step::Issue, kUtcNoon, "XXXX20240501120001"},
          {Step::Issue, kUtcNoon, "XXXX20240501120002"},
          {Step::Issue, kUtcNoon + 5, "XXXX20240501120005"}}},
        {"autumn clock change",
         kCentralEurope,
         "XXXX20241027015000",
         {{Step::Issue, kCest0210, "XXXX20241027021000"},
          {Step::Issue, kCest0210 + 1, "XXXX20241027021001"},
          // The clock shows 02:00 again: the numbers run on from the last one.
          {Step::Issue, kCet0200, "XXXX20241027021002"},
          {Step::Issue, kCet0200 + 1, "XXXX20241027021003"},
          {Step::Issue, kCet0200 + 3600 + 5, "XXXX20241027030005"}}},
        {"clock set back by hand, number set anew",
         "UTC0",
         "LINE1-20240501110000",
         {{Step::Issue, kUtcNoon, "LINE1-20240501120000"},
          {Step::SetNumber, 0, "LINE2-20240501110000"},
          {Step::Issue, kUtcNoon - 3600, "LINE2-20240501120001"},
          {Step::SetNumber, 0, "XXXX"},
          {Step::Issue, kUtcNoon - 3599, "20240501120002"}}},
        {"restart after the clock was set back",
         "UTC0",
         "XXXX20240501110000",
         {{Step::Issue, kUtcNoon, "XXXX20240501120000"},
          {Step::CleanRestart},
          {Step::SetNumber, 0, "XXXX20240501100000"},
          {Step::Issue, kUtcNoon - 7200, "XXXX20240501120001"},
          {Step::CrashRestart},
          {Step::SetNumber, 0, "XXXX20240501100000"},
          {Step::Issue, kUtcNoon - 7199, "XXXX20240501120002"}}},
        {"restart across the autumn clock change",
         kCentralEurope,
         "XXXX20241027015000",
         {{Step::Issue, kCest0210, "XXXX20241027021000"},
          {Step::CrashRestart},
          {Step::Issue, kCet0200, "XXXX20241027021001"}}},
    };
    WriteBytes(dir_.File("f.bin"), FlashImage({"V", "P", "X"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedTimeZone tz(c.tz);
        const std::string path = dir_.File("serials.journal");
        std::filesystem::remove(path);
        auto journal = std::make_unique<CSerialJournal>(path);
        auto dlg = std::make_unique<ImageSettings>();
        const auto start = [&](const std::string& number) {
            dlg = std::make_unique<ImageSettings>();
            dlg->SetSerialJournal(journal.get());
            dlg->SetClock([] { return g_clock; });
            dlg->m_strFlashFile = "f.bin";
            ASSERT_TRUE(dlg->LoadFlashImage());
            dlg->m_nFlashSnMode = 3;
            dlg->m_strFlashSn = number;
        };
        start(c.first);
        for (const Action& a : c.actions) {
            switch (a.step) {
                case Step::Issue:
                    g_clock = a.at;
                    ASSERT_NE(dlg->IssueFlashSerial(), nullptr);
                    EXPECT_EQ(dlg->m_strFlashSn, a.text);
                    EXPECT_EQ(CSerialJournal::Read(path)[0], a.text);
                    break;
                case Step::SetNumber:
                    dlg->m_strFlashSn = a.text;
                    break;
                case Step::CleanRestart:
                case Step::CrashRestart: {
                    // config.ini keeps the last number, as the exit save or
                    // the journal folded in at the next start gives it.
                    const std::string number = dlg->m_strFlashSn;
                    if (a.step == Step::CleanRestart) {
                        ASSERT_TRUE(journal->Clear());
                        EXPECT_FALSE(CSerialJournal::Read(path)[0].has_value());
                    }
                    journal = std::make_unique<CSerialJournal>(path);
                    start(number);
                    break;
                }
            }
        }
    }
}

// A counting number that has run through its digits is not issued again
// from zero: the update fails as with no number at all, the number stays,
// and the frame says once that the numbers are used up. SN Wrap allows the
// wrap on purpose.
TEST_F(ImageSettingsTest, ACountingNumberDoesNotWrapUnlessAllowed) {
    WriteBytes(dir_.File("f.bin"), FlashImage({"V", "P", "X"}));
    const struct {
        int32_t mode;
        const char* first;
        int32_t wrap;
        std::vector<std::string> issued;  // empty: none
    } cases[] = {
        {1, "SN7", 0, {"SN8", "SN9", "", ""}},
        {2, "SNFE", 0, {"SNFF", "", ""}},
        {1, "SN8", 1, {"SN9", "SN0", "SN1"}},
        {2, "SNfF", 1, {"SN00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " wrap " + std::to_string(c.wrap));
        auto frame = std::make_shared<FrameTexts>();
        RegisterTarget(StationSlot::MainFrame, frame);
        CSerialJournal journal(dir_.File("serials.journal"));
        ImageSettings dlg;
        dlg.SetSerialJournal(&journal);
        dlg.m_strFlashFile = "f.bin";
        ASSERT_TRUE(dlg.LoadFlashImage());
        dlg.m_nFlashSnMode = c.mode;
        dlg.m_strFlashSn = c.first;
        dlg.m_bSnWrap = c.wrap;
        std::string last = c.first;
        for (const std::string& want : c.issued) {
            const ImageSettings::Image* image = dlg.IssueFlashSerial();
            if (want.empty()) {
                EXPECT_EQ(image, nullptr);
                EXPECT_TRUE(dlg.NoSerialIssued());
                EXPECT_EQ(dlg.m_strFlashSn, last);
            } else {
                ASSERT_NE(image, nullptr);
                last = want;
                EXPECT_EQ(dlg.m_strFlashSn, want);
            }
            EXPECT_EQ(CSerialJournal::Read(journal.Path())[0], last);
        }
        ClearStationTables();
        const bool usedUp = c.wrap == 0;
        ASSERT_EQ(frame->texts.size(), usedUp ? 1u : 0u);
        if (usedUp) {
            EXPECT_EQ(frame->texts[0].find("FLASH serial numbers are used up: " + last +
                                           " is the last number its digits can count to."),
                      0u)
                << frame->texts[0];
        }
        std::filesystem::remove(journal.Path());
    }
}

}  // namespace
}  // namespace qmv
