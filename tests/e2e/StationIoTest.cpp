// The station's outside world on simulated lines: the bytes the line
// equipment gets on the serial line, the simple pass and fail logs that
// outside programs wait for, and the automatic quit after a verdict.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../tools/PtyPair.h"
#include "E2eSupport.h"

namespace qmv::e2e {
namespace {

using StationIo = Line;
// The serial line: the station's port is the slave, the test reads the wire
// on the master.
using test::Pty;

// The bytes of reader position p (1 to 8): 3(p-1)+1 start, +2 card passed,
// 3p fail.
std::vector<uint8_t> OfPosition(const std::vector<uint8_t>& wire, int p) {
    std::vector<uint8_t> out;
    for (const uint8_t b : wire) {
        if (b >= 3 * (p - 1) + 1 && b <= 3 * p) {
            out.push_back(b);
        }
    }
    return out;
}

TEST_F(StationIo, TheLineEquipmentGetsOneByteForEachStartPassedCardAndFailure) {
    Pty serial;
    MakeWorld(4);
    // Two readers with their cards already in; at port 2 the xD card is bad,
    // so that reader passes its SD card and fails on the xD card.
    for (const int port : {1, 2}) {
        Plug(port);
        for (const char* card : {"SD", "xD", "MSPRO"}) {
            std::vector<std::string> args = {
                "insert", World(), "--hub", "1", "--port", std::to_string(port), "--card", card};
            if (port == 2 && std::string(card) == "xD") {
                args.push_back("--bad");
            }
            Sim(args);
        }
    }
    Configure(2, "", "WaitTime=60\r\n",
              "[RS232 Config]\r\nEnable RS232=1\r\nBaudrate=19200\r\nParity=Odd\r\n"
              "StopBit=2\r\nFlowCtrl=1\r\nCOM Device=" +
                  serial.SlaveName() + "\r\n");
    const Finished r = Run({"--auto-operator", "none", "--max-readers", "2"});
    ASSERT_FALSE(r.timedOut) << r.out;
    ASSERT_NE(r.out.find("[0]  --- Test Pass. ---"), std::string::npos) << r.out;
    ASSERT_NE(r.out.find("[1]  *** Test Fail!!! ***"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Open Com Port Fail!"), std::string::npos) << r.out;

    const std::vector<uint8_t> wire = serial.Read(7);
    // Nothing but the two readers' signals, one byte each.
    EXPECT_EQ(wire.size(), 7u);
    EXPECT_EQ(OfPosition(wire, 1), (std::vector<uint8_t>{0x01, 0x02, 0x02, 0x02}));
    EXPECT_EQ(OfPosition(wire, 2), (std::vector<uint8_t>{0x04, 0x05, 0x06}));

    // The port was left as the settings made it: 19200 baud, odd parity,
    // 2 stop bits, XON/XOFF, raw. (A pseudo-terminal keeps the parity kind
    // and stop bits; it reports no parity enable and always 8 data bits.)
    const termios t = serial.Attributes();
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_NE(t.c_cflag & PARODD, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST_F(StationIo, APortThatCannotBeOpenedIsReportedAndTheStationTestsOn) {
    MakeWorld(4);
    Configure(1, "", "WaitTime=60\r\n",
              "[RS232 Config]\r\nEnable RS232=1\r\nCOM Device=" + Logs() + "/no-such-port\r\n");
    const Finished r = Run({"--auto-operator", "good", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(
        Count(r.out, "[frame] Open Com Port Fail! " + Logs() + "/no-such-port does not exist\n"),
        1u)
        << r.out;
    EXPECT_EQ(Count(r.out, "Open Com Port Fail!"), 1u) << r.out;
    EXPECT_NE(r.out.find("[0]  --- Test Pass. ---"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
}

// The simple logs end as an outside program expects them: during the test
// both are absent (an old pass log is deleted), after it exactly the log of
// the verdict holds it. Auto Fail Quit then closes the station as the
// operator would.
TEST_F(StationIo, AFailLeavesOnlyTheFailLogAndAutoFailQuitClosesTheStation) {
    MakeWorld(4);
    std::ofstream(Logs() + "/pass.log", std::ios::binary) << "Test Pass!";
    Configure(1, "Auto Fail Quit=1\r\n", "WaitTime=3\r\n");
    const Finished r = Run({"--auto-operator", "slow"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_NE(r.out.find("[0]  *** Test Fail!!! ***"), std::string::npos) << r.out;
    // The close sequence, not a run end: the summary is printed, the
    // settings saved.
    EXPECT_NE(r.out.find("Stopping the station...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[summary] --- PASS:0000 --- FAIL:0001 ---"), std::string::npos);
    EXPECT_NE(ReadAll(Station() + "/config.ini").find("[QMV MAIN FRAME]\r\n"), std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastLine(r.err), "result code 43813") << r.err;

    EXPECT_EQ(ReadAll(Logs() + "/fail.log"), "Test Fail (43813)!");
    EXPECT_FALSE(fs::exists(Logs() + "/pass.log"));
    EXPECT_EQ(LogFiles(R"(fail_\d{14}\.log)").size(), 1u);
}

// A log path without an extension gives the simple and the detail log the
// same name. The simple log takes it and the detail log sits beside it, in
// whichever order the two threads come.
TEST_F(StationIo, ALogPathWithoutExtensionKeepsBothLogsWhole) {
    MakeWorld(4);
    // The folder does not exist yet: the first verdict creates it.
    std::ofstream(Station() + "/config.ini", std::ios::binary)
        << "[QMV Config]\r\nDetect Mode=1\r\nView Num=1\r\nPicture Only=0\r\nFail Log=1\r\n"
        << "Fail LogFile=" << Logs() << "/new.d/fail\r\nAuto Fail Quit=1\r\n"
        << "[QMV Device]\r\nCardsToBeTested=2,4,6\r\nWaitTime=3\r\n";
    const Finished r = Run({"--auto-operator", "slow"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadAll(Logs() + "/new.d/fail"), "Test Fail (43813)!");
    const std::string detail = ReadAll(Logs() + "/new.d/fail_2");
    EXPECT_NE(detail.find(" * Error *  Time Out!\r\n"), std::string::npos) << detail;
    EXPECT_NE(detail.find("\r\n\r\n *** Test Fail!!! ***\r\n"), std::string::npos) << detail;
    EXPECT_FALSE(fs::exists(Logs() + "/new.d/fail_3"));
    // The console names the file that holds the panel's text.
    EXPECT_NE(r.out.find("[0] (detail log " + Logs() + "/new.d/fail_2)"), std::string::npos)
        << r.out;
}

// A log folder the station may not write to. It cannot clear the pass log of
// the last verdict nor write the fail logs: the frame says so once per log,
// however many readers fail, so the stale "Test Pass!" is not trusted blindly.
TEST_F(StationIo, ALogFolderThatCannotBeWrittenIsReportedOncePerLog) {
    MakeWorld(4);
    Configure(1, "", "WaitTime=3\r\n");
    std::ofstream(Logs() + "/pass.log", std::ios::binary) << "Test Pass!";
    // Root may write anywhere: the station then runs as an ordinary user.
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", QMV_BINARY};
        for (const auto& e : fs::recursive_directory_iterator(base_)) {
            fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
        }
        fs::permissions(base_, fs::perms::all, fs::perm_options::add);
    }
    fs::permissions(Logs(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::vector<std::string> args = prefix;
    for (const std::string& a : StationArgs({"--auto-operator", "slow", "--max-readers", "2"})) {
        args.push_back(a);
    }
    Child station(prefix.empty() ? QMV_BINARY : "/usr/bin/setpriv", args);
    const Finished r = station.Finish();
    fs::permissions(Logs(), fs::perms::owner_write, fs::perm_options::add);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "*** Test Fail!!! ***"), 2u) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadAll(Logs() + "/pass.log"), "Test Pass!");
    EXPECT_EQ(Count(r.out, "[frame] Cannot clear the simple log " + Logs() +
                               "/pass.log: Permission denied\n"),
              1u)
        << r.out;
    EXPECT_EQ(Count(r.out, "[frame] Cannot write the simple log " + Logs() +
                               "/fail.log: Permission denied\n"),
              1u)
        << r.out;
    EXPECT_EQ(Count(r.out, "[frame] Cannot write the detail log " + Logs() + "/fail_"), 1u)
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            R"(\[frame\] Cannot write the detail log .*/fail_\d{14}\.log: Permission denied\n)")))
        << r.out;
}

// The storage drivers' parameters: "Pattern" 1 while a Normal-mode station
// without format or copy items runs, 0 once it has stopped; the auto-delink
// values 0.
TEST_F(StationIo, DriverParametersFollowTheStationsRestartAndStop) {
    MakeWorld(4);
    const std::string root = base_ + "/modules";
    for (const char* service : {"ROZIVAZOD", "ZOZURAZOVI"}) {
        fs::create_directories(root + "/" + service + "/parameters");
    }
    std::ofstream(root + "/ROZIVAZOD/parameters/EnableAutoDelink") << "1\n";
    Configure(1, "Driver Parameter Root=" + root + "\r\n");
    auto station = Start({"--auto-operator", "none"});
    ASSERT_TRUE(station->WaitForText("[0]  - Wait - Please Insert USB Reader ... "))
        << station->Output();
    EXPECT_EQ(ReadAll(root + "/ROZIVAZOD/parameters/Pattern"), "1\n");
    EXPECT_EQ(ReadAll(root + "/ROZIVAZOD/parameters/EnableAutoDelink"), "0\n");
    EXPECT_EQ(ReadAll(root + "/ZOZURAZOVI/parameters/EnableAutoDelink"), "0\n");
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(root + "/ROZIVAZOD/parameters/Pattern"), "0\n");
}

}  // namespace
}  // namespace qmv::e2e
