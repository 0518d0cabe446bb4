#include "operator/SimLineOperator.h"
#include "app/CommandLine.h"
#include "config/CardTestSettings.h"
#include "config/ModeSettings.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "log/StringTable.h"
#include "log/Trace.h"
#include "operator/StepOperator.h"
#include "platform/FrameText.h"
#include "platform/MsgThread.h"
#include "platform/StationTables.h"
#include "views/ViewIds.h"

#if QMV_WITH_SIM_LINE
#include "sim/ReaderModels.h"
#include "sim/World.h"
#endif

namespace qmv::op {

using views::MessageOfView;
using views::ToViewMessage;
using views::ViewOfMessage;
using views::WM_CHAR;

#if QMV_WITH_SIM_LINE

namespace {

// A panel's message reaches the operator's queue with the panel in the high
// half of the message number (panel + 1, so that the operator's own
// messages keep 0 there).
constexpr uint32_t WM_OPERATOR_READER = 0x8102;  // wParam panel, lParam reader
constexpr uint32_t WM_OPERATOR_ACTION = 0x8103;  // a scheduled action is due (wParam timer)

// What the operator says when the line refuses its hands.
constexpr uint32_t IDS_OPERATOR_CANNOT_PLUG = 46270;
constexpr uint32_t IDS_OPERATOR_CANNOT_UNPLUG = 46271;
constexpr uint32_t IDS_OPERATOR_NO_FREE_PORT = 46272;
// PlugReaderAnywhere looks at this many hubs, in the order they were added.
constexpr int kAnywhereHubs = 4;

// The operator's hands on a simulated world.
class WorldHands final : public OperatorHands {
public:
    WorldHands(const std::string& dir, std::string model)
        : m_world(dir), m_model(model.empty() ? "default" : std::move(model)) {}

    bool PlugReader(const PortAddress& at) override {
        std::string id;
        const std::string refused = m_world.PlugReader(Addr(at), m_model, 0, 0, &id);
        if (!refused.empty()) {
            Say(FormatText(IDS_OPERATOR_CANNOT_PLUG, at.hub, at.port, refused.c_str()));
            return false;
        }
        m_plugged.push_back({id, at});
        return true;
    }
    std::optional<PortAddress> PlugReaderAnywhere() override {
        // The free ports of the first hubs, hubs in the order they were
        // added, ports from 1.
        bool anyFree = false;
        for (const sim::Address& a : m_world.FreeUsbPorts()) {
            if (a.hub > kAnywhereHubs) {
                break;
            }
            anyFree = true;
            if (PlugReader({a.hub, a.port})) {
                return PortAddress{a.hub, a.port};
            }
        }
        if (!anyFree) {
            Say(std::string(LoadText(IDS_OPERATOR_NO_FREE_PORT)));
        }
        return std::nullopt;
    }
    bool Unplug(const PortAddress& at) override {
        const std::string refused = m_world.Unplug(Addr(at));
        if (!refused.empty()) {
            Say(FormatText(IDS_OPERATOR_CANNOT_UNPLUG, at.hub, at.port, refused.c_str()));
            return false;
        }
        std::erase_if(m_plugged, [&at](const Plugged& p) { return p.at == at; });
        return true;
    }
    bool InsertCard(const PortAddress& at, int cardType) override {
        sim::InsertSpec spec;
        spec.kind = std::to_string(cardType);
        return m_world.Insert(Addr(at), spec).empty();
    }
    bool RemoveCard(const PortAddress& at, int cardType) override {
        sim::RemoveSpec spec;
        spec.kind = std::to_string(cardType);
        return m_world.Remove(Addr(at), spec).empty();
    }
    std::optional<PortAddress> FindReader(DevInst reader) override {
        for (const sim::ReaderRecord& r : m_world.Readers()) {
            if (!r.pcie && !r.path.empty() && DevInstFromPath(r.path) == reader) {
                return PortAddress{r.hub, r.port};
            }
        }
        return std::nullopt;
    }
    void TypeKey(int panel, char16_t key) override {
        if (const TargetPtr target = GetResultPanel(panel)) {
            target->Post(WM_CHAR, key);
        }
    }
    bool PressButton(const PortAddress& at, bool pressed) override {
        return m_world.Button(Addr(at), pressed).empty();
    }
    std::optional<bool> LedLit(const PortAddress& at) override {
        std::string id;
        sim::ReaderRecord r;
        if (!m_world.FindReaderId(Addr(at), &id).empty() || !m_world.LoadReader(id, r)) {
            return std::nullopt;
        }
        return r.LedOn();
    }
    std::optional<PortAddress> PlugUsbDevice(UsbDeviceId device) override {
        // From the last port of the last hub backwards: readers take the
        // first ports, and with three or more positions port i + 1 is
        // worker i's.
        for (int hub = 4; hub >= 1; --hub) {
            for (int port = sim::kMaxPorts; port >= 1; --port) {
                if (m_world.PlugForeign(hub, port, device.vid, device.pid, "vendor").empty()) {
                    m_plugged.push_back({"", {hub, port}});
                    return PortAddress{hub, port};
                }
            }
        }
        return std::nullopt;
    }

    // Takes out what these hands plugged and left in the line (the last
    // readers, a USB device of a test that was stopped): the next station
    // on this line starts from the ports as they were. A reader or device
    // plugged by someone else stays.
    void UnplugWhatIsLeft() {
        for (const Plugged& p : m_plugged) {
            std::string id;
            const bool reader = m_world.FindReaderId(Addr(p.at), &id).empty();
            if (reader ? id == p.reader : p.reader.empty()) {
                m_world.Unplug(Addr(p.at));
            }
        }
        m_plugged.clear();
    }

private:
    // A reader (its id) or a USB device (no id) these hands plugged.
    struct Plugged {
        std::string reader;
        PortAddress at;
    };

    // A refusal of the line: a station waiting for a reader that never
    // comes must not wait in silence. Traced each time, shown once per text.
    void Say(const std::string& text) {
        TraceLine("SimLineOperator", LOG_CAT_STATION, "%s\n", text.c_str());
        if (m_said.insert(text).second) {
            PostFrameTextWarning(text);
        }
    }

    static sim::Address Addr(const PortAddress& at) {
        sim::Address a;
        a.hub = at.hub;
        a.port = at.port;
        return a;
    }

    sim::World m_world;
    std::string m_model;
    std::vector<Plugged> m_plugged;
    std::set<std::string> m_said;
};

class OperatorThread : public MsgThread, public PanelObserver, public OperatorScheduler {
public:
    // The operators receive *this while the object is still being built, and m_actions is
    // constructed after them. Their constructors may therefore keep the scheduler reference but
    // must not call After. m_hands has to stay declared before both, since they refer to it.
    OperatorThread(const std::string& worldDir, const OperatorSettings& settings)
        : m_hands(worldDir, settings.model),
          m_operator(settings, m_hands, *this),
          m_steps(settings, m_hands, *this) {
        SetName("qmv-operator");
    }

    // PanelObserver (user-interface thread): queue and return.
    void OnResultMessage(int panel, const Msg& msg) override {
        Post(ToViewMessage(static_cast<uint32_t>(panel) + 1, msg.message), msg.wParam, msg.lParam);
    }
    void OnPictureMessage(int panel, const Msg& msg) override {
        // Picture panels are numbered after the result panels: result panel 0 travels as 1,
        // picture panel 0 as kPanelCount + 1. OnMessage reverses exactly this, so both sides must
        // change together.
        Post(ToViewMessage(static_cast<uint32_t>(kPanelCount + panel) + 1, msg.message), msg.wParam,
             msg.lParam);
    }
    void OnReaderFound(int panel, DevInst reader) override {
        Post(WM_OPERATOR_READER, static_cast<uintptr_t>(panel), static_cast<intptr_t>(reader));
    }

    // After the thread has ended: the operator leaves the line as it found it.
    void LeaveLine() { m_hands.UnplugWhatIsLeft(); }

    // OperatorScheduler (own thread).
    void After(uint32_t stationMs, std::function<void()> action) override {
        // A delay of 0 is raised to 1 ms, so an action still arrives by timer and never runs
        // inside the caller. Storing it after SetTimer is in time, because this same thread
        // handles the timer message later. With ID 0 there is no timer and nothing is kept.
        const uint32_t id = SetTimer(std::max<uint32_t>(stationMs, 1), WM_OPERATOR_ACTION);
        if (id != 0) {
            m_actions[id] = std::move(action);
        }
    }

protected:
    void OnMessage(const Msg& msg) override {
        // Panel messages are told apart first, by a nonzero panel part; the switch below then sees
        // only the thread's own messages. The copy gets back the plain message number that the
        // operators compare with.
        if (const uint32_t panel = ViewOfMessage(msg.message); panel != 0) {
            Msg m = msg;
            m.message = MessageOfView(msg.message);
            if (panel <= static_cast<uint32_t>(kPanelCount)) {
                m_operator.OnResultMessage(static_cast<int>(panel) - 1, m);
            } else {
                m_steps.OnPictureMessage(static_cast<int>(panel) - kPanelCount - 1, m);
            }
            return;
        }
        switch (msg.message) {
            case WM_OPERATOR_READER:
                m_operator.OnReaderFound(static_cast<int>(msg.wParam),
                                         static_cast<DevInst>(msg.lParam));
                break;
            case WM_OPERATOR_ACTION: {
                const auto id = static_cast<uint32_t>(msg.wParam);
                // Each action runs once, so its timer ends at the first message.
                KillTimer(id);
                auto it = m_actions.find(id);
                if (it != m_actions.end()) {
                    // Taken out of the map before it runs, because the action may call After
                    // again: a new entry could get the same ID, and erasing afterwards would
                    // remove that one.
                    std::function<void()> action = std::move(it->second);
                    m_actions.erase(it);
                    action();
                }
                break;
            }
            default:
                break;
        }
    }

private:
    WorldHands m_hands;
    AutoOperator m_operator;
    StepOperator m_steps;  // Simple and Random mode
    std::map<uint32_t, std::function<void()>> m_actions;
};

}  // namespace

// Takes the name as it stands: an empty one is not turned into "default" here, as WorldHands does.
bool SimLineModelKnown(const std::string& model) {
    return sim::FindModel(model) != nullptr;
}

bool SimLineOperatorAvailable() {
    return true;
}

// Null also when the thread cannot be started, so callers must check the result even where the
// simulated line is available.
std::shared_ptr<PanelObserver> StartSimLineOperator(const std::string& worldDir,
                                                    const OperatorSettings& settings) {
    auto op = MakeMsgThread<OperatorThread>(worldDir, settings);
    if (!op->Start()) {
        return nullptr;
    }
    return op;
}

void StopSimLineOperator(const std::shared_ptr<PanelObserver>& op) {
    if (auto* thread = dynamic_cast<OperatorThread*>(op.get())) {
        thread->QuitAndJoin();
        thread->LeaveLine();
    }
}

#else

bool SimLineOperatorAvailable() {
    return false;
}

bool SimLineModelKnown(const std::string&) {
    return false;
}

std::shared_ptr<PanelObserver> StartSimLineOperator(const std::string&, const OperatorSettings&) {
    return nullptr;
}

void StopSimLineOperator(const std::shared_ptr<PanelObserver>&) {}

#endif

namespace {

// The operator's view of the settings: what config.ini holds at start.
op::OperatorSettings OperatorSettingsOf(const CommandLine& cmd) {
    ModeSettings modeSettings;
    modeSettings.LoadSettings();
    CardTestSettings cards;
    cards.LoadSettings();
    op::OperatorSettings s;
    s.profile = op::OperatorProfileFromName(cmd.autoOperator).value_or(op::OperatorProfile::None);
    s.barcode = cmd.autoBarcode;
    s.model = cmd.autoModel;
    s.maxReaders = cmd.maxReaders;
    s.viewNum = modeSettings.m_nViewNum;
    s.detectMode = modeSettings.m_nDetectMode;
    s.waitTime = cards.m_nWaitTime;
    for (const CardTestEntry& item : cards.m_cardList) {
        s.cardTypes.push_back(item.cardType);
        if (item.cardType == CARD_USB_DEVICE) {
            s.usbDevices.push_back({item.usbVid, item.usbPid});
        }
    }
    return s;
}

}  // namespace

std::shared_ptr<PanelObserver> StartSimLineOperatorFor(const CommandLine& cmd) {
    return StartSimLineOperator(cmd.simWorld, OperatorSettingsOf(cmd));
}

SimLineOperators SimLineOperatorsOfThisBuild() {
    SimLineOperators ops;
    ops.available = &SimLineOperatorAvailable;
    ops.modelKnown = &SimLineModelKnown;
    ops.start = &StartSimLineOperatorFor;
    ops.stop = &StopSimLineOperator;
    return ops;
}

}  // namespace qmv::op
