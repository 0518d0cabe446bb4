#include "operator/AutoOperator.h"

#include <algorithm>

#include "config/CardTypes.h"
#include "platform/Messages.h"

namespace qmv::op {

namespace {

// Prompt texts (string-table ids) and pictures the operator reacts to.
constexpr uint32_t IDS_INSERT_CARD = 41500;  // + card type
constexpr uint32_t IDS_REMOVE_CARD = 41600;  // + card type
constexpr uint32_t IDS_INSERT_USB_READER = 42521;
constexpr uint32_t IDS_REMOVE_USB_READER = 42522;
constexpr uint32_t IDS_INSERT_PCIE_READER = 42531;
constexpr uint32_t IDS_REMOVE_PCIE_READER = 42532;
constexpr uint32_t IDS_INPUT_BARCODE = 43703;
// The device items: the LED question ends with "Please Press Key".
constexpr uint32_t IDS_PRESS_KEY = 41528;
constexpr uint32_t IDS_PRESS_HID_BUTTON = 41529;
constexpr uint32_t IDS_INSERT_USB_DEVICE = 41534;
constexpr uint32_t IDS_UNPRESS_HID_BUTTON = 41629;
// The step line of a "USB Device" item.
constexpr uint32_t IDS_USB_DEVICE_STEP = 41700 + CARD_USB_DEVICE;

constexpr int kPictureRemoveOffset = 42;  // remove picture = card type + 42
constexpr int kPictureReader = 34;        // waiting for a reader (also: insert a USB device)
constexpr int kPictureNone = 84;
constexpr int kPictureBarcode = 85;

// The card types a prompt may name: the card type table.
bool IsCardType(int t) {
    return t >= 0 && t < CARD_TYPE_COUNT;
}

// Card pictures that stand for an insert or remove prompt of their own.
bool IsCardPicture(int t) {
    return t >= 0 && t <= CARD_SMART_CARD;
}

}  // namespace

std::optional<OperatorProfile> OperatorProfileFromName(const std::string& name) {
    if (name == "good") {
        return OperatorProfile::Good;
    }
    if (name == "wrong-card") {
        return OperatorProfile::WrongCard;
    }
    if (name == "slow") {
        return OperatorProfile::Slow;
    }
    if (name == "none") {
        return OperatorProfile::None;
    }
    return std::nullopt;
}

std::optional<int> WrongCardFor(int cardType) {
    switch (cardType) {
        case CARD_SD:
        case CARD_MINI_SD:
        case CARD_MICRO_SD:
        case CARD_SDXC:
        case CARD_SD_WP:
            return CARD_SDHC;
        case CARD_SDHC:
        case CARD_MMC:
        case CARD_MMC_MOBILE:
        case CARD_MMC_PLUS:
        case CARD_MMC_MICRO:
        case CARD_RS_MMC:
            return CARD_SD;
        case CARD_MS:
        case CARD_MS_DUO:
            return CARD_MSPRO;
        case CARD_MSPRO:
        case CARD_MSPRO_DUO:
        case CARD_MSPRO_HG_DUO:
        case CARD_MSPRO_MICRO:
        case CARD_MSPRO_WP:
            return CARD_MS;
        case CARD_XD:
            return CARD_SM;
        case CARD_SM:
            return CARD_XD;
        case CARD_SLE5542:
            // The station has no second chance for an SLE card: the item fails.
            return CARD_SLE5528;
        default:
            return std::nullopt;
    }
}

AutoOperator::Delays AutoOperator::DelaysOf(const OperatorSettings& settings) {
    Delays d;
    if (settings.profile == OperatorProfile::Slow) {
        // Later than any card wait would last; readers have no time limit.
        const uint32_t late =
            (settings.waitTime >= 255 ? 60u : static_cast<uint32_t>(settings.waitTime) + 2u) *
            1000u;
        d.plug = late;
        d.unplug = late;
    }
    return d;
}

AutoOperator::AutoOperator(OperatorSettings settings, OperatorHands& hands,
                           OperatorScheduler& scheduler)
    : m_settings(std::move(settings)),
      m_delays(DelaysOf(m_settings)),
      m_hands(hands),
      m_scheduler(scheduler) {}

std::string AutoOperator::BarcodeText(int number) const {
    std::string text = m_settings.barcode;
    for (size_t at = text.find("%n"); at != std::string::npos; at = text.find("%n", at)) {
        const std::string n = std::to_string(number);
        text.replace(at, 2, n);
        at += n.size();
    }
    return text;
}

void AutoOperator::OnResultMessage(int panel, const Msg& msg) {
    if (panel < 0 || panel >= kPanelCount) {
        return;
    }
    PanelState& p = m_panels[static_cast<size_t>(panel)];
    const auto id = static_cast<uint32_t>(msg.wParam);
    switch (msg.message) {
        case WM_RESULT_BEGIN:
            // A new test (or a restarted station): whatever the worker
            // serves now, the tree tells again.
            p.reader.reset();
            p.cards.clear();
            p.wrongOffered.clear();
            p.usbItems = 0;
            DetachUsbDevices(panel);
            SetPrompt(panel, Prompt::None, -1);
            break;
        case WM_RESULT_STEP:
            if (id == IDS_USB_DEVICE_STEP) {
                ++p.usbItems;
            }
            break;
        case WM_RESULT_WAIT:
        case WM_RESULT_WAIT_PORT:
            // The device items' prompts share their numbers with card
            // prompts of the same card types.
            if (id == IDS_PRESS_HID_BUTTON) {
                SetPrompt(panel, Prompt::PressButton, -1);
            } else if (id == IDS_UNPRESS_HID_BUTTON) {
                SetPrompt(panel, Prompt::ReleaseButton, -1);
            } else if (id == IDS_PRESS_KEY) {
                SetPrompt(panel, Prompt::LedAnswer, -1);
            } else if (id == IDS_INSERT_USB_DEVICE) {
                SetPrompt(panel, Prompt::InsertUsbDevice, -1);
            } else if (id == IDS_INSERT_USB_READER || id == IDS_INSERT_PCIE_READER) {
                SetPrompt(panel, Prompt::InsertReader, -1);
            } else if (id == IDS_REMOVE_USB_READER || id == IDS_REMOVE_PCIE_READER) {
                SetPrompt(panel, Prompt::RemoveReader, -1);
            } else if (id >= IDS_INSERT_CARD &&
                       IsCardType(static_cast<int>(id - IDS_INSERT_CARD))) {
                SetPrompt(panel, Prompt::InsertCard, static_cast<int>(id - IDS_INSERT_CARD));
            } else if (id >= IDS_REMOVE_CARD &&
                       IsCardType(static_cast<int>(id - IDS_REMOVE_CARD))) {
                SetPrompt(panel, Prompt::RemoveCard, static_cast<int>(id - IDS_REMOVE_CARD));
            } else if (id == IDS_INPUT_BARCODE) {
                SetPrompt(panel, Prompt::Barcode, -1);
            } else {
                SetPrompt(panel, Prompt::None, -1);
            }
            break;
        case WM_RESULT_PICTURE: {
            // The picture confirms the prompt text; alone it says the same.
            const int picture = static_cast<int>(id & 0xFF);
            if (picture == kPictureNone) {
                SetPrompt(panel, Prompt::None, -1);
            } else if (picture == kPictureBarcode) {
                SetPrompt(panel, Prompt::Barcode, -1);
            } else if (picture == kPictureReader) {
                if (p.prompt != Prompt::InsertUsbDevice) {
                    SetPrompt(panel, Prompt::InsertReader, -1);
                }
            } else if (IsCardPicture(picture)) {
                SetPrompt(panel, Prompt::InsertCard, picture);
            } else if (IsCardPicture(picture - kPictureRemoveOffset)) {
                SetPrompt(panel, Prompt::RemoveCard, picture - kPictureRemoveOffset);
            }
            break;
        }
        case WM_RESULT_PASS:
        case WM_RESULT_FAIL:
            DetachUsbDevices(panel);
            SetPrompt(panel, Prompt::None, -1);
            break;
        default:
            break;
    }
}

void AutoOperator::OnReaderFound(int panel, DevInst reader) {
    if (panel < 0 || panel >= kPanelCount) {
        return;
    }
    PanelState& p = m_panels[static_cast<size_t>(panel)];
    p.reader = m_hands.FindReader(reader);
    p.cards.clear();
    p.wrongOffered.clear();
    p.number = ++m_nFound;
    if (!p.reader) {
        return;
    }
    // With fewer than three positions a reader goes to the first idle
    // worker, which need not be the one it was plugged for.
    for (int q = 0; q < kPanelCount; ++q) {
        PanelState& other = m_panels[static_cast<size_t>(q)];
        if (other.plugging == p.reader) {
            other.plugging.reset();
            if (q != panel && other.prompt == Prompt::InsertReader) {
                React(q);
            }
        }
    }
}

std::optional<UsbDeviceId> AutoOperator::UsbDeviceFor(const PanelState& p) const {
    const std::vector<UsbDeviceId>& ids = m_settings.usbDevices;
    if (ids.empty()) {
        return std::nullopt;
    }
    const size_t item = static_cast<size_t>(std::max(p.usbItems, 1) - 1);
    return ids[std::min(item, ids.size() - 1)];
}

void AutoOperator::DetachUsbDevices(int panel) {
    PanelState& p = m_panels[static_cast<size_t>(panel)];
    if (p.usbDevices.empty()) {
        return;
    }
    m_scheduler.After(m_delays.unplug, [this, devices = std::move(p.usbDevices)] {
        for (const PortAddress& at : devices) {
            m_hands.Unplug(at);
        }
    });
    p.usbDevices.clear();
}

void AutoOperator::SetPrompt(int panel, Prompt prompt, int card) {
    PanelState& p = m_panels[static_cast<size_t>(panel)];
    if (p.prompt == prompt && p.card == card) {
        return;
    }
    p.prompt = prompt;
    p.card = card;
    ++p.seq;
    React(panel);
}

void AutoOperator::Plug(int panel) {
    PanelState& p = m_panels[static_cast<size_t>(panel)];
    p.plugPending = false;
    if (p.prompt != Prompt::InsertReader || p.reader || p.plugging) {
        --m_nPlugged;  // no longer wanted
        return;
    }
    // With three or more positions each worker tests the reader of its own
    // hub port.
    if (m_settings.detectMode == 1 && m_settings.viewNum >= 3) {
        const PortAddress at{1, panel + 1};
        if (m_hands.PlugReader(at)) {
            p.plugging = at;
            return;
        }
    } else if (auto at = m_hands.PlugReaderAnywhere()) {
        p.plugging = *at;
        return;
    }
    --m_nPlugged;
}

void AutoOperator::React(int panel) {
    if (m_settings.profile == OperatorProfile::None) {
        return;
    }
    PanelState& p = m_panels[static_cast<size_t>(panel)];
    const uint64_t seq = p.seq;
    // Card and barcode actions are for the prompt as it stood; a prompt that
    // has changed meanwhile is not answered.
    auto whileCurrent = [this, panel, seq](std::function<void(PanelState&)> act) {
        return [this, panel, seq, act = std::move(act)] {
            PanelState& now = m_panels[static_cast<size_t>(panel)];
            if (now.seq == seq) {
                act(now);
            }
        };
    };
    const bool slow = m_settings.profile == OperatorProfile::Slow;
    switch (p.prompt) {
        case Prompt::None:
            break;
        case Prompt::InsertReader:
            if (p.reader || p.plugging || p.plugPending) {
                break;
            }
            if (m_settings.maxReaders > 0 && m_nPlugged >= m_settings.maxReaders) {
                break;
            }
            ++m_nPlugged;
            p.plugPending = true;
            m_scheduler.After(m_delays.plug, [this, panel] { Plug(panel); });
            break;
        case Prompt::RemoveReader:
            if (!p.reader) {
                break;
            }
            m_scheduler.After(m_delays.unplug, whileCurrent([this, at = *p.reader](PanelState& s) {
                                  m_hands.Unplug(at);
                                  s.reader.reset();
                                  s.cards.clear();
                              }));
            break;
        case Prompt::InsertCard: {
            if (slow || !p.reader) {
                break;
            }
            int card = p.card;
            if (m_settings.profile == OperatorProfile::WrongCard &&
                p.wrongOffered.count(p.card) == 0) {
                if (const auto wrong = WrongCardFor(p.card)) {
                    card = *wrong;
                    p.wrongOffered.insert(p.card);
                }
            }
            m_scheduler.After(m_delays.insert,
                              whileCurrent([this, at = *p.reader, card](PanelState& s) {
                                  if (m_hands.InsertCard(at, card)) {
                                      s.cards.push_back(card);
                                  }
                              }));
            break;
        }
        case Prompt::RemoveCard:
            if (slow || !p.reader) {
                break;
            }
            m_scheduler.After(
                m_delays.remove, whileCurrent([this, at = *p.reader, card = p.card](PanelState& s) {
                    auto it = std::find(s.cards.begin(), s.cards.end(), card);
                    if (m_hands.RemoveCard(at, card)) {
                        if (it != s.cards.end()) {
                            s.cards.erase(it);
                        }
                    } else if (!s.cards.empty() && m_hands.RemoveCard(at, s.cards.back())) {
                        // The reader names the card by what it reports; the
                        // operator knows what it put in.
                        s.cards.pop_back();
                    }
                }));
            break;
        case Prompt::PressButton:
        case Prompt::ReleaseButton: {
            if (slow || !p.reader) {
                break;
            }
            const bool press = p.prompt == Prompt::PressButton;
            m_scheduler.After(press ? m_delays.insert : m_delays.remove,
                              whileCurrent([this, at = *p.reader, press](PanelState&) {
                                  m_hands.PressButton(at, press);
                              }));
            break;
        }
        case Prompt::LedAnswer: {
            if (slow || !p.reader) {
                break;
            }
            // The wrong-card operator gives one wrong answer per reader.
            bool wrong = false;
            if (m_settings.profile == OperatorProfile::WrongCard &&
                p.wrongOffered.count(CARD_LED_ON) == 0) {
                wrong = true;
                p.wrongOffered.insert(CARD_LED_ON);
            }
            m_scheduler.After(m_delays.type,
                              whileCurrent([this, panel, at = *p.reader, wrong](PanelState&) {
                                  const std::optional<bool> lit = m_hands.LedLit(at);
                                  if (lit) {
                                      m_hands.TypeKey(panel, *lit != wrong ? u'\r' : u'F');
                                  }
                              }));
            break;
        }
        case Prompt::InsertUsbDevice: {
            const std::optional<UsbDeviceId> device = UsbDeviceFor(p);
            if (slow || !device) {
                break;
            }
            m_scheduler.After(m_delays.insert, whileCurrent([this, id = *device](PanelState& s) {
                                  if (const auto at = m_hands.PlugUsbDevice(id)) {
                                      s.usbDevices.push_back(*at);
                                  }
                              }));
            break;
        }
        case Prompt::Barcode:
            if (slow || m_settings.barcode.empty()) {
                break;
            }
            m_scheduler.After(m_delays.type, whileCurrent([this, panel](PanelState& s) {
                                  for (const char c : BarcodeText(s.number)) {
                                      m_hands.TypeKey(panel, static_cast<char16_t>(
                                                                 static_cast<unsigned char>(c)));
                                  }
                                  m_hands.TypeKey(panel, u'\r');
                              }));
            break;
    }
}

}  // namespace qmv::op
