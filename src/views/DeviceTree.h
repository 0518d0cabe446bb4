#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PostTarget.h"
#include "views/ViewHost.h"

namespace qmv::views {

// The device tree without a window: hubs at the root with their numbered
// ports, what is plugged into each port, PCIe readers at the root, and the
// PASS or FAIL icon of a tested reader. Item handles are plain numbers given
// to the workers, which only post them back; a handle is never reused, so a
// mark for an item that has gone is recognised and ignored.
class DeviceTreeModel {
public:
    using ItemHandle = uint32_t;  // 0: no item

    // Icons of the tree's image list.
    enum Icon : int {
        kIconPcie = 0,
        kIconWarning = 1,
        kIconHub = 2,
        kIconPort = 3,
        kIconPortUnavailable = 4,
        kIconPass = 5,
        kIconFail = 6,
    };

    struct Item {
        ItemHandle handle = 0;
        std::string text;
        int icon = kIconPort;
        uint32_t data = 0;  // hub: its instance; port: what is plugged in (0 empty)
        std::vector<Item> children;
        bool expanded = false;
    };

    void OnMessage(const Msg& msg, ViewHost& host);

    const std::vector<Item>& Roots() const { return m_roots; }
    const Item* Find(ItemHandle handle) const;
    // Position of the port item whose data is `data`: root ordinal x 256 +
    // child ordinal, both counted from 1; -1 when there is none.
    int32_t PositionOfData(uint32_t data) const;
    // The result panel whose colour an item is drawn in: the first of the
    // `View Num` workers that serves the reader of a port item; -1 (black)
    // for everything else.
    int PanelColourOf(ItemHandle handle, const ViewHost& host) const;

private:
    Item* RootByData(uint32_t data);
    Item* PortByPosition(uint32_t position);
    Item* PortByData(uint32_t data);
    Item* FindMutable(ItemHandle handle);
    Item NewItem(std::string text, int icon, uint32_t data);
    static int PortIcon(int port, const ViewHost& host);

    void FindReader(intptr_t panelParam, ViewHost& host);

    std::vector<Item> m_roots;
    ItemHandle m_nLastHandle = 0;
};

}  // namespace qmv::views
