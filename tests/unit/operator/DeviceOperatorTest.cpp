// The auto operator at the device items (HID button, LED question, USB
// device).

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/CardTypes.h"
#include "operator/AutoOperator.h"
#include "platform/Messages.h"

namespace qmv::op {
namespace {

constexpr uint32_t kPressKey = 41528;
constexpr uint32_t kPressButton = 41529;
constexpr uint32_t kInsertUsbDevice = 41534;
constexpr uint32_t kUnpressButton = 41629;
// Built on the card number, like the prompts to insert and remove a card: with the 34 of the USB
// device item it is 41734.
constexpr uint32_t kUsbDeviceStep = 41700 + CARD_USB_DEVICE;

// Hands on a line whose readers sit at port 1 + reader instance - 0x100;
// USB devices go to ports 8, 7, ... of hub 1.
class Hands : public OperatorHands {
public:
    // Plugging readers is not under test here, so it succeeds without a log line and the logs hold
    // only device actions.
    bool PlugReader(const PortAddress&) override { return true; }
    std::optional<PortAddress> PlugReaderAnywhere() override { return PortAddress{1, 1}; }
    bool Unplug(const PortAddress& at) override {
        log.push_back("unplug " + Name(at));
        return true;
    }
    bool InsertCard(const PortAddress& at, int card) override {
        log.push_back("insert " + std::to_string(card) + " " + Name(at));
        return true;
    }
    bool RemoveCard(const PortAddress& at, int card) override {
        log.push_back("remove " + std::to_string(card) + " " + Name(at));
        return true;
    }
    std::optional<PortAddress> FindReader(DevInst reader) override {
        return PortAddress{1, static_cast<int>(reader) - 0x100};
    }
    // Each key becomes a log line of its own, so its order among the other actions can be checked.
    // Enter is spelled out to stay readable.
    void TypeKey(int panel, char16_t key) override {
        log.push_back(
            "type " + std::to_string(panel) + " " +
            (key == u'\r' ? std::string("enter") : std::string(1, static_cast<char>(key))));
    }
    bool PressButton(const PortAddress& at, bool pressed) override {
        log.push_back((pressed ? "press " : "release ") + Name(at));
        return true;
    }
    // Returns what the test has set and leaves no log entry, so looking at the LED does not
    // disturb the expected logs.
    std::optional<bool> LedLit(const PortAddress&) override { return lit; }
    std::optional<PortAddress> PlugUsbDevice(UsbDeviceId id) override {
        char ids[16];
        std::snprintf(ids, sizeof(ids), "%04x:%04x", id.vid, id.pid);
        // Counts down from 8, away from the readers at the low ports: the first device gets 1-8,
        // the second 1-7. Make does not reset the counter, so a second Make in one test goes on
        // from the last port.
        const PortAddress at{1, nextPort--};
        log.push_back("device " + std::string(ids) + " " + Name(at));
        return at;
    }

    static std::string Name(const PortAddress& at) {
        return std::to_string(at.hub) + "-" + std::to_string(at.port);
    }

    std::vector<std::string> log;
    std::optional<bool> lit = true;
    int nextPort = 8;
};

class Scheduler : public OperatorScheduler {
public:
    // The delay is dropped: these tests check what is done and in which order, not when.
    void After(uint32_t, std::function<void()> action) override {
        pending.push_back(std::move(action));
    }
    void RunAll() {
        while (!pending.empty()) {
            // The batch is moved out before it runs, so an action can schedule another one without
            // changing the vector being walked.
            auto batch = std::move(pending);
            pending.clear();
            for (auto& a : batch) {
                a();
            }
        }
    }
    std::vector<std::function<void()>> pending;
};

class DeviceOperator : public ::testing::Test {
protected:
    // Leaves the operator past the plugging phase, bound to reader 0x103, so the button, LED and
    // card actions that follow belong to port 1-3. The begin message has to come before the reader
    // is reported, as it starts a new reader's test.
    void Make(OperatorProfile profile, std::vector<UsbDeviceId> devices = {}) {
        OperatorSettings s;
        s.profile = profile;
        s.usbDevices = std::move(devices);
        op_ = std::make_unique<AutoOperator>(s, hands_, clock_);
        // Panel 2's worker has taken the reader on port 3.
        Panel(WM_RESULT_BEGIN);
        op_->OnReaderFound(2, 0x103);
    }
    void Panel(uint32_t message, uintptr_t w = 0) { op_->OnResultMessage(2, Msg{message, w, 0}); }
    // The prompts of the device waits, as the worker posts them.
    void Asks(std::vector<uint32_t> prompts, uintptr_t picture) {
        for (const uint32_t p : prompts) {
            Panel(WM_RESULT_WAIT, p);
        }
        Panel(WM_RESULT_PICTURE, picture);
        Panel(WM_RESULT_COUNTDOWN, 20);
    }
    void Done() { Panel(WM_RESULT_PICTURE, 84); }
    // Runs what is pending before it takes the log, then empties it. Each call thus returns only
    // what happened since the last one, and late actions cannot slip past an expectation.
    std::vector<std::string> Log() {
        clock_.RunAll();
        std::vector<std::string> log = std::move(hands_.log);
        hands_.log.clear();
        return log;
    }
    // Three texts and a picture make up one question, so only one key may be typed for it.
    void AskLed() { Asks({43701, 43702, kPressKey}, CARD_LED_ON); }

    Hands hands_;
    Scheduler clock_;
    std::unique_ptr<AutoOperator> op_;
};

TEST_F(DeviceOperator, TheButtonIsPressedAndReleasedAsAsked) {
    Make(OperatorProfile::Good);
    Asks({kPressButton}, CARD_HID_BTN);
    EXPECT_EQ(Log(), (std::vector<std::string>{"press 1-3"}));
    Done();
    // The picture for releasing is 42 above the one for pressing, the same distance as between the
    // pictures for inserting and removing a card.
    Asks({kUnpressButton}, CARD_HID_BTN + 42);
    EXPECT_EQ(Log(), (std::vector<std::string>{"release 1-3"}));
}

// The good profile reports what the LED shows both times: Enter when lit, F when dark. The
// wrong-card profile gives the opposite answer first and the true one when the question is
// repeated.
TEST_F(DeviceOperator, TheLedQuestionIsAnsweredByWhatTheLedShows) {
    const struct {
        OperatorProfile profile;
        bool lit;
        std::vector<std::string> answers;  // two questions to one reader
    } cases[] = {
        {OperatorProfile::Good, true, {"type 2 enter", "type 2 enter"}},
        {OperatorProfile::Good, false, {"type 2 F", "type 2 F"}},
        {OperatorProfile::WrongCard, true, {"type 2 F", "type 2 enter"}},
        {OperatorProfile::WrongCard, false, {"type 2 enter", "type 2 F"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answers));
        Make(c.profile);
        hands_.lit = c.lit;
        AskLed();
        EXPECT_EQ(Log(), (std::vector<std::string>{c.answers[0]}));
        Done();
        AskLed();
        EXPECT_EQ(Log(), (std::vector<std::string>{c.answers[1]}));
        Done();
        // The next reader is answered wrong once again.
        Panel(WM_RESULT_BEGIN);
        // A begin message and another instance make this a new reader, so the memory of the wrong
        // answer already given must be gone and the first answer is expected again.
        op_->OnReaderFound(2, 0x104);
        AskLed();
        EXPECT_EQ(Log(), (std::vector<std::string>{c.answers[0]}));
    }
}

// Devices are taken in the order of the settings, one for each USB item, even though both items
// carry the same step number.
TEST_F(DeviceOperator, TheDeviceOfEachUsbItemIsAttachedAndDetachedAfterTheVerdict) {
    Make(OperatorProfile::Good, {{0x0781, 0x5567}, {0x046D, 0x0825}});
    for (const char* device : {"device 0781:5567 1-8", "device 046d:0825 1-7"}) {
        Panel(WM_RESULT_STEP, kUsbDeviceStep);
        Asks({kInsertUsbDevice}, CARD_USB_DEVICE);  // picture 34 is not a reader prompt here
        EXPECT_EQ(Log(), (std::vector<std::string>{device}));
        Done();
        // The verdict on a single item detaches nothing: the log of the second turn holds only the
        // second device. Both devices are unplugged after the final pass message, in the order in
        // which they were attached.
        Panel(WM_RESULT_ITEM_PASS, kUsbDeviceStep);
    }
    Panel(WM_RESULT_PASS);
    EXPECT_EQ(Log(), (std::vector<std::string>{"unplug 1-8", "unplug 1-7"}));
}

TEST_F(DeviceOperator, SlowAndNoneLeaveTheDeviceItemsAlone) {
    for (const OperatorProfile profile : {OperatorProfile::Slow, OperatorProfile::None}) {
        // A device is listed here so that the empty log is due to the profile and not to an empty
        // device list.
        Make(profile, {{0x0781, 0x5567}});
        Asks({kPressButton}, CARD_HID_BTN);
        Done();
        AskLed();
        Done();
        Panel(WM_RESULT_STEP, kUsbDeviceStep);
        Asks({kInsertUsbDevice}, CARD_USB_DEVICE);
        // Log() runs the scheduler first, so an action that was merely put off would show up here
        // too.
        EXPECT_TRUE(Log().empty());
    }
}

}  // namespace
}  // namespace qmv::op
