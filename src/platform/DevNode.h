#pragma once

#include <cstdint>
#include <string_view>

namespace qmv {

// A device instance: the 32-bit FNV-1a hash of the device's sysfs path below
// the sysfs root, such as "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2".
// The reader library reports instances the same way, so the station can
// relate a library handle to a device it found in sysfs. 0 means none.
using DevInst = uint32_t;

constexpr DevInst DevInstFromPath(std::string_view relativePath) {
    uint32_t hash = 2166136261u;
    for (const char c : relativePath) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace qmv
