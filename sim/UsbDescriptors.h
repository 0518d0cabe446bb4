#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmv::sim {

// One interface of a simulated USB device, as the raw descriptors and the
// interface directories of sysfs show it.
struct UsbInterface {
    uint8_t number = 0;
    uint8_t cls = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    uint8_t endpoints = 0;
};

// What a simulated USB device looks like on the bus.
struct UsbDeviceShape {
    uint16_t bcdUsb = 0x0200;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint16_t bcdDevice = 0;
    bool highSpeed = true;
    // A video interface association (class 0x0E, sub-class 3) over the
    // first two interfaces.
    bool videoAssociation = false;
    std::vector<UsbInterface> interfaces;
};

// The raw `descriptors` file: the device descriptor followed by the whole
// configuration descriptor (interfaces, class descriptors, endpoints).
std::string BuildDescriptors(const UsbDeviceShape& shape);

// Interfaces of the common functions.
UsbInterface MassStorageInterface(uint8_t number);  // 8/6/0x50
UsbInterface CcidInterface(uint8_t number);         // 0x0B
UsbInterface HidInterface(uint8_t number);          // 3
UsbInterface HubInterface();                        // 9
UsbInterface VendorInterface(uint8_t number);       // 0xFF

}  // namespace qmv::sim
