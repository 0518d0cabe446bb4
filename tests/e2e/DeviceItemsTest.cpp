// The device items of Normal mode on simulated readers: the LED question,
// a foreign USB device and the HID button, answered by the auto operator, by
// a person at the console, or by nobody.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/PtyPair.h"
#include "E2eSupport.h"

namespace qmv::e2e {
namespace {

// 0x0781:0x5567 for the second card item, in the file's decimal.
constexpr const char* kLedAndUsbDetail =
    "[QMV Device Detail]\r\nUSB VID=65535,1921\r\nUSB PID=65535,21863\r\n";
// The same VID and PID in decimal (0x0781 = 1921, 0x5567 = 21863), with one value each because
// item 34 stands alone in its card list.
constexpr const char* kUsbDetail = "[QMV Device Detail]\r\nUSB VID=1921\r\nUSB PID=21863\r\n";
constexpr const char* kHidDetail = "[QMV Device Detail]\r\nHid Mode List=2\r\n";

class DeviceItems : public Line {
protected:
    // Plugs a reader of the given model into hub 1 for runs with operator "none"; with "good" or
    // "wrong-card" the model goes into the operator argument instead. MakeWorld() must have run
    // first.
    void PlugModel(int port, const std::string& model) {
        Sim({"plug", World(), "--hub", "1", "--port", std::to_string(port), "--model", model});
    }
};

TEST_F(DeviceItems, LedAndUsbDeviceItemsPassWithTheGoodOperator) {
    MakeWorld(4);
    // Set before Configure(), which copies the list into config.ini. Item 28 is the LED question
    // and 34 the USB device, so each list in kLedAndUsbDetail has two values.
    cards_ = "28,34";
    Configure(1, "", "WaitTime=60\r\n", kLedAndUsbDetail);
    const Finished r = Run({"--auto-operator", "good,model=led", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    // Each text is searched from the start of the output, so this checks presence, not order.
    for (const char* line :
         {"[0]  - Step 01 - Check LED ON\n",
          "[0]  - Wait - If LED is lighted, Please Press the 'Space' or 'Enter'",
          "[0]  - Wait - Otherwise, Press the 'F' or 'C'", "[0]  - Wait - Please Press Key",
          "[0]  - Pass 01 - Check LED ON Pass.", "[0]  - Wait - Please Insert USB Device",
          "[0]  - Pass 02 - Detect USB Device Pass.", "[0]  --- Test Pass. ---"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.err), "result code 0") << r.err;
}

TEST_F(DeviceItems, TheHidButtonItemPassesWithTheGoodOperator) {
    MakeWorld(4);
    cards_ = "29";
    Configure(1, "", "WaitTime=60\r\n", kHidDetail);
    const Finished r = Run({"--auto-operator", "good,model=hid", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    // Both prompts must appear: the button has to be pressed and let go.
    for (const char* line :
         {"[0]  - Step 01 - Check HID\n", "[0]  - Wait - Please Press HID Button",
          "[0]  - Wait - Please Unpress HID Button", "[0]  - Pass 01 - Check HID Pass.",
          "[0]  --- Test Pass. ---"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(DeviceItems, TheWrongCardOperatorSaysTheLitLedIsDark) {
    MakeWorld(4);
    cards_ = "28";
    Configure(1, "", "WaitTime=60\r\n");
    const Finished r = Run({"--auto-operator", "wrong-card,model=led", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    // The answer fails the item without an error line of its own.
    EXPECT_NE(r.out.find("[0]  * Fail 01 * Check LED ON Fail!"), std::string::npos) << r.out;
    // This tells a "no" answer from a timeout, which prints an "* Error *" line.
    EXPECT_EQ(Count(r.out, "* Error *"), 0u) << r.out;
    EXPECT_EQ(r.status, 1);
    // The full code is read from standard error because a POSIX exit status keeps only eight bits:
    // 41728 is 163 * 256, whose low byte is 0 and would look like success.
    EXPECT_EQ(LastLine(r.err), "result code 41728") << r.err;
}

TEST_F(DeviceItems, EachItemTimesOutWhenNobodyActs) {
    // Each wait text runs from the countdown's "00" straight into the error line, so a match shows
    // that the wait ran out and nothing was printed in between.
    const struct {
        const char* model;
        const char* cards;
        const char* detail;
        const char* wait;
    } cases[] = {
        {"led", "28", "", "[0]  - Wait - Please Press Key ... 00\n[0]  * Error *  Time Out!\n"},
        {"led", "34", kUsbDetail,
         "[0]  - Wait - Please Insert USB Device ... 00\n[0]  * Error *  Time Out!\n"},
        {"hid", "29", kHidDetail,
         "[0]  - Wait - Please Press HID Button ... 00\n[0]  * Error *  Time Out!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cards);
        MakeWorld(4);
        cards_ = c.cards;
        Configure(1, "", "WaitTime=2\r\n", c.detail);
        PlugModel(1, c.model);
        const Finished r = Run({"--auto-operator", "none", "--max-readers", "1"});
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_NE(r.out.find(c.wait), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[0]  *** Test Fail!!! ***"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(LastLine(r.err), "result code 43813") << r.err;
        // The next case calls MakeWorld() on the same path; config.ini needs no removal, as
        // Configure() overwrites it.
        fs::remove_all(World());
    }
}

// A person at the console answers the LED question of panel 0 with a line
// "0 <key>" while nobody else acts.
TEST_F(DeviceItems, TheLedQuestionIsAnsweredAtTheConsole) {
    // In the first case "x" is no answer to the question, so the pass shows that it is ignored and
    // the later "enter" still counts.
    const struct {
        const char* typed;
        int status;
        const char* line;
    } cases[] = {{"0 x\n0 enter\n", 0, "[0]  --- Test Pass. ---"},
                 {"0 f\n", 1, "[0]  * Fail 01 * Check LED ON Fail!"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Declared before the station, so the terminal outlives the child process that reads from
        // it.
        test::Pty console;
        MakeWorld(4);
        cards_ = "28";
        // The long wait keeps the question open until the typed line arrives, and it still fits
        // within the duration of 600.
        Configure(1, "", "WaitTime=255\r\n");
        PlugModel(1, "led");
        auto station = Start({"--auto-operator", "none", "--max-readers", "1", "--duration", "600"},
                             console.SlaveName());
        // Start() is used because Run() would block until the station ends; typing begins only
        // once the question is shown.
        ASSERT_TRUE(station->WaitForText("[0]  - Wait - Please Press Key")) << station->Output();
        const std::string typed = c.typed;
        ASSERT_EQ(::write(console.Master(), typed.data(), typed.size()),
                  static_cast<ssize_t>(typed.size()));
        const Finished r = station->Finish();
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.status, c.status) << r.err;
        fs::remove_all(World());
    }
}

}  // namespace
}  // namespace qmv::e2e
