// A reader's record: what it reports (model, IDs, firmware) and where its
// nodes are in the world's sysfs; the station's hub order and position keys.

#include <algorithm>
#include <tuple>

#include "sim/World.h"
#include "sim/WorldInternal.h"

namespace qmv::sim {

using detail::BaseName;
using detail::PciePath;

// A name that FindModel does not know falls back to the first model of the list, so callers get a
// usable reference without a null check. That makes a non-empty AllModels() a precondition.
const ReaderModel& ReaderRecord::Model() const {
    const ReaderModel* m = FindModel(model);
    return m != nullptr ? *m : AllModels().front();
}

uint16_t ReaderRecord::Vid() const {
    if (eepromVid != 0) {
        return eepromVid;
    }
    return usbVid != 0 ? usbVid : Model().vid;
}

// The ROM test has to come first: while the ROM code runs, neither the EEPROM's ID nor the
// --usb-device override may show through.
uint16_t ReaderRecord::Pid() const {
    if (rom) {
        return kRomPid;
    }
    if (eepromPid != 0) {
        return eepromPid;
    }
    return usbPid != 0 ? usbPid : Model().pid;
}

uint16_t ReaderRecord::Firmware() const {
    return rom ? Model().romFirmware : Model().firmware;
}

std::vector<int> StationHubOrder(const std::vector<HubRecord>& hubs) {
    // Root hubs first; a hub's place is its bus, then the ports of its name
    // ("1-2.7": bus 1, ports 2, 7) compared as numbers.
    const auto place = [](const HubRecord& h) {
        std::vector<int> ports;
        const auto dash = h.name.find('-');
        if (h.parent != 0 && dash != std::string::npos) {
            std::string rest = h.name.substr(dash + 1);
            // std::min turns "no further dot" into the end of the string, so the last port is
            // still pushed and pos then passes the end. For "2.7" the passes start at 0 and 2 and
            // give {2, 7}.
            for (size_t pos = 0; pos <= rest.size();) {
                const size_t dot = std::min(rest.find('.', pos), rest.size());
                ports.push_back(std::atoi(rest.substr(pos, dot - pos).c_str()));
                pos = dot + 1;
            }
        }
        // Tuples compare left to right and false sorts before true, which puts root hubs first.
        // Port vectors compare element by element with a prefix first, so {2} < {2, 7} < {10},
        // where comparing text would put "10" before "2".
        return std::make_tuple(h.parent != 0, h.bus, ports);
    };
    std::vector<const HubRecord*> sorted;
    for (const HubRecord& h : hubs) {
        sorted.push_back(&h);
    }
    // The sorted pointers refer into `hubs`. Hubs with equal places keep the order they were given
    // in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const HubRecord* a, const HubRecord* b) { return place(*a) < place(*b); });
    std::vector<int> order;
    for (const HubRecord* h : sorted) {
        order.push_back(h->number);
    }
    return order;
}

uint32_t ReaderRecord::PositionKey(const std::vector<HubRecord>& hubs) const {
    if (pcie) {
        return DevInstFromPath(PciePath(slot));
    }
    const std::vector<int> order = StationHubOrder(hubs);
    const auto at = std::find(order.begin(), order.end(), hub);
    if (at == order.end()) {
        // A hub that is not listed gets a key far above those of listed hubs, while the port still
        // tells its readers apart.
        return 0xFFFFFF00u + static_cast<uint32_t>(port);
    }
    // Positions count from 1 and the shift binds tighter than the OR: the second hub in the order
    // with port 3 gives 2 << 8 | 3 = 0x203.
    return static_cast<uint32_t>((at - order.begin() + 1) << 8 | port);
}

std::string ReaderRecord::StorageNode() const {
    if (path.empty()) {
        return "";
    }
    if (pcie) {
        return path;
    }
    // With a camera, interfaces 0 and 1 belong to the video function and storage moves to 2. A
    // path ending in "1-3" yields "1-3/1-3:1.0" without a camera and "1-3/1-3:1.2" with one.
    return path + "/" + BaseName(path) + ":1." + std::to_string(Model().video ? 2 : 0);
}

std::string ReaderRecord::CcidNode() const {
    if (path.empty() || !Model().ccid) {
        return "";
    }
    return path + "/" + BaseName(path) + ":1." + std::to_string(Model().video ? 3 : 1);
}

std::string ReaderRecord::LunNode(int lun) const {
    const std::string stor = StorageNode();
    if (stor.empty()) {
        return "";
    }
    const std::string h = std::to_string(host);
    // Host 4 and lun 1 give "/host4/target4:0:0/4:0:0:1" below the storage node; channel and
    // target are fixed at 0.
    return stor + "/host" + h + "/target" + h + ":0:0/" + h + ":0:0:" + std::to_string(lun);
}

std::string Address::Text() const {
    if (slot > 0) {
        return "PCIe slot " + std::to_string(slot);
    }
    return "hub " + std::to_string(hub) + " port " + std::to_string(port);
}

}  // namespace qmv::sim
