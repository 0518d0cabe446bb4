#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/DevNode.h"
#include "platform/PostTarget.h"
#include "platform/StationTables.h"

namespace qmv::op {

// How the auto operator behaves.
enum class OperatorProfile {
    Good,       // does what each prompt asks, after a short while
    WrongCard,  // the same, but first offers a card of the wrong kind for each card item
    Slow,       // handles readers late and never answers a card or barcode prompt in time
    None,       // does nothing
};
std::optional<OperatorProfile> OperatorProfileFromName(const std::string& name);

// The vendor and product ID of a USB device.
struct UsbDeviceId {
    uint16_t vid = 0xFFFF;
    uint16_t pid = 0xFFFF;
    bool operator==(const UsbDeviceId&) const = default;
};

struct OperatorSettings {
    OperatorProfile profile = OperatorProfile::Good;
    // Typed (then Enter) when a barcode is asked for; "%n" is the reader's
    // number in the run (1, 2, ...). Empty: no barcode is typed.
    std::string barcode;
    int maxReaders = 0;          // readers to plug in the whole run; 0: no limit
    std::string model;           // the reader model plugged; empty: the line's default reader
    int viewNum = 1;             // `View Num`
    int detectMode = 1;          // `Detect Mode`
    int waitTime = 20;           // `WaitTime`, seconds (255: no limit)
    std::vector<int> cardTypes;  // the card list's types, in list order
    // The IDs of each "USB Device" item of the card list, in list order: the
    // device the operator attaches when such an item asks for one.
    std::vector<UsbDeviceId> usbDevices;
};

// A port of the simulated line, in the numbering of qmv-sim.
struct PortAddress {
    int hub = 0;
    int port = 0;
    bool operator==(const PortAddress&) const = default;
};

// What the operator's hands can do on the line.
class OperatorHands {
public:
    virtual ~OperatorHands() = default;
    // Plugs a new default reader into the port; false if it cannot.
    virtual bool PlugReader(const PortAddress& at) = 0;
    // Plugs a new default reader into the first free port.
    virtual std::optional<PortAddress> PlugReaderAnywhere() = 0;
    virtual bool Unplug(const PortAddress& at) = 0;
    virtual bool InsertCard(const PortAddress& at, int cardType) = 0;
    virtual bool RemoveCard(const PortAddress& at, int cardType) = 0;
    // Where the reader with this device instance is plugged.
    virtual std::optional<PortAddress> FindReader(DevInst reader) = 0;
    // Types one character into a result panel's text box.
    virtual void TypeKey(int panel, char16_t key) = 0;
    // Presses (or lets go of) the HID button of the reader at the port.
    virtual bool PressButton(const PortAddress& /*at*/, bool /*pressed*/) { return false; }
    // Whether the LED of the reader at the port is lit; none when there is
    // no reader there.
    virtual std::optional<bool> LedLit(const PortAddress& /*at*/) { return std::nullopt; }
    // Plugs a USB device that is not a reader into a free port, the last
    // free one of the line (the readers take the first ones); where.
    virtual std::optional<PortAddress> PlugUsbDevice(UsbDeviceId /*id*/) { return std::nullopt; }
};

// Runs an action after some station time, on the operator's own thread.
class OperatorScheduler {
public:
    virtual ~OperatorScheduler() = default;
    virtual void After(uint32_t stationMs, std::function<void()> action) = 0;
};

// The card offered first for a card item by the wrong-card profile: one that
// fits the same slot but reports another type or detail (SDHC for SD, MS for
// MSPRO, SM for xD); none for CF and the other non-SD/MS/xD kinds.
std::optional<int> WrongCardFor(int cardType);

// An operator who watches the result panels (prompt texts and pictures, as
// the panels show them) and acts on the line like a careful person: plugs a
// default reader for every worker that asks for one (worker i into port i+1
// of hub 1 when every position is a hub port, else into a free port), inserts
// the card a prompt asks for into the reader of that panel, removes a card
// when asked, types the barcode, presses and lets go of the reader's HID
// button, answers the LED question by looking at the LED (Enter when lit, F
// when not), attaches the USB device a "USB Device" item asks for (and
// detaches it after the reader's verdict), and unplugs the reader after its
// verdict, until it has plugged `maxReaders` readers. Every action waits a
// moment of station time and is dropped if the panel's prompt changed
// meanwhile.
// Runs on one thread; not thread-safe.
class AutoOperator {
public:
    AutoOperator(OperatorSettings settings, OperatorHands& hands, OperatorScheduler& scheduler);

    void OnResultMessage(int panel, const Msg& msg);
    void OnReaderFound(int panel, DevInst reader);

    int ReadersPlugged() const { return m_nPlugged; }

    // What each panel asks for at the moment.
    enum class Prompt {
        None,
        InsertReader,
        RemoveReader,
        InsertCard,
        RemoveCard,
        Barcode,
        PressButton,
        ReleaseButton,
        LedAnswer,
        InsertUsbDevice,
    };

    // Station milliseconds before each kind of action.
    struct Delays {
        uint32_t plug = 1000;
        uint32_t unplug = 800;
        uint32_t insert = 800;
        uint32_t remove = 600;
        uint32_t type = 600;
    };
    static Delays DelaysOf(const OperatorSettings& settings);

private:
    struct PanelState {
        Prompt prompt = Prompt::None;
        int card = -1;                        // the card type of a card prompt
        uint64_t seq = 0;                     // counts prompt changes
        std::optional<PortAddress> reader;    // the reader its worker tests
        std::optional<PortAddress> plugging;  // plugged for it, not yet found
        bool plugPending = false;             // a plug is scheduled
        std::set<int> wrongOffered;           // card items offered a wrong card
        std::vector<int> cards;               // card types put into its reader
        int number = 0;                       // the reader's number in the run
        int usbItems = 0;                     // "USB Device" items begun for the reader
        std::vector<PortAddress> usbDevices;  // USB devices attached for the reader
    };

    void SetPrompt(int panel, Prompt prompt, int card);
    void React(int panel);
    void Plug(int panel);
    // The device the current "USB Device" item of the panel asks for.
    std::optional<UsbDeviceId> UsbDeviceFor(const PanelState& p) const;
    // Detaches the panel's USB devices after a moment.
    void DetachUsbDevices(int panel);
    std::string BarcodeText(int number) const;

    OperatorSettings m_settings;
    Delays m_delays;
    OperatorHands& m_hands;
    OperatorScheduler& m_scheduler;
    std::array<PanelState, kPanelCount> m_panels{};
    int m_nPlugged = 0;  // readers plugged (or about to be) by this operator
    int m_nFound = 0;    // readers that a worker took
};

}  // namespace qmv::op
