// Reader dispatch and the worker pool on a simulated line, poll by poll. The
// workers are not started: the test plays their side of the hand-over
// (taking a reader sets the busy event, becoming idle resets it), so every
// step is decided by the controller alone.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ControllerTestSupport.h"
#include "app/QmvThread.h"
#include "engine/UcrMpThread.h"
#include "platform/Messages.h"

namespace qmv::ctltest {
namespace {

class Dispatch : public SimStation {
protected:
    void SetUp() override {
        SimStation::SetUp();
        ctl = MakeMsgThread<CQmvThread>(settings, &lib);
        for (int i = 0; i < kPanelCount; ++i) {
            WorkerParams p;
            p.index = i;
            p.threadFlag = &ctl->ThreadFlag();
            p.lib = &lib;
            p.resultPanel = views.results[static_cast<size_t>(i)];
            p.picturePanel = views.pictures[static_cast<size_t>(i)];
            p.settings = &ctl->RunSettings();
            auto w = MakeMsgThread<CUcrMpThread>(p);
            w->BusyEvent().Reset();  // idle, as after its first restart
            ctl->SetWorker(i, w);
        }
    }
    void TearDown() override {
        ctl.reset();
        SimStation::TearDown();
    }

    CUcrMpThread& W(int i) { return *ctl->Worker(i); }
    bool Started(int i) { return W(i).StartEvent().IsSet(); }
    CDevInfo Record(int i) { return W(i).DevRecordNow(); }
    // A worker that reset its reader waits for it with the instance cleared.
    void ClearInstance(int i) {
        CDevInfo rec = W(i).DevRecordNow();
        rec.m_devInst = 0;
        W(i).SetDevRecord(rec);
    }
    // The workers whose start event is set.
    std::vector<int> StartedWorkers() {
        std::vector<int> out;
        for (int i = 0; i < kPanelCount; ++i) {
            if (Started(i)) {
                out.push_back(i);
            }
        }
        return out;
    }
    // What a worker does when it is done with its reader: clear the record,
    // then become idle.
    void Finish(int i) {
        W(i).SetDevRecord(CDevInfo{});
        W(i).BusyEvent().Reset();
    }
    void Polls(int n) {
        for (int i = 0; i < n; ++i) {
            ctl->UsbNormalPoll();
        }
    }

    std::shared_ptr<CQmvThread> ctl;
};

TEST_F(Dispatch, FewerThanThreeReadersTakeTheFirstIdleWorkersWhateverTheirPorts) {
    ctl->RunSettings().m_mode.m_nViewNum = 2;
    const DevInst r5 = Plug(5);
    const DevInst r7 = Plug(7);
    const DevInst hub = Hubs().at(0).m_devInst;
    ctl->UsbNormalPoll();

    EXPECT_EQ(StartedWorkers(), (std::vector<int>{0, 1}));
    const CDevInfo w0 = Record(0);
    EXPECT_EQ(w0.m_devInst, r5);
    EXPECT_EQ(w0.m_iPort, 5);
    EXPECT_EQ(w0.m_topologyKey, 0x105u);
    EXPECT_EQ(w0.m_hubInst, hub);
    // The four fields, and the IDs for the reader's test record.
    EXPECT_EQ(w0.m_vid, 0x1A2B);
    EXPECT_NE(w0.m_pid, 0xFFFF);
    EXPECT_EQ(w0.m_nStorInterface, kDevByteNone);  // nothing more
    const CDevInfo w1 = Record(1);
    EXPECT_EQ(w1.m_devInst, r7);
    EXPECT_EQ(w1.m_iPort, 7);
    EXPECT_EQ(w1.m_topologyKey, 0x107u);

    // The test time starts for both panels; the tree shows the hub and its
    // seven ports; the frame has nothing to warn about.
    const auto starts = views.summary->Of(WM_SUMMARY_START_TIME);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].lParam, 0);
    EXPECT_EQ(starts[1].lParam, 1);
    EXPECT_TRUE(views.tree->Has(WM_TREE_ADD_HUB, 0, L(hub)));
    EXPECT_TRUE(views.tree->Has(WM_TREE_ADD_PORT_ITEMS, 7, L(hub)));
    EXPECT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 0u);
    ASSERT_EQ(ctl->KnownDevices().size(), 2u);
    EXPECT_EQ(ctl->KnownDevices()[0].m_nCountdown, 0);

    // Later polls find nothing new.
    W(0).BusyEvent().Set();
    W(1).BusyEvent().Set();
    const size_t before = views.Total();
    Polls(3);
    EXPECT_EQ(views.Total(), before);
}

TEST_F(Dispatch, APortBeyondTheReaderCountIsRefusedOnce) {
    ctl->RunSettings().m_mode.m_nViewNum = 4;
    const DevInst r6 = Plug(6);
    ctl->UsbNormalPoll();
    EXPECT_TRUE(StartedWorkers().empty());
    EXPECT_EQ(views.summary->Count(WM_SUMMARY_START_TIME), 0u);
    ASSERT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 1u);
    EXPECT_TRUE(views.frame->Has(WM_FRAME_PORT_WARNING, 6, 0));
    EXPECT_TRUE(views.tree->Has(WM_TREE_READER_PRESENT, 0x106, L(r6)));

    Polls(5);
    EXPECT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 1u);
    EXPECT_TRUE(StartedWorkers().empty());
}

TEST_F(Dispatch, AReaderOnTheBusyWorkersPortIsBoundOnceTheWorkerIsFree) {
    ctl->RunSettings().m_mode.m_nViewNum = 4;
    const DevInst a = Plug(2);
    ctl->UsbNormalPoll();
    ASSERT_EQ(StartedWorkers(), (std::vector<int>{1}));
    W(1).BusyEvent().Set();  // the worker takes the reader

    // The reader goes: its worker's start event is reset, and the tree
    // hears of it from the worker, not from the controller.
    Unplug(2);
    ctl->UsbNormalPoll();
    EXPECT_FALSE(Started(1));
    EXPECT_EQ(views.tree->Count(WM_TREE_READER_ABSENT), 0u);

    // The next reader comes before the worker has finished with the last:
    // it waits, shown in the tree, without a warning.
    const DevInst b = Plug(2);
    ASSERT_EQ(a, b);  // same port, same device node
    Polls(3);
    EXPECT_FALSE(Started(1));
    EXPECT_TRUE(views.tree->Has(WM_TREE_READER_PRESENT, 0x102, L(b)));
    EXPECT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 0u);

    // Once the worker is free, the next poll hands the reader over.
    Finish(1);
    ctl->UsbNormalPoll();
    EXPECT_EQ(StartedWorkers(), (std::vector<int>{1}));
    EXPECT_EQ(Record(1).m_devInst, b);
    EXPECT_EQ(views.summary->Count(WM_SUMMARY_START_TIME), 2u);
    EXPECT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 0u);
}

// More readers than positions: a reader that finds every worker testing
// waits; after a while the frame says its port is not available, and it is
// still tested once a worker is free.
TEST_F(Dispatch, AReaderWaitingLongForAWorkerIsWarnedAboutOnceAndStillBound) {
    ctl->RunSettings().m_mode.m_nViewNum = 2;
    Plug(1);
    Plug(2);
    ctl->UsbNormalPoll();
    ASSERT_EQ(StartedWorkers(), (std::vector<int>{0, 1}));
    W(0).BusyEvent().Set();
    W(1).BusyEvent().Set();
    const DevInst third = Plug(5);
    Polls(DeviceWatch::kWaitWarnPolls);
    EXPECT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 0u);
    ctl->UsbNormalPoll();
    EXPECT_TRUE(views.frame->Has(WM_FRAME_PORT_WARNING, 5, 0));
    Polls(3);
    EXPECT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 1u);

    Unplug(1);
    ctl->UsbNormalPoll();  // releases worker 0
    W(0).StartEvent().Reset();
    Finish(0);
    ctl->UsbNormalPoll();
    EXPECT_EQ(Record(0).m_devInst, third);
    EXPECT_TRUE(Started(0));
}

// A reader that leaves the bus and comes back under a new device number
// while its worker tests it (its reset) stays with its worker.
TEST_F(Dispatch, AReaderBackUnderANewNumberDuringItsTestKeepsItsWorker) {
    ctl->RunSettings().m_mode.m_nViewNum = 4;
    Plug(3);
    ctl->UsbNormalPoll();
    ASSERT_EQ(StartedWorkers(), (std::vector<int>{2}));
    W(2).BusyEvent().Set();
    ASSERT_TRUE(W(2).HasReaderInTest());
    const uint32_t before = ctl->KnownDevices().at(0).m_nDevnum;
    ASSERT_NE(before, 0u);
    Unplug(3);
    Plug(3);
    Polls(2);
    EXPECT_EQ(StartedWorkers(), (std::vector<int>{2}));
    EXPECT_EQ(views.summary->Count(WM_SUMMARY_START_TIME), 1u);
    ASSERT_EQ(ctl->KnownDevices().size(), 1u);
    EXPECT_NE(ctl->KnownDevices()[0].m_nDevnum, before);
}

// A device that shows the maker's units only once its driver has loaded:
// here a reader with foreign IDs whose unit openers fail a number of times.
TEST_F(Dispatch, ADeviceIsProbedAgainAtItsSecondAndSixthPoll) {
    struct Case {
        int failures;
        int boundAtPoll;  // 0: never
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{2, 6}, Case{3, 0}}) {
        SCOPED_TRACE(c.failures);
        ctl->RunSettings().m_mode.m_nViewNum = 1;
        ctl->ResetDeviceWatch();
        W(0).StartEvent().Reset();
        const DevInst inst = Plug(3, 0x0BDA, 0x0129);
        for (const char* op : {"ZUOpenVklUsbStor", "ZUOpenVklUsbDisk"}) {
            sim::FaultSpec f;
            f.fail = c.failures;
            if (c.failures > 0) {
                ASSERT_EQ(model.SetFault({1, 3, 0}, op, f), "");
            }
        }
        views.Clear();
        int boundAt = 0;
        for (int poll = 1; poll <= 24 && boundAt == 0; ++poll) {
            ctl->UsbNormalPoll();
            if (Started(0)) {
                boundAt = poll;
            }
        }
        EXPECT_EQ(boundAt, c.boundAtPoll);
        // First seen as a foreign device unless it identified at once.
        EXPECT_EQ(views.tree->Has(WM_TREE_USB_DEVICE, 0x103, L(inst)), c.failures > 0);
        ASSERT_EQ(ctl->KnownDevices().size(), 1u);
        EXPECT_EQ(ctl->KnownDevices()[0].m_nCountdown, 0);
        Unplug(3);
    }
}

TEST_F(Dispatch, PollsRestWhileAWorkerResetsItsReader) {
    ctl->RunSettings().m_mode.m_nViewNum = 1;
    Plug(1);
    StationControl& control = *ctl;
    control.IncrementResetCount();
    control.IncrementResetCount();
    EXPECT_EQ(control.ResetCount(), 2);
    Polls(3);
    EXPECT_EQ(views.Total(), 0u);
    EXPECT_TRUE(StartedWorkers().empty());

    control.DecrementResetCount();
    ctl->UsbNormalPoll();
    EXPECT_EQ(views.Total(), 0u);
    control.DecrementResetCount();
    ctl->UsbNormalPoll();
    EXPECT_EQ(StartedWorkers(), (std::vector<int>{0}));

    // A restart forgets a count left behind.
    control.IncrementResetCount();
    ctl->ResetDeviceWatch();
    EXPECT_EQ(control.ResetCount(), 0);
}

TEST_F(Dispatch, ASnapshotThatCannotBeTakenRefusesTheReader) {
    ctl->RunSettings().m_mode.m_nViewNum = 2;
    ctl->Issuer().m_bCheckEfuse = 1;  // without an EFUSE image
    const DevInst r = Plug(4);
    ctl->UsbNormalPoll();
    EXPECT_TRUE(StartedWorkers().empty());
    EXPECT_TRUE(views.frame->Has(WM_FRAME_WARNING, 42801, 0));
    EXPECT_TRUE(views.frame->Has(WM_FRAME_PORT_WARNING, 4, 0));
    EXPECT_TRUE(views.tree->Has(WM_TREE_READER_PRESENT, 0x104, L(r)));
    EXPECT_EQ(Record(0).m_devInst, 0u);
}

TEST_F(Dispatch, HubsAppearInTheTreeWithTheirPortsAndDisappearFromIt) {
    ctl->RunSettings().m_mode.m_nViewNum = 1;
    int number = 0;
    ASSERT_EQ(model.AddHub(1, 3, 4, false, &number), "");
    ctl->UsbNormalPoll();
    const DevList hubs = Hubs();
    ASSERT_EQ(hubs.size(), 2u);
    EXPECT_TRUE(views.tree->Has(WM_TREE_ADD_HUB, 0, L(hubs[0].m_devInst)));
    EXPECT_TRUE(views.tree->Has(WM_TREE_ADD_PORT_ITEMS, 7, L(hubs[0].m_devInst)));
    EXPECT_TRUE(views.tree->Has(WM_TREE_ADD_PORT_ITEMS, 4, L(hubs[1].m_devInst)));
    EXPECT_EQ(ctl->KnownHubs().size(), 2u);

    // The same line without the external hub (a second world whose root
    // hub sits at the same place).
    simtest::TempWorld other;
    ASSERT_EQ(sim::World::Create(other.Dir(), 1, 7, false, kScale), "");
    SetSysfsRoot(other.Sys());
    views.Clear();
    ctl->UsbNormalPoll();
    EXPECT_EQ(views.tree->All().size(), 1u);
    EXPECT_TRUE(views.tree->Has(WM_TREE_REMOVE_HUB, 0, L(hubs[1].m_devInst)));
    EXPECT_EQ(ctl->KnownHubs(), (std::vector<DevInst>{hubs[0].m_devInst}));
}

TEST_F(Dispatch, PcieReadersHavePortFFAndNeedFewerThanThreeReaders) {
    ctl->RunSettings().m_mode.m_nPhyType = 1;
    const DevInst r = PlugPcie(2);
    for (const int viewNum : {2, 3}) {
        SCOPED_TRACE(viewNum);
        ctl->RunSettings().m_mode.m_nViewNum = viewNum;
        ctl->ResetDeviceWatch();
        views.Clear();
        ctl->PcieViewInfo();
        if (viewNum == 2) {
            EXPECT_EQ(StartedWorkers(), (std::vector<int>{0}));
            const CDevInfo rec = Record(0);
            EXPECT_EQ(rec.m_devInst, r);
            EXPECT_EQ(rec.m_iPort, 0xFF);
            EXPECT_EQ(rec.m_topologyKey, r);
            EXPECT_EQ(views.frame->Count(WM_FRAME_PORT_WARNING), 0u);
            W(0).StartEvent().Reset();
            Finish(0);
        } else {
            EXPECT_TRUE(StartedWorkers().empty());
            EXPECT_TRUE(views.frame->Has(WM_FRAME_PORT_WARNING, 0xFF, 0));
            EXPECT_TRUE(views.tree->Has(WM_TREE_READER_PRESENT, r, L(r)));
        }
    }
    // The reader leaves: no worker serves it, so the tree is told.
    ASSERT_EQ(model.Unplug({0, 0, 2}), "");
    views.Clear();
    ctl->PcieViewInfo();
    EXPECT_TRUE(views.tree->Has(WM_TREE_READER_ABSENT, 0, L(r)));
}

TEST_F(Dispatch, SimpleAndRandomModesBindWorkerZeroOncePerRestart) {
    for (const int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        ctl->RunSettings().m_mode.m_nDetectMode = mode;
        ctl->RunSettings().m_mode.m_nViewNum = 1;
        ctl->ResetDeviceWatch();
        CDevInfo left;
        left.m_devInst = 0x1234;  // left over from an earlier reader
        W(0).SetDevRecord(left);
        // Without its picture panel worker 0 is not bound, and keeps its turn.
        RegisterPicturePanel(0, nullptr);
        ctl->SimplePoll();
        EXPECT_FALSE(Started(0));
        EXPECT_TRUE(ctl->SingleReaderBeginAllowed());
        RegisterPicturePanel(0, views.pictures[0]);

        ctl->SimplePoll();
        EXPECT_EQ(StartedWorkers(), (std::vector<int>{0}));
        EXPECT_EQ(Record(0), CDevInfo{});
        EXPECT_FALSE(ctl->SingleReaderBeginAllowed());

        // Even when it is idle again it keeps the reader until a restart.
        W(0).StartEvent().Reset();
        ctl->SimplePoll();
        EXPECT_FALSE(Started(0));
    }
}

TEST_F(Dispatch, IdleWorkerChoiceFollowsThePortFromThreeReadersOn) {
    struct Case {
        int viewNum;
        std::vector<int> busy;
        uint8_t port;
        int expected;  // worker index, -1: none
    };
    const Case cases[] = {
        {1, {}, 5, 0}, {1, {0}, 1, -1},   {2, {}, 7, 0},  {2, {0}, 7, 1},  {2, {0, 1}, 1, -1},
        {3, {}, 3, 2}, {3, {}, 4, -1},    {3, {}, 0, -1}, {4, {1}, 2, -1}, {4, {0}, 2, 1},
        {8, {}, 8, 7}, {8, {}, 0xFF, -1}, {9, {}, 8, 7},  {0, {}, 3, 0},   {2, {}, 0xFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "View Num " << c.viewNum << " port " << int(c.port));
        ctl->RunSettings().m_mode.m_nViewNum = c.viewNum;
        for (int i = 0; i < kPanelCount; ++i) {
            const bool busy = std::find(c.busy.begin(), c.busy.end(), i) != c.busy.end();
            busy ? W(i).BusyEvent().Set() : W(i).BusyEvent().Reset();
        }
        CUcrMpThread* w = ctl->GetIdleMpThread(c.port);
        EXPECT_EQ(w == nullptr ? -1 : w->Index(), c.expected);
    }
    // A worker with its start event set is not idle either.
    ctl->RunSettings().m_mode.m_nViewNum = 2;
    W(0).BusyEvent().Reset();
    W(0).StartEvent().Set();
    EXPECT_EQ(ctl->GetIdleMpThread(1), &W(1));
}

TEST_F(Dispatch, ReEnumerationRebindsTheReaderByItsPosition) {
    ctl->RunSettings().m_mode.m_nViewNum = 2;
    const DevInst r1 = Plug(1);
    const DevInst r3 = Plug(3);
    ctl->UsbNormalPoll();
    ASSERT_EQ(Record(0).m_devInst, r1);
    ASSERT_EQ(Record(1).m_devInst, r3);

    // The worker reset its reader and waits for it with its instance cleared.
    ClearInstance(1);
    ctl->OnDeviceReEnum(0x103, r3);
    EXPECT_EQ(ctl->LastReEnumAttempts(), 1);
    EXPECT_TRUE(views.tree->Has(WM_TREE_REKEY, r3, L(r3)));
    EXPECT_EQ(Record(1).m_devInst, r3);
    EXPECT_EQ(Record(0).m_devInst, r1);

    // Back under another instance than the one the worker had: the known
    // entry follows the reader, so the next poll neither releases nor binds.
    ClearInstance(1);
    ctl->OnDeviceReEnum(0x103, r1);
    EXPECT_TRUE(views.tree->Has(WM_TREE_REKEY, r1, L(r3)));
    EXPECT_EQ(Record(1).m_devInst, r3);
    std::vector<DevInst> known;
    for (const auto& k : ctl->KnownDevices()) {
        known.push_back(k.m_devInst);
    }
    EXPECT_EQ(known, (std::vector<DevInst>{r3, r3}));
}

TEST_F(Dispatch, ReEnumerationGivesUpSilentlyAfterSixtyFiveAttempts) {
    test::ScopedScale fast(20000.0);
    ctl->RunSettings().m_mode.m_nViewNum = 2;
    Plug(1);
    ctl->UsbNormalPoll();
    const DevInst bound = Record(0).m_devInst;
    views.Clear();
    ctl->OnDeviceReEnum(0x105, 0x1234);
    EXPECT_EQ(ctl->LastReEnumAttempts(), 65);
    EXPECT_EQ(views.Total(), 0u);
    EXPECT_EQ(Record(0).m_devInst, bound);
}

}  // namespace
}  // namespace qmv::ctltest
