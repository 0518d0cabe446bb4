#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DevNode.h"

namespace qmv {

// "Not found" for the one-byte fields of the device record.
inline constexpr uint8_t kDevByteNone = 0xFF;

// What a USB device tells about itself and where it sits. A new record holds
// all ones (0 for the hub instance), so a field that discovery could not read
// is recognisable as such.
struct CUsbDevInfo {
    uint16_t m_vid = 0xFFFF;  // idVendor
    uint16_t m_pid = 0xFFFF;  // idProduct
    uint16_t m_bcdDevice = 0xFFFF;
    uint8_t m_bDeviceClass = kDevByteNone;
    uint8_t m_bDeviceSubClass = kDevByteNone;
    uint8_t m_bDeviceProtocol = kDevByteNone;
    DevInst m_hubInst = 0;                // the hub the device hangs on
    uint8_t m_iPort = kDevByteNone;       // hub port, 1-based
    uint32_t m_topologyKey = 0xFFFFFFFF;  // position key: hub position << 8 | port
    // The six interface bytes of the active configuration, in this order.
    uint8_t m_nInterfaceNum = kDevByteNone;     // number of interfaces
    uint8_t m_nStorInterface = kDevByteNone;    // mass storage (8/6/0x50)
    uint8_t m_nCcidInterface = kDevByteNone;    // smart card (0x0B)
    uint8_t m_nReserved1 = kDevByteNone;        // never set by discovery
    uint8_t m_nReserved2 = kDevByteNone;        // never set by discovery
    uint8_t m_nCameraInterface = kDevByteNone;  // first interface of a video function

    bool operator==(const CUsbDevInfo&) const = default;
};

// Which device node the record is: its instance and its sysfs path below the
// sysfs root ("devices/pci0000:00/0000:00:14.0/usb1/1-3"), for USB and PCIe
// devices alike.
struct CPcieDevInfo {
    DevInst m_devInst = 0;
    std::string m_devPath;

    bool operator==(const CPcieDevInfo&) const = default;
};

// The device record: one hub, USB device or PCIe reader found by a poll.
// A plain value; `CDevInfo{}` holds the starting values.
struct CDevInfo : CUsbDevInfo, CPcieDevInfo {
    bool operator==(const CDevInfo&) const = default;
};

// A list of device records (hub list, USB device list, PCIe device list),
// owned by whoever polls.
using DevList = std::vector<CDevInfo>;

}  // namespace qmv
