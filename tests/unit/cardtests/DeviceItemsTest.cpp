// The device items on simulated readers, through the simulated library and
// the station's binding: the HID button watched on the reader's input line,
// the LED lit by register or by command and the operator's key answer, and
// the search for a foreign USB device on the line.

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "cardtests/MpFlowHid.h"
#include "cardtests/MpFlowLed.h"
#include "cardtests/UsbDeviceTest.h"
#include "flow/FlowTexts.h"

namespace qmv::enginetest {
namespace {

constexpr int kPort = 5;
constexpr int kDevicePort = 7;
constexpr uint16_t kVid = 0x0781;
constexpr uint16_t kPid = 0x5567;

constexpr uint32_t kPicturePress = CARD_HID_BTN;
constexpr uint32_t kPictureRelease = CARD_HID_BTN + kPictureRemoveOffset;

// The register sets of the two LED firmwares and the line register.
const std::vector<uint16_t> kSet3A62 = {0xD0B8, 0xD0BF, 0xD0B4, 0x0050, 0xFD58};
const std::vector<uint16_t> kSet3A63 = {0xD175, 0xD17F, 0xD171, 0x0050, 0xFD58};

// A worker that can lose its reader (the controller resets the start event
// when the reader leaves the bus) and whose `Phy Type` may be asked anew.
class Host : public FakeHost {
public:
    bool IsReaderAssigned() override { return assigned.load(); }
    int32_t PhyType() override { return phy ? phy() : FakeHost::PhyType(); }
    std::atomic<bool> assigned{true};
    std::function<int32_t()> phy;
};

class DeviceItems : public SimLineFixture {
protected:
    void SetUp() override {
        SimLineFixture::SetUp();
        ctx_.ch.m_pLib = &table_;
        ctx_.ch.isStopRequested = [this] { return host_.stop; };
        host_.panel.SetReaction([this](const Msg& msg) { op_.OnPost(msg); });
        g_nWaitTime.store(3);
    }
    void TearDown() override {
        ctx_.zu.ZUFun_Close();
        SimLineFixture::TearDown();
    }

    // A reader of the model, bound to the flows: USB on the reader port, or
    // PCIe in slot 1.
    void Bind(const std::string& modelName, int32_t phyType = 0) {
        at_ = phyType == 1 ? sim::Address{0, 0, 1} : sim::Address{1, kPort, 0};
        ASSERT_EQ(model_.PlugReader(at_, modelName, 0, 0, &id_), "");
        ctx_.ch.m_devInst = ReaderInst(id_);
        host_.phyType = phyType;
    }
    void Button(bool pressed) { EXPECT_EQ(model_.Button(at_, pressed), ""); }
    bool LedOn() { return Reader(id_).LedOn(); }
    std::vector<uint8_t> Registers(const std::vector<uint16_t>& addresses) {
        std::ifstream in(model_.RegistersPath(id_), std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        std::vector<uint8_t> out;
        for (const uint16_t a : addresses) {
            out.push_back(a < all.size() ? static_cast<uint8_t>(all[a]) : 0);
        }
        return out;
    }
    void Type(const std::u16string& keys) {
        for (const char16_t c : keys) {
            ctx_.keys.Push(c);
        }
    }
    std::vector<uintptr_t> Waits() const { return host_.panel.Of(WM_RESULT_WAIT); }
    std::vector<uintptr_t> Errors() const { return host_.panel.Of(WM_RESULT_ERROR); }
    std::vector<uintptr_t> Pictures() const { return host_.panel.Of(WM_RESULT_PICTURE); }
    void Reset() {
        host_.panel.Clear();
        host_.stop = false;
        g_nResultCode.store(0);
    }

    Host host_;
    CUcrMpConfig config_;
    DevNodeRegistry registry_{world_.Sys()};
    MpFlowContext ctx_{host_, config_, registry_};
    CMpFlow_HID hid_{ctx_};
    CMpFlow_LED led_{ctx_};
    CMpFlow_UsbDevice usb_{ctx_};
    // Acts on the button and the LED question as scripted; card prompts are
    // not part of these items.
    Operator op_{[](const std::string&) {}, [](const std::string&) {}};
    sim::Address at_;
    std::string id_;
};

CardTestEntry HidItem(uint8_t mode) {
    CardTestEntry item = MakeCardTestEntry(CARD_HID_BTN);
    item.hidMode = mode;
    return item;
}

// ------------------------------------------------------------ HID button

TEST_F(DeviceItems, TheButtonIsPressedAndReleasedAndAButtonHeldAtTheStartSkipsThePressPrompt) {
    const struct {
        const char* name;
        bool heldAtStart;
        std::vector<uintptr_t> waits;
        std::vector<uintptr_t> pictures;
    } cases[] = {
        {"released at the start",
         false,
         {IDS_PRESS_HID_BUTTON, IDS_UNPRESS_HID_BUTTON},
         {kPicturePress, kPictureNone, kPictureRelease, kPictureNone}},
        {"held at the start",
         true,
         {IDS_UNPRESS_HID_BUTTON},
         {kPictureNone, kPictureRelease, kPictureNone}},
    };
    Bind("hid");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Button(c.heldAtStart);
        op_.On(IDS_PRESS_HID_BUTTON, [this] { Button(true); });
        op_.On(IDS_UNPRESS_HID_BUTTON, [this] { Button(false); });
        EXPECT_EQ(hid_.MP_TestHid(HidItem(CMpFlow_HID::kModeVkl7752)), 1);
        EXPECT_EQ(Waits(), c.waits);
        EXPECT_EQ(Pictures(), c.pictures);
        EXPECT_TRUE(Errors().empty());
    }
    EXPECT_FALSE(ctx_.ch.HasHandle());
}

TEST_F(DeviceItems, HidModesWithoutATestFailSilentlyAndUnknownModesFailVisibly) {
    const struct {
        uint8_t mode;
        std::vector<uintptr_t> errors;
    } cases[] = {{0, {}},
                 {1, {}},
                 {3, {}},
                 {4, {}},
                 {5, {}},
                 {6, {IDS_NOT_SUPPORT}},
                 {255, {IDS_NOT_SUPPORT}}};
    Bind("hid");
    op_.Ignore(IDS_PRESS_HID_BUTTON);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Reset();
        EXPECT_EQ(hid_.MP_TestHid(HidItem(c.mode)), 0);
        EXPECT_TRUE(Waits().empty());
        EXPECT_EQ(Errors(), c.errors);
        EXPECT_EQ(g_nResultCode.load(),
                  c.errors.empty() ? 0 : static_cast<int32_t>(IDS_NOT_SUPPORT));
        EXPECT_FALSE(ctx_.ch.HasHandle());
    }
}

TEST_F(DeviceItems, AButtonItemOnFirmwareOfAnotherFamilyIsNotSupported) {
    Bind("led");  // firmware 0x3A62
    op_.Ignore(IDS_PRESS_HID_BUTTON);
    EXPECT_EQ(hid_.MP_TestHid(HidItem(CMpFlow_HID::kModeVkl7752)), 0);
    EXPECT_EQ(Errors(), (std::vector<uintptr_t>{IDS_FW_NOT_SUPPORT}));
    EXPECT_TRUE(Waits().empty());
}

TEST_F(DeviceItems, AReaderPulledDuringTheButtonWaitEndsItSilently) {
    Bind("hid");
    op_.On(IDS_PRESS_HID_BUTTON, [this] {
        EXPECT_EQ(model_.Unplug(at_), "");
        host_.assigned = false;
    });
    EXPECT_EQ(hid_.MP_TestHid(HidItem(CMpFlow_HID::kModeVkl7752)), 0);
    EXPECT_TRUE(Errors().empty());  // neither "Time Out!" nor anything else
    EXPECT_EQ(Waits(), (std::vector<uintptr_t>{IDS_PRESS_HID_BUTTON}));
    EXPECT_EQ(Pictures(), (std::vector<uintptr_t>{kPicturePress}));  // left to the worker
}

TEST_F(DeviceItems, FailedRegisterReadsOfAReaderStillThereAreWaitedOut) {
    Bind("hid");
    op_.On(IDS_PRESS_HID_BUTTON, [this] {
        sim::FaultSpec fault;
        fault.fail = 3;
        EXPECT_EQ(model_.SetFault(at_, "ZUReadMem", fault), "");
        Button(true);
    });
    op_.On(IDS_UNPRESS_HID_BUTTON, [this] { Button(false); });
    EXPECT_EQ(hid_.MP_TestHid(HidItem(CMpFlow_HID::kModeVkl7752)), 1);
    EXPECT_TRUE(Errors().empty());
}

// ------------------------------------------------------------ LED

TEST_F(DeviceItems, TheLedAnswerTakesEnterOrSpaceAsLitAndFOrCAsNotLitAndUsesUpOtherKeys) {
    const struct {
        std::u16string keys;
        int32_t result;
    } cases[] = {{u"\r", 1}, {u" ", 1}, {u"x\r", 1}, {u"xc", 0},
                 {u"F", 0},  {u"f", 0}, {u"C", 0},   {u"qz f", 1}};
    Bind("led");
    const std::vector<uint8_t> before = Registers(kSet3A62);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.keys.begin(), c.keys.end())));
        Reset();
        bool litWhenAsked = false;
        op_.On(IDS_PRESS_KEY, [this, &litWhenAsked, keys = c.keys] {
            litWhenAsked = LedOn();
            Type(keys);
        });
        EXPECT_EQ(led_.MP_TestLed(), c.result);
        EXPECT_TRUE(litWhenAsked);
        EXPECT_TRUE(Errors().empty());  // an answer, not a time-out
        EXPECT_EQ(ctx_.keys.Size(), c.keys.size() - (c.keys.find_first_of(u"\r fFcC") + 1));
        EXPECT_EQ(Waits(),
                  (std::vector<uintptr_t>{IDS_LED_LIT_KEYS, IDS_LED_NOT_LIT_KEYS, IDS_PRESS_KEY}));
        EXPECT_EQ(host_.panel.Filtered({WM_RESULT_INPUT_BEGIN, WM_RESULT_INPUT_END}),
                  (std::vector<Line>{{WM_RESULT_INPUT_BEGIN, 0}, {WM_RESULT_INPUT_END, 0}}));
        EXPECT_GE(host_.panel.Count(WM_RESULT_INPUT_FOCUS), 1u);
        EXPECT_FALSE(LedOn());
        EXPECT_EQ(Registers(kSet3A62), before);
        EXPECT_FALSE(ctx_.ch.HasHandle());
    }
}

TEST_F(DeviceItems, KeysTypedBeforeTheQuestionDoNotCount) {
    const struct {
        const char* model;
        int32_t phyType;
    } cases[] = {{"led-b", 0}, {"pcie", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Bind(c.model, c.phyType);
        Reset();
        Type(u"\r\r ");
        bool litWhenAsked = false;
        op_.On(IDS_PRESS_KEY, [this, &litWhenAsked] {
            litWhenAsked = LedOn();
            Type(u"c");
        });
        EXPECT_EQ(led_.MP_TestLed(), 0);
        EXPECT_TRUE(litWhenAsked);
        EXPECT_FALSE(LedOn());
        EXPECT_TRUE(Errors().empty());
        EXPECT_EQ(model_.Unplug(at_), "");
    }
}

TEST_F(DeviceItems, TheLedRegistersArePutBackAfterATimeOutOrAStop) {
    const struct {
        const char* model;
        const std::vector<uint16_t>& set;
        bool stop;
        uint32_t error;
    } cases[] = {{"led", kSet3A62, false, IDS_TIME_OUT},
                 {"led", kSet3A62, true, IDS_USER_CANCEL},
                 {"led-b", kSet3A63, false, IDS_TIME_OUT},
                 {"led-b", kSet3A63, true, IDS_USER_CANCEL}};
    g_nWaitTime.store(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.stop ? " stop" : " time-out"));
        Bind(c.model);
        Reset();
        const std::vector<uint8_t> before = Registers(c.set);
        std::vector<uint8_t> whileAsked;
        op_.On(IDS_PRESS_KEY, [this, &whileAsked, &c] {
            whileAsked = Registers(c.set);
            host_.stop = c.stop;
        });
        EXPECT_EQ(led_.MP_TestLed(), 0);
        EXPECT_EQ(Errors(), (std::vector<uintptr_t>{c.error}));
        // Lit by register while asked: the set cleared, the LED bit 0.
        ASSERT_EQ(whileAsked.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(whileAsked.begin(), whileAsked.begin() + 4),
                  std::vector<uint8_t>(4, 0));
        EXPECT_EQ(whileAsked[4] & 0x01, 0);
        EXPECT_EQ(Registers(c.set), before);
        EXPECT_FALSE(LedOn());
        EXPECT_EQ(model_.Unplug(at_), "");
    }
}

TEST_F(DeviceItems, ALedOnFirmwareWithoutARegisterSetTouchesNoRegister) {
    Bind("default");
    // A register read or write would use up these faults.
    sim::FaultSpec fault;
    fault.fail = 1;
    ASSERT_EQ(model_.SetFault(at_, "ZUReadMem", fault), "");
    ASSERT_EQ(model_.SetFault(at_, "ZUWriteMem", fault), "");
    op_.Ignore(IDS_PRESS_KEY);
    EXPECT_EQ(led_.MP_TestLed(), 0);
    EXPECT_EQ(Errors(), (std::vector<uintptr_t>{IDS_FW_NOT_SUPPORT}));
    EXPECT_TRUE(Waits().empty());
    EXPECT_FALSE(LedOn());
    ASSERT_EQ(ctx_.mp.MP_OpenScsiDev(), 1);
    uint8_t b[16] = {};
    EXPECT_EQ(ZuCall(&table_, &ZuLibTable::ZUReadMem, ctx_.ch.m_hDev, uint16_t{0xFD58}, uint32_t{1},
                     b, uint32_t{16}),
              0);
    EXPECT_EQ(ZuCall(&table_, &ZuLibTable::ZUWriteMem, ctx_.ch.m_hDev, uint16_t{0xFD58},
                     uint32_t{1}, static_cast<const uint8_t*>(b), uint32_t{16}),
              0);
}

TEST_F(DeviceItems, AnLedItemOnABusWithoutAWayToLightItFailsVisibly) {
    Bind("led");
    const std::vector<uint8_t> before = Registers(kSet3A62);
    // The reader opens as a USB reader; the settings name another bus when
    // the LED is to be lit.
    host_.phy = [this] { return ctx_.ch.HasHandle() ? 2 : 0; };
    op_.Ignore(IDS_PRESS_KEY);
    EXPECT_EQ(led_.MP_TestLed(), 0);
    EXPECT_EQ(Errors(), (std::vector<uintptr_t>{IDS_NOT_SUPPORT}));
    EXPECT_EQ(g_nResultCode.load(), static_cast<int32_t>(IDS_NOT_SUPPORT));
    EXPECT_TRUE(Waits().empty());
    EXPECT_EQ(Registers(kSet3A62), before);
    EXPECT_FALSE(ctx_.ch.HasHandle());
    // No channel opens on such a bus at all.
    host_.phy = nullptr;
    host_.phyType = 2;
    Reset();
    EXPECT_EQ(led_.MP_TestLed(), 0);
    EXPECT_EQ(Errors(), (std::vector<uintptr_t>{IDS_OPEN_READER_FAIL}));
}

// ------------------------------------------------------------ USB device

TEST_F(DeviceItems, TheUsbDeviceIsFoundOnlyWithBothIds) {
    const struct {
        const char* name;
        bool atPrompt;  // plugged when asked for, else before the test
        uint16_t vid;
        uint16_t pid;
        int32_t result;
        std::vector<uintptr_t> waits;
        std::vector<uintptr_t> errors;
    } cases[] = {
        {"plugged when asked", true, kVid, kPid, 1, {IDS_INSERT_USB_DEVICE}, {}},
        {"there already", false, kVid, kPid, 1, {}, {}},
        {"another product", false, kVid, kPid + 1, 0, {IDS_INSERT_USB_DEVICE}, {IDS_TIME_OUT}},
        {"another vendor", false, kVid + 1, kPid, 0, {IDS_INSERT_USB_DEVICE}, {IDS_TIME_OUT}},
    };
    g_nWaitTime.store(1);
    Bind("default");  // a reader on the line as well, whose IDs do not count
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        const auto plug = [this, &c] {
            EXPECT_EQ(model_.PlugForeign(1, kDevicePort, c.vid, c.pid, "storage"), "");
        };
        if (c.atPrompt) {
            op_.On(IDS_INSERT_USB_DEVICE, plug);
        } else {
            plug();
            op_.Ignore(IDS_INSERT_USB_DEVICE);
        }
        EXPECT_EQ(usb_.MP_TestUsbDevice(kVid, kPid), c.result);
        EXPECT_EQ(Waits(), c.waits);
        EXPECT_EQ(Errors(), c.errors);
        EXPECT_EQ(Pictures().back(), kPictureNone);
        EXPECT_EQ(model_.Unplug({1, kDevicePort, 0}), "");
    }
}

// ------------------------------------------------------------ waits

TEST_F(DeviceItems, WithoutAWaitLimitTheWaitsShowDotsAndNeverTimeOut) {
    g_nWaitTime.store(kWaitTimeUnlimited);
    Bind("hid");
    // Past the 256 countdown steps a limit of 255 seconds would show, then
    // a stop.
    constexpr size_t kSeconds = 256 + 40;
    host_.panel.SetReaction([this](const Msg& msg) {
        if (msg.message == WM_RESULT_DOTS && host_.panel.Count(WM_RESULT_DOTS) >= kSeconds) {
            host_.stop = true;
        }
    });
    const struct {
        const char* name;
        std::function<int32_t()> run;
    } cases[] = {
        {"button", [this] { return hid_.MP_TestHid(HidItem(CMpFlow_HID::kModeVkl7752)); }},
        {"USB device", [this] { return usb_.MP_TestUsbDevice(kVid, kPid); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(Errors(), (std::vector<uintptr_t>{IDS_USER_CANCEL}));
        EXPECT_EQ(host_.panel.Count(WM_RESULT_COUNTDOWN), 0u);
        const std::vector<uintptr_t> dots = host_.panel.Of(WM_RESULT_DOTS);
        ASSERT_EQ(dots.size(), kSeconds);
        for (size_t i = 0; i < dots.size(); ++i) {
            ASSERT_EQ(dots[i], i % 4) << i;
        }
    }
}

TEST_F(DeviceItems, ALimitedWaitCountsDownItsSecondsAndEndsAfterThem) {
    g_nWaitTime.store(3);
    Bind("hid");
    op_.Ignore(IDS_PRESS_HID_BUTTON);
    EXPECT_EQ(hid_.MP_TestHid(HidItem(CMpFlow_HID::kModeVkl7752)), 0);
    EXPECT_EQ(host_.panel.Of(WM_RESULT_COUNTDOWN), (std::vector<uintptr_t>{3, 2, 1, 0}));
    EXPECT_EQ(Errors(), (std::vector<uintptr_t>{IDS_TIME_OUT}));
    EXPECT_EQ(Pictures(), (std::vector<uintptr_t>{kPicturePress, kPictureNone}));
}

// ------------------------------------------------------------ phase 5

}  // namespace
}  // namespace qmv::enginetest
