// A real worker on a simulated line: recording stand-ins for its result and
// picture panels, the device tree (which answers WM_TREE_FIND_READER), the
// summary panel and the robot thread; the test plays the controller (hand
// over, release) and an operator that answers the card prompts.

#include "engine/UcrMpThread.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "EngineTestSupport.h"
#include "config/StationSettings.h"
#include "engine/ThreadFlag.h"
#include "flow/FlowTexts.h"
#include "log/ResultText.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/StationTables.h"

namespace qmv::enginetest {
namespace {

constexpr int kPort = 3;
constexpr uintptr_t kTreeItemBase = 0x1000;

constexpr uint32_t kStepSd = IDS_CARD_STEP_BASE + CARD_SD;
constexpr uint32_t kStepXd = IDS_CARD_STEP_BASE + CARD_XD;
constexpr uint32_t kStepMsPro = IDS_CARD_STEP_BASE + CARD_MSPRO;
constexpr uint32_t kStepSdWp = IDS_CARD_STEP_BASE + CARD_SD_WP;

constexpr uint32_t kInsertSd = kPromptInsertBase + CARD_SD;
constexpr uint32_t kInsertXd = kPromptInsertBase + CARD_XD;
constexpr uint32_t kInsertMsPro = kPromptInsertBase + CARD_MSPRO;
constexpr uint32_t kInsertSdWp = kPromptInsertBase + CARD_SD_WP;
constexpr uint32_t kRemoveSdhc = kPromptRemoveBase + CARD_SDHC;

constexpr uintptr_t kDefaultFirmware = 0x8E22;

class WorkerOnTheLine : public SimLineFixture {
protected:
    void SetUp() override {
        SimLineFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        settings_.m_mode.m_nDetectMode = 1;
        settings_.m_mode.m_nViewNum = 1;
        settings_.m_mode.m_nPhyType = 0;
        settings_.m_cardTests.BuildCardList("2,4,6");
        RegisterTarget(StationSlot::DeviceTree, tree_);
        RegisterTarget(StationSlot::SummaryPanel, summary_);
        RegisterTarget(StationSlot::Robot, robot_);
        tree_->SetReaction([this](const Msg& msg) {
            if (msg.message == WM_TREE_FIND_READER && answerTree_) {
                if (TargetPtr worker = GetWorker(static_cast<int>(msg.lParam))) {
                    worker->Post(WM_MP_SET_TREE_ITEM, kTreeItemBase + msg.lParam, 0);
                }
            }
        });
        panel_->SetReaction([this](const Msg& msg) { op_.OnPost(msg); });
    }
    void TearDown() override {
        for (auto& w : workers_) {
            w->QuitAndJoin();
        }
        workers_.clear();
        ClearStationTables();
        SimLineFixture::TearDown();
    }

    // `start` false: the worker's thread is not started, and the test itself
    // may call what only the worker's thread calls.
    std::shared_ptr<CUcrMpThread> StartWorker(int index = 0, bool start = true) {
        WorkerParams params;
        params.index = index;
        params.threadFlag = &flag_;
        params.lib = &table_;
        params.resultPanel = index == 0 ? panel_ : std::make_shared<RecordingTarget>();
        params.picturePanel = index == 0 ? pictures_ : std::make_shared<RecordingTarget>();
        params.settings = &settings_;
        auto worker = MakeMsgThread<CUcrMpThread>(params);
        RegisterWorker(index, worker);
        if (start) {
            EXPECT_TRUE(worker->Start());
        }
        workers_.push_back(worker);
        return worker;
    }
    CUcrMpThread& Worker() { return *workers_.front(); }
    // Whatever cards the last test left in the reader.
    void RemoveAllCards() {
        sim::RemoveSpec spec;
        spec.all = true;
        model_.Remove({1, kPort, 0}, spec);  // nothing to remove is fine
    }

    // The controller's hand-over: snapshot, the four fields of the record,
    // the start event. `adjust` may change the snapshot before the start.
    void GiveReader(const std::string& id,
                    const std::function<void(CUcrMpConfig&)>& adjust = nullptr) {
        ASSERT_TRUE(Eventually([&] { return Worker().IsIdle(); }));
        const Placement p = PlacementOf(id);
        ASSERT_EQ(Worker().TakeSnapshot(settings_, settings_.m_images), 1);
        if (adjust) {
            Worker().AdjustSnapshot(adjust);
        }
        CDevInfo rec;
        rec.m_hubInst = p.hubInst;
        rec.m_devInst = p.devInst;
        rec.m_iPort = p.port;
        rec.m_topologyKey = p.key;
        Worker().HandOver(rec, false);
    }
    // The controller's poll after the reader has gone.
    void ReleaseReader() {
        Worker().StartEvent().Reset();
        ASSERT_TRUE(Eventually([&] { return Worker().IsIdle(); }));
    }
    bool WaitVerdict() {
        return Eventually(
            [&] { return panel_->Count(WM_RESULT_PASS) + panel_->Count(WM_RESULT_FAIL) > 0; });
    }
    // One whole test of the plugged reader: hand-over, verdict, release. The
    // step lines of that test.
    std::vector<Line> RunOnce(const std::string& id,
                              const std::function<void(CUcrMpConfig&)>& adjust = nullptr) {
        panel_->Clear();
        GiveReader(id, adjust);
        EXPECT_TRUE(WaitVerdict());
        const std::vector<Line> lines = StepLines(*panel_);
        ReleaseReader();
        return lines;
    }

    Operator op_{[this](const std::string& kind) { Insert(kPort, kind); },
                 [this](const std::string& kind) { Remove(kPort, kind); }};
    CThreadFlag flag_;
    CStationSettings settings_;
    bool answerTree_ = true;
    std::shared_ptr<RecordingTarget> panel_ = std::make_shared<RecordingTarget>();
    std::shared_ptr<RecordingTarget> pictures_ = std::make_shared<RecordingTarget>();
    std::shared_ptr<RecordingTarget> tree_ = std::make_shared<RecordingTarget>();
    std::shared_ptr<RecordingTarget> summary_ = std::make_shared<RecordingTarget>();
    std::shared_ptr<RecordingTarget> robot_ = std::make_shared<RecordingTarget>();
    std::vector<std::shared_ptr<CUcrMpThread>> workers_;
};

// The panel's text as the result panel renders these posts, from the last
// WM_RESULT_BEGIN on.
std::string Render(const RecordingTarget& panel) {
    CResultText text;
    std::tm now{};
    now.tm_year = 124;
    now.tm_mday = 1;
    for (const Msg& m : panel.Posts()) {
        const auto id = static_cast<uint32_t>(m.wParam);
        switch (m.message) {
            case WM_RESULT_BEGIN:
                text = CResultText{};
                text.Begin(now);
                break;
            case WM_RESULT_STEP:
                text.Step(id);
                break;
            case WM_RESULT_TEST:
                text.Test(id);
                break;
            case WM_RESULT_ERROR:
                text.Error(id);
                break;
            case WM_RESULT_WARNING:
                text.Warning(id);
                break;
            case WM_RESULT_ITEM_PASS:
                text.ItemPass(id);
                break;
            case WM_RESULT_ITEM_FAIL:
                text.ItemFail(id);
                break;
            case WM_RESULT_FIRMWARE:
                text.Firmware(id);
                break;
            case WM_RESULT_PASS:
            case WM_RESULT_FAIL:
                text.Verdict(m.message == WM_RESULT_PASS, false, "", "");
                break;
            default:
                break;
        }
    }
    return text.TextUtf8();
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// ------------------------------------------------------------ a whole test

TEST_F(WorkerOnTheLine, ADefaultReaderPassesTheDefaultCardList) {
    const std::string id = Plug(kPort);
    const Placement where = PlacementOf(id);
    StartWorker();
    ASSERT_TRUE(
        Eventually([&] { return panel_->Has(WM_RESULT_WAIT_PORT, IDS_INSERT_USB_READER); }));
    // The picture follows the prompt.
    EXPECT_TRUE(Eventually([&] { return panel_->Has(WM_RESULT_PICTURE, kPictureWaitReader); }));
    GiveReader(id);
    ASSERT_TRUE(WaitVerdict());
    // The test's last post: the tree, summary and robot have theirs too.
    ASSERT_TRUE(Eventually([&] { return summary_->Count(WM_SUMMARY_END_TIME) == 1; }));

    const std::vector<Line> expected = {
        {WM_RESULT_FIRMWARE, kDefaultFirmware},
        {WM_RESULT_STEP, kStepSd},
        {WM_RESULT_TEST, IDS_TEST_READ_WRITE},
        {WM_RESULT_ITEM_PASS, kStepSd},
        {WM_RESULT_STEP, kStepXd},
        {WM_RESULT_TEST, IDS_TEST_READ_WRITE},
        {WM_RESULT_ITEM_PASS, kStepXd},
        {WM_RESULT_STEP, kStepMsPro},
        {WM_RESULT_TEST, IDS_TEST_READ_WRITE},
        {WM_RESULT_ITEM_PASS, kStepMsPro},
        {WM_RESULT_PASS, 0},
    };
    EXPECT_EQ(StepLines(*panel_), expected);
    EXPECT_EQ(op_.Prompts(), (std::vector<uint32_t>{kInsertSd, kInsertXd, kInsertMsPro}));

    // The lines the operator reads.
    std::vector<std::string> shown;
    for (const std::string& line : SplitLines(Render(*panel_))) {
        if (!line.empty()) {
            shown.push_back(line);
        }
    }
    const std::vector<std::string> lines = {
        " - 2024-01-01  00:00:00",
        " - FW Version : 8E22",
        " - Step 01 - Check SD Card",
        " - Test 01 - Read/Write",
        " - Pass 01 - Check SD Card Pass.",
        " - Step 02 - Check xD Card",
        " - Test 02 - Read/Write",
        " - Pass 02 - Check xD Card Pass.",
        " - Step 03 - Check MSPRO Card",
        " - Test 03 - Read/Write",
        " - Pass 03 - Check MSPRO Card Pass.",
        " --- Test Pass. ---",
    };
    EXPECT_EQ(shown, lines);

    // Tree, summary and robot.
    const uintptr_t item = kTreeItemBase + 0;
    EXPECT_EQ(tree_->Filtered({WM_TREE_READER_PRESENT, WM_TREE_FIND_READER, WM_TREE_MARK_PASS,
                               WM_TREE_MARK_FAIL}),
              (std::vector<Line>{{WM_TREE_READER_PRESENT, where.key},
                                 {WM_TREE_FIND_READER, 0},
                                 {WM_TREE_MARK_PASS, item}}));
    EXPECT_EQ(tree_->Posts()[0].lParam, static_cast<intptr_t>(where.devInst));
    EXPECT_EQ(robot_->Filtered({WM_ROBOT_CLEAR_LOGS, WM_ROBOT_RESULT_LOG, WM_ROBOT_COM_SIGNAL}),
              (std::vector<Line>{{WM_ROBOT_CLEAR_LOGS, 0}, {WM_ROBOT_RESULT_LOG, 1}}));
    EXPECT_EQ(summary_->Of(WM_SUMMARY_COUNT), std::vector<uintptr_t>{1});
    EXPECT_EQ(g_nResultCode.load(), 0);

    // The operator is asked to take the reader away until the controller
    // sees it gone; then the worker is idle and the tree hears of it.
    ASSERT_TRUE(
        Eventually([&] { return panel_->Has(WM_RESULT_WAIT_PORT, IDS_REMOVE_USB_READER); }));
    EXPECT_FALSE(Worker().IsIdle());
    Unplug(kPort);
    ReleaseReader();
    ASSERT_TRUE(Eventually([&] { return tree_->Count(WM_TREE_READER_ABSENT) == 1; }));
    for (const Msg& m : tree_->Posts()) {
        if (m.message == WM_TREE_READER_ABSENT) {
            EXPECT_EQ(m.lParam, static_cast<intptr_t>(where.devInst));
        }
    }
    EXPECT_EQ(Worker().DevRecordNow(), CDevInfo{});
}

TEST_F(WorkerOnTheLine, ComPortSignalsNumberTheReadersPort) {
    settings_.m_rs232.m_bEnableRs232 = 1;
    const std::string id = Plug(kPort);
    StartWorker();
    const auto signals = [&] {
        return robot_->Filtered({WM_ROBOT_CLEAR_LOGS, WM_ROBOT_RESULT_LOG, WM_ROBOT_COM_SIGNAL});
    };
    RunOnce(id);
    // Port 3: 3 x (3 - 1) + 1 at the start, + 2 after each passed item.
    EXPECT_EQ(signals(), (std::vector<Line>{{WM_ROBOT_COM_SIGNAL, 7},
                                            {WM_ROBOT_CLEAR_LOGS, 0},
                                            {WM_ROBOT_COM_SIGNAL, 8},
                                            {WM_ROBOT_COM_SIGNAL, 8},
                                            {WM_ROBOT_COM_SIGNAL, 8},
                                            {WM_ROBOT_RESULT_LOG, 1}}));
    robot_->Clear();
    // A failed test ends with 3 x 3.
    settings_.m_cardTests.m_nWaitTime = 0;
    op_.Ignore(kInsertSd);
    RemoveAllCards();
    RunOnce(id);
    EXPECT_EQ(signals(), (std::vector<Line>{{WM_ROBOT_COM_SIGNAL, 7},
                                            {WM_ROBOT_CLEAR_LOGS, 0},
                                            {WM_ROBOT_COM_SIGNAL, 9},
                                            {WM_ROBOT_RESULT_LOG, 0}}));
}

// ------------------------------------------------------------ card waits

TEST_F(WorkerOnTheLine, AMissingCardTimesOut) {
    settings_.m_cardTests.m_nWaitTime = 1;
    op_.Ignore(kInsertSd);
    const std::string id = Plug(kPort);
    StartWorker();
    const std::vector<Line> lines = RunOnce(id);
    EXPECT_EQ(lines, (std::vector<Line>{{WM_RESULT_FIRMWARE, kDefaultFirmware},
                                        {WM_RESULT_STEP, kStepSd},
                                        {WM_RESULT_ERROR, IDS_TIME_OUT},
                                        {WM_RESULT_ITEM_FAIL, kStepSd},
                                        {WM_RESULT_FAIL, 0}}));
    // One second of countdown: 1, 0.
    EXPECT_EQ(panel_->Of(WM_RESULT_COUNTDOWN), (std::vector<uintptr_t>{1, 0}));
    // The error line came first and wins over the failed step.
    EXPECT_EQ(g_nResultCode.load(), static_cast<int32_t>(IDS_TIME_OUT));
    EXPECT_TRUE(tree_->Has(WM_TREE_MARK_FAIL, kTreeItemBase));
    EXPECT_EQ(summary_->Of(WM_SUMMARY_COUNT), std::vector<uintptr_t>{0});
}

// The detail log is made from the committed record on the worker's thread:
// on disk before the panel hears of the verdict, which names it; the robot
// thread is given the result code the verdict left.
TEST_F(WorkerOnTheLine, TheDetailLogIsWrittenBeforeTheVerdictIsShown) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-logs-XXXXXX").string();
    const std::string logs = ::mkdtemp(tmpl.data());
    settings_.m_cardTests.m_nWaitTime = 1;
    settings_.m_mode.m_bFailLog = 1;
    settings_.m_mode.m_strFailLogFile = logs + "/fail.log";
    op_.Ignore(kInsertSd);
    std::string named;
    std::string onDisk;
    panel_->SetReaction([&](const Msg& msg) {
        op_.OnPost(msg);
        if (msg.message == WM_RESULT_FAIL) {
            named = msg.Text();
            std::ifstream in(named, std::ios::binary);
            onDisk.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    });
    const std::string id = Plug(kPort);
    StartWorker();
    RunOnce(id);
    EXPECT_TRUE(named.starts_with(logs + "/fail_")) << named;
    EXPECT_TRUE(
        onDisk.ends_with(" * Fail 01 * Check SD Card Fail!\r\n\r\n *** Test Fail!!! ***\r\n"))
        << onDisk;
    ASSERT_TRUE(Eventually([&] { return robot_->Count(WM_ROBOT_RESULT_LOG) == 1; }));
    const Msg log = robot_->Posts().back();
    EXPECT_EQ(log.wParam, 0u);
    EXPECT_EQ(log.lParam, static_cast<intptr_t>(IDS_TIME_OUT));
    std::filesystem::remove_all(logs);
}

TEST_F(WorkerOnTheLine, WrongCardsAreAskedOutAgain) {
    struct Case {
        const char* name;
        int32_t detailCardType;
        int wrongCards;  // SDHC cards offered for the SD item
        bool pass;
        size_t warnings;
    };
    const Case cases[] = {
        {"one wrong card, then the right one", 1, 1, true, 1},
        {"two wrong cards end the wait", 1, 2, false, 2},
        {"without detail types SDHC is an SD card", 0, 1, true, 0},
    };
    const std::string id = Plug(kPort);
    StartWorker();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAllCards();
        settings_.m_cardTests.m_nWaitTime = 20;
        settings_.m_cardTests.m_bDetailCardType = c.detailCardType;
        for (int i = 0; i < c.wrongCards; ++i) {
            op_.On(kInsertSd, [this] { Insert(kPort, "SDHC"); });
        }
        g_nResultCode.store(0);
        const std::vector<Line> lines = RunOnce(id);
        EXPECT_EQ(panel_->Count(WM_RESULT_WARNING), c.warnings);
        EXPECT_EQ(panel_->Of(WM_RESULT_WARNING),
                  std::vector<uintptr_t>(c.warnings, IDS_CARD_TYPE_WRONG));
        EXPECT_EQ(panel_->Count(WM_RESULT_PASS), c.pass ? 1u : 0u);
        if (c.pass) {
            EXPECT_EQ(g_nResultCode.load(), 0);
        } else {
            EXPECT_EQ(panel_->Of(WM_RESULT_ERROR), std::vector<uintptr_t>{IDS_TIME_OUT});
            EXPECT_EQ(lines.back(), (Line{WM_RESULT_FAIL, 0}));
            EXPECT_EQ(g_nResultCode.load(), static_cast<int32_t>(IDS_TIME_OUT));
        }
    }
    // Each wrong card was asked out as what it is (SDHC), then SD asked again.
    const std::vector<uint32_t> prompts = op_.Prompts();
    EXPECT_EQ(std::vector<uint32_t>(prompts.begin(), prompts.begin() + 3),
              (std::vector<uint32_t>{kInsertSd, kRemoveSdhc, kInsertSd}));
}

TEST_F(WorkerOnTheLine, TheWriteProtectSwitchIsCheckedAgainstTheItem) {
    struct Case {
        const char* name;
        const char* cards;
        bool protectedCard;  // what the operator inserts for the first item
        std::vector<Line> lines;
    };
    const uint32_t sd = kStepSd;
    const uint32_t wp = kStepSdWp;
    const Case cases[] = {
        {"a protected card where none is wanted",
         "2",
         true,
         {{WM_RESULT_STEP, sd},
          {WM_RESULT_WARNING, IDS_WP_SWITCH_WRONG},
          {WM_RESULT_TEST, IDS_TEST_READ_WRITE},
          {WM_RESULT_ERROR, IDS_READ_WRITE_FAIL},
          {WM_RESULT_ITEM_FAIL, sd},
          {WM_RESULT_FAIL, 0}}},
        {"an open card where a protected one is wanted",
         "20",
         false,
         {{WM_RESULT_STEP, wp},
          {WM_RESULT_WARNING, IDS_WP_SWITCH_WRONG},
          {WM_RESULT_TEST, IDS_TEST_WRITE_PROTECT},
          {WM_RESULT_ERROR, IDS_WRITE_PROTECT_FAIL},
          {WM_RESULT_ITEM_FAIL, wp},
          {WM_RESULT_FAIL, 0}}},
        {"a protected card where one is wanted",
         "20",
         true,
         {{WM_RESULT_STEP, wp},
          {WM_RESULT_TEST, IDS_TEST_WRITE_PROTECT},
          {WM_RESULT_ITEM_PASS, wp},
          {WM_RESULT_PASS, 0}}},
    };
    const std::string id = Plug(kPort);
    StartWorker();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAllCards();
        settings_.m_cardTests.BuildCardList(c.cards);
        const uint32_t prompt = std::string(c.cards) == "2" ? kInsertSd : kInsertSdWp;
        const bool wpCard = c.protectedCard;
        op_.On(prompt, [this, wpCard] { Insert(kPort, "SD", wpCard); });
        std::vector<Line> lines = RunOnce(id);
        ASSERT_FALSE(lines.empty());
        lines.erase(lines.begin());  // the firmware line
        EXPECT_EQ(lines, c.lines);
    }
}

// ------------------------------------------------------------ losing the reader, stop

TEST_F(WorkerOnTheLine, AReaderUnpluggedMidTestFailsAndTheWorkerServesTheNextOne) {
    const std::string id = Plug(kPort);
    const DevInst inst = ReaderInst(id);
    StartWorker();
    // The operator pulls the reader when the second card is asked for; the
    // controller sees it gone at once.
    op_.On(kInsertXd, [this] {
        Unplug(kPort);
        Worker().StartEvent().Reset();
    });
    GiveReader(id);
    ASSERT_TRUE(WaitVerdict());
    EXPECT_EQ(StepLines(*panel_), (std::vector<Line>{{WM_RESULT_FIRMWARE, kDefaultFirmware},
                                                     {WM_RESULT_STEP, kStepSd},
                                                     {WM_RESULT_TEST, IDS_TEST_READ_WRITE},
                                                     {WM_RESULT_ITEM_PASS, kStepSd},
                                                     {WM_RESULT_STEP, kStepXd},
                                                     {WM_RESULT_ITEM_FAIL, kStepXd},
                                                     {WM_RESULT_FAIL, 0}}));
    EXPECT_EQ(g_nResultCode.load(), static_cast<int32_t>(kStepXd));
    ASSERT_TRUE(Eventually([&] { return Worker().IsIdle(); }));
    ASSERT_TRUE(Eventually([&] { return tree_->Count(WM_TREE_READER_ABSENT) == 1; }));
    EXPECT_EQ(tree_->Posts().back().lParam, static_cast<intptr_t>(inst));

    // A fresh reader on the same port passes.
    const std::string next = Plug(kPort);
    const std::vector<Line> lines = RunOnce(next);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Line{WM_RESULT_PASS, 0}));
}

TEST_F(WorkerOnTheLine, AStopCancelsTheWaitAndEndsTheChain) {
    settings_.m_rs232.m_bEnableRs232 = 1;
    const std::string id = Plug(kPort);
    StartWorker();
    op_.On(kInsertXd, [this] { flag_.SetStop(true); });
    GiveReader(id);
    ASSERT_TRUE(WaitVerdict());
    Worker().QuitAndJoin();

    const std::vector<Line> lines = StepLines(*panel_);
    EXPECT_EQ(std::vector<Line>(lines.end() - 4, lines.end()),
              (std::vector<Line>{{WM_RESULT_STEP, kStepXd},
                                 {WM_RESULT_ERROR, IDS_USER_CANCEL},
                                 {WM_RESULT_ITEM_FAIL, kStepXd},
                                 {WM_RESULT_FAIL, 0}}));
    // Shown as FAIL, but marked as stopped: no verdict of the reader.
    const std::vector<Msg> posts = panel_->Posts();
    EXPECT_TRUE(std::any_of(posts.begin(), posts.end(), [](const Msg& m) {
        return m.message == WM_RESULT_FAIL && m.lParam == kResultStopped;
    }));
    EXPECT_FALSE(Worker().HasReaderInTest());
    // Neither the station's result code, the test time, the simple logs nor
    // the line equipment count it; no removal prompt after the stop.
    EXPECT_EQ(g_nResultCode.load(), 0);
    EXPECT_EQ(summary_->Count(WM_SUMMARY_END_TIME), 0u);
    EXPECT_FALSE(panel_->Has(WM_RESULT_WAIT_PORT, IDS_REMOVE_USB_READER));
    EXPECT_FALSE(robot_->Has(WM_ROBOT_COM_SIGNAL, 9));
    EXPECT_TRUE(robot_->Of(WM_ROBOT_RESULT_LOG).empty());
    EXPECT_EQ(flag_.ThreadCount(), 0);
}

// ------------------------------------------------------------ phases

// Phase 2 runs the enabled programming steps in their order; an update shows
// the serial number it wrote before its pass line. The test plays the
// controller's part of each reset: it finds the reader back on the bus and
// writes its instance into the worker's record.
TEST_F(WorkerOnTheLine, ChipProgrammingStepsRunInOrderAndShowTheirSerialNumbers) {
    settings_.m_cardTests.BuildCardList("");
    const std::string id = Plug(kPort, "flash1");
    auto controller = std::make_shared<RecordingTarget>();
    controller->SetReaction([this, id](const Msg& msg) {
        if (msg.message != WM_QMV_DEV_REENUM) {
            return;
        }
        ASSERT_TRUE(Eventually([&] { return Reader(id).present; }));
        Worker().TakeNewInstance(Worker().DevRecordNow().m_topologyKey, ReaderInst(id));
    });
    RegisterTarget(StationSlot::Controller, controller);
    StartWorker();
    std::vector<uint8_t> flash(6000);
    for (size_t i = 0; i < flash.size(); ++i) {
        flash[i] = static_cast<uint8_t>(i % 253);
    }
    const std::vector<uint8_t> eeprom(64, 0x3C);
    const std::vector<Line> lines = RunOnce(id, [&](CUcrMpConfig& cfg) {
        cfg.m_bUpdateEE = 1;
        cfg.m_eepromData = eeprom;
        cfg.m_strEepromSn = "EE0007";
        cfg.m_bUpdateFF = 1;
        cfg.m_flashData = flash;
        cfg.m_strFlashSn = "SN0042";
    });
    const Line reset{WM_RESULT_TEST, IDS_RESET_DEVICE};
    ASSERT_FALSE(lines.empty());
    const Line firmware = lines.front();  // this model's own
    EXPECT_EQ(firmware.first, WM_RESULT_FIRMWARE);
    EXPECT_EQ(lines, (std::vector<Line>{firmware,
                                        {WM_RESULT_STEP, IDS_UPDATE_FLASH},
                                        reset,  // into the ROM code
                                        {WM_RESULT_TEST, IDS_UPDATE_FLASH},
                                        {WM_RESULT_TEST, IDS_CHECK_FLASH},
                                        reset,  // into the new FLASH code
                                        {WM_RESULT_ITEM_PASS, IDS_UPDATE_FLASH},
                                        {WM_RESULT_STEP, IDS_UPDATE_EEPROM},
                                        reset,
                                        {WM_RESULT_ITEM_PASS, IDS_UPDATE_EEPROM},
                                        {WM_RESULT_PASS, 0}}));
    std::vector<std::string> serials;
    for (const Msg& m : panel_->Posts()) {
        if (m.message == WM_RESULT_SN) {
            serials.push_back(m.Text());
        } else if (m.message == WM_RESULT_ITEM_PASS) {
            serials.emplace_back("pass");
        }
    }
    EXPECT_EQ(serials, (std::vector<std::string>{"SN0042", "pass", "EE0007", "pass"}));
    EXPECT_EQ(controller->Count(WM_QMV_DEV_REENUM), 3u);

    // The first failing step ends the phase: nothing after it runs.
    panel_->Clear();
    const std::vector<Line> failed = RunOnce(id, [&](CUcrMpConfig& cfg) {
        cfg.m_bCheckEE = 1;
        cfg.m_eepromData = std::vector<uint8_t>(64, 0x11);
        cfg.m_bUpdateSector = 1;
    });
    EXPECT_EQ(failed, (std::vector<Line>{firmware,
                                         {WM_RESULT_STEP, IDS_CHECK_EEPROM},
                                         {WM_RESULT_ERROR, IDS_COMPARE_DATA_FAIL},
                                         {WM_RESULT_ITEM_FAIL, IDS_CHECK_EEPROM},
                                         {WM_RESULT_FAIL, 0}}));
}

TEST_F(WorkerOnTheLine, DeviceChecksAreStepsOfTheirOwn) {
    settings_.m_cardTests.BuildCardList("");
    const std::string id = Plug(kPort);
    StartWorker();
    // All five with the default reader's values, except the mode select,
    // which this firmware cannot report.
    const std::vector<Line> lines = RunOnce(id, [](CUcrMpConfig& cfg) {
        cfg.m_bCheckVidPid = 1;
        cfg.m_strVid = "1a2b";
        cfg.m_strPid = "01C3";
        cfg.m_bCheckMaxLun = 1;
        cfg.m_nMaxLun = 4;
        cfg.m_bCheckFw = 1;
        cfg.m_strFirmware = "8e22";
        cfg.m_bCheckUsbSpeed = 1;
        cfg.m_nUsbSpeed = 2;
        cfg.m_bCheckModeSel = 1;
        cfg.m_nModeSel = 0;
    });
    EXPECT_EQ(lines, (std::vector<Line>{{WM_RESULT_FIRMWARE, kDefaultFirmware},
                                        {WM_RESULT_STEP, IDS_CHECK_VIDPID},
                                        {WM_RESULT_ITEM_PASS, IDS_CHECK_VIDPID},
                                        {WM_RESULT_STEP, IDS_CHECK_DISK_NUMBER},
                                        {WM_RESULT_ITEM_PASS, IDS_CHECK_DISK_NUMBER},
                                        {WM_RESULT_STEP, IDS_CHECK_FW_VERSION},
                                        {WM_RESULT_ITEM_PASS, IDS_CHECK_FW_VERSION},
                                        {WM_RESULT_STEP, IDS_CHECK_USB_SPEED},
                                        {WM_RESULT_ITEM_PASS, IDS_CHECK_USB_SPEED},
                                        {WM_RESULT_STEP, IDS_CHECK_MODE_SEL},
                                        {WM_RESULT_ERROR, IDS_FW_NOT_SUPPORT},
                                        {WM_RESULT_ITEM_FAIL, IDS_CHECK_MODE_SEL},
                                        {WM_RESULT_FAIL, 0}}));
    // No step enabled and no card: the reader passes after being opened once.
    const std::vector<Line> none = RunOnce(id);
    EXPECT_EQ(none,
              (std::vector<Line>{{WM_RESULT_FIRMWARE, kDefaultFirmware}, {WM_RESULT_PASS, 0}}));
}

TEST_F(WorkerOnTheLine, AReaderThatDoesNotOpenFails) {
    const std::string id = Plug(kPort);
    StartWorker();
    sim::FaultSpec fault;
    fault.fail = 1000;
    ASSERT_EQ(model_.SetFault({1, kPort, 0}, "open", fault), "");
    const std::vector<Line> lines = RunOnce(id);
    EXPECT_EQ(lines,
              (std::vector<Line>{{WM_RESULT_ERROR, IDS_OPEN_READER_FAIL}, {WM_RESULT_FAIL, 0}}));
    EXPECT_EQ(g_nResultCode.load(), static_cast<int32_t>(IDS_OPEN_READER_FAIL));
}

// ------------------------------------------------------------ barcode

TEST_F(WorkerOnTheLine, TheBarcodeIsTypedBeforeTheTest) {
    struct Case {
        const char* name;
        uint8_t length;                     // Bar Code Len
        uint8_t waitTime;                   // WaitTime
        std::vector<std::u16string> typed;  // per prompt
        bool pass;
        size_t attempts;
        std::vector<uintptr_t> errors;
    };
    const Case cases[] = {
        {"a code of the right length", 8, 20, {u"QMV00042\r"}, true, 1, {}},
        {"any length, ended by line feed", 0, 20, {u"A1\n"}, true, 1, {}},
        {"a short code, then the right one", 8, 20, {u"1234567\r", u"12345678\r"}, true, 2, {}},
        {"a short code twice",
         8,
         20,
         {u"1234567\r", u"1234567\r"},
         false,
         2,
         {IDS_GET_BARCODE_FAIL}},
        {"nothing typed", 0, 1, {}, false, 1, {IDS_TIME_OUT, IDS_GET_BARCODE_FAIL}},
        // 300 is 44 in eight bits: the count must not wrap.
        {"300 characters for a length of 44",
         44,
         60,
         {std::u16string(300, u'7') + u"\r", std::u16string(300, u'7') + u"\r"},
         false,
         2,
         {IDS_GET_BARCODE_FAIL}},
    };
    settings_.m_cardTests.BuildCardList("");
    settings_.m_mode.m_bBarCode = 1;
    const std::string id = Plug(kPort);
    StartWorker();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.m_mode.m_nBarCodeLen = c.length;
        settings_.m_cardTests.m_nWaitTime = c.waitTime;
        for (const std::u16string& keys : c.typed) {
            op_.On(IDS_INPUT_BARCODE, [keys] {
                for (const char16_t k : keys) {
                    EXPECT_TRUE(PushWorkerKey(0, k));
                }
            });
        }
        op_.Ignore(IDS_INPUT_BARCODE);
        g_nResultCode.store(0);
        const std::vector<Line> lines = RunOnce(id);
        EXPECT_EQ(panel_->Count(WM_RESULT_PASS), c.pass ? 1u : 0u);
        EXPECT_EQ(panel_->Of(WM_RESULT_ERROR), c.errors);
        EXPECT_EQ(panel_->Count(WM_RESULT_INPUT_BEGIN), c.attempts);
        EXPECT_EQ(panel_->Count(WM_RESULT_INPUT_END), c.attempts);
        EXPECT_EQ(panel_->Count(WM_RESULT_BARCODE), c.attempts);
        EXPECT_TRUE(panel_->Has(WM_RESULT_PICTURE, kPictureBarcode));
        // Every character but the end key is echoed, in order.
        std::u16string echoed;
        for (const uintptr_t ch : panel_->Of(WM_RESULT_INPUT_CHAR)) {
            echoed.push_back(static_cast<char16_t>(ch));
        }
        std::u16string expected;
        for (const std::u16string& keys : c.typed) {
            expected += keys.substr(0, keys.size() - 1);
        }
        EXPECT_EQ(echoed, expected);
        if (!c.pass) {
            EXPECT_EQ(g_nResultCode.load(), static_cast<int32_t>(IDS_GET_BARCODE_FAIL));
            // Phase 1 ends there: the reader is not even opened.
            EXPECT_EQ(panel_->Count(WM_RESULT_FIRMWARE), 0u);
        }
    }
    EXPECT_FALSE(PushWorkerKey(5, u'x'));
}

// ------------------------------------------------------------ chain details

TEST_F(WorkerOnTheLine, WithoutATreeItemNoPhaseRuns) {
    answerTree_ = false;
    const std::string id = Plug(kPort);
    StartWorker();
    GiveReader(id);
    ASSERT_TRUE(Eventually([&] { return tree_->Count(WM_TREE_FIND_READER) == 1; }));
    // The reader goes before the tree ever answered.
    ReleaseReader();
    EXPECT_EQ(panel_->Count(WM_RESULT_FIRMWARE), 0u);
    EXPECT_EQ(panel_->Count(WM_RESULT_PASS) + panel_->Count(WM_RESULT_FAIL), 0u);
    EXPECT_EQ(tree_->Count(WM_TREE_MARK_PASS) + tree_->Count(WM_TREE_MARK_FAIL), 0u);
}

TEST_F(WorkerOnTheLine, OnlyNormalWorkersBelowViewNumStartAChain) {
    struct Case {
        const char* name;
        int32_t detectMode;
        int32_t viewNum;
        int index;
        bool restarts;  // handled WM_MP_RESTART
        bool normal;    // went on to the Normal chain
    };
    const Case cases[] = {
        {"normal, worker 0 of 1", 1, 1, 0, true, true},
        {"normal, worker 1 of 1", 1, 1, 1, false, false},
        {"normal, worker 2 of 3", 1, 3, 2, true, true},
        {"simple", 0, 1, 0, true, false},
        {"random", 2, 1, 0, true, false},
        {"unknown mode", 7, 1, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.m_mode.m_nDetectMode = c.detectMode;
        settings_.m_mode.m_nViewNum = c.viewNum;
        auto panel = std::make_shared<RecordingTarget>();
        auto pictures = std::make_shared<RecordingTarget>();
        WorkerParams params;
        params.index = c.index;
        params.threadFlag = &flag_;
        params.lib = &table_;
        params.resultPanel = panel;
        params.picturePanel = pictures;
        params.settings = &settings_;
        auto worker = MakeMsgThread<CUcrMpThread>(params);
        ASSERT_TRUE(worker->Start());
        // A registered worker has its first message queued already.
        ASSERT_TRUE(Eventually([&] { return flag_.IsRunning(c.index); }));
        EXPECT_EQ(flag_.ThreadCount(), 1);
        if (c.normal) {
            ASSERT_TRUE(
                Eventually([&] { return panel->Has(WM_RESULT_WAIT_PORT, IDS_INSERT_USB_READER); }));
        }
        worker->QuitAndJoin();
        EXPECT_FALSE(flag_.IsRunning(c.index));
        EXPECT_EQ(flag_.ThreadCount(), 0);
        EXPECT_EQ(panel->Has(WM_RESULT_BEGIN, 0), c.restarts);
        EXPECT_EQ(pictures->Has(WM_PIC_CLEAR, 0), c.restarts);
        EXPECT_EQ(worker->IsIdle(), c.restarts);
        if (!c.normal) {
            EXPECT_EQ(panel->Count(WM_RESULT_WAIT_PORT), 0u);
        }
        for (const Msg& m : panel->Posts()) {
            if (m.message == WM_RESULT_WAIT_PORT) {
                EXPECT_EQ(m.lParam, c.index);
            }
        }
    }
}

TEST_F(WorkerOnTheLine, APcieStationPromptsForAPcieReader) {
    settings_.m_mode.m_nPhyType = 1;
    StartWorker();
    ASSERT_TRUE(
        Eventually([&] { return panel_->Has(WM_RESULT_WAIT_PORT, IDS_INSERT_PCIE_READER); }));
    // The prompt animates: three dots later the frames are 0, 1, 2 ...
    ASSERT_TRUE(Eventually([&] { return panel_->Count(WM_RESULT_DOTS) >= 5; }));
    const std::vector<uintptr_t> dots = panel_->Of(WM_RESULT_DOTS);
    EXPECT_EQ(std::vector<uintptr_t>(dots.begin(), dots.begin() + 5),
              (std::vector<uintptr_t>{0, 1, 2, 3, 0}));
}

// ------------------------------------------------------------ trace

TEST_F(WorkerOnTheLine, TheTraceFollowsTheTest) {
    const std::string savedDir = GetProgramDir();
    SetProgramDir(world_.Dir());
    TraceOpen(LOG_CAT_MP);
    const std::string path = TraceFilePath();
    const std::string id = Plug(kPort);
    const uint32_t key = PlacementOf(id).key;
    StartWorker();
    RunOnce(id);
    Worker().QuitAndJoin();
    TraceClose();
    SetProgramDir(savedDir);

    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(path, bytes));
    std::string ascii;  // UTF-16LE of ASCII text
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        ascii.push_back(bytes[i]);
    }
    char present[64];
    std::snprintf(present, sizeof(present), ":> Detect Reader Present:%08x\r\n", key);
    for (const std::string& line :
         {std::string(present), std::string("CMpFlow8::MP_Phase1:> START --->>>\r\n"),
          std::string("CMpFlow4::MP_TestMemCard:> START --->>>\r\n"),
          std::string("CMpFlow8::MP_Phase8:> EXIT <<<---\r\n"),
          std::string("CUcrMpThread::ExitInstance:> CUcrMpThread::ExitInstance 0 \r\n")}) {
        EXPECT_NE(ascii.find(line), std::string::npos) << line;
    }
}

// ------------------------------------------------------------ result code

TEST_F(WorkerOnTheLine, TheFirstFailedStepOrTheLatestErrorIsTheResultCode) {
    enum Kind { Step, Error };
    struct Case {
        const char* name;
        std::vector<std::pair<Kind, uint32_t>> posts;
        int32_t code;
    };
    const Case cases[] = {
        {"first failed step wins", {{Step, 41702}, {Step, 41704}}, 41702},
        {"an error replaces a failed step", {{Step, 41702}, {Error, 43813}}, 43813},
        {"a failed step keeps an error", {{Error, 43813}, {Step, 41702}}, 43813},
        {"the latest error wins", {{Error, 43813}, {Error, 43804}}, 43804},
    };
    // The posts below are the worker thread's own: its thread stays unstarted.
    StartWorker(0, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nResultCode.store(0);
        panel_->Clear();
        std::vector<Line> expected;
        for (const auto& [kind, id] : c.posts) {
            if (kind == Step) {
                Worker().PostStepFail(id);
                expected.emplace_back(WM_RESULT_ITEM_FAIL, id);
            } else {
                Worker().PostErrorText(id);
                expected.emplace_back(WM_RESULT_ERROR, id);
            }
        }
        EXPECT_EQ(g_nResultCode.load(), c.code);
        EXPECT_EQ(panel_->Filtered({WM_RESULT_ITEM_FAIL, WM_RESULT_ERROR}), expected);
    }
}

}  // namespace
}  // namespace qmv::enginetest

// ------------------------------------------------------------ Simple mode

namespace qmv::enginetest {
namespace {

// The picture marks of a Simple run: (step, result).
std::vector<std::pair<uintptr_t, intptr_t>> Marks(const RecordingTarget& pictures) {
    std::vector<std::pair<uintptr_t, intptr_t>> out;
    for (const Msg& m : pictures.Posts()) {
        if (m.message == WM_PIC_MARK) {
            out.emplace_back(m.wParam, m.lParam);
        }
    }
    return out;
}

// A card step that fails is marked FAIL, the mark is cleared once the card
// is out, and the same step is asked again; without chip steps the next
// cycle starts at once on the same reader. A stop ends the chain.
TEST_F(WorkerOnTheLine, ASimpleStepThatFailsIsAskedAgainAfterTheCardComesOut) {
    settings_.m_mode.m_nDetectMode = 0;
    settings_.m_cardTests.BuildCardList("2");
    StartWorker();
    ASSERT_EQ(Worker().TakeSnapshot(settings_, settings_.m_images), 1);
    Worker().StartEvent().Set();
    ASSERT_TRUE(Eventually([&] { return pictures_->Has(WM_PIC_ADD, CARD_SD); }));
    Plug(kPort);
    sim::InsertSpec bad;
    bad.kind = "SD";
    bad.bad = true;
    ASSERT_EQ(model_.Insert({1, kPort, 0}, bad), "");
    using Marked = std::vector<std::pair<uintptr_t, intptr_t>>;
    ASSERT_TRUE(Eventually([&] { return Marks(*pictures_) == Marked{{0, 0}}; }));
    Remove(kPort, "SD");
    ASSERT_TRUE(Eventually([&] { return Marks(*pictures_) == Marked{{0, 0}, {0, 255}}; }));
    Insert(kPort, "SD");
    ASSERT_TRUE(Eventually([&] { return Marks(*pictures_) == Marked{{0, 0}, {0, 255}, {0, 1}}; }));
    EXPECT_EQ(robot_->Of(WM_ROBOT_RESULT_LOG), std::vector<uintptr_t>{0});
    Remove(kPort, "SD");
    // The sequence is complete: the next cycle asks for the card again.
    ASSERT_TRUE(Eventually([&] { return pictures_->Count(WM_PIC_ADD) == 2; }));
    EXPECT_EQ(robot_->Of(WM_ROBOT_RESULT_LOG), (std::vector<uintptr_t>{0, 1}));
    EXPECT_EQ(Marks(*pictures_).size(), 3u);
    flag_.SetStop(true);
    const size_t posts = pictures_->Posts().size();
    Insert(kPort, "SD");
    StationClock::Sleep(200);
    EXPECT_EQ(pictures_->Posts().size(), posts);
    flag_.SetStop(false);
}

}  // namespace
}  // namespace qmv::enginetest
