// Which readers a station tests and what it records for them when the
// operator is fast and when the station itself ends a test: readers swapped
// at once after their verdicts, the last readers of --max-readers, tests a
// stop cuts short, and a data image put in place while the station runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

using Verdicts = Line;

std::vector<std::string> VerdictsOf(const std::vector<RecordRow>& rows) {
    std::vector<std::string> out;
    for (const RecordRow& r : rows) {
        out.push_back(r.verdict);
    }
    return out;
}

// The operator takes the tested reader out and puts the next one in within
// one poll (the same node, a new device) and within a few polls (before the
// worker has seen the first go): both are tested.
TEST_F(Verdicts, ReadersSwappedAtOnceAfterTheirVerdictsAreTested) {
    MakeWorld(4);
    cards_ = "";
    Configure(4);
    Plug(2);
    auto station = Start({"--auto-operator", "none", "--max-readers", "3", "--duration", "600"});
    const auto passes = [&station](size_t n) {
        return station->WaitUntil(
            [n](const std::string& out) { return Count(out, "[1]  --- Test Pass. ---") >= n; });
    };
    ASSERT_TRUE(passes(1)) << station->Output();
    Sim({"swap", World(), "--hub", "1", "--port", "2"});
    ASSERT_TRUE(passes(2)) << station->Output();
    Unplug(2);
    Plug(2);
    ASSERT_TRUE(passes(3)) << station->Output();
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("3 reader(s) tested; closing."), std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, "Not Available"), 0u) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(VerdictsOf(ReadRecordRows(Station() + "/records.db")),
              (std::vector<std::string>{"pass", "pass", "pass"}));
}

// --max-readers 1 with two readers under test: the second is not cancelled
// when the first passes; it is finished, and only then the station closes.
TEST_F(Verdicts, TheLastReadersOfMaxReadersAreFinishedNotCancelled) {
    MakeWorld(4);
    cards_ = "2";
    Configure(2, "", "WaitTime=255\r\n");
    Plug(1);
    Plug(3);
    auto station = Start({"--auto-operator", "none", "--max-readers", "1", "--duration", "600"});
    const auto waiting = [](const std::string& out) {
        return Count(out, "- Wait - Please Insert SD Card") >= 2;
    };
    ASSERT_TRUE(station->WaitUntil(waiting)) << station->Output();
    Sim({"insert", World(), "--hub", "1", "--port", "1", "--card", "SD"});
    ASSERT_TRUE(station->WaitForText("--- Test Pass. ---")) << station->Output();
    // Taken out at once and put back: the station takes no new reader now.
    Sim({"swap", World(), "--hub", "1", "--port", "1"});
    Sim({"insert", World(), "--hub", "1", "--port", "3", "--card", "SD"});
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 2u) << r.out;
    EXPECT_EQ(Count(r.out, "Test Fail"), 0u) << r.out;
    EXPECT_NE(r.out.find("2 reader(s) tested; closing."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[summary] --- PASS:0002 --- FAIL:0000 ---"), std::string::npos);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(VerdictsOf(ReadRecordRows(Station() + "/records.db")),
              (std::vector<std::string>{"pass", "pass"}));
}

// A test that the station stops is no verdict of the reader: the record
// says cancelled with "User Cancel!", the exit status and the result code
// hear only of the reader that really failed before.
TEST_F(Verdicts, ATestTheStationStopsIsRecordedAsCancelled) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // how the station ends
        int signal;                     // sent once both readers wait; 0: none
    };
    const Case cases[] = {
        {"SIGTERM", {}, SIGTERM},
        {"end of --duration", {"--duration", "30"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(World());
        fs::remove_all(Station());
        fs::create_directories(Station());
        MakeWorld(4);
        cards_ = "2";
        Configure(2, "", "WaitTime=255\r\n");
        Plug(1);
        Plug(2);
        std::vector<std::string> args = {"--auto-operator", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto station = Start(args);
        ASSERT_TRUE(station->WaitUntil([](const std::string& out) {
            return Count(out, "- Wait - Please Insert SD Card") >= 2;
        })) << station->Output();
        Sim({"insert", World(), "--hub", "1", "--port", "1", "--card", "SD"});
        ASSERT_TRUE(station->WaitForText("--- Test Pass. ---")) << station->Output();
        if (c.signal != 0) {
            station->Signal(c.signal);
        }
        const Finished r = station->Finish();
        ASSERT_FALSE(r.timedOut);
        // On the panel the stopped test still ends in FAIL.
        EXPECT_NE(r.out.find("User Cancel!"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[summary] --- PASS:0001 --- FAIL:0000 ---"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LastLine(r.err), "result code 0") << r.err;
        EXPECT_FALSE(fs::exists(Logs() + "/fail.log"));
        const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
        ASSERT_EQ(VerdictsOf(rows), (std::vector<std::string>{"pass", "cancel"}));
        EXPECT_EQ(rows[1].resultCode, 43804);
        EXPECT_EQ(rows[1].resultText, "User Cancel!");
    }
}

// A data image that was missing when the station started: the frame says
// which file and why; once the file is there, a restart takes it up and the
// reader still plugged in is programmed.
TEST_F(Verdicts, AMissingImagePutInPlaceIsTakenUpByARestart) {
    MakeWorld(4);
    cards_ = "";
    Configure(1, "", "",
              "[QMV EFFFEE]\r\nUpdate FLASH=1\r\nFLASH File=flash.bin\r\n"
              "FLASH Serial Number=SN000000\r\nFF SNMode=1\r\n");
    Plug(1);
    auto station = Start({"--auto-operator", "none", "--max-readers", "1", "--duration", "600"});
    ASSERT_TRUE(station->WaitForText("[frame] This HUB Port(1) is Not Available!"))
        << station->Output();
    const std::string& out = station->Output();
    EXPECT_NE(out.find("[frame] Load FLASH File Fail!"), std::string::npos) << out;
    EXPECT_NE(out.find("[frame] FLASH File " + Station() + "/flash.bin: no such file"),
              std::string::npos)
        << out;
    std::vector<char> flash(8192, static_cast<char>(0x5C));
    PutInfoBlock(flash, flash.size() - 256, "SN000000");
    std::ofstream(Station() + "/flash.bin", std::ios::binary).write(flash.data(), 8192);
    station->Signal(SIGUSR1);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("- Update SN : SN000001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[0]  --- Test Pass. ---"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace qmv::e2e
