#include "headless/Console.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "log/StringTable.h"

namespace qmv::headless {
namespace {

std::tm Noon() {
    std::tm tm{};
    tm.tm_year = 2012 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 2;
    tm.tm_hour = 12;
    return tm;
}

// A console writing into memory, and a panel text wired to it as the frame
// wires a visible panel.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetCurrentLanguage(Language::English);
        file_ = ::open_memstream(&buf_, &len_);
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override {
        std::fclose(file_);
        std::free(buf_);
    }
    Console& Make(bool quiet) {
        console_ = std::make_unique<Console>(file_, quiet);
        text_.SetListener(
            [this](const CResultText& t, size_t from) { console_->PanelChanged(2, t, from); });
        return *console_;
    }
    std::string Out() {
        std::fflush(file_);
        return std::string(buf_, len_);
    }

    char* buf_ = nullptr;
    size_t len_ = 0;
    std::FILE* file_ = nullptr;
    std::unique_ptr<Console> console_;
    CResultText text_;
};

TEST_F(ConsoleTest, LinesArePrintedAsTheyAppearWithThePanelIndex) {
    Make(false);
    text_.Begin(Noon());
    text_.Step(41702);
    text_.Test(42951);
    text_.ItemPass(41702);
    EXPECT_EQ(Out(),
              "[2]  - 2012-05-02  12:00:00\n"
              "[2]  - Step 01 - Check SD Card\n"
              "[2]  - Test 01 - Read/Write\n"
              "[2]  - Pass 01 - Check SD Card Pass.\n");
}

TEST_F(ConsoleTest, AWaitLineIsPrintedOnceAndItsLastCountdownWhenItEnds) {
    Make(false);
    text_.Begin(Noon());
    text_.Wait(41502);
    for (uint32_t s : {20u, 19u, 18u, 17u}) {
        text_.Countdown(s);
    }
    EXPECT_EQ(Out(),
              "[2]  - 2012-05-02  12:00:00\n"
              "[2]  - Wait - Please Insert SD Card ... \n");
    text_.Error(43813);
    EXPECT_EQ(Out(),
              "[2]  - 2012-05-02  12:00:00\n"
              "[2]  - Wait - Please Insert SD Card ... \n"
              "[2]  - Wait - Please Insert SD Card ... 17\n"
              "[2]  * Error *  Time Out!\n");
}

TEST_F(ConsoleTest, DotsAloneDoNotRepeatAWaitLine) {
    Make(false);
    text_.Begin(Noon());
    text_.WaitPort(42521, 1, 4);
    for (uint32_t d : {0u, 1u, 2u, 3u, 0u, 1u}) {
        text_.Dots(d);
    }
    text_.Step(41702);
    // A new test replaces the text: the old wait line ends as it stood.
    text_.WaitPort(42522, 1, 4);
    text_.Dots(2);
    text_.Begin(Noon());
    EXPECT_EQ(Out(),
              "[2]  - 2012-05-02  12:00:00\n"
              "[2]  - Wait - Please Insert USB Reader at port 2 ... \n"
              "[2]  - Step 01 - Check SD Card\n"
              "[2]  - Wait - Please Remove USB Reader at port 2 ... \n"
              "[2]  - 2012-05-02  12:00:00\n");
}

TEST_F(ConsoleTest, ARepeatedDateLineOfARestartIsLeftOutAndBlankLinesToo) {
    Make(false);
    text_.Begin(Noon());
    text_.Begin(Noon());
    text_.Begin(Noon());
    text_.Verdict(true, true, "OP1", "");
    EXPECT_EQ(Out(),
              "[2]  - 2012-05-02  12:00:00\n"
              "[2]  --- Test Pass. ---\n"
              "[2]  --- Operater ID: OP1 ---\n");
}

TEST_F(ConsoleTest, QuietPrintsVerdictsAndTheSummaryOnly) {
    Console& c = Make(true);
    text_.Begin(Noon());
    text_.Step(41702);
    c.Note("banner");
    c.Frame("This HUB Port(6) is Not Available!");
    c.ConfigText("1 Check Card:\r\n  SD\r\n");
    c.DetailLog(2, "/x/pass.log");
    c.Verdict(2, true, true);
    c.Verdict(5, false, false);
    CSummaryText summary;
    summary.Begin("1.00", "today");
    summary.Count(1);  // rewrites the counters line; the time line comes again
    summary.TimeLine();
    c.Summary(summary);
    EXPECT_EQ(Out(),
              "[2] --- Test Pass. ---\n"
              "[5] *** Test Fail!!! ***\n"
              "[summary]  QMV Version 1.00  (built today)\n"
              "[summary]  Thank you for using QMV.\n"
              "[summary] --- PASS:0001 --- FAIL:0000 ---\n"
              "[summary] Time Elapsed (Last and Average): 00000 ms, 00000 ms\n");
}

TEST_F(ConsoleTest, FrameLinesVerdictsOfHiddenPanelsAndTheConfigurationOnce) {
    Console& c = Make(false);
    c.Frame("Open Com Port Fail!");
    c.Verdict(1, true, true);    // the text shows it
    c.Verdict(3, false, false);  // a hidden panel: a line of its own
    c.DetailLog(1, "/x/pass_20120502120000.log");
    c.ConfigText("1 Check Card:\r\n  SD\r\n");
    c.ConfigText("1 Check Card:\r\n  SD\r\n");
    EXPECT_EQ(Out(),
              "[frame] Open Com Port Fail!\n"
              "[3] *** Test Fail!!! ***\n"
              "[1] (detail log /x/pass_20120502120000.log)\n"
              "[config] 1 Check Card:\n"
              "[config]   SD\n");
}

}  // namespace
}  // namespace qmv::headless
