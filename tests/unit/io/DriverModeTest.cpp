// Driver parameters in a parameter store: what each operation writes, a store
// that cannot be written, and the controller's restart and stop.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../platform/PlatformTestSupport.h"
#include "IoTestSupport.h"
#include "app/QmvThread.h"
#include "config/StationSettings.h"
#include "io/DriverMode.h"
#include "platform/FileHelpers.h"
#include "platform/StationTables.h"

namespace qmv::iotest {
namespace {

std::string Param(const std::string& root, const std::string& service, const char* value) {
    const std::string path = root + "/" + service + "/parameters/" + value;
    return Exists(path) ? ReadFile(path) : "(none)";
}

const char* const kOthers[] = {"ZOZURAZOVI", "VEVUDUZUDI", "ZOZ2ADAD", "ZOZODOVA"};

TEST(DriverMode, PatternAndAutoDelinkValues) {
    TempDir root;
    CDriverMode mode(root.Path());
    mode.SetDriverPattern(1);
    EXPECT_EQ(Param(root.Path(), "ROZIVAZOD", "Pattern"), "1\n");
    EXPECT_EQ(Param(root.Path(), "ROZIVAZOD", "EnableAutoDelink"), "(none)");

    fs::create_directories(root.File("ZOZURAZOVI/parameters"));
    WriteFile(root.File("ZOZURAZOVI/parameters/EnableAutoDelink"), "1\n");
    mode.DisableDriverAutoDelink();
    EXPECT_EQ(Param(root.Path(), "ROZIVAZOD", "AutodelinByDriver"), "0\n");
    EXPECT_EQ(Param(root.Path(), "ROZIVAZOD", "EnableAutoDelink"), "0\n");
    for (const char* s : kOthers) {
        EXPECT_EQ(Param(root.Path(), s, "EnableAutoDelink"), "0\n") << s;
        EXPECT_EQ(Param(root.Path(), s, "Pattern"), "(none)") << s;
    }
    EXPECT_EQ(Param(root.Path(), "ROZIVAZOD", "Pattern"), "1\n");
    mode.SetDriverPattern(0);
    EXPECT_EQ(Param(root.Path(), "ROZIVAZOD", "Pattern"), "0\n");
}

TEST(DriverMode, AStoreThatCannotBeWrittenChangesNothing) {
    TempDir dir;
    // No root at all: nothing is created.
    CDriverMode(dir.File("missing")).ApplyDriverSettings(CStationSettings{});
    EXPECT_FALSE(Exists(dir.File("missing")));
    EXPECT_FALSE(CDriverMode("").WriteParameter("ROZIVAZOD", "Pattern", 1));
    // A root that is a file.
    WriteFile(dir.File("file"), "x");
    EXPECT_FALSE(CDriverMode(dir.File("file")).WriteParameter("ROZIVAZOD", "Pattern", 1));
    EXPECT_EQ(ReadFile(dir.File("file")), "x");
    // A service that is not a directory is skipped; the others are written.
    fs::create_directories(dir.File("root"));
    WriteFile(dir.File("root/ZOZ2ADAD"), "not a module");
    // A value planted as a link is not followed.
    fs::create_directories(dir.File("root/ZOZODOVA/parameters"));
    WriteFile(dir.File("target"), "keep");
    fs::create_symlink(dir.File("target"), dir.File("root/ZOZODOVA/parameters/EnableAutoDelink"));
    CDriverMode(dir.File("root")).DisableDriverAutoDelink();
    EXPECT_EQ(ReadFile(dir.File("root/ZOZ2ADAD")), "not a module");
    EXPECT_EQ(ReadFile(dir.File("target")), "keep");
    EXPECT_EQ(Param(dir.File("root"), "ZOZURAZOVI", "EnableAutoDelink"), "0\n");
    EXPECT_EQ(Param(dir.File("root"), "VEVUDUZUDI", "EnableAutoDelink"), "0\n");
}

// The controller writes the parameters at its restart and stop, with its
// handlers run on the test's thread (the controller thread is not started).
class DriverModeAtRestart : public ::testing::Test {
protected:
    void SetUp() override {
        SetProgramDir(station_.Path());
        frame_ = std::make_shared<RecordingTarget>();
        RegisterTarget(StationSlot::MainFrame, frame_);
        RegisterTarget(StationSlot::DeviceTree, std::make_shared<RecordingTarget>());
        RegisterTarget(StationSlot::ConfigView, std::make_shared<RecordingTarget>());
        RegisterTarget(StationSlot::SummaryPanel, std::make_shared<RecordingTarget>());
        for (int i = 0; i < kPanelCount; ++i) {
            RegisterResultPanel(i, std::make_shared<RecordingTarget>());
            RegisterPicturePanel(i, std::make_shared<RecordingTarget>());
        }
        settings_.m_mode.m_strDriverParamRoot = root_.Path();
    }
    void TearDown() override { ClearStationTables(); }

    TempDir station_;
    TempDir root_;
    test::ScopedScale scale_{20.0};
    std::shared_ptr<RecordingTarget> frame_;
    CStationSettings settings_;
};

TEST_F(DriverModeAtRestart, PatternOneOnlyForNormalModeWithoutFormatOrCopy) {
    struct Case {
        int32_t detectMode;
        int32_t quickFormat;
        int32_t copyFile;
        int32_t copyDir;
        const char* pattern;
    };
    const Case cases[] = {
        {1, 0, 0, 0, "1\n"}, {0, 0, 0, 0, "0\n"}, {2, 0, 0, 0, "0\n"},
        {1, 1, 0, 0, "0\n"}, {1, 0, 1, 0, "0\n"}, {1, 0, 0, 1, "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.detectMode << " format " << c.quickFormat
                                        << " copy " << c.copyFile << c.copyDir);
        fs::remove_all(root_.Path());
        fs::create_directories(root_.Path());
        settings_.m_mode.m_nDetectMode = c.detectMode;
        settings_.m_cardTests.m_bQuickFormat = c.quickFormat;
        settings_.m_cardTests.m_bCopyFileFlag = c.copyFile;
        settings_.m_cardTests.m_bCopyDirFlag = c.copyDir;
        auto ctl = MakeMsgThread<CQmvThread>(settings_, nullptr);
        // The restart stops first, which writes 0, then sets 1 when it may.
        ctl->OnQmvThreadRestart();
        EXPECT_EQ(Param(root_.Path(), "ROZIVAZOD", "Pattern"), c.pattern);
        EXPECT_EQ(Param(root_.Path(), "ROZIVAZOD", "AutodelinByDriver"), "0\n");
        EXPECT_EQ(Param(root_.Path(), "ROZIVAZOD", "EnableAutoDelink"), "0\n");
        for (const char* s : kOthers) {
            EXPECT_EQ(Param(root_.Path(), s, "EnableAutoDelink"), "0\n") << s;
        }
        ctl->OnQmvThreadStop();
        EXPECT_EQ(Param(root_.Path(), "ROZIVAZOD", "Pattern"), "0\n");
        EXPECT_EQ(ctl->ThreadFlag().ThreadCount(), 0);
    }
}

}  // namespace
}  // namespace qmv::iotest
