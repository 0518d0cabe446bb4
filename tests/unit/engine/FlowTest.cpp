// The flows of one worker without its thread: phases, device checks and the
// memory-card test over a recording host, on simulated readers reached
// through the simulated library and the station's binding.

#include <bit>

#include "EngineTestSupport.h"
#include "cardtests/MpFlowHid.h"
#include "config/CardTypes.h"
#include "config/DetailCardConfig.h"
#include "engine/MpFlow8.h"
#include "flow/FlowTexts.h"

namespace qmv::enginetest {
namespace {

// Port of hub 1 where Bind plugs its reader and where the operator acts. Tests that plug several
// models count their own ports from 1 instead, so the operator's default answers would not follow
// them.
constexpr int kPort = 2;

// Holds one worker's flows with everything they touch: the recording host, the configuration, the
// open channel and the operator. A test changes config_ or the world, calls a phase or check on
// flow_, then compares the posts in host_ and the card records in ctx_. No worker thread runs, so
// calls and expectations follow each other on the test's own thread.
class FlowOnTheLine : public SimLineFixture {
protected:
    void SetUp() override {
        SimLineFixture::SetUp();
        ctx_.ch.m_pLib = &table_;
        // Reads the flag at each call, so a test can set host_.stop between two phases and have it
        // seen by the channel as well as by the host's IsStopRequested.
        ctx_.ch.isStopRequested = [this] { return host_.stop; };
        // The reaction runs inside Post, so the card is already in or out when the flow returns
        // from showing its prompt and starts to wait. Posts other than WM_RESULT_WAIT pass through
        // the operator without effect.
        host_.panel.SetReaction([this](const Msg& msg) { op_.OnPost(msg); });
    }
    void TearDown() override {
        // Closed before the base TearDown, which frees the library table the channel points to.
        // This also covers a test that left early on a failed ASSERT with the device open.
        ctx_.zu.ZUFun_Close();
        SimLineFixture::TearDown();
    }
    // A reader of the model on the port, bound to the flows.
    std::string Bind(const std::string& modelName = "default") {
        // Only the device instance is set here, and nothing is opened. Phases open and close the
        // device themselves, while a test that calls a device check directly must call
        // MP_OpenScsiDev first.
        const std::string id = Plug(kPort, modelName);
        ctx_.ch.m_devInst = ReaderInst(id);
        return id;
    }
    // Parses a comma-separated list of card type numbers, such as "2,9", with the station's own
    // parser. Only the card list is copied over, so other settings already made in config_ stay.
    void Cards(const char* list) {
        CDetailCardConfig cfg;
        cfg.BuildCardList(list);
        config_.m_cardList = cfg.m_cardList;
    }
    // The LUN of each item in list order, with 0xFF for an item that no socket of the reader
    // serves.
    std::vector<uint8_t> Luns() const {
        std::vector<uint8_t> out;
        for (const CardTestEntry& e : config_.m_cardList) {
            out.push_back(e.lun);
        }
        return out;
    }
    // Reads through the library directly, past the flows, so a test sees what the reader holds and
    // not what a check reports. It uses the channel's handle, so the device must be open.
    uint8_t Register(uint16_t address) {
        uint8_t buf[16] = {};
        EXPECT_NE(ZuCall(&table_, &ZuLibTable::ZUReadMem, ctx_.ch.m_hDev, address, 1u, buf, 16u),
                  0);
        return buf[0];
    }
    // Writes through the open handle as Register does. Only the first byte of the buffer carries
    // the value; the other 15 are zero.
    void SetRegister(uint16_t address, uint8_t value) {
        uint8_t buf[16] = {value};
        EXPECT_NE(ZuCall(&table_, &ZuLibTable::ZUWriteMem, ctx_.ch.m_hDev, address, 1u, buf, 16u),
                  0);
    }

    // The order of these members matters, because they are constructed from top to bottom: ctx_ is
    // built from host_, config_ and registry_, and flow_ from ctx_.
    FakeHost host_;
    CUcrMpConfig config_;
    DevNodeRegistry registry_{world_.Sys()};
    // The tests assign to config_ long after this point and expect the flows to work with the new
    // values, so the context has to refer to this object and not to a copy.
    MpFlowContext ctx_{host_, config_, registry_};
    CMpFlow8 flow_{ctx_};
    // A default answer passes the kind as the card type's number in text: the prompt
    // kPromptInsertBase + 2 arrives as "2". The tests themselves insert by name, such as "SD", and
    // the world model accepts both forms.
    Operator op_{[this](const std::string& kind) { Insert(kPort, kind); },
                 [this](const std::string& kind) { Remove(kPort, kind); }};
};

// ------------------------------------------------------------ device checks

TEST_F(FlowOnTheLine, TheFiveChecksCompareTheReaderWithTheSnapshot) {
    enum Check { VidPid, MaxLun, Fw, UsbSpeed, ModeSel };
    // expect fills in the snapshot the reader is compared with. errors lists the exact error
    // lines: a plain mismatch only returns 0 and posts none, while a reader or mode that the check
    // cannot handle also gets a line.
    struct Case {
        const char* name;
        const char* model;
        Check check;
        std::function<void(CUcrMpConfig&)> expect;
        int32_t result;
        std::vector<uintptr_t> errors;
    };
    const Case cases[] = {
        {"VID/PID equal, case ignored",
         "default",
         VidPid,
         [](CUcrMpConfig& c) { c.m_strVid = "1a2b", c.m_strPid = "01C3"; },
         1,
         {}},
        {"PID differs",
         "default",
         VidPid,
         [](CUcrMpConfig& c) { c.m_strVid = "1A2B", c.m_strPid = "01C4"; },
         0,
         {}},
        {"PID of another model",
         "vkl6720",
         VidPid,
         [](CUcrMpConfig& c) { c.m_strVid = "1A2B", c.m_strPid = "0320"; },
         1,
         {}},
        {"four LUNs", "default", MaxLun, [](CUcrMpConfig& c) { c.m_nMaxLun = 4; }, 1, {}},
        {"five LUNs expected", "default", MaxLun, [](CUcrMpConfig& c) { c.m_nMaxLun = 5; }, 0, {}},
        {"firmware equal", "default", Fw, [](CUcrMpConfig& c) { c.m_strFirmware = "8E22"; }, 1, {}},
        {"firmware differs",
         "default",
         Fw,
         [](CUcrMpConfig& c) { c.m_strFirmware = "8E23"; },
         0,
         {}},
        {"high speed", "default", UsbSpeed, [](CUcrMpConfig& c) { c.m_nUsbSpeed = 2; }, 1, {}},
        {"full speed expected",
         "default",
         UsbSpeed,
         [](CUcrMpConfig& c) { c.m_nUsbSpeed = 1; },
         0,
         {}},
        {"no speed in the status",
         "flash0",
         UsbSpeed,
         [](CUcrMpConfig& c) { c.m_nUsbSpeed = 2; },
         0,
         {IDS_FW_NOT_SUPPORT}},
        {"mode select 0 answers C6",
         "led",
         ModeSel,
         [](CUcrMpConfig& c) { c.m_nModeSel = 0; },
         1,
         {}},
        {"mode select 0 on other firmware",
         "default",
         ModeSel,
         [](CUcrMpConfig& c) { c.m_nModeSel = 0; },
         0,
         {IDS_FW_NOT_SUPPORT}},
        {"mode select 1 in crystal mode",
         "vkl6720",
         ModeSel,
         [](CUcrMpConfig& c) { c.m_nModeSel = 1; },
         1,
         {}},
        {"mode select 1 on other firmware",
         "led",
         ModeSel,
         [](CUcrMpConfig& c) { c.m_nModeSel = 1; },
         0,
         {IDS_FW_NOT_SUPPORT}},
        {"mode select 2",
         "vkl6720",
         ModeSel,
         [](CUcrMpConfig& c) { c.m_nModeSel = 2; },
         0,
         {IDS_NOT_SUPPORT}},
    };
    // Each case plugs a fresh reader into the next port. The 15 cases need more than the hub's
    // seven ports, so the ports are emptied and the count starts again after the 7th and the 14th
    // case.
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = Plug(port++, c.model);
        ctx_.ch.m_devInst = ReaderInst(id);
        // Starts from defaults, so that a value expected by an earlier case cannot take part in
        // this one.
        config_ = CUcrMpConfig{};
        c.expect(config_);
        host_.panel.Clear();
        ASSERT_EQ(ctx_.mp.MP_OpenScsiDev(), 1);
        CMpDeviceChecks& checks = flow_.Checks();
        int32_t result = -1;
        switch (c.check) {
            case VidPid:
                result = checks.MP_CheckVidPid();
                break;
            case MaxLun:
                result = checks.MP_CheckMaxLun();
                break;
            case Fw:
                result = checks.MP_CheckFwVersion();
                break;
            case UsbSpeed:
                result = checks.MP_CheckUsbSpeed();
                break;
            case ModeSel:
                result = checks.MP_CheckModeSel();
                if (std::string(c.model) == "led" && result == 1) {
                    // The check for mode 0 must leave this register at zero. It has to be read
                    // here, while the device is still open.
                    EXPECT_EQ(Register(0xFE60), 0x00);  // left as found
                }
                break;
        }
        // The checks promise only nonzero for success, so the result is reduced to 0 or 1 before
        // it meets the table.
        EXPECT_EQ(result != 0 ? 1 : 0, c.result);
        EXPECT_EQ(host_.panel.Of(WM_RESULT_ERROR), c.errors);
        ctx_.zu.ZUFun_Close();
        // port was raised when the reader was plugged, so 8 means that all seven ports are taken.
        // The device was closed just above, before its reader is pulled.
        if (port > 7) {
            port = 1;
            for (int p = 1; p <= 7; ++p) {
                model_.Unplug({1, p, 0});
            }
        }
    }
}

// A patch replaces only the bits under its mask. The data is given relative to the lowest mask
// bit, so it is shifted up to that bit and then cut to the mask.
TEST_F(FlowOnTheLine, DevicePatchesSetTheMaskedBitField) {
    struct Case {
        uint8_t before;
        uint8_t mask;
        uint8_t data;
        uint8_t after;
    };
    // First case: 0xFF with the bits of 0x30 cleared is 0xCF, data 2 shifted by 4 is 0x20, and
    // together they give 0xEF. Last case: 7 shifted by 2 is 0x1C, cut by mask 0x0C to 0x0C, so the
    // bits outside the field stay as they were.
    const Case cases[] = {
        {0xFF, 0x30, 2, 0xEF},                           // field 2 in bits 4-5
        {0x00, 0x01, 1, 0x01},   {0xA5, 0x00, 7, 0xA5},  // no mask: written back unchanged
        {0x0F, 0xF0, 0xA, 0xAF}, {0xFF, 0x0C, 7, 0xFF},  // data wider than the field is cut to it
    };
    Bind();
    ASSERT_EQ(ctx_.mp.MP_OpenScsiDev(), 1);
    EXPECT_EQ(flow_.Checks().MP_TakeDevicePatch(), 0);  // an empty list
    constexpr uint16_t kAddress = 0xE000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << int{c.mask} << " data " << int{c.data});
        SetRegister(kAddress, c.before);
        // Put back to 0x11 for each case, since the second patch leaves 0x22 behind. Without this,
        // a later case would pass even if the second entry of the list were skipped.
        SetRegister(kAddress + 1, 0x11);
        config_.m_nPatchNum = 2;
        config_.m_patchList[0] = DevPatchItem{1, kAddress, c.mask, c.data};
        config_.m_patchList[1] = DevPatchItem{1, kAddress + 1, 0xFF, 0x22};
        EXPECT_NE(flow_.Checks().MP_TakeDevicePatch(), 0);
        EXPECT_EQ(Register(kAddress), c.after);
        EXPECT_EQ(Register(kAddress + 1), 0x22);
    }
}

TEST_F(FlowOnTheLine, AutoDelinkIsSwitchedOffWhereTheChipHasIt) {
    // Names the one register expected to change for the model. Which register it is depends on the
    // chip, and a model with nothing to switch must keep both.
    struct Case {
        const char* model;
        uint16_t address;  // 0: nothing to switch
    };
    const Case cases[] = {
        {"default", 0},         // no flag, firmware 8E22
        {"smartcard", 0xFE47},  // firmware 3E12
        {"vkl6720", 0xFE70},    // flag on a 0x3C chip
        {"flash1", 0},          // flag on a 0x3B chip: nothing to switch
    };
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const std::string id = Plug(port++, c.model);
        ctx_.ch.m_devInst = ReaderInst(id);
        ASSERT_EQ(ctx_.mp.MP_OpenScsiDev(), 1);
        // Both registers are read before the call, so a write to the wrong one shows up as well as
        // a missing write to the right one.
        const uint8_t before47 = Register(0xFE47);
        const uint8_t before70 = Register(0xFE70);
        // Returns 1 also for the models that have nothing to switch off; that is not a failure.
        EXPECT_EQ(flow_.Checks().MP_DisableAutoDelinkEx(), 1);
        // Switching off clears bits 0 and 1 and keeps the other six: a value of 0x57 would become
        // 0x54.
        EXPECT_EQ(Register(0xFE47), c.address == 0xFE47 ? (before47 & 0xFC) : before47);
        EXPECT_EQ(Register(0xFE70), c.address == 0xFE70 ? (before70 & 0xFC) : before70);
        if (c.address != 0) {
            EXPECT_NE(Register(c.address) & 0x03, 0x03);
        }
        ctx_.zu.ZUFun_Close();
    }
}

// ------------------------------------------------------------ phase 1

TEST_F(FlowOnTheLine, PhaseOneShowsTheFirmwareOrTheCcidOnlyLine) {
    Bind("smartcard");
    EXPECT_EQ(flow_.MP_Phase1(), 1);
    // The firmware line carries the version as a number in its wParam. The comparison is exact, so
    // a warning from the delink or patch step would fail it too.
    EXPECT_EQ(StepLines(host_.panel), (std::vector<Line>{{WM_RESULT_FIRMWARE, 0x3E12}}));
    // The phase closes what it opened. The next phase opens the device again for itself.
    EXPECT_EQ(ctx_.ch.m_hDev, 0);

    // Only the smart-card interface answers: no firmware, no delink, no patch.
    host_.panel.Clear();
    sim::FaultSpec fault;
    // fail is the number of calls that will fail. Both ways of opening the reader as a disk are
    // blocked, which leaves only the smart-card interface.
    fault.fail = 4;
    ASSERT_EQ(model_.SetFault({1, kPort, 0}, "ZUOpenVklUsbStor", fault), "");
    ASSERT_EQ(model_.SetFault({1, kPort, 0}, "ZUOpenVklUsbDisk", fault), "");
    // A patch is now configured, so the single expected line also shows that the phase posted no
    // patch warning on this path.
    config_.m_nPatchNum = 1;
    EXPECT_EQ(flow_.MP_Phase1(), 1);
    EXPECT_EQ(StepLines(host_.panel), (std::vector<Line>{{WM_RESULT_CCID_ONLY, 0}}));
    EXPECT_EQ(ctx_.ch.m_hDev, 0);
}

// The smartcard model is needed here: the default model has no auto delink to switch off, so the
// first failing read would not belong to that step.
TEST_F(FlowOnTheLine, FailedPreparationsAreWarningsOnly) {
    Bind("smartcard");
    config_.m_nPatchNum = 1;
    config_.m_patchList[0] = DevPatchItem{1, 0xE000, 0x0F, 1};
    sim::FaultSpec fault;
    fault.fail = 2;  // the delink's read, then the patch's read
    ASSERT_EQ(model_.SetFault({1, kPort, 0}, "ZUReadMem", fault), "");
    // Neither failure ends the phase: the patch is still tried after the delink failed, and the
    // phase still returns 1.
    EXPECT_EQ(flow_.MP_Phase1(), 1);
    EXPECT_EQ(host_.panel.Of(WM_RESULT_WARNING),
              (std::vector<uintptr_t>{IDS_DISABLE_DELINK_FAIL, IDS_DEVICE_PATCH_FAIL}));
    // Warnings are shown but not noted as a result, so they cannot turn into the reader's failure
    // code.
    EXPECT_EQ(g_nResultCode.load(), 0);
}

// ------------------------------------------------------------ phase 4

TEST_F(FlowOnTheLine, MemoryItemsAreMappedToTheLunsThatServeThem) {
    struct Case {
        const char* model;
        const char* cards;
        std::vector<uint8_t> luns;
    };
    // In the second case, types 1 and 4 share LUN 1, type 0 goes to LUN 0, type 5 to LUN 2, and
    // type 22 has no socket and gets 0xFF. Several items may therefore hold the same LUN.
    const Case cases[] = {
        // CF, SM/xD, SD/MMC, MS
        {"default", "2,4,6", {2, 1, 3}},
        {"default", "1,4,0,5,22", {1, 1, 0, 2, 0xFF}},
        // LUN 0 a combination socket SD/MS, LUN 1 CF
        {"combo", "2,6,0,4", {0, 0, 1, 0xFF}},
        // SD/MMC, MS: no socket for xD or CF
        {"flash1", "4,2,0,3", {0xFF, 0, 0xFF, 1}},
    };
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.cards);
        const std::string id = Plug(port++, c.model);
        ctx_.ch.m_devInst = ReaderInst(id);
        Cards(c.cards);
        // An item without a socket does not fail this phase; it is only marked with 0xFF.
        EXPECT_EQ(flow_.MP_Phase4(), 1);
        EXPECT_EQ(Luns(), c.luns);
        EXPECT_EQ(ctx_.ch.m_hDev, 0);
    }

    // An item given a LUN by the settings keeps it; a stop cancels.
    Cards("2,2");
    // The reader bound last is flash1, whose SD socket is LUN 0. The first item keeps its preset
    // 3, and only the second is looked up and gets 0.
    config_.m_cardList[0].lun = 3;
    EXPECT_EQ(flow_.MP_Phase4(), 1);
    EXPECT_EQ(Luns(), (std::vector<uint8_t>{3, 0}));
    host_.stop = true;
    EXPECT_EQ(flow_.MP_Phase4(), 0);
    // The panel was not cleared during this test, so the single entry also shows that the unserved
    // items above posted no error line.
    EXPECT_EQ(host_.panel.Of(WM_RESULT_ERROR), std::vector<uintptr_t>{IDS_USER_CANCEL});
}

// ------------------------------------------------------------ phase 5

TEST_F(FlowOnTheLine, ItemsWithoutATestFailVisibly) {
    struct Case {
        int32_t type;
        bool notSupported;  // with the "Not Support!" line
    };
    // LED ON, HID Btn and USB Device have tests of their own (DeviceItems).
    const Case cases[] = {
        {35, true},
        {-1, true},
        {CARD_FINGERPRINT, false},
        {CARD_IR, false},
        {CARD_RESERVE1, false},
        {CARD_RESERVE2, false},
        {CARD_RESERVE3, false},
    };
    Bind();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        host_.panel.Clear();
        host_.robot.Clear();
        // The code is global and would otherwise still hold the failure of the case before.
        g_nResultCode.store(0);
        // The entry is made directly, without the list parser, so that types such as -1 can be
        // tested too.
        config_.m_cardList = {MakeCardTestEntry(c.type)};
        // Even with this switch on, a failing item must not send the robot a COM signal, as the
        // last expectation of the loop checks.
        config_.m_bComPort = 1;
        EXPECT_EQ(flow_.MP_Phase5(), 0);
        // The sum is unsigned, so type -1 wraps around and gives the text just below
        // IDS_CARD_STEP_BASE.
        const uintptr_t step = IDS_CARD_STEP_BASE + static_cast<uint32_t>(c.type);
        std::vector<Line> expected = {{WM_RESULT_STEP, step}};
        if (c.notSupported) {
            expected.emplace_back(WM_RESULT_ERROR, IDS_NOT_SUPPORT);
        }
        expected.emplace_back(WM_RESULT_ITEM_FAIL, step);
        EXPECT_EQ(StepLines(host_.panel), expected);
        // The first failure noted is the one that stays. The "Not Support!" line comes before the
        // step's failure line and so sets the code; without it, the step's own text does.
        EXPECT_EQ(g_nResultCode.load(), c.notSupported ? static_cast<int32_t>(IDS_NOT_SUPPORT)
                                                       : static_cast<int32_t>(step));
        EXPECT_EQ(host_.robot.Count(WM_ROBOT_COM_SIGNAL), 0u);
    }
}

// The cards go in without any phase having run, so the station has no record for LUN 0 and must
// find the card in the reader itself. The record for LUN 2 is set by hand to differ from the card
// that is in.
TEST_F(FlowOnTheLine, RemoveAllAsksOutEveryCardStillIn) {
    Bind();
    Insert(kPort, "SD");
    Insert(kPort, "CF");
    ctx_.m_LunCard[2] = CARD_MICRO_SD;  // what the station recorded for LUN 2
    // The card in LUN 2 is asked for as the recorded kind; the operator
    // takes out what is there.
    op_.On(kPromptRemoveBase + CARD_MICRO_SD, [this] {
        // Taken out by LUN, because the card is an SD while the prompt names a micro SD. The
        // default answer would ask the model for the prompted kind.
        sim::RemoveSpec spec;
        spec.lun = 2;
        EXPECT_EQ(model_.Remove({1, kPort, 0}, spec), "");
    });
    EXPECT_EQ(flow_.Mem().MP_RemoveAllMemCards(), 1);
    // LUN 0 by its socket (CF), LUN 2 by the recorded kind.
    EXPECT_EQ(op_.Prompts(), (std::vector<uint32_t>{kPromptRemoveBase + CARD_CF,
                                                    kPromptRemoveBase + CARD_MICRO_SD}));
    // The record is cleared once the card is out, so the second call finds neither a card nor a
    // record to ask for.
    EXPECT_EQ(ctx_.m_LunCard[2], kNoCard);
    EXPECT_EQ(ctx_.ch.m_hDev, 0);
    // Nothing left: nothing asked.
    EXPECT_EQ(flow_.Mem().MP_RemoveAllMemCards(), 1);
    EXPECT_EQ(op_.Prompts().size(), 2u);
}

// ------------------------------------------------------------ card checks

TEST_F(FlowOnTheLine, CardChecksByTheItemsDetails) {
    // One item is checked on one card. lines is the exact sequence of tests and errors shown, and
    // a width or mode of 0 leaves out that test.
    struct Case {
        const char* name;
        const char* card;  // inserted
        int32_t type;      // item
        uint8_t busWidth;
        uint8_t cardMode;
        // Points to the configuration switch that adds a file test, or is null for none. As the
        // burning case shows, that test runs after read/write and before the bus width.
        int32_t CUcrMpConfig::*fileTest;
        std::vector<Line> lines;
        int32_t result;
    };
    const Case cases[] = {
        {"SD, 4 bits, SD 2.0",
         "SD",
         CARD_SD,
         4,
         1,
         nullptr,
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE},
          {WM_RESULT_TEST, IDS_TEST_BUS_WIDTH},
          {WM_RESULT_TEST, IDS_TEST_CARD_MODE}},
         1},
        {"SD 2.0 card, SD 3.0 wanted",
         "SD",
         CARD_SD,
         0,
         2,
         nullptr,
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE},
          {WM_RESULT_TEST, IDS_TEST_CARD_MODE},
          {WM_RESULT_ERROR, IDS_CARD_MODE_FAIL}},
         0},
        {"SD, 8 bits wanted",
         "SD",
         CARD_SD,
         8,
         0,
         nullptr,
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE},
          {WM_RESULT_TEST, IDS_TEST_BUS_WIDTH},
          {WM_RESULT_ERROR, IDS_BUS_WIDTH_FAIL}},
         0},
        {"CF, 16 bits",
         "CF",
         CARD_CF,
         16,
         0,
         nullptr,
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE}, {WM_RESULT_TEST, IDS_TEST_BUS_WIDTH}},
         1},
        {"MS has no card mode",
         "MS",
         CARD_MS,
         0,
         1,
         nullptr,
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE},
          {WM_RESULT_TEST, IDS_TEST_CARD_MODE},
          {WM_RESULT_ERROR, IDS_NOT_SUPPORT},
          {WM_RESULT_ERROR, IDS_CARD_MODE_FAIL}},
         0},
        {"burning",
         "SD",
         CARD_SD,
         4,
         0,
         &CUcrMpConfig::m_bBurningTest,
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE},
          {WM_RESULT_TEST, IDS_TEST_BURNING},
          {WM_RESULT_TEST, IDS_TEST_BUS_WIDTH}},
         1},
        {"quick format",
         "SD",
         CARD_SD,
         0,
         0,
         &CUcrMpConfig::m_bQuickFormat,
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE}, {WM_RESULT_TEST, IDS_TEST_QUICK_FORMAT}},
         1},
        {"copy file",
         "SD",
         CARD_SD,
         0,
         0,
         &CUcrMpConfig::m_bCopyFile,  // without a source
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE},
          {WM_RESULT_TEST, IDS_TEST_COPY_FILE},
          {WM_RESULT_ERROR, 42973}},
         0},
        {"copy directory",
         "SD",
         CARD_SD,
         0,
         0,
         &CUcrMpConfig::m_bCopyDir,  // without a source
         {{WM_RESULT_TEST, IDS_TEST_READ_WRITE},
          {WM_RESULT_TEST, IDS_TEST_COPY_FILE},
          {WM_RESULT_ERROR, 42973}},
         0},
    };
    Bind();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RemoveSpec all;
        all.all = true;
        // Empties the sockets of the card from the case before. The result is not checked, because
        // the first case has nothing to remove.
        model_.Remove({1, kPort, 0}, all);
        Insert(kPort, c.card);
        config_ = CUcrMpConfig{};
        if (c.fileTest != nullptr) {
            config_.*c.fileTest = 1;
        }
        CardTestEntry item = MakeCardTestEntry(c.type);
        item.busWidth = c.busWidth;
        item.cardMode = c.cardMode;
        // Phase 4 does not run here, so the LUN is set by hand to where the default reader has the
        // socket: CF in 0, SD in 2, MS in 3.
        item.lun = c.type == CARD_CF ? 0 : c.type == CARD_MS ? 3 : 2;
        host_.panel.Clear();
        // MP_CheckCard works on the LUN that is already open. The test closes it again after each
        // case.
        ASSERT_EQ(ctx_.mp.MP_OpenLun(item.lun), 1);
        EXPECT_EQ(flow_.Mem().MP_CheckCard(item) != 0 ? 1 : 0, c.result);
        EXPECT_EQ(StepLines(host_.panel), c.lines);
        ctx_.zu.ZUFun_Close();
    }
}

TEST_F(FlowOnTheLine, ACardLeftInIsAskedOutBeforeTheNextCardForItsLun) {
    Bind();
    Cards("2,9");  // SD, then micro SD: the same slot
    ASSERT_EQ(flow_.MP_Phase4(), 1);
    EXPECT_EQ(flow_.MP_Phase5(), 1);
    // SD is asked out only because micro SD needs the same slot. No item follows the micro SD, so
    // it stays in and stays recorded.
    EXPECT_EQ(op_.Prompts(),
              (std::vector<uint32_t>{kPromptInsertBase + CARD_SD, kPromptRemoveBase + CARD_SD,
                                     kPromptInsertBase + CARD_MICRO_SD}));
    EXPECT_EQ(ctx_.m_LunCard[2], CARD_MICRO_SD);

    // Waiting for removal forgets the card at once.
    config_.m_bRemove = 1;
    // The station's record and the cards in the world are cleared together. If only one were
    // cleared, the second run would start with a record and a reader that disagree.
    ctx_.ClearCardMemory();
    sim::RemoveSpec all;
    all.all = true;
    model_.Remove({1, kPort, 0}, all);
    EXPECT_EQ(flow_.MP_Phase5(), 1);
    EXPECT_EQ(ctx_.m_LunCard[2], kNoCard);
    const std::vector<uint32_t> prompts = op_.Prompts();
    // The operator keeps its prompts over both runs, so the first three are skipped. With
    // m_bRemove set, each card is asked out after its own test, the last one included.
    EXPECT_EQ(std::vector<uint32_t>(prompts.begin() + 3, prompts.end()),
              (std::vector<uint32_t>{kPromptInsertBase + CARD_SD, kPromptRemoveBase + CARD_SD,
                                     kPromptInsertBase + CARD_MICRO_SD,
                                     kPromptRemoveBase + CARD_MICRO_SD}));
}

// ------------------------------------------------------------ phase 8

TEST_F(FlowOnTheLine, PhaseEightNamesTheTargetsWhoseEntriesGo) {
    // setup enables targets, and posted lists the exact robot messages in order. No reader is
    // plugged in this test; the phase works from the configuration alone.
    struct Case {
        const char* name;
        std::function<void(CUcrMpConfig&)> setup;
        bool summary;
        std::vector<uintptr_t> posted;
    };
    const Case cases[] = {
        {"none enabled", [](CUcrMpConfig&) {}, true, {}},
        {"FLASH and sector",
         [](CUcrMpConfig& c) {
             // A target is posted as one number with the vendor ID in the upper 16 bits: 0x1A2B
             // and 0x0C2D become 0x1A2B0C2D. FLASH comes before the sector target.
             c.m_bFlashDelEnum = 1, c.m_nFlashVid = 0x1A2B, c.m_nFlashPid = 0x0C2D;
             c.m_bSectorDelEnum = 1, c.m_nSectorVid = 0x1A2B, c.m_nSectorPid = 0x01C3;
         },
         true,
         {0x1A2B0C2D, 0x1A2B01C3}},
        {"FLASH without IDs ends it",
         [](CUcrMpConfig& c) {
             // FLASH is enabled with its IDs left at their defaults. The EEPROM target is complete
             // but comes later, so it is not posted either.
             c.m_bFlashDelEnum = 1;
             c.m_bEepromDelEnum = 1, c.m_nEepromVid = 0x1A2B, c.m_nEepromPid = 0x0001;
         },
         true,
         {}},
        {"no summary panel",
         [](CUcrMpConfig& c) {
             c.m_bEepromDelEnum = 1, c.m_nEepromVid = 0x1A2B, c.m_nEepromPid = 0x0001;
         },
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_ = CUcrMpConfig{};
        c.setup(config_);
        // Without a summary panel nothing goes to the robot, even for a target with complete IDs.
        host_.hasSummary = c.summary;
        host_.robot.Clear();
        // The phase returns 1 in each case, also when it ends early or has nothing to post.
        EXPECT_EQ(flow_.MP_Phase8(), 1);
        EXPECT_EQ(host_.robot.Of(WM_ROBOT_DEL_ENUM), c.posted);
    }
}

// Phase 5 runs the device items of the card list in order, like the card
// items: the LED with the operator's key, a foreign USB device on the line,
// and a HID button the reader's firmware cannot watch.
TEST_F(FlowOnTheLine, PhaseFiveRunsTheDeviceItemsInListOrder) {
    constexpr int kDevicePort = 7;
    Bind("led");
    ASSERT_EQ(model_.PlugForeign(1, kDevicePort, 0x0781, 0x5567, "storage"), "");
    CardTestEntry usb = MakeCardTestEntry(CARD_USB_DEVICE);
    usb.usbVid = 0x0781;
    usb.usbPid = 0x5567;
    CardTestEntry hid = MakeCardTestEntry(CARD_HID_BTN);
    hid.hidMode = CMpFlow_HID::kModeVkl7752;
    config_.m_cardList = {MakeCardTestEntry(CARD_LED_ON), usb, hid};
    g_nWaitTime.store(3);
    op_.On(IDS_PRESS_KEY, [this] { ctx_.keys.Push(u'\r'); });
    op_.Ignore(IDS_PRESS_HID_BUTTON);
    EXPECT_EQ(flow_.MP_Phase5(), 0);
    EXPECT_EQ(StepLines(host_.panel),
              (std::vector<Line>{{WM_RESULT_STEP, IDS_CARD_STEP_BASE + CARD_LED_ON},
                                 {WM_RESULT_ITEM_PASS, IDS_CARD_STEP_BASE + CARD_LED_ON},
                                 {WM_RESULT_STEP, IDS_CARD_STEP_BASE + CARD_USB_DEVICE},
                                 {WM_RESULT_ITEM_PASS, IDS_CARD_STEP_BASE + CARD_USB_DEVICE},
                                 {WM_RESULT_STEP, IDS_CARD_STEP_BASE + CARD_HID_BTN},
                                 {WM_RESULT_ERROR, IDS_FW_NOT_SUPPORT},
                                 {WM_RESULT_ITEM_FAIL, IDS_CARD_STEP_BASE + CARD_HID_BTN}}));
}

}  // namespace
}  // namespace qmv::enginetest
