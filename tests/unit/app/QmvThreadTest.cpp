// The controller thread as the station runs it: restart after every view has
// registered, the poll timer, stop, restart and quit with real workers and
// the robot thread on a simulated line.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "app/QmvThread.h"
#include "engine/ThreadFlag.h"
#include "engine/UcrMpThread.h"
#include "io/RobotThread.h"
#include "log/Trace.h"
#include "platform/Messages.h"

namespace qmv::ctltest {
namespace {

using test::Eventually;

class Controller : public SimStation {
protected:
    void SetUp() override {
        SimStation::SetUp();
        // Slow enough that new workers are ready well within a restart's wait
        // for them, even under a sanitizer.
        StationClock::SetScale(20.0);
        ::setenv("QMV_SIM_TIME_SCALE", "20", 1);
        TraceOpen(LOG_CAT_STATION);
        settings.m_mode.m_nViewNum = 2;
    }
    void TearDown() override {
        if (ctl) {
            ctl->PostQuit();
            ctl->Join();
            ctl.reset();
        }
        TraceClose();
        SimStation::TearDown();
    }

    void StartController() {
        ctl = MakeMsgThread<CQmvThread>(settings, &lib);
        RegisterTarget(StationSlot::Controller, ctl);
        ASSERT_TRUE(ctl->Start());
    }
    std::string Trace() const { return ReadTraceText(TraceFilePath()); }

    std::vector<std::shared_ptr<CUcrMpThread>> WorkersInTable() const {
        std::vector<std::shared_ptr<CUcrMpThread>> out;
        for (int i = 0; i < kPanelCount; ++i) {
            out.push_back(std::dynamic_pointer_cast<CUcrMpThread>(GetWorker(i)));
        }
        return out;
    }
    // Timer on, robot and eight workers in the tables and counted.
    bool Running() const {
        for (const auto& w : WorkersInTable()) {
            if (!w) {
                return false;
            }
        }
        return ctl->PollTimerId() != 0 && GetTarget(StationSlot::Robot) != nullptr &&
               ctl->ThreadFlag().ThreadCount() == kPanelCount + 1;
    }
    // No timer, no thread counted, none left in the tables.
    bool Stopped() const {
        for (const auto& w : WorkersInTable()) {
            if (w) {
                return false;
            }
        }
        return ctl->PollTimerId() == 0 && GetTarget(StationSlot::Robot) == nullptr &&
               ctl->ThreadFlag().ThreadCount() == 0;
    }

    std::shared_ptr<CQmvThread> ctl;
};

TEST_F(Controller, RestartWaitsForEveryViewThenInitialisesThem) {
    ClearStationTables();
    views.Register(/*allButOne=*/true);
    StartController();
    ASSERT_TRUE(Eventually([&] { return Trace().find("Wait UI") != std::string::npos; }));
    EXPECT_EQ(views.Total(), 0u);
    EXPECT_EQ(ctl->ThreadFlag().ThreadCount(), 0);
    EXPECT_EQ(ctl->PollTimerId(), 0u);
    EXPECT_EQ(GetWorker(0), nullptr);

    RegisterPicturePanel(kPanelCount - 1, views.pictures.back());
    ASSERT_TRUE(Eventually([&] { return Running(); }));
    EXPECT_EQ(views.frame->Count(WM_FRAME_VIEWS_INIT), 1u);
    EXPECT_EQ(views.tree->Count(WM_TREE_CLEAR), 1u);
    EXPECT_EQ(views.summary->Count(WM_SUMMARY_BEGIN), 1u);
    for (int i = 0; i < kPanelCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(views.results[static_cast<size_t>(i)]->Count(WM_RESULT_BEGIN), 1u);
        EXPECT_GE(views.pictures[static_cast<size_t>(i)]->Count(WM_PIC_CLEAR), 1u);
    }
    EXPECT_FALSE(ctl->ThreadFlag().IsStopRequested());
    EXPECT_TRUE(ctl->ThreadFlag().IsRunning(CThreadFlag::kRobotIndex));
    const std::string trace = Trace();
    for (int i = 0; i < kPanelCount; ++i) {
        EXPECT_NE(trace.find("Create MP " + std::to_string(i)), std::string::npos) << i;
    }
    // The robot thread heard that the station started.
    EXPECT_TRUE(Eventually([&] { return Trace().find("WM_ROBOT_COM_OPEN") != std::string::npos; }));
}

TEST_F(Controller, RestartAndStopDuringTestsNeverLeaveAThreadBehind) {
    Plug(5);
    Plug(7);
    StartController();
    ASSERT_TRUE(Eventually([&] { return Running(); }));
    // Both readers are handed over and their workers test them.
    ASSERT_TRUE(Eventually([&] { return views.summary->Count(WM_SUMMARY_START_TIME) == 2; }));
    const auto first = WorkersInTable();
    const auto firstRobot = GetTarget(StationSlot::Robot);

    // A restart while the workers run recreates every thread.
    ctl->Post(WM_QMV_RESTART);
    ASSERT_TRUE(Eventually([&] {
        const auto now = WorkersInTable();
        for (int i = 0; i < kPanelCount; ++i) {
            if (!now[static_cast<size_t>(i)] ||
                now[static_cast<size_t>(i)] == first[static_cast<size_t>(i)]) {
                return false;
            }
        }
        return Running() && GetTarget(StationSlot::Robot) != firstRobot;
    }));
    for (const auto& w : first) {
        EXPECT_TRUE(w->HasEnded());
    }
    EXPECT_EQ(views.frame->Count(WM_FRAME_VIEWS_INIT), 2u);
    // The readers are new to the restarted watch and are bound again.
    ASSERT_TRUE(Eventually([&] { return views.summary->Count(WM_SUMMARY_START_TIME) == 4; }));

    // Stop twice: the second finds nothing to stop and returns all the same.
    ctl->Post(WM_QMV_STOP);
    ctl->Post(WM_QMV_STOP);
    ctl->Post(WM_QMV_RESTART);
    ASSERT_TRUE(
        Eventually([&] { return views.frame->Count(WM_FRAME_VIEWS_INIT) == 3 && Running(); }));
    ctl->Post(WM_QMV_STOP);
    ASSERT_TRUE(Eventually([&] { return Stopped(); }));
    EXPECT_TRUE(ctl->ThreadFlag().IsStopRequested());
    // A stopped station hands nothing over and, with nothing changed on the
    // line, tells the tree nothing.
    const size_t treePosts = views.tree->Size();
    ctl->Post(WM_QMV_POLL);
    ctl->Post(WM_QMV_STOP);
    ASSERT_TRUE(Eventually([&] { return Stopped(); }));
    EXPECT_EQ(views.tree->Size(), treePosts);
}

// After Stop the frame hears that the station is stopped; a reader plugged in
// meanwhile is shown waiting and tested by the next restart as a new reader,
// one taken out leaves the tree; nothing is handed over before the restart.
TEST_F(Controller, AStoppedStationShowsReadersWaitingAndTestsThemAtTheRestart) {
    const DevInst before = Plug(2);
    StartController();
    ASSERT_TRUE(Eventually([&] { return views.summary->Count(WM_SUMMARY_START_TIME) == 1; }));
    ctl->Post(WM_QMV_STOP);
    ASSERT_TRUE(Eventually([&] { return views.frame->Count(WM_FRAME_STOPPED) == 1; }));
    EXPECT_TRUE(Stopped());
    const DevInst plugged = Plug(1);
    ASSERT_TRUE(Eventually([&] { return views.tree->Count(WM_TREE_READER_WAITING) == 1; }));
    const auto waiting = views.tree->Of(WM_TREE_READER_WAITING);
    EXPECT_EQ(waiting[0].wParam, 0x101u);
    EXPECT_EQ(static_cast<DevInst>(waiting[0].lParam), plugged);
    Unplug(2);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& m : views.tree->Of(WM_TREE_READER_ABSENT)) {
            if (static_cast<DevInst>(m.lParam) == before) {
                return true;
            }
        }
        return false;
    }));
    // Nothing was bound, and no port was refused, while stopped.
    EXPECT_EQ(views.summary->Count(WM_SUMMARY_START_TIME), 1u);
    EXPECT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 0u);
    EXPECT_EQ(views.tree->Count(WM_TREE_READER_WAITING), 1u);  // shown once

    ctl->Post(WM_QMV_RESTART);
    ASSERT_TRUE(Eventually([&] { return views.summary->Count(WM_SUMMARY_START_TIME) == 2; }));
    EXPECT_EQ(views.summary->Of(WM_SUMMARY_START_TIME).back().lParam, 0);  // port 1: worker 0
    // A new reader, not a retest of one tested before the restart.
    EXPECT_EQ(Trace().find("retest of a reader plugged in before the restart"), std::string::npos);
    EXPECT_EQ(views.frame->Count(WM_FRAME_STOPPED), 1u);
}

TEST_F(Controller, ThePollTimerBindsAndReleasesReaders) {
    StartController();
    // Plugged in once worker 0 waits for a reader (it asks for one).
    ASSERT_TRUE(Eventually([&] { return views.results[0]->Count(WM_RESULT_WAIT_PORT) > 0; }));
    const DevInst r = Plug(5);
    const auto w0 = WorkersInTable()[0];
    ASSERT_NE(w0, nullptr);
    // The start event is set last, once the record has been written.
    ASSERT_TRUE(Eventually([&] { return w0->StartEvent().IsSet(); }));
    const auto starts = views.summary->Of(WM_SUMMARY_START_TIME);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].lParam, 0);
    EXPECT_EQ(w0->DevRecordNow().m_devInst, r);
    EXPECT_EQ(w0->DevRecordNow().m_topologyKey, 0x105u);
    Unplug(5);
    EXPECT_TRUE(Eventually([&] { return !w0->StartEvent().IsSet(); }));
}

TEST_F(Controller, QuitStopsTheStationAndThenTellsTheFrame) {
    Plug(1);
    StartController();
    ASSERT_TRUE(Eventually([&] { return Running(); }));
    ctl->PostQuit();
    ASSERT_TRUE(Eventually([&] { return ctl->HasEnded(); }));
    ctl->Join();
    EXPECT_TRUE(Stopped());
    ASSERT_FALSE(views.frame->All().empty());
    EXPECT_EQ(views.frame->All().back().message, WM_FRAME_CLOSE_NOW);
    EXPECT_EQ(views.frame->Count(WM_FRAME_CLOSE_NOW), 1u);
}

TEST_F(Controller, QuitWhileWaitingForTheViewsEndsAtOnce) {
    ClearStationTables();
    RegisterTarget(StationSlot::MainFrame, views.frame);
    StartController();
    ASSERT_TRUE(Eventually([&] { return Trace().find("Wait UI") != std::string::npos; }));
    ctl->PostQuit();
    ASSERT_TRUE(Eventually([&] { return ctl->HasEnded(); }));
    EXPECT_EQ(views.frame->All().size(), 1u);
    EXPECT_EQ(views.frame->Count(WM_FRAME_CLOSE_NOW), 1u);
    EXPECT_EQ(ctl->ThreadFlag().ThreadCount(), 0);
}

}  // namespace
}  // namespace qmv::ctltest
