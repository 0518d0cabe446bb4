// The result, picture, summary and configuration panels of the console
// station, driven by their messages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "FakeViewHost.h"
#include "log/StringTable.h"
#include "platform/Messages.h"
#include "views/ConfigSummary.h"
#include "views/PicturePanel.h"
#include "views/ResultPanel.h"
#include "views/SummaryPanel.h"
#include "views/ViewIds.h"

namespace qmv::views {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDate = " - 2012-05-02  09:30:15\n";

class ResultPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetCurrentLanguage(Language::English);
        std::string tmpl = (fs::temp_directory_path() / "qmv-panel-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        host_.settings.m_mode.m_nViewNum = 4;
        Send(WM_RESULT_BEGIN);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Send(uint32_t message, uintptr_t w = 0, intptr_t l = 0) {
        panel_.OnMessage(Msg{message, w, l}, host_);
    }

    std::string dir_;
    test::FakeViewHost host_;
    ResultPanelModel panel_{2};
};

TEST_F(ResultPanelTest, MessagesBuildTheText) {
    Send(WM_RESULT_STEP, 41702);
    Send(WM_RESULT_WAIT_PORT, 42521, 2);
    Send(WM_RESULT_COUNTDOWN, 7);
    Send(WM_RESULT_FIRMWARE, 0x8E22);
    panel_.OnMessage(Msg{WM_RESULT_SN, 0, 0, std::make_shared<const std::string>("SN000042")},
                     host_);
    Send(WM_RESULT_SPEED, 2000, 3000);
    Send(WM_RESULT_ITEM_FAIL, 41702);
    EXPECT_EQ(panel_.Text().TextUtf8(), std::string(kDate) +
                                            "\n - Step 01 - Check SD Card"
                                            "\n - Wait - Please Insert USB Reader at port 3 ... 07"
                                            "\n - FW Version : 8E22"
                                            "\n - Update SN : SN000042"
                                            "\n - Speed(R/W): 3000 KB/s, 2000 KB/s"
                                            "\n * Fail 01 * Check SD Card Fail!");
    // With two positions or fewer the prompt names no port.
    host_.settings.m_mode.m_nViewNum = 2;
    Send(WM_RESULT_WAIT_PORT, 42522, 1);
    EXPECT_TRUE(panel_.Text().TextUtf8().ends_with("\n - Wait - Please Remove USB Reader ... "));
}

TEST_F(ResultPanelTest, AHiddenPanelKeepsOnlyTheDateLine) {
    panel_.SetVisible(false);
    Send(WM_RESULT_BEGIN);
    Send(WM_RESULT_STEP, 41702);
    Send(WM_RESULT_WAIT, 41502);
    Send(WM_RESULT_PASS);
    EXPECT_EQ(panel_.Text().TextUtf8(), kDate);
    EXPECT_EQ(panel_.Picture(), ResultPanelModel::kPicturePass);
}

TEST_F(ResultPanelTest, PicturesFollowThePromptsAndTheVerdict) {
    EXPECT_EQ(panel_.Picture(), ResultPanelModel::kNoPicture);
    Send(WM_RESULT_PICTURE, 2);
    EXPECT_EQ(panel_.Picture(), 2);
    Send(WM_RESULT_PICTURE, 84);
    EXPECT_EQ(panel_.Picture(), 84);
    Send(WM_RESULT_FAIL);
    EXPECT_EQ(panel_.Picture(), ResultPanelModel::kPictureFail);
    Send(WM_RESULT_BEGIN);
    EXPECT_EQ(panel_.Picture(), ResultPanelModel::kNoPicture);
}

TEST_F(ResultPanelTest, TypedCharactersReachTheWorkerOnlyWhileItAsks) {
    Send(WM_CHAR, 'x');
    Send(WM_RESULT_INPUT_BEGIN);
    Send(WM_CHAR, 'A');
    Send(WM_CHAR, '\r');
    Send(WM_RESULT_INPUT_END);
    Send(WM_CHAR, 'y');
    EXPECT_EQ(host_.keys, (std::vector<std::pair<int, char16_t>>{{2, u'A'}, {2, u'\r'}}));
    // What the worker echoes is the barcode of the panel.
    Send(WM_RESULT_INPUT_BEGIN);
    Send(WM_RESULT_INPUT_CHAR, 'A');
    Send(WM_RESULT_INPUT_CHAR, '1');
    Send(WM_RESULT_BARCODE);
    EXPECT_TRUE(panel_.Text().TextUtf8().ends_with("\n - Barcode: A1"));
}

// The panel only shows a verdict: the detail log is the worker's, and the
// verdict message names it.
TEST_F(ResultPanelTest, TheVerdictShowsAndNamesTheWorkersDetailLog) {
    ModeSettings& a = host_.settings.m_mode;
    a.m_bFailLog = 1;
    a.m_strFailLogFile = dir_ + "/fail.log";
    a.m_strOperatorId = "OP1";
    Send(WM_RESULT_STEP, 41702);
    panel_.OnMessage(
        Msg{WM_RESULT_FAIL, 0, 0, std::make_shared<const std::string>(dir_ + "/fail_1.log")},
        host_);
    EXPECT_TRUE(panel_.Text().TextUtf8().ends_with(
        "\n\n *** Test Fail!!! ***\n --- Operater ID: OP1 ---\n"));
    EXPECT_EQ(panel_.Picture(), ResultPanelModel::kPictureFail);
    EXPECT_EQ(panel_.LastDetailLog(), dir_ + "/fail_1.log");
    EXPECT_TRUE(fs::is_empty(dir_));  // nothing written by the panel
    Send(WM_RESULT_BEGIN);
    EXPECT_EQ(panel_.LastDetailLog(), "");
}

// A Simple reader ends when its pictures are cleared after every step
// passed, a Random reader after any slot was marked.
TEST(PicturePanel, TheClearAfterTheMarksEndsAReader) {
    const struct {
        int32_t mode;
        std::vector<intptr_t> marks;  // of steps 0 and 1
        bool ends;
    } cases[] = {{0, {1, 1}, true}, {0, {1, 0}, false},  {0, {1}, false},   {2, {0}, true},
                 {2, {}, false},    {2, {1, 255}, true}, {1, {1, 1}, false}};
    for (const auto& c : cases) {
        PicturePanelModel view;
        view.OnMessage(Msg{WM_PIC_ADD, 2, 0});
        view.OnMessage(Msg{WM_PIC_ADD, 4, 0});
        for (size_t i = 0; i < c.marks.size(); ++i) {
            view.OnMessage(Msg{WM_PIC_MARK, c.mode == 2 ? 0 : i, c.marks[i]});
        }
        EXPECT_FALSE(view.EndsReader(c.mode, Msg{WM_PIC_MARK, 0, 1}));
        EXPECT_EQ(view.EndsReader(c.mode, Msg{WM_PIC_CLEAR, 0, 0}), c.ends) << c.mode;
    }
}

TEST(PicturePanel, StepPicturesAndTheirMarks) {
    PicturePanelModel view;
    using Pic = PicturePanelModel::CardPicture;
    using M = PicturePanelModel::Mark;
    for (uintptr_t n : {2u, 42u, 4u, 6u}) {
        view.OnMessage(Msg{WM_PIC_ADD, n, 0});
    }
    EXPECT_EQ(view.Pictures(), (std::vector<Pic>{{2, M::None}, {4, M::None}, {6, M::None}}));
    view.OnMessage(Msg{WM_PIC_MARK, 1, 0});
    view.OnMessage(Msg{WM_PIC_MARK, 0x100 + 2, 1});  // low 8 bits name the position
    view.OnMessage(Msg{WM_PIC_MARK, 0, 1});
    view.OnMessage(Msg{WM_PIC_MARK, 0, 255});  // a repeated step loses its mark
    view.OnMessage(Msg{WM_PIC_MARK, 3, 1});    // beyond the list
    view.OnMessage(Msg{WM_PIC_SET, 41, 0});
    view.OnMessage(Msg{WM_PIC_SET, 42, 1});
    view.OnMessage(Msg{WM_PIC_SET, 40, 9});
    EXPECT_EQ(view.Pictures(), (std::vector<Pic>{{41, M::None}, {4, M::Fail}, {6, M::Pass}}));
    view.OnMessage(Msg{WM_PIC_CLEAR, 0, 0});
    EXPECT_TRUE(view.Pictures().empty());
}

TEST(PicturePanel, GuidancePictureTable) {
    for (int n = -1; n <= 100; ++n) {
        const bool expected = (n >= 0 && n <= 25) || (n >= 42 && n <= 67) || (n >= 34 && n <= 41) ||
                              n == 28 || n == 29 || n == 70 || n == 71 || n == 85;
        EXPECT_EQ(HasGuidancePicture(n), expected) << n;
    }
}

TEST(SummaryPanel, CountsTimesAndAHiddenPanel) {
    SetCurrentLanguage(Language::English);
    test::FakeViewHost host;
    SummaryPanelModel view;
    view.SetVisible(false);  // Picture Only
    auto send = [&](uint32_t m, uintptr_t w = 0, intptr_t l = 0) {
        view.OnMessage(Msg{m, w, l}, host);
    };
    send(WM_SUMMARY_BEGIN);
    send(WM_SUMMARY_START_TIME, 1000, 3);
    send(WM_SUMMARY_COUNT, 1);
    send(WM_SUMMARY_END_TIME, 4000, 3);
    // The time line is redrawn by a post to itself, behind what is queued.
    ASSERT_EQ(host.toViews.size(), 1u);
    EXPECT_EQ(host.toViews[0], (test::Posted{kViewSummary, WM_SUMMARY_TIME, 0, 0}));
    send(WM_SUMMARY_TIME);
    send(WM_SUMMARY_END_TIME, 9000, 8);  // no such panel: times unchanged, line redrawn
    EXPECT_EQ(host.toViews.size(), 2u);
    EXPECT_TRUE(view.Summary().TextUtf8().empty());
    EXPECT_EQ(view.Summary().PassCount(), 1);
    const std::string shown = view.ConsoleSummary().TextUtf8();
    EXPECT_NE(shown.find("--- PASS:0001 --- FAIL:0000 ---"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("Time Elapsed (Last and Average): 03000 ms, 03000 ms")) << shown;
}

TEST(ConfigSummary, NumberedLinesOfWhatIsDone) {
    SetCurrentLanguage(Language::English);
    CStationSettings s;
    s.m_cardTests.m_cardList.clear();
    EXPECT_EQ(BuildConfigSummary(s), "");

    s.m_images.m_bUpdateFlash = 1;
    s.m_images.m_strFlashFile = "D:\\img\\fw_a.bin";
    s.m_images.m_bCheckEfuse = 1;  // a check alone lists nothing
    s.m_firmwareChecks.m_bCheckFw = 1;
    s.m_firmwareChecks.m_bCheckVidPid = 1;
    s.m_cardTests.m_cardList = {MakeCardTestEntry(CARD_SD), MakeCardTestEntry(CARD_XD)};
    EXPECT_EQ(BuildConfigSummary(s),
              "1 FF: fw_a.bin\r\n2 Check VIDPID/FW\r\n3 Check Card:\r\n  SD\r\n  xD\r\n");

    s.m_images.m_bUpdateEfuse = 1;
    s.m_images.m_strEfuseFile = "/img/ef.bin";
    s.m_firmwareChecks.m_bCheckMaxLun = 2;  // written by hand: no check line at all
    EXPECT_EQ(BuildConfigSummary(s),
              "1 EFUSE: ef.bin\r\n2 FF: fw_a.bin\r\n3 Check Card:\r\n  SD\r\n  xD\r\n");

    ConfigSummaryModel view;
    view.Refresh(s);
    EXPECT_EQ(view.Text(), BuildConfigSummary(s));
    view.SetVisible(false);
    view.Refresh(s);
    EXPECT_EQ(view.Text(), "");
}

}  // namespace
}  // namespace qmv::views
