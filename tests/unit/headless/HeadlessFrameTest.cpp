// The console frame with its views on one thread, reached through the
// station tables as the controller and the workers reach them.
#include "headless/HeadlessFrame.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/StationApp.h"
#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "headless/ViewTarget.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;

// A stand-in for the controller: it writes down what it gets and, as it
// ends, tells the frame to close.
class RecordingController : public MsgThread {
public:
    std::vector<uint32_t> Received() {
        std::lock_guard lock(mu_);
        return got_;
    }

protected:
    void OnMessage(const Msg& msg) override {
        {
            std::lock_guard lock(mu_);
            got_.push_back(msg.message);
        }
        // No reader under test is left.
        if (msg.message == WM_QMV_DRAIN) {
            PostTo(StationSlot::MainFrame, WM_FRAME_DRAINED);
        }
    }
    int ExitInstance() override {
        PostTo(StationSlot::MainFrame, WM_FRAME_CLOSE_NOW);
        return 0;
    }

private:
    std::mutex mu_;
    std::vector<uint32_t> got_;
};

class HeadlessFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetCurrentLanguage(Language::English);
        std::string tmpl = (fs::temp_directory_path() / "qmv-frame-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        std::ofstream(dir_ + "/config.ini", std::ios::binary)
            << "[QMV Config]\r\nDetect Mode=1\r\nView Num=2\r\nPicture Only=0\r\n"
               "[QMV Device]\r\nCardsToBeTested=2,4\r\n";
        CreateSettingsStore(dir_ + "/config.ini").Load();
        out_ = ::open_memstream(&buf_, &len_);
    }
    void TearDown() override {
        ClearStationTables();
        DestroySettingsStore();
        std::fclose(out_);
        std::free(buf_);
        fs::remove_all(dir_);
    }
    std::shared_ptr<HeadlessFrame> Start(HeadlessOptions options) {
        options.startController = false;
        auto frame = MakeMsgThread<HeadlessFrame>(app_, out_, options);
        HeadlessFrame::RegisterViews(frame);
        EXPECT_TRUE(frame->Start());
        return frame;
    }
    std::string Out() {
        std::fflush(out_);
        return std::string(buf_, len_);
    }

    std::string dir_;
    StationApp app_{CommandLine{}};
    char* buf_ = nullptr;
    size_t len_ = 0;
    std::FILE* out_ = nullptr;
};

TEST_F(HeadlessFrameTest, EveryViewIsRegisteredAndServedInPostingOrder) {
    auto frame = Start(HeadlessOptions{});
    for (StationSlot slot : {StationSlot::MainFrame, StationSlot::DeviceTree,
                             StationSlot::ConfigView, StationSlot::SummaryPanel}) {
        EXPECT_NE(GetTarget(slot), nullptr);
    }
    for (int i = 0; i < kPanelCount; ++i) {
        EXPECT_NE(GetResultPanel(i), nullptr);
        EXPECT_NE(GetPicturePanel(i), nullptr);
    }
    // What the controller posts when it initialises the views.
    PostTo(StationSlot::MainFrame, WM_FRAME_VIEWS_INIT);
    PostTo(StationSlot::DeviceTree, WM_TREE_CLEAR);
    PostTo(StationSlot::SummaryPanel, WM_SUMMARY_BEGIN);
    for (int i = 0; i < kPanelCount; ++i) {
        GetResultPanel(i)->Post(WM_RESULT_BEGIN);
        GetPicturePanel(i)->Post(WM_PIC_CLEAR);
    }
    // A worker's test, interleaved with the tree and the summary.
    PostTo(StationSlot::DeviceTree, WM_TREE_ADD_HUB, 0, 0xA1);
    PostTo(StationSlot::DeviceTree, WM_TREE_ADD_PORT_ITEMS, 4, 0xA1);
    GetResultPanel(1)->Post(WM_RESULT_STEP, 41702);
    GetPicturePanel(1)->Post(WM_PIC_ADD, 2);
    GetResultPanel(1)->Post(WM_RESULT_ITEM_PASS, 41702);
    GetResultPanel(5)->Post(WM_RESULT_STEP, 41702);  // beyond View Num: hidden
    PostTo(StationSlot::MainFrame, WM_FRAME_PORT_WARNING, 6);
    PostTo(StationSlot::MainFrame, WM_FRAME_WARNING, 43813);
    GetResultPanel(1)->Post(WM_RESULT_PASS);
    PostTo(StationSlot::SummaryPanel, WM_SUMMARY_COUNT, 1);
    PostTo(StationSlot::MainFrame, WM_CLOSE);  // no controller: closes at once
    frame->Join();

    EXPECT_EQ(frame->Tree().Roots().size(), 1u);
    EXPECT_EQ(frame->Tree().Roots()[0].children.size(), 4u);
    EXPECT_EQ(frame->PicturePanel(1).Pictures().size(), 1u);
    EXPECT_EQ(frame->ResultPanel(5).Text().TextUtf8().find("Step"), std::string::npos);
    EXPECT_EQ(frame->Verdicts(), 1);
    const std::string out = Out();
    const auto at = [&](const std::string& text) {
        const size_t pos = out.find(text);
        EXPECT_NE(pos, std::string::npos) << text << "\n" << out;
        return pos;
    };
    const size_t config = at("[config] 1 Check Card:\n[config]   SD\n[config]   xD\n");
    const size_t step =
        at("[1]  - Step 01 - Check SD Card\n[pic 1] step 1 (SD)\n"
           "[1]  - Pass 01 - Check SD Card Pass.\n");
    const size_t warning = at("[frame] This HUB Port(6) is Not Available!\n[frame] Time Out!\n");
    const size_t verdict = at("[1]  --- Test Pass. ---\n");
    const size_t summary = at("[summary] --- PASS:0001 --- FAIL:0000 ---\n");
    EXPECT_LT(step, warning);
    EXPECT_LT(warning, verdict);
    EXPECT_LT(verdict, summary);
    EXPECT_LT(config, summary);
    EXPECT_EQ(out.find("[5]"), std::string::npos);
    EXPECT_EQ(GetTarget(StationSlot::MainFrame), nullptr);
}

TEST_F(HeadlessFrameTest, ClosesThroughTheControllerAfterTheLastVerdict) {
    auto controller = MakeMsgThread<RecordingController>();
    RegisterTarget(StationSlot::Controller, controller);
    ASSERT_TRUE(controller->Start());
    HeadlessOptions options;
    options.maxReaders = 2;
    options.quiet = true;
    auto frame = Start(options);
    GetResultPanel(0)->Post(WM_RESULT_PASS);
    PostTo(StationSlot::MainFrame, WM_FRAME_RESTART);
    // A test the restart stopped is shown, but is no verdict.
    GetResultPanel(1)->Post(WM_RESULT_FAIL, 0, kResultStopped);
    GetResultPanel(1)->Post(WM_RESULT_FAIL);
    // The last verdict drains the station; the frame ends only after the
    // controller's exit has told it to.
    frame->Join();
    controller->Join();
    EXPECT_EQ(controller->Received(),
              (std::vector<uint32_t>{WM_QMV_STOP, WM_QMV_RESTART, WM_QMV_DRAIN}));
    EXPECT_EQ(GetTarget(StationSlot::Controller), nullptr);
    const std::string out = Out();
    EXPECT_EQ(out.rfind("[0] --- Test Pass. ---\n[1] *** Test Fail!!! ***\n"
                        "[1] *** Test Fail!!! ***\n",
                        0),
              0u)
        << out;
    EXPECT_EQ(out.find("Restarting"), std::string::npos);  // quiet
}

TEST_F(HeadlessFrameTest, TheRunTimeEndsTheStationInStationTime) {
    HeadlessOptions options;
    options.durationSeconds = 0.05;
    auto frame = Start(options);
    frame->Join();
    EXPECT_NE(Out().find("Run time over; closing."), std::string::npos) << Out();
}

}  // namespace
}  // namespace qmv
