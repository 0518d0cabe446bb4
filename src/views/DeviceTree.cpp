#include "views/DeviceTree.h"

#include <algorithm>
#include <cstdio>

#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv::views {

namespace {

// The tree's own texts, in the two languages of the station.
struct TreeTexts {
    const char* hub;
    const char* port;
    const char* reader;
    const char* device;
    const char* pcie;
};
constexpr TreeTexts kEnglish{"Hub - %04X", "Port %d", ": USB Card Reader", ": USB Device",
                             "PCIE Card Reader - %04X"};
constexpr TreeTexts kChinese{"集线器 - %04X", "端口 %d", ": USB 读卡机", ": USB 设备",
                             "PCIE 读卡机 - %04X"};

const TreeTexts& Texts() {
    return CurrentLanguage() == Language::Chinese ? kChinese : kEnglish;
}

// The formats above are this file's own constants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string Format(const char* format, unsigned value) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, value);
    return buf;
}
#pragma GCC diagnostic pop

constexpr int32_t kPhyUsb = 0;
constexpr int32_t kPhyPcie = 1;

// " - waiting": a reader plugged in while the station is stopped (for the
// restart that tests it).
constexpr uint32_t IDS_WAITING_FOR_RESTART = 46302;

}  // namespace

DeviceTreeModel::Item DeviceTreeModel::NewItem(std::string text, int icon, uint32_t data) {
    Item item;
    item.handle = ++m_nLastHandle;
    item.text = std::move(text);
    item.icon = icon;
    item.data = data;
    return item;
}

int DeviceTreeModel::PortIcon(int port, const ViewHost& host) {
    // With three or more positions every position is a hub port, and ports
    // beyond them cannot be used.
    const int32_t viewNum = host.Settings().m_mode.m_nViewNum;
    return viewNum > 2 && port > viewNum ? kIconPortUnavailable : kIconPort;
}

DeviceTreeModel::Item* DeviceTreeModel::RootByData(uint32_t data) {
    for (Item& root : m_roots) {
        if (root.data == data) {
            return &root;
        }
    }
    return nullptr;
}

DeviceTreeModel::Item* DeviceTreeModel::PortByPosition(uint32_t position) {
    const uint32_t hub = (position >> 8) & 0xFF;
    const uint32_t port = position & 0xFF;
    if (hub == 0 || hub > m_roots.size()) {
        return nullptr;
    }
    Item& root = m_roots[hub - 1];
    if (port == 0 || port > root.children.size()) {
        return nullptr;
    }
    return &root.children[port - 1];
}

DeviceTreeModel::Item* DeviceTreeModel::PortByData(uint32_t data) {
    for (Item& root : m_roots) {
        for (Item& port : root.children) {
            if (port.data == data) {
                return &port;
            }
        }
    }
    return nullptr;
}

DeviceTreeModel::Item* DeviceTreeModel::FindMutable(ItemHandle handle) {
    if (handle == 0) {
        return nullptr;
    }
    for (Item& root : m_roots) {
        if (root.handle == handle) {
            return &root;
        }
        for (Item& port : root.children) {
            if (port.handle == handle) {
                return &port;
            }
        }
    }
    return nullptr;
}

const DeviceTreeModel::Item* DeviceTreeModel::Find(ItemHandle handle) const {
    return const_cast<DeviceTreeModel*>(this)->FindMutable(handle);
}

int32_t DeviceTreeModel::PositionOfData(uint32_t data) const {
    for (size_t r = 0; r < m_roots.size(); ++r) {
        const auto& children = m_roots[r].children;
        for (size_t c = 0; c < children.size(); ++c) {
            if (children[c].data == data) {
                return static_cast<int32_t>((r + 1) * 256 + (c + 1));
            }
        }
    }
    return -1;
}

int DeviceTreeModel::PanelColourOf(ItemHandle handle, const ViewHost& host) const {
    bool isPort = false;
    uint32_t data = 0;
    for (const Item& root : m_roots) {
        for (const Item& port : root.children) {
            if (port.handle == handle) {
                isPort = true;
                data = port.data;
            }
        }
    }
    if (!isPort || data == 0) {
        return -1;
    }
    const int32_t viewNum = std::min<int32_t>(host.Settings().m_mode.m_nViewNum, kPanelCount);
    for (int i = 0; i < viewNum; ++i) {
        const auto dev = host.WorkerDeviceOf(i);
        if (dev && dev->devInst == data) {
            return i;
        }
    }
    return -1;
}

void DeviceTreeModel::FindReader(intptr_t panelParam, ViewHost& host) {
    const int panel = host.PanelFromParam(panelParam);
    if (panel < 0) {
        return;
    }
    const auto dev = host.WorkerDeviceOf(panel);
    if (!dev) {
        return;
    }
    const Item* found = nullptr;
    switch (host.Settings().m_mode.m_nPhyType) {
        case kPhyPcie:
            found = RootByData(dev->devInst);
            break;
        case kPhyUsb:
            if (Item* hub = RootByData(dev->hubInst);
                hub != nullptr && dev->port >= 1 && dev->port <= hub->children.size()) {
                found = &hub->children[dev->port - 1];
            }
            break;
        default:
            break;
    }
    if (found == nullptr) {
        return;  // the worker keeps waiting for its item
    }
    host.PostToWorker(panel, WM_MP_SET_TREE_ITEM, found->handle, 0);
    host.ReaderFound(panel, dev->devInst);
}

void DeviceTreeModel::OnMessage(const Msg& msg, ViewHost& host) {
    const auto w = static_cast<uint32_t>(msg.wParam);
    const auto l = static_cast<uint32_t>(msg.lParam);
    const int32_t phy = host.Settings().m_mode.m_nPhyType;
    switch (msg.message) {
        case WM_TREE_ADD_HUB:
            m_roots.push_back(NewItem(Format(Texts().hub, l), kIconHub, l));
            break;
        case WM_TREE_REMOVE_HUB:
            if (Item* hub = RootByData(l)) {
                m_roots.erase(m_roots.begin() + (hub - m_roots.data()));
            }
            break;
        case WM_TREE_ADD_PORT_ITEMS:
            if (Item* hub = RootByData(l)) {
                for (uint32_t p = 1; p <= w && p <= 255; ++p) {
                    hub->children.push_back(
                        NewItem(Format(Texts().port, p), PortIcon(static_cast<int>(p), host), 0));
                }
                hub->expanded = true;
            }
            break;
        case WM_TREE_USB_DEVICE:
            if (Item* port = PortByPosition(w)) {
                port->data = l;
                port->text += Texts().device;
            }
            break;
        case WM_TREE_READER_PRESENT:
        case WM_TREE_READER_WAITING: {
            const std::string waiting = msg.message == WM_TREE_READER_WAITING
                                            ? std::string(LoadText(IDS_WAITING_FOR_RESTART))
                                            : std::string();
            if (phy == kPhyUsb) {
                if (Item* port = PortByPosition(w)) {
                    port->data = l;
                    port->text += Texts().reader + waiting;
                }
            } else if (phy == kPhyPcie) {
                m_roots.push_back(NewItem(Format(Texts().pcie, l) + waiting, kIconPcie, l));
            }
            break;
        }
        case WM_TREE_READER_ABSENT:
            if (phy == kPhyUsb) {
                const int32_t position = PositionOfData(l);
                if (Item* port = PortByData(l)) {
                    const int number = position & 0xFF;
                    port->text = Format(Texts().port, static_cast<unsigned>(number));
                    port->icon = PortIcon(number, host);
                    port->data = 0;
                }
            } else if (phy == kPhyPcie) {
                if (Item* root = RootByData(l)) {
                    m_roots.erase(m_roots.begin() + (root - m_roots.data()));
                }
            }
            break;
        case WM_TREE_CLEAR:
            m_roots.clear();
            break;
        case WM_TREE_FIND_READER:
            if (phy == kPhyUsb || phy == kPhyPcie) {
                FindReader(msg.lParam, host);
            }
            break;
        case WM_TREE_MARK_PASS:
        case WM_TREE_MARK_FAIL:
            // Only an item that is still in the tree: it may have been
            // cleared since the worker was given its handle.
            if (Item* item = FindMutable(w)) {
                item->icon = msg.message == WM_TREE_MARK_PASS ? kIconPass : kIconFail;
            }
            break;
        case WM_TREE_REKEY:
            if (w != l) {
                if (Item* port = PortByData(w)) {
                    port->data = l;
                }
            }
            break;
        default:
            break;
    }
}

}  // namespace qmv::views
