// The burn-in and the copy test of memory cards in whole stations on a
// simulated line: the copy goes to the card's volume (a directory of the
// world) and back, and its speeds are checked against the card's minimums.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

using CardTests = Line;

TEST_F(CardTests, BurnInFormatAndAFileCopyPassWithASpeedLineOrFailOnTheMinimum) {
    const struct {
        const char* name;
        const char* detail;  // [QMV Device Detail]
        int status;
        const char* lastErr;
    } cases[] = {
        {"no minimum", "", 0, "result code 0"},
        {"a read minimum no card reaches", "[QMV Device Detail]\r\nRead Speed=4000000000\r\n", 1,
         "result code 42982"},
    };
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 131 + i / 4096);
    }
    std::ofstream(Station() + "/copy.bin", std::ios::binary) << data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(World());
        MakeWorld(4);
        // The reader and its SD card (1 GiB) are in place; nobody acts.
        Plug(1);
        Sim({"insert", World(), "--hub", "1", "--port", "1", "--card", "SD"});
        cards_ = "2";
        Configure(1, "",
                  "WaitTime=60\r\nBurningTest=1\r\nBurnInCount=16\r\nQuickFormat=1\r\n"
                  "FormatLabel=QMV\r\nCopyFileFlag=1\r\nCopyFilePath=" +
                      Station() + "/copy.bin\r\n",
                  c.detail);
        const Finished r = Run({"--auto-operator", "none", "--max-readers", "1"});
        ASSERT_FALSE(r.timedOut) << r.out;
        for (const char* line : {"[0]  - Test 01 - Read/Write", "[0]  - Test 01 - Burning",
                                 "[0]  - Test 01 - Quick Format", "[0]  - Test 01 - Copy File",
                                 "[0]  - Speed(R/W): "}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(LastLine(r.err), c.lastErr) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.out.find("[0]  * Error *  R/W Speed is too low!"), std::string::npos)
                << r.out;
        }
        // The card's image holds the FAT32 file system the format made.
        const std::string image = World() + "/readers/r1/cards/lun2.img";
        std::string boot(512, '\0');
        std::ifstream(image, std::ios::binary).read(boot.data(), 512);
        EXPECT_EQ(boot.substr(82, 8), "FAT32   ");
        Child fsck("/sbin/fsck.fat", {"-n", image});
        EXPECT_EQ(fsck.Finish().status, 0);
        // Nothing of the copy is left, on the card or in the station directory.
        for (const auto& e : fs::recursive_directory_iterator(World() + "/volumes")) {
            EXPECT_NE(e.path().filename(), "copy.bin") << e.path();
        }
        EXPECT_TRUE(LogFiles(R"(.*\.dat)").empty());
        for (const auto& e : fs::directory_iterator(Station())) {
            EXPECT_NE(e.path().extension(), ".dat") << e.path();
        }
        // The record keeps the speeds the panel showed, on the card they were
        // measured on.
        std::smatch shown;
        ASSERT_TRUE(
            std::regex_search(r.out, shown, std::regex(R"(Speed\(R/W\): (\d+) KB/s, (\d+) KB/s)")));
        const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
        ASSERT_FALSE(rows.empty());
        ASSERT_EQ(rows.back().cards.size(), 1u);
        EXPECT_EQ(rows.back().cards[0].kind, 2);
        EXPECT_EQ(rows.back().cards[0].readKBs, std::stoll(shown[1].str()));
        EXPECT_EQ(rows.back().cards[0].writeKBs, std::stoll(shown[2].str()));
        EXPECT_EQ(rows.back().verdict, c.status == 0 ? "pass" : "fail");
    }
}

}  // namespace
}  // namespace qmv::e2e
