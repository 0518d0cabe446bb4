// A station's life on a simulated line: a restart while every worker tests,
// and serial numbers that outlive a killed station.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"

namespace qmv::e2e {
namespace {

using StationLife = Line;

// The ASCII characters of the trace files (UTF-16LE) of the station.
std::string TraceText(const std::string& dir) {
    std::string ascii;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (std::regex_match(e.path().filename().string(), std::regex(R"(qmv(_\d{14})?\.log)"))) {
            const std::string t = ReadAll(e.path().string());
            for (size_t i = 2; i + 1 < t.size(); i += 2) {
                ascii.push_back(t[i + 1] == 0 ? t[i] : '?');
            }
        }
    }
    return ascii;
}

// SIGUSR1 asks the frame for a stop and a restart, as the configuration
// command brackets its sheet.
TEST_F(StationLife, ARestartDuringEightTestsRecreatesEveryWorker) {
    MakeWorld(8);
    Configure(8, "", "WaitTime=255\r\n", "[QMV Log]\r\nLogCategory=255\r\n");
    for (int port = 1; port <= 8; ++port) {
        Plug(port);
    }
    auto station = Start({"--auto-operator", "none"});
    auto allWaiting = [](size_t from) {
        return [from](const std::string& out) {
            for (int panel = 0; panel < 8; ++panel) {
                if (out.find("[" + std::to_string(panel) + "]  - Wait - Please Insert SD Card",
                             from) == std::string::npos) {
                    return false;
                }
            }
            return true;
        };
    };
    ASSERT_TRUE(station->WaitUntil(allWaiting(0))) << station->Output();
    station->Signal(SIGUSR1);
    ASSERT_TRUE(station->WaitForText("Restarting the station...\n")) << station->Output();
    const size_t restarted = station->Output().find("Restarting the station...\n");
    // New workers take the readers that are still plugged and test them again.
    ASSERT_TRUE(station->WaitUntil(allWaiting(restarted))) << station->Output();
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(LastLine(r.err).starts_with("result code ")) << r.err;

    const std::string trace = TraceText(Station());
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Count(trace, "Create MP " + std::to_string(i) + "\r\n"), 2u) << i;
    }
}

// FLASH serial numbers are issued as each reader is handed to its worker;
// the journal keeps them when the station is killed before it saves.
TEST_F(StationLife, SerialNumbersIssuedBeforeAKillAreNotLost) {
    // A FLASH image whose last block carries the strings.
    std::vector<char> image(512, 0);
    char* b = image.data() + 256;
    b[0] = 0x55;
    b[1] = static_cast<char>(0xAA);
    b[8] = 37 + 60;
    size_t at = 9;
    for (const std::string s : {"Maker", "Reader", "SN000000"}) {
        b[at++] = static_cast<char>(s.size() + 2);
        b[at++] = 3;
        for (char c : s) {
            b[at++] = c;
        }
    }
    std::ofstream(Station() + "/flash.bin", std::ios::binary).write(image.data(), 512);
    MakeWorld(4);
    Configure(1, "", "WaitTime=60\r\n",
              "[QMV EFFFEE]\r\nUpdate FLASH=1\r\nFLASH File=flash.bin\r\n"
              "FLASH Serial Number=SN000000\r\nFF SNMode=1\r\n");
    auto station = Start({"--auto-operator", "good"});
    ASSERT_TRUE(station->WaitUntil([](const std::string& out) {
        return Count(out, "[0]  *** Test Fail!!! ***") + Count(out, "[0]  --- Test Pass. ---") >= 2;
    })) << station->Output();
    station->Signal(SIGKILL);
    const Finished killed = station->Finish();
    EXPECT_EQ(killed.signal, SIGKILL);
    // config.ini was never saved: the numbers are only in the journal.
    EXPECT_NE(ReadAll(Station() + "/config.ini").find("FLASH Serial Number=SN000000\r\n"),
              std::string::npos);

    Child report(QMV_BINARY, {"--station-dir", Station(), "--show-serials"});
    const Finished r = report.Finish();
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(^FLASH\tSN(\d{6})\t1\t)"))) << r.out;
    // Two readers were tested, and perhaps a third handed over.
    EXPECT_GE(std::stoi(m[1].str()), 2) << r.out;
}

}  // namespace
}  // namespace qmv::e2e
