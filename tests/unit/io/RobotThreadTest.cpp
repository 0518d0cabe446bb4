// The robot thread as the station runs it: its place in the thread registry,
// the serial signals in posting order, the open failure, the removal counter
// and a stop during a device tool run, the simple logs and the auto quit.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../platform/PlatformTestSupport.h"
#include "IoTestSupport.h"
#include "config/StationSettings.h"
#include "engine/ThreadFlag.h"
#include "io/RobotThread.h"
#include "platform/FileHelpers.h"
#include "platform/FrameText.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv::iotest {
namespace {

using test::Eventually;

constexpr uintptr_t kVidPid = 0x1A2B01C3;
const std::string kRemoveCall = "zu_remove|USB*Vid_1A2B*Pid_01C3*|";

class RobotThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetProgramDir(station_.Path());
        frame_ = std::make_shared<RecordingTarget>();
        RegisterTarget(StationSlot::MainFrame, frame_);
    }
    void TearDown() override {
        if (robot_) {
            robot_->QuitAndJoin();
        }
        ClearStationTables();
    }

    // A robot thread on the settings as they stand, its tool taken from the
    // station directory.
    CRobotThread& Start() {
        robot_ = MakeMsgThread<CRobotThread>(&flag_, &settings_);
        // The device tool is taken from the station directory.
        EXPECT_EQ(robot_->ToolPath().rfind(station_.Path(), 0), 0u);
        EXPECT_TRUE(robot_->Start());
        return *robot_;
    }
    // Messages are handled in posting order and a quit ends the thread only
    // after what was posted before it: this waits until all of it is done.
    void Finish() { robot_->QuitAndJoin(); }

    void EnablePort(const std::string& device) {
        settings_.m_rs232.m_bEnableRs232 = 1;
        settings_.m_rs232.m_strComDevice = device;
    }

    TempDir station_;
    std::shared_ptr<RecordingTarget> frame_;
    CStationSettings settings_;
    CThreadFlag flag_;
    std::shared_ptr<CRobotThread> robot_;
};

TEST_F(RobotThreadTest, CountsItselfInTheRegistryWhileItRuns) {
    Start();
    ASSERT_TRUE(Eventually([&] { return flag_.ThreadCount() == 1; }));
    EXPECT_TRUE(flag_.IsRunning(CThreadFlag::kRobotIndex));
    EXPECT_EQ(flag_.LowestRunningWorker(), -1);
    Finish();
    EXPECT_EQ(flag_.ThreadCount(), 0);
    EXPECT_FALSE(flag_.IsRunning(CThreadFlag::kRobotIndex));
}

// Two readers' workers post at once: each one's signals reach the wire in the
// order it posted them, one byte each, and nothing is sent while the port is
// closed.
TEST_F(RobotThreadTest, SignalsReachTheWireInPostingOrderWhileThePortIsOpen) {
    Pty pty;
    EnablePort(pty.SlaveName());
    CRobotThread& robot = Start();
    robot.Post(WM_ROBOT_COM_SIGNAL, 0x01);  // before the open: dropped
    robot.Post(WM_ROBOT_COM_OPEN);
    const auto reader = [&robot](int position) {
        const auto base = static_cast<uintptr_t>(3 * (position - 1));
        for (int i = 0; i < 40; ++i) {
            robot.Post(WM_ROBOT_COM_SIGNAL, base + 1);
            robot.Post(WM_ROBOT_COM_SIGNAL, base + 2);
            // Only the low byte counts.
            robot.Post(WM_ROBOT_COM_SIGNAL, 0x300 + base + (i % 2 == 0 ? 2 : 3));
        }
    };
    std::thread first(reader, 1);
    std::thread second(reader, 2);
    first.join();
    second.join();
    robot.Post(WM_ROBOT_COM_CLOSE);
    robot.Post(WM_ROBOT_COM_SIGNAL, 0x07);  // closed again: dropped
    Finish();
    EXPECT_TRUE(frame_->All().empty());

    const std::vector<uint8_t> wire = pty.Read(240);
    ASSERT_EQ(wire.size(), 240u);
    for (const int position : {1, 2}) {
        SCOPED_TRACE(position);
        const auto base = static_cast<uint8_t>(3 * (position - 1));
        std::vector<uint8_t> expected;
        std::vector<uint8_t> got;
        for (int i = 0; i < 40; ++i) {
            expected.insert(expected.end(),
                            {static_cast<uint8_t>(base + 1), static_cast<uint8_t>(base + 2),
                             static_cast<uint8_t>(base + (i % 2 == 0 ? 2 : 3))});
        }
        for (const uint8_t b : wire) {
            if (b > base && b <= base + 3) {
                got.push_back(b);
            }
        }
        EXPECT_EQ(got, expected);
    }
}

// A port that cannot be opened is named on the frame with the reason, once
// however often the station restarts on it; signals meanwhile are dropped.
TEST_F(RobotThreadTest, APortThatCannotBeOpenedIsNamedWithItsReasonOnce) {
    Pty pty;
    Pty held;
    CComPort holder;  // another station on the port
    ASSERT_EQ(holder.Open(held.SlaveName(), "9600,n,8,1"), 1);
    struct Case {
        const char* what;
        int32_t enabled;
        std::string device;
        std::string parity;
        std::string reason;  // "" for no warning
    };
    const Case cases[] = {
        {"missing device", 1, station_.File("ttyMissing"), "No Parity",
         station_.File("ttyMissing") + " does not exist"},
        {"directory", 1, station_.Path(), "No Parity", station_.Path() + " is not a serial device"},
        {"no terminal", 1, "/dev/null", "No Parity",
         "/dev/null is not a serial port (not a terminal)"},
        {"held by another", 1, held.SlaveName(), "No Parity",
         held.SlaveName() + " is held by another station or program (process " +
             std::to_string(::getpid()) + " ("},
        {"mode text", 1, pty.SlaveName(), "", pty.SlaveName() + ": the mode 9600,,8,1 is not"},
        {"disabled", 0, station_.File("ttyMissing"), "No Parity", ""},
        {"a working port", 1, pty.SlaveName(), "No Parity", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto frame = std::make_shared<RecordingTarget>();
        RegisterTarget(StationSlot::MainFrame, frame);
        settings_.m_rs232.m_bEnableRs232 = c.enabled;
        settings_.m_rs232.m_strComDevice = c.device;
        settings_.m_rs232.m_strParity = c.parity;
        for (int restart = 0; restart < 2; ++restart) {
            // Every restart makes a new robot thread.
            CRobotThread& robot = Start();
            robot.Post(WM_ROBOT_COM_OPEN);
            robot.Post(WM_ROBOT_COM_SIGNAL, 0x01);
            robot.Post(WM_ROBOT_COM_CLOSE);
            Finish();
        }
        const std::vector<Msg> all = frame->All();
        ASSERT_EQ(all.size(), c.reason.empty() ? 0u : 1u);
        if (!c.reason.empty()) {
            ASSERT_EQ(all[0].message, WM_FRAME_TEXT_WARNING);
            const std::string text = all[0].Text();
            EXPECT_EQ(text.rfind("Open Com Port Fail! " + c.reason, 0), 0u) << text;
        }
        EXPECT_EQ(pty.ReadNow().size(), c.device == pty.SlaveName() && c.reason.empty() ? 2u : 0u);
    }
}

// A new reason is shown again, and so is an old one once the port has worked
// in between; the COM number names its device.
TEST_F(RobotThreadTest, ANewReasonForAFailingPortIsShownAgain) {
    Pty pty;
    settings_.m_rs232.m_bEnableRs232 = 1;
    const auto restart = [&](const std::string& device, const std::string& parity) {
        settings_.m_rs232.m_strComDevice = device;
        settings_.m_rs232.m_strParity = parity;
        CRobotThread& robot = Start();
        robot.Post(WM_ROBOT_COM_OPEN);
        Finish();
        std::vector<std::string> texts;
        for (const Msg& m : frame_->Of(WM_FRAME_TEXT_WARNING)) {
            texts.push_back(m.Text());
        }
        frame_->Clear();
        return texts;
    };
    const std::string missing = station_.File("ttyUSB9");
    EXPECT_EQ(restart(missing, "No Parity").size(), 1u);
    EXPECT_EQ(restart(missing, "No Parity").size(), 0u);
    const std::vector<std::string> mode = restart(pty.SlaveName(), "");
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_NE(mode[0].find("the mode 9600,,8,1 is not understood"), std::string::npos) << mode[0];
    EXPECT_EQ(restart(pty.SlaveName(), "No Parity").size(), 0u);  // works
    EXPECT_EQ(restart(pty.SlaveName(), "").size(), 1u);
    // COM Port 0 stands for no device at all.
    settings_.m_rs232.m_nComPort = 0;
    const std::vector<std::string> none = restart("", "No Parity");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], "Open Com Port Fail! COM0 names no serial port");
}

// `DelEnum Count` n: the tool runs at every n-th request, with 1 at every
// one and with 0 never; every restart begins the count anew.
TEST_F(RobotThreadTest, TheDeviceToolRunsAtEveryNthRemovalRequest) {
    InstallStubTool(station_.Path());
    struct Case {
        int32_t every;
        std::vector<int> requestsPerRestart;
        size_t runs;
    };
    const Case cases[] = {
        {3, {9}, 3},    {1, {4}, 4},     {0, {20}, 0},
        {3, {2, 2}, 0},  // the restart between drops the two counted
        {3, {2, 3}, 1}, {256, {255}, 0}, {256, {256}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "every " << c.every);
        ::unlink(station_.File("drvtool.calls").c_str());
        settings_.m_images.m_nDelEnumCount = c.every;
        settings_.m_mode.m_nPhyType = 0;
        CRobotThread& robot = Start();
        for (const int requests : c.requestsPerRestart) {
            robot.Post(WM_ROBOT_COM_OPEN);
            for (int i = 0; i < requests; ++i) {
                robot.Post(WM_ROBOT_DEL_ENUM, kVidPid);
            }
        }
        Finish();
        EXPECT_EQ(ToolCalls(station_.Path()), std::vector<std::string>(c.runs, kRemoveCall));
    }
}

TEST_F(RobotThreadTest, RemovalRequestsWithoutAToolAreSurvived) {
    settings_.m_images.m_nDelEnumCount = 1;
    Pty pty;
    EnablePort(pty.SlaveName());
    CRobotThread& robot = Start();
    robot.Post(WM_ROBOT_COM_OPEN);
    robot.Post(WM_ROBOT_DEL_ENUM, kVidPid);
    robot.Post(WM_ROBOT_COM_SIGNAL, 0x04);
    Finish();
    EXPECT_TRUE(frame_->All().empty());
    EXPECT_EQ(robot.DelEnumRequests(), 0u);
    EXPECT_EQ(pty.Read(1), std::vector<uint8_t>{0x04});
}

// A stop while the tool runs: the quit and the messages before it wait for
// the tool, and the thread stays counted in the registry meanwhile, so the
// controller's wait for the count covers the tool.
TEST_F(RobotThreadTest, AStopDuringAToolRunWaitsForTheTool) {
    InstallStubTool(station_.Path(), /*waitForRelease=*/true);
    settings_.m_images.m_nDelEnumCount = 1;
    Pty pty;
    EnablePort(pty.SlaveName());
    CRobotThread& robot = Start();
    robot.Post(WM_ROBOT_COM_OPEN);
    robot.Post(WM_ROBOT_DEL_ENUM, kVidPid);
    robot.Post(WM_ROBOT_COM_SIGNAL, 0x05);
    robot.PostQuit();
    ASSERT_TRUE(Eventually([&] { return ToolCalls(station_.Path()).size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(flag_.ThreadCount(), 1);
    EXPECT_TRUE(pty.ReadNow().empty());

    WriteFile(station_.File("release"), "");
    ASSERT_TRUE(Eventually([&] { return flag_.ThreadCount() == 0; }));
    EXPECT_EQ(ToolCalls(station_.Path()), (std::vector<std::string>{"start", kRemoveCall, "end"}));
    EXPECT_EQ(pty.Read(1), std::vector<uint8_t>{0x05});
}

// The simple logs of a test: both are deleted when it begins, the verdict's
// log is written when it ends, and its auto quit closes the station the way
// the operator would.
TEST_F(RobotThreadTest, SimpleLogsAndAutoQuit) {
    struct Case {
        const char* what;
        bool pass;
        int32_t passLog, failLog;
        int32_t autoPass, autoFail;
        const char* passText;  // nullptr: no pass log afterwards
        const char* failText;
        bool quits;
    };
    const Case cases[] = {
        {"fail", false, 1, 1, 0, 0, nullptr, "Test Fail (43813)!", false},
        {"pass", true, 1, 1, 0, 0, "Test Pass!", nullptr, false},
        {"fail, auto fail quit", false, 1, 1, 1, 1, nullptr, "Test Fail (43813)!", true},
        {"pass, only auto fail quit", true, 1, 1, 0, 1, "Test Pass!", nullptr, false},
        // Auto quit only with that log enabled; a disabled log is not touched.
        {"fail log off", false, 1, 0, 1, 1, nullptr, "old fail", false},
        {"pass log off", true, 0, 1, 1, 1, "old pass", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto frame = std::make_shared<RecordingTarget>();
        RegisterTarget(StationSlot::MainFrame, frame);
        TempDir logs;
        const std::string pass = logs.File("day/pass.log");
        const std::string fail = logs.File("day/fail.log");
        fs::create_directories(logs.File("day"));
        WriteFile(pass, "old pass");
        WriteFile(fail, "old fail");
        ModeSettings& modeSettings = settings_.m_mode;
        modeSettings.m_bPassLog = c.passLog;
        modeSettings.m_bFailLog = c.failLog;
        modeSettings.m_strPassLogFile = pass;
        modeSettings.m_strFailLogFile = fail;
        modeSettings.m_bAutoPassQuit = c.autoPass;
        modeSettings.m_bAutoFailQuit = c.autoFail;

        CRobotThread& robot = Start();
        robot.Post(WM_ROBOT_CLEAR_LOGS);
        // The result code as the verdict left it.
        robot.Post(WM_ROBOT_RESULT_LOG, c.pass ? 1 : 0, 43813);
        Finish();
        EXPECT_EQ(Exists(pass) ? ReadFile(pass) : "(none)", c.passText ? c.passText : "(none)");
        EXPECT_EQ(Exists(fail) ? ReadFile(fail) : "(none)", c.failText ? c.failText : "(none)");
        EXPECT_EQ(frame->Count(WM_CLOSE), c.quits ? 1u : 0u);
        EXPECT_EQ(frame->All().size(), c.quits ? 1u : 0u);
    }
}

TEST_F(RobotThreadTest, ADirectoryThatCannotBeMadeIsReportedAndTheQuitStillHappens) {
    TempDir logs;
    WriteFile(logs.File("taken"), "a file where a folder should be");
    ModeSettings& modeSettings = settings_.m_mode;
    modeSettings.m_bFailLog = 1;
    modeSettings.m_strFailLogFile = logs.File("taken/sub/fail.log");
    modeSettings.m_bAutoFailQuit = 1;
    CRobotThread& robot = Start();
    robot.Post(WM_ROBOT_RESULT_LOG, 0, 42971);
    Finish();
    const std::vector<Msg> all = frame_->All();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].message, WM_FRAME_TEXT_WARNING);
    EXPECT_EQ(all[0].Text(), "Create Directory (" + logs.File("taken") + "/) : Failed !");
    // The log itself then cannot be written, and the frame says why.
    EXPECT_EQ(all[1].message, WM_FRAME_TEXT_WARNING);
    EXPECT_EQ(all[1].Text(), "Cannot write the simple log " + logs.File("taken/sub/fail.log") +
                                 ": Not a directory");
    EXPECT_EQ(all[2].message, WM_CLOSE);
    EXPECT_EQ(ReadFile(logs.File("taken")), "a file where a folder should be");
}

// A relative log path is made absolute once, from the current directory,
// and the missing folders along it are created.
TEST_F(RobotThreadTest, ARelativeLogPathIsCreatedUnderTheCurrentDirectory) {
    TempDir cwd;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(::chdir(cwd.Path().c_str()), 0);
    settings_.m_mode.m_bPassLog = 1;
    // A value of its own: the absolute form of a value is kept for the run.
    const std::string name = fs::path(cwd.Path()).filename().string();
    settings_.m_mode.m_strPassLogFile = name + "\\a\\b\\pass.log";
    CRobotThread& robot = Start();
    robot.Post(WM_ROBOT_RESULT_LOG, 1);
    Finish();
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_EQ(ReadFile(cwd.File(name + "/a/b/pass.log")), "Test Pass!");
}

// Without an extension the detail logs share the simple log's name; a test's
// start deletes only a verdict text there, never a detail log.
TEST_F(RobotThreadTest, ADotlessLogPathLosesNoDetailLogAtATestStart) {
    TempDir logs;
    const std::string fail = logs.File("fail");
    ModeSettings& modeSettings = settings_.m_mode;
    modeSettings.m_bFailLog = 1;
    modeSettings.m_strFailLogFile = fail;
    WriteFile(fail, " - 2024-05-02  09:30:15\r\n\r\n *** Test Fail!!! ***\r\n");
    CRobotThread& robot = Start();
    robot.Post(WM_ROBOT_CLEAR_LOGS);
    Finish();
    EXPECT_EQ(ReadFile(fail), " - 2024-05-02  09:30:15\r\n\r\n *** Test Fail!!! ***\r\n");

    WriteFile(fail, "Test Fail (43813)!");
    Start().Post(WM_ROBOT_CLEAR_LOGS);
    Finish();
    EXPECT_FALSE(Exists(fail));
}

}  // namespace
}  // namespace qmv::iotest
