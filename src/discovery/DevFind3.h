#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discovery/DevFind.h"

namespace qmv {

class ModeSettings;

// USB discovery on sysfs: hubs, their ports, the devices on them with their
// descriptors and position keys, and the PCIe readers.
//
// Hubs are USB devices of class 9 with `maxchild` ports. The device on port p
// of hub "X" is its child "X.p", on root hub "usbN" it is "N-p". A device's
// position key is (h << 8) + p, h being its hub's 1-based position in the hub
// list of the same poll, so the low byte is the port.
class CDevFind3 : public CDevFind {
public:
    // The settings are read at each operation (`USB11`).
    explicit CDevFind3(const ModeSettings& settings, std::string sysfsRoot = {});

    // Empties the hub list and fills it with the hubs present: every hub when
    // `USB11` is 1, else only those for which IsUsb20Hub holds. 0 when the
    // USB device directory cannot be opened.
    int32_t EnumHubs(DevList& hubList);
    // 1 when the hub (path below the root) runs at 480 Mbit/s or more, or
    // declares USB 2.00 or later; 0 otherwise or when neither can be read.
    int32_t IsUsb20Hub(const std::string& hubPath);
    // Walks ports 1 … maxchild of every hub of the list and fills the records
    // of `devList` for the devices found on them (EnumUsbDev). A hub on a
    // port is not such a device (the USB device class holds no hubs). A hub
    // without a readable port count is skipped. Always 1.
    int32_t EnumHubPorts(const DevList& hubList, DevList& devList);
    // The device on `port` of `hub`: fills every record of `devList` with its
    // instance from its attribute files and its `descriptors` file, sets its
    // hub, port and position key, and traces it. A file that is missing or
    // malformed leaves the starting value of its fields. 1 if a record was
    // filled, 0 if there is no device on that port or no record of it.
    int32_t EnumUsbDev(const DevList& hubList, const CDevInfo& hub, uint8_t port, DevList& devList);
    // Removes from `devList` every device whose nearest hub above it is not
    // in the hub list: devices behind a hub that the USB11 rule left out,
    // and devices not behind any hub. Always 1.
    int32_t DropDevicesOffHubs(const DevList& hubList, DevList& devList);

    // One USB poll: EnumHubs, the device list afresh, EnumHubPorts,
    // DropDevicesOffHubs. 0 when a device class could not be listed (the
    // lists then hold what could be found).
    int32_t UsbEnumeration(DevList& hubList, DevList& devList);
    // One PCIe poll: the maker's PCI devices afresh into the list, each with
    // its instance as its position key; traced with DumpDevList2.
    int32_t PcieEnumeration(DevList& pcieList);

    // Number of ports of a hub (`maxchild`), 0 when it cannot be read.
    int32_t HubPortCount(const CDevInfo& hub);
    // The number the bus gave the USB device at its enumeration (`devnum`),
    // 0 when it cannot be read (a PCIe device has none). A device that is
    // plugged in again on the same port keeps its node and instance but gets
    // a new number.
    uint32_t DeviceNumber(const CDevInfo& dev);
    // The position key of port `port` of the hub with instance `hubInst`:
    // (h << 8) + port with h its 1-based position in the list, or
    // (-1 << 8) + port when it is not in the list.
    static uint32_t TopologyKey(const DevList& hubList, DevInst hubInst, uint8_t port);
    // Name of the device node on a port: "N-p" on root hub "usbN", else
    // "<hub>.p".
    static std::string PortDeviceName(const std::string& hubPath, uint8_t port);

protected:
    const ModeSettings& m_settings;

private:
    // Removes the hubs that are not USB 2.0 capable unless `USB11` is 1.
    void ApplyUsb11Rule(DevList& hubList);
    int32_t EnumUsbDevAt(int childFd, const std::string& childPath, const DevList& hubList,
                         const CDevInfo& hub, uint8_t port, DevList& devList);

    // Holds one `descriptors` file: the device descriptor and the longest
    // configuration there can be.
    std::vector<uint8_t> m_descriptors;
    // During UsbEnumeration: the hubs of its bus listing and the descriptors
    // files it read, by path below the root.
    std::unordered_set<std::string> m_listedHubs;
    std::unordered_map<std::string, std::vector<uint8_t>> m_listedDescriptors;
};

}  // namespace qmv
