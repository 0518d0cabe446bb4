#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/DevInfo.h"

namespace qmv {

// The device classes that discovery lists.
enum class DevInterfaceClass {
    UsbHub,      // USB devices of class 9, root hubs ("usbN") included
    UsbDevice,   // every other USB device (interfaces and hubs are not devices here)
    PcieReader,  // PCI devices of the maker (vendor 0x1A2B)
};

// The base of discovery: lists the device classes from sysfs and traces
// lists. Every operation reads the tree afresh; nothing is cached between
// calls. Not for use from two threads at once (one object per thread).
class CDevFind {
public:
    // Vendor ID of the maker's PCI devices.
    static constexpr uint32_t kPcieVendor = 0x1A2B;

    // `sysfsRoot` empty: the station's sysfs root (SysfsRoot()), read at each
    // operation; otherwise that root, without a trailing "/".
    explicit CDevFind(std::string sysfsRoot = {});

    // Appends one record per present device of the class, with its path and
    // instance and the starting values elsewhere. USB devices come in the
    // order of the line: root hubs by bus number, then the other devices by
    // bus number and port path ("1-2" < "1-2.7" < "1-10"); PCI devices by
    // address. 0 only when the class's directory cannot be opened.
    int32_t EnumDevInterfaces(DevInterfaceClass cls, DevList& list);
    // Empties a list.
    static void ClearDevList(DevList& list);
    // Traces a list (scope "CDevFind::DumpDevList2", LOG_CAT_STATION).
    void DumpDevList2(const DevList& list) const;

    // The sysfs root in effect now.
    std::string Root() const;

protected:
    // One USB device of the bus listing.
    struct UsbBusEntry {
        std::string path;  // below the root
        bool hub = false;  // of class 9
        // Its `descriptors` file as read for the listing (empty when it could
        // not be read), so that the poll reads no other file of the device.
        std::vector<uint8_t> descriptors;
    };
    // Every USB device of the bus listing in line order (as
    // EnumDevInterfaces gives them); false when the listing cannot be opened.
    bool ListUsbBus(std::vector<UsbBusEntry>& entries) const;
    // Appends a record for each hub (or each other device) of the listing.
    static void AppendUsbRecords(const std::vector<UsbBusEntry>& entries, bool hubs, DevList& list);

private:
    std::string m_fixedRoot;
};

}  // namespace qmv
