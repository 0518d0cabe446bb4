/*
 * Builds the raw descriptor bytes of a simulated USB device from its shape. The interface helpers
 * supply class codes and endpoint counts, and BuildDescriptors turns each interface into its
 * descriptor, class descriptor and endpoints. Appending helpers write the bytes one after another,
 * so the order of calls is the layout.
 */
#include "sim/UsbDescriptors.h"

namespace qmv::sim {

namespace {

// USB descriptors are little-endian: 0x1A2B is stored as 2B 1A.
void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void PutBytes(std::string& s, std::initializer_list<int> bytes) {
    for (const int b : bytes) {
        s += static_cast<char>(b & 0xFF);
    }
}

// Bit 7 of the address marks an IN endpoint. Attributes 2 means bulk and 3 means interrupt.
void Endpoint(std::string& s, uint8_t address, uint8_t attributes, uint16_t maxPacket,
              uint8_t interval) {
    PutBytes(s, {7, 5, address, attributes});
    Put16(s, maxPacket);
    s += static_cast<char>(interval);
}

}  // namespace

// The last value is the number of endpoints; it must match what BuildDescriptors emits for that
// class.
UsbInterface MassStorageInterface(uint8_t number) {
    return {number, 0x08, 0x06, 0x50, 2};
}
UsbInterface CcidInterface(uint8_t number) {
    return {number, 0x0B, 0x00, 0x00, 3};
}
UsbInterface HidInterface(uint8_t number) {
    return {number, 0x03, 0x00, 0x00, 1};
}
UsbInterface HubInterface() {
    return {0, 0x09, 0x00, 0x00, 1};
}
UsbInterface VendorInterface(uint8_t number) {
    return {number, 0xFF, 0xFF, 0xFF, 2};
}

std::string BuildDescriptors(const UsbDeviceShape& shape) {
    std::string dev;
    PutBytes(dev, {18, 1});
    Put16(dev, shape.bcdUsb);
    PutBytes(dev, {shape.deviceClass, shape.deviceSubClass, shape.deviceProtocol, 64});
    Put16(dev, shape.vid);
    Put16(dev, shape.pid);
    Put16(dev, shape.bcdDevice);
    PutBytes(dev, {1, 2, 3, 1});

    // Bulk endpoints carry 512-byte packets at high speed and at most 64 at full speed.
    const uint16_t bulk = shape.highSpeed ? 512 : 64;
    std::string body;
    // Endpoint numbers run on across interfaces so that none is used twice. Storage followed by
    // CCID gives 0x81 and 0x02, then 0x83, 0x84 and 0x05.
    uint8_t ep = 1;
    for (size_t i = 0; i < shape.interfaces.size(); ++i) {
        const UsbInterface& itf = shape.interfaces[i];
        if (shape.videoAssociation && i == 0) {
            // Interface association: function class video, sub-class 3
            // (interface collection), over the control and streaming units.
            PutBytes(body, {8, 0x0B, itf.number, 2, 0x0E, 0x03, 0x00, 0});
        }
        PutBytes(body,
                 {9, 4, itf.number, 0, itf.endpoints, itf.cls, itf.subClass, itf.protocol, 0});
        switch (itf.cls) {
            case 0x0B:  // CCID class descriptor
                PutBytes(body, {0x36, 0x21, 0x10, 0x01, 0, 7, 3, 0, 0, 0});
                // The descriptor announces 0x36 = 54 bytes; 10 are written above and 44 zeros
                // complete it. A reader that steps by length would lose its place if the two
                // disagreed.
                body.append(0x36 - 10, '\0');
                Endpoint(body, static_cast<uint8_t>(0x80 | ep), 3, 16, 16);
                Endpoint(body, static_cast<uint8_t>(0x80 | (ep + 1)), 2, bulk, 0);
                Endpoint(body, static_cast<uint8_t>(ep + 2), 2, bulk, 0);
                ep = static_cast<uint8_t>(ep + 3);
                break;
            case 0x03:  // HID descriptor and one interrupt endpoint
                PutBytes(body, {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 33, 0});
                Endpoint(body, static_cast<uint8_t>(0x80 | ep), 3, 8, 10);
                ep = static_cast<uint8_t>(ep + 1);
                break;
            case 0x09:
                Endpoint(body, 0x81, 3, 4, 12);
                break;
            default:
                // Endpoints alternate, starting with bulk IN, then bulk OUT.
                for (uint8_t e = 0; e < itf.endpoints; ++e) {
                    const uint8_t addr =
                        (e % 2 == 0) ? static_cast<uint8_t>(0x80 | ep) : static_cast<uint8_t>(ep);
                    Endpoint(body, addr, 2, bulk, 0);
                    ep = static_cast<uint8_t>(ep + 1);
                }
                break;
        }
    }
    std::string cfg;
    PutBytes(cfg, {9, 2});
    // The total length covers this 9-byte header too, which is why the body is built first. A
    // single storage interface gives 9 + 9 + 2 * 7 = 32.
    Put16(cfg, static_cast<uint16_t>(9 + body.size()));
    PutBytes(cfg, {static_cast<int>(shape.interfaces.size()), 1, 0, 0x80, 250});
    return dev + cfg + body;
}

}  // namespace qmv::sim
