// Simple and Random mode on the simulated line: worker 0 alone, the steps
// and slots shown as picture-panel marks, the auto operator following them.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

class Modes : public Line {
protected:
    // config.ini of a station in `mode` (0 Simple, 2 Random) with the card
    // items of cards_; `more` adds whole sections.
    void ConfigureMode(int mode, const std::string& more = "") {
        std::ofstream(Station() + "/config.ini", std::ios::binary)
            << "[QMV Config]\r\nDetect Mode=" << mode
            << "\r\nView Num=1\r\nPicture Only=0\r\nPass Log=1\r\nPass LogFile=" << Logs()
            << "/pass.log\r\nFail Log=1\r\nFail LogFile=" << Logs()
            << "/fail.log\r\n[QMV Device]\r\nCardsToBeTested=" << cards_ << "\r\n"
            << more;
    }
};

// Simple mode with the device check and two card steps: two readers go
// through the sequence one after the other, every step marked PASS, the
// reader taken out between them.
TEST_F(Modes, SimpleModeRunsItsStepsForTwoReadersOneAfterTheOther) {
    MakeWorld(4);
    cards_ = "2,3";
    ConfigureMode(0, "[QMV FW Info]\r\nCheck VIDPID=1\r\nVID=1A2B\r\nPID=01C3\r\n");
    const Finished r = Run({"--auto-operator", "good", "--max-readers", "2"});
    ASSERT_FALSE(r.timedOut) << r.out;
    for (const char* line : {"[pic 0] step 1 (USB Device)", "[pic 0] step 2 (SD)",
                             "[pic 0] step 3 (MS)", "[pic 0] step 1 (USB Device) PASS",
                             "[pic 0] step 2 (SD) PASS", "[pic 0] step 3 (MS) PASS"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(Count(r.out, "[pic 0] step 3 (MS) PASS"), 2u) << r.out;
    EXPECT_EQ(Count(r.out, ") FAIL"), 0u) << r.out;
    EXPECT_NE(r.out.find("2 reader(s) tested"), std::string::npos) << r.out;
    // The line equipment reads the verdict of the last sequence.
    EXPECT_NE(ReadAll(Logs() + "/pass.log").find("Test Pass!"), std::string::npos);
    // Two readers were plugged, one after the other.
    const std::string world = Sim({"show", World()});
    EXPECT_NE(world.find("\"r2\""), std::string::npos) << world;
    EXPECT_EQ(r.status, 0) << r.err;
    // A record per sequence, with the cards of its steps.
    const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
    ASSERT_GE(rows.size(), 2u);
    for (const RecordRow& row : rows) {
        EXPECT_EQ(row.verdict, "pass");
        EXPECT_EQ(row.mode, 0);
    }
    ASSERT_EQ(rows[1].cards.size(), 2u);
    EXPECT_EQ(rows[1].cards[0].kind, 2);
    EXPECT_EQ(rows[1].cards[1].kind, 3);
}

// Simple mode with FLASH or EEPROM programming: each reader of the cycle
// gets a serial number of its own, shown on the panel and written to its
// chip.
TEST_F(Modes, EachSimpleCycleProgramsTheNextSerialNumber) {
    const struct {
        const char* chip;
        const char* keys;
        const char* prefix;
        const char* field;
    } cases[] = {
        {"FLASH",
         "Update FLASH=1\r\nFLASH File=flash.bin\r\nFLASH Serial Number=SN000000\r\n"
         "FF SNMode=1\r\n",
         "SN", "flash_serial"},
        {"EEPROM",
         "Update EEPROM=1\r\nEEPROM File=eeprom.bin\r\nEEPROM Serial Number=EE000000\r\n"
         "EE SNMode=1\r\n",
         "EE", "eeprom_serial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        fs::remove_all(World());
        fs::remove_all(Station());
        fs::create_directories(Station());
        MakeWorld(4);
        Sim({"make-images", Station()});
        cards_ = "2";
        ConfigureMode(0, std::string("[QMV EFFFEE]\r\n") + c.keys);
        const Finished r = Run({"--auto-operator", "good", "--max-readers", "2"});
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(Count(r.out, std::string("[pic 0] step 1 (") + c.chip + ") PASS"), 2u) << r.out;
        const std::string world = Sim({"show", World()});
        for (const char* n : {"000001", "000002"}) {
            const std::string sn = std::string(c.prefix) + n;
            EXPECT_NE(r.out.find("Update SN : " + sn), std::string::npos) << sn << "\n" << r.out;
            EXPECT_NE(world.find(std::string("\"") + c.field + "\":\"" + sn + "\""),
                      std::string::npos)
                << world;
        }
        EXPECT_EQ(r.out.find(std::string("Update SN : ") + c.prefix + "000003"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Random mode: the card list's SD and xD cards inserted in reverse order,
// each tested once in its own slot and marked.
TEST_F(Modes, RandomModeTestsCardsInsertedInAnyOrder) {
    MakeWorld(4);
    cards_ = "2,4";
    ConfigureMode(2);
    // The reader is done when it has been taken away after its cards.
    const Finished r = Run({"--auto-operator", "good", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_NE(r.out.find("1 reader(s) tested"), std::string::npos) << r.out;
    // Slots of the default reader: CF, SM/xD, SD/MMC, MS behind the USB
    // device picture; xD is marked first, each mark cleared as its card
    // comes out.
    EXPECT_EQ(Count(r.out, "mark cleared"), 2u) << r.out;
    const size_t xd = r.out.find("[pic 0] step 3 (xD) PASS");
    const size_t sd = r.out.find("[pic 0] step 4 (SD) PASS");
    ASSERT_NE(xd, std::string::npos) << r.out;
    EXPECT_LT(xd, sd) << r.out;
    EXPECT_EQ(Count(r.out, ") PASS"), 2u) << r.out;
}

}  // namespace
}  // namespace qmv::e2e
