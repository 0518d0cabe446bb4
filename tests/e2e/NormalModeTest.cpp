// Whole stations in Normal mode on simulated lines, run as an operator runs
// them: the qmv program, headless, with the auto operator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/PtyPair.h"
#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

using NormalMode = Line;

TEST_F(NormalMode, FourReadersAllPassWithTheGoodOperator) {
    MakeWorld(8);
    // Long card waits: only a station that is far behind could miss a card.
    Configure(4, "", "WaitTime=60\r\n");
    const Finished r = Run({"--auto-operator", "good", "--max-readers", "4"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LastLine(r.err), "result code 0") << r.err;
    for (int panel = 0; panel < 4; ++panel) {
        const std::string p = "[" + std::to_string(panel) + "]  ";
        EXPECT_NE(r.out.find(p + "- Wait - Please Insert USB Reader at port " +
                             std::to_string(panel + 1) + " ... "),
                  std::string::npos)
            << r.out;
        for (const char* line : {"- Step 01 - Check SD Card", "- Pass 01 - Check SD Card Pass.",
                                 "- Step 02 - Check xD Card", "- Step 03 - Check MSPRO Card",
                                 "- Pass 03 - Check MSPRO Card Pass.", "--- Test Pass. ---"}) {
            EXPECT_NE(r.out.find(p + line), std::string::npos) << p << line << "\n" << r.out;
        }
    }
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 4u);
    EXPECT_NE(r.out.find("[summary] --- PASS:0004 --- FAIL:0000 ---\n"), std::string::npos)
        << r.out;

    // One detail log per reader, named by the rule: stem, time stamp, a
    // counter when two readers end within the same second, extension.
    const auto logs = LogFiles(R"(pass_\d{14}(_[2-9])?\.log)");
    EXPECT_EQ(logs.size(), 4u);
    EXPECT_TRUE(LogFiles(R"(fail.*)").empty());
    for (const std::string& path : logs) {
        const std::string text = ReadAll(path);
        EXPECT_TRUE(
            std::regex_search(text, std::regex(R"(^ - \d{4}-\d\d-\d\d  \d\d:\d\d:\d\d\r\n)")))
            << text;
        EXPECT_NE(
            text.find("\r\n - Pass 03 - Check MSPRO Card Pass.\r\n\r\n --- Test Pass. ---\r\n"),
            std::string::npos)
            << text;
        EXPECT_EQ(Count(text, "\n"), Count(text, "\r\n"));
    }
}

TEST_F(NormalMode, TheOperatorsBarcodeReachesTheWorkerAndNamesTheDetailLog) {
    MakeWorld(4);
    Configure(1, "Bar Code=1\r\n", "WaitTime=60\r\n");
    const Finished r = Run({"--auto-operator", "good,barcode=QMV%n", "--max-readers", "2"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Typed into the panel, queued for the worker, echoed back to the panel.
    EXPECT_NE(r.out.find("[0]  - Barcode: QMV1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[0]  - Barcode: QMV2\n"), std::string::npos) << r.out;
    EXPECT_EQ(LogFiles(R"(pass_QMV1_\d{14}\.log)").size(), 1u);
    EXPECT_EQ(LogFiles(R"(pass_QMV2_\d{14}\.log)").size(), 1u);
}

// Barcodes that cannot stand in a file name as they are: a label's slash, a
// code too long for a name, control characters and quotes. The detail log
// is written under a name made safe, and its text and the record keep the
// barcode as typed.
TEST_F(NormalMode, ABarcodeThatIsNoFileNameStillNamesTheDetailLog) {
    const struct {
        std::string typed;
        const char* logName;
    } cases[] = {
        {"LOT/123", R"(pass_LOT_123_\d{14}\.log)"},
        {"a\tb\x1b[0m\"c'd e", R"(pass_a_b__0m_c_d_e_\d{14}\.log)"},
        {std::string(300, 'L'), R"(pass_L{55}~[0-9a-f]{8}_\d{14}\.log)"},
    };
    MakeWorld(4);
    cards_ = "";
    // 300 characters at one a poll take 39 s of station time.
    Configure(1, "Bar Code=1\r\n", "WaitTime=60\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logName);
        fs::remove_all(Logs());
        fs::create_directories(Logs());
        const Finished r =
            Run({"--auto-operator", "good,barcode=" + c.typed, "--max-readers", "1"});
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto logs = LogFiles(c.logName);
        ASSERT_EQ(logs.size(), 1u) << r.out;
        const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().barcode, c.typed);
        std::string text = ReadAll(logs[0]);
        std::erase(text, '\r');
        EXPECT_NE(text.find(" - Barcode: " + c.typed + "\n"), std::string::npos) << text;
        EXPECT_EQ(rows.back().detailLog, text);
    }
}

// A person types the barcode at the console (a pseudo-terminal here) while
// the simulated line is driven by hand (`none`) or by an operator who types
// no barcode.
TEST_F(NormalMode, ABarcodeTypedAtTheConsoleReachesTheWorker) {
    for (const char* profile : {"none", "good"}) {
        SCOPED_TRACE(profile);
        test::Pty console;
        MakeWorld(4);
        cards_ = "";
        Configure(1, "Bar Code=1\r\nBar Code Len=4\r\n", "WaitTime=60\r\n");
        if (std::string(profile) == "none") {
            Plug(1);
        }
        auto station =
            Start({"--auto-operator", profile, "--max-readers", "1", "--duration", "600"},
                  console.SlaveName());
        ASSERT_TRUE(station->WaitForText("Please Input Barcode")) << station->Output();
        const std::string typed = "AB12\n";
        ASSERT_EQ(::write(console.Master(), typed.data(), typed.size()),
                  static_cast<ssize_t>(typed.size()));
        const Finished r = station->Finish();
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_NE(r.out.find("[0]  - Barcode: AB12\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[0]  --- Test Pass. ---"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LogFiles(R"(pass_AB12_\d{14}\.log)").size(), 1u);
        fs::remove_all(World());
        fs::remove_all(Logs());
        fs::create_directories(Logs());
    }
}

// SLE cards through the reader library: the right card passes; with the
// wrong-card operator an SLE4428 offered for an SLE4442 item fails it.
TEST_F(NormalMode, SleCardsPassOrFailOnTheirType) {
    const struct {
        const char* profile;
        int status;
        const char* line;
    } cases[] = {{"good,model=smartcard", 0, "[0]  - Pass 01 - Check SLE5542 Card Pass."},
                 {"wrong-card,model=smartcard", 1, "[0]  * Error *  Check Card Type Fail!"}};
    MakeWorld(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        cards_ = "23";
        Configure(1, "", "WaitTime=60\r\nWaitRemoveCard=1\r\n");
        const Finished r = Run({"--auto-operator", c.profile, "--max-readers", "1"});
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.status, c.status) << r.err;
    }
}

TEST_F(NormalMode, TheSlowOperatorMissesTheCardWait) {
    MakeWorld(4);
    Configure(1, "", "WaitTime=3\r\n");
    const Finished r = Run({"--auto-operator", "slow", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_NE(r.out.find("[0]  - Wait - Please Insert SD Card ... 00\n[0]  * Error *  Time Out!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[0]  *** Test Fail!!! ***"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[summary] --- PASS:0000 --- FAIL:0001 ---"), std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastLine(r.err), "result code 43813") << r.err;
    EXPECT_EQ(LogFiles(R"(fail_\d{14}\.log)").size(), 1u);
}

TEST_F(NormalMode, AWrongCardIsRefusedAndTheReaderStillPasses) {
    MakeWorld(4);
    Configure(1, "", "WaitTime=60\r\n");
    const Finished r = Run({"--auto-operator", "wrong-card", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    // SDHC for SD, SM for xD, MS for MSPRO: each refused, taken out, and the
    // right card asked for again.
    EXPECT_EQ(Count(r.out, "[0]  * Warning *  Card Type is Wrong!"), 3u) << r.out;
    for (const char* removal :
         {"Please Remove SDHC Card", "Please Remove SM Card", "Please Remove MS Card"}) {
        EXPECT_NE(r.out.find(removal), std::string::npos) << removal << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("[0]  --- Test Pass. ---"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.err), "result code 0");
}

TEST_F(NormalMode, AReaderUnpluggedMidTestFailsAndItsWorkerTakesTheNext) {
    MakeWorld(4);
    Configure(1, "", "WaitTime=255\r\n");  // the card wait never runs out
    Plug(1);
    auto station = Start({"--auto-operator", "none"});
    ASSERT_TRUE(station->WaitForText("[0]  - Wait - Please Insert SD Card ... "))
        << station->Output();
    Unplug(1);
    ASSERT_TRUE(station->WaitForText("[0]  *** Test Fail!!! ***")) << station->Output();
    const size_t failed = station->Output().find("[0]  *** Test Fail!!! ***");
    // The worker is idle again and asks for the next reader ...
    ASSERT_TRUE(station->WaitForText("[0]  - Wait - Please Insert USB Reader ... ", failed))
        << station->Output();
    Plug(3);
    // ... and tests it.
    ASSERT_TRUE(station->WaitForText("[0]  - Wait - Please Insert SD Card ... ", failed))
        << station->Output();
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    // The first test failed without an error line of its own (its card wait
    // ended with the reader); the second is cancelled by the close, which is
    // no failure of that reader: the station's result code is the first's.
    const size_t stopping = r.out.find("Stopping the station...");
    ASSERT_NE(stopping, std::string::npos);
    const std::string before = r.out.substr(0, stopping);
    EXPECT_EQ(Count(before, "*** Test Fail!!! ***"), 1u) << r.out;
    EXPECT_EQ(Count(before, "* Error *"), 0u) << r.out;
    EXPECT_NE(r.out.find("[0]  * Error *  User Cancel!", stopping), std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 0u);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastLine(r.err), "result code 41702") << r.err;  // the SD step
}

TEST_F(NormalMode, AReaderOnAPortBeyondTheReaderPositionsIsWarnedAbout) {
    MakeWorld(7);
    Configure(4);
    Plug(6);
    auto station = Start({"--auto-operator", "none"});
    ASSERT_TRUE(station->WaitForText("[frame] This HUB Port(6) is Not Available!\n"))
        << station->Output();
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    // No worker took it: nothing was tested, nothing failed.
    EXPECT_EQ(Count(r.out, "Check SD Card"), 0u) << r.out;
    EXPECT_EQ(Count(r.out, "[frame] This HUB Port"), 1u) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(NormalMode, TheRunTimeEndsTheStationThroughItsCloseSequence) {
    MakeWorld(4);
    Configure(1);
    // Station seconds: 40 of them pass in 40 / kTimeScale wall seconds.
    const Finished r = Run({"--duration", "40"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("Run time over; closing.\nStopping the station...\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[summary] --- PASS:0000 --- FAIL:0000 ---"), std::string::npos);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadAll(Station() + "/config.ini").find("[QMV MAIN FRAME]\r\nRECTX=480\r\n"),
              std::string::npos);
}

// The station ends while the operator's readers are in test: the operator
// takes them out on its way, so their ports are free for the next station;
// a reader plugged by hand stays.
TEST_F(NormalMode, TheOperatorUnplugsItsReadersWhenTheStationEnds) {
    MakeWorld(4);
    Configure(2, "", "WaitTime=255\r\n");  // the slow operator never inserts the card
    Plug(4);
    auto station = Start({"--auto-operator", "slow"});
    for (const char* panel : {"[0]", "[1]"}) {
        ASSERT_TRUE(station->WaitForText(std::string(panel) + "  - Wait - Please Insert SD Card"))
            << station->Output();
    }
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    for (int port : {1, 2}) {
        const Finished plug =
            Child(QMV_SIM_TOOL, {"plug", World(), "--hub", "1", "--port", std::to_string(port)})
                .Finish();
        EXPECT_EQ(plug.status, 0) << port << ": " << plug.err;
    }
    Unplug(4);  // still there
}

TEST_F(NormalMode, QuietPrintsOnlyVerdictsAndTheSummary) {
    MakeWorld(4);
    Configure(2, "", "WaitTime=60\r\n");
    const Finished r = Run({"--auto-operator", "good", "--max-readers", "3", "--quiet"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    std::vector<std::string> lines;
    for (size_t at = 0; at < r.out.size();) {
        const size_t nl = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 3u + 4u) << r.out;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\[[01]\] --- Test Pass\. ---)")))
            << lines[i];
    }
    EXPECT_EQ(lines[5], "[summary] --- PASS:0003 --- FAIL:0000 ---");
}

}  // namespace
}  // namespace qmv::e2e
