// What a main frame does with the station engine: the reader library and the
// controller at its creation, the close sequence, and the library freed once
// the controller has ended.

#include "app/StationRuntime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ControllerTestSupport.h"
#include "app/QmvThread.h"
#include "engine/UcrMpThread.h"
#include "platform/FrameText.h"
#include "platform/Messages.h"
#include "platform/MsgThread.h"
#include "reader/ResultMessages.h"

namespace qmv::ctltest {
namespace {

using test::Eventually;

class Runtime : public SimStation {
protected:
    void SetUp() override {
        SimStation::SetUp();
        StationClock::SetScale(20.0);
        settings.m_mode.m_nViewNum = 2;
        options.libraryDir = QMV_SIM_LIB_DIR;
    }
    void TearDown() override {
        runtime.reset();
        SimStation::TearDown();
    }

    static bool WorkersUp() {
        for (int i = 0; i < kPanelCount; ++i) {
            if (!GetWorker(i)) {
                return false;
            }
        }
        return true;
    }
    static bool WorkersGone() {
        for (int i = 0; i < kPanelCount; ++i) {
            if (GetWorker(i)) {
                return false;
            }
        }
        return GetTarget(StationSlot::Robot) == nullptr;
    }

    StationRuntime::Options options;
    std::unique_ptr<StationRuntime> runtime = std::make_unique<StationRuntime>();
};

TEST_F(Runtime, StartBindsTheLibraryAndRegistersTheController) {
    ASSERT_EQ(g_pZuLib, nullptr);
    ASSERT_TRUE(runtime->Start(settings, options));
    ASSERT_NE(g_pZuLib, nullptr);
    EXPECT_NE(g_pZuLib->m_hModule, nullptr);
    EXPECT_NE(g_pZuLib->ZUOpenVklUsbStor, nullptr);
    const auto ctl = runtime->Controller();
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(GetTarget(StationSlot::Controller), ctl);
    EXPECT_FALSE(runtime->Start(settings, options));  // one controller per station
    ASSERT_TRUE(Eventually([&] { return WorkersUp(); }));

    runtime->End();
    EXPECT_FALSE(runtime->IsStarted());
    EXPECT_EQ(runtime->Controller(), nullptr);
    EXPECT_EQ(g_pZuLib, nullptr);
    EXPECT_EQ(GetTarget(StationSlot::Controller), nullptr);
    EXPECT_TRUE(ctl->HasEnded());
    EXPECT_TRUE(WorkersGone());
    EXPECT_EQ(ctl->ThreadFlag().ThreadCount(), 0);
    EXPECT_EQ(views.frame->Count(WM_FRAME_CLOSE_NOW), 1u);
    runtime->End();  // nothing left to stop
}

TEST_F(Runtime, WithoutALibraryTheStationRunsAllTheSame) {
    options.libraryDir = stationDir_;  // holds no reader library
    ASSERT_TRUE(runtime->Start(settings, options));
    ASSERT_NE(g_pZuLib, nullptr);
    EXPECT_EQ(g_pZuLib->m_hModule, nullptr);
    EXPECT_EQ(g_pZuLib->ZUClose, nullptr);
    EXPECT_TRUE(Eventually([&] { return WorkersUp(); }));
    runtime.reset();  // the frame goes away: everything ends with it
    EXPECT_EQ(g_pZuLib, nullptr);
    EXPECT_TRUE(WorkersGone());
}

// A quick format whose label the format tools refuse would fail every card:
// the start says so on the frame, before the first reader.
TEST_F(Runtime, AFormatLabelThatCannotBeUsedIsSaidAtStart) {
    const struct {
        int32_t quickFormat;
        std::string label;
        bool said;
    } cases[] = {
        {1, "QMV CARD_01", false},   {1, "", false},
        {0, "NOT*USED", false},      {1, "CARD*1", true},
        {1, "LONGER-THAN-11", true}, {1, " LEAD", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        views.frame->Clear();
        settings.m_cardTests.m_bQuickFormat = c.quickFormat;
        settings.m_cardTests.m_strFormatLabel = c.label;
        runtime = std::make_unique<StationRuntime>();
        ASSERT_TRUE(runtime->Start(settings, options));
        runtime->End();
        const std::vector<Msg> texts = views.frame->Of(WM_FRAME_TEXT_WARNING);
        ASSERT_EQ(texts.size(), c.said ? 1u : 0u);
        if (c.said) {
            EXPECT_EQ(texts[0].Text(),
                      "FormatLabel \"" + c.label +
                          "\" cannot be a volume label, so Quick Format would fail every card. "
                          "A volume label has at most 11 characters: ASCII letters, digits, "
                          "blanks and punctuation other than * ? . , ; : / \\ | + = < > [ ] \", "
                          "and it does not begin with a blank.");
        }
    }
}

// The close sequence of a main frame: a close request quits the controller,
// whose end stops the station and posts WM_FRAME_CLOSE_NOW; only that closes
// the frame, after the runtime has let go of the controller and the library.
TEST_F(Runtime, CloseSequenceEndsTheStationBeforeTheFrame) {
    Plug(3);
    test::Journal seen;
    bool libraryGoneAtClose = false;
    bool workersGoneAtClose = false;
    auto frame = std::make_shared<FunctionThread>([&](const Msg& m) {
        seen.Add(m);
        if (m.message == WM_CLOSE) {
            if (TargetPtr controller = GetTarget(StationSlot::Controller)) {
                controller->Post(WM_QUIT);
            }
        } else if (m.message == WM_FRAME_CLOSE_NOW) {
            runtime->End();
            libraryGoneAtClose = g_pZuLib == nullptr;
            workersGoneAtClose = WorkersGone();
            RegisterTarget(StationSlot::MainFrame, nullptr);
        }
    });
    RegisterTarget(StationSlot::MainFrame, frame);
    ASSERT_TRUE(frame->Start());
    ASSERT_TRUE(runtime->Start(settings, options));
    ASSERT_TRUE(Eventually([&] { return views.summary->Count(WM_SUMMARY_START_TIME) == 1; }));

    frame->Post(WM_CLOSE);
    ASSERT_TRUE(Eventually([&] { return seen.Count(WM_FRAME_CLOSE_NOW) == 1; }));
    frame->QuitAndJoin();
    EXPECT_TRUE(libraryGoneAtClose);
    EXPECT_TRUE(workersGoneAtClose);
    EXPECT_FALSE(runtime->IsStarted());
    EXPECT_EQ(GetTarget(StationSlot::Controller), nullptr);
    // The views heard the station start and nothing after the frame's end.
    EXPECT_EQ(seen.Messages().front(), WM_FRAME_VIEWS_INIT);
}

TEST_F(Runtime, StopEndsAControllerThatStillWaitsForItsViews) {
    ClearStationTables();
    ASSERT_TRUE(runtime->Start(settings, options));
    const auto ctl = runtime->Controller();
    runtime->End();
    EXPECT_TRUE(ctl->HasEnded());
    EXPECT_EQ(g_pZuLib, nullptr);
}

// The configuration sheet's hand-over, as the window does it, while readers
// are tested: stop, wait for WM_FRAME_STOPPED, change the live settings,
// take the numbers issued, restart with the changed settings. The live
// settings are this (the user-interface) thread's alone: the controller and
// its workers never touch them (the ThreadSanitizer stage runs this test).
TEST_F(Runtime, TheSheetsHandOverLeavesTheLiveSettingsToTheirThread) {
    Plug(1);
    Plug(2);
    ASSERT_TRUE(runtime->Start(settings, options));
    const auto ctl = runtime->Controller();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // A worker has taken its reader (and keeps asking the tree for it).
        ASSERT_TRUE(Eventually([&] {
            const auto pictures = views.results[0]->Of(WM_RESULT_PICTURE);
            return std::any_of(pictures.begin(), pictures.end(),
                               [](const Msg& m) { return m.wParam == kPictureNone; });
        }));
        const size_t stopped = views.frame->Count(WM_FRAME_STOPPED);
        ctl->Post(WM_QMV_STOP);
        ASSERT_TRUE(Eventually([&] { return views.frame->Count(WM_FRAME_STOPPED) > stopped; }));
        // What the sheet does.
        runtime->CopyIssuedSerials();
        settings.m_mode.m_nViewNum = round % 2 == 0 ? 4 : 2;
        settings.m_cardTests.m_nWaitTime = static_cast<uint8_t>(200 + round);
        settings.m_mode.m_strOperatorId = "op-" + std::to_string(round);
        runtime->SettingsChanged();
        views.results[0]->Clear();
        ctl->Post(WM_QMV_RESTART);
    }
    runtime->End();
    EXPECT_EQ(settings.m_mode.m_strOperatorId, "op-3");
    EXPECT_EQ(settings.m_cardTests.m_nWaitTime, 203);
    // The last run took the settings of the last change.
    EXPECT_EQ(ctl->RunSettings().m_mode.m_strOperatorId, "op-3");
}

}  // namespace
}  // namespace qmv::ctltest
