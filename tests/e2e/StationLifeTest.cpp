// A station's life on a simulated line: a restart while every worker tests,
// and serial numbers that outlive a killed station.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../tools/PtyPair.h"
#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

using StationLife = Line;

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

// A reader that passed is being pulled when the station restarts: the retest
// finds it gone in its first phase and ends without a verdict, so the line
// equipment keeps the pass it was given.
TEST_F(StationLife, AReaderPulledDuringItsRetestAfterARestartGetsNoVerdict) {
    test::Pty serial;
    MakeWorld(4);
    cards_ = "";
    Configure(1, "", "",
              "[RS232 Config]\r\nEnable RS232=1\r\nCOM Device=" + serial.SlaveName() + "\r\n");
    Plug(1);
    // (--duration: a station that misses the cancel ends soon instead of hanging.)
    auto station = Start({"--auto-operator", "none", "--duration", "300"});
    ASSERT_TRUE(station->WaitForText("[0]  --- Test Pass. ---")) << station->Output();
    ASSERT_TRUE(station->WaitForText("Please Remove USB Reader")) << station->Output();
    // Its next open (the retest's first phase) finds it off the bus.
    Sim({"fault", World(), "--hub", "1", "--port", "1", "--op", "open", "--vanish-after", "1"});
    station->Signal(SIGUSR1);
    ASSERT_TRUE(station->WaitForText("Restarting the station...\n")) << station->Output();
    const size_t restarted = station->Output().find("Restarting the station...\n");
    ASSERT_TRUE(station->WaitForText(
        "[0]  * Warning *  Reader removed during its retest after a restart: no verdict.",
        restarted))
        << station->Output();
    const size_t cancelled = station->Output().find("no verdict.", restarted);
    // The worker is free again for the next reader.
    ASSERT_TRUE(station->WaitForText("Please Insert USB Reader", cancelled)) << station->Output();
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(Count(r.out, "Test Pass. ---"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "Test Fail"), 0u) << r.out;
    EXPECT_NE(r.out.find("[summary] --- PASS:0000 --- FAIL:0000 ---"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.err), "result code 0") << r.err;
    EXPECT_EQ(ReadAll(Logs() + "/pass.log"), "Test Pass!");
    EXPECT_FALSE(fs::exists(Logs() + "/fail.log"));
    // Position 1 started once and was never failed (3).
    EXPECT_EQ(serial.ReadNow(), (std::vector<uint8_t>{0x01}));
    // The pass, then the retest that had no verdict.
    const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].verdict, "pass");
    EXPECT_EQ(rows[1].verdict, "cancel");
    EXPECT_EQ(rows[1].resultCode, 45024);
    EXPECT_EQ(rows[1].topologyKey, rows[0].topologyKey);
}

// A hub whose port count cannot be read hides where its readers are: none is
// handed to a worker, and once the hub reads well again the reader is found
// and tested without a restart.
TEST_F(StationLife, AReaderBehindAHubWithAnUnreadablePortCountWaitsForIt) {
    MakeWorld(4);
    cards_ = "";
    Configure(1);
    Plug(1);
    const std::string maxchild = World() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/maxchild";
    const std::string good = ReadAll(maxchild);
    ASSERT_FALSE(good.empty());
    fs::remove(maxchild);
    auto station = Start({"--auto-operator", "none", "--max-readers", "1", "--duration", "600"});
    ASSERT_TRUE(station->WaitForText("press Ctrl+C to stop")) << station->Output();
    // Some polls of the controller (one a second of station time).
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * 20 / kTimeScale * 5));
    EXPECT_EQ(station->OutputNow().find("Test Pass"), std::string::npos) << station->Output();
    EXPECT_EQ(station->Output().find("Test Fail"), std::string::npos) << station->Output();
    std::ofstream(maxchild, std::ios::binary) << good;
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("[0]  --- Test Pass. ---"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 reader(s) tested"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
}

// The reader of the console's pipe goes away (a pipeline closed, a log
// collector ended): the station is not killed by its next write; it ends
// through its close sequence and saves its settings.
TEST_F(StationLife, AConsoleThatGoesAwayDoesNotKillTheStation) {
    MakeWorld(4);
    cards_ = "";
    Configure(1);
    auto station = Start({"--auto-operator", "good", "--duration", "600"});
    ASSERT_TRUE(station->WaitForText("--- Test Pass. ---")) << station->Output();
    station->CloseOutput();
    Plug(2);  // more to print
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadAll(Station() + "/config.ini").find("[QMV MAIN FRAME]\r\n"), std::string::npos);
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
