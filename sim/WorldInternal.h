#pragma once

// Small helpers that several parts of the world model share. Private to the
// world model: nothing outside sim/World*.cpp and sim/ReaderRecord.cpp
// includes this.

#include <cstdint>
#include <string>

#include "sim/SimFiles.h"
#include "sim/World.h"

namespace qmv::sim::detail {

// The PCI device node of a PCIe slot's reader, below the sysfs root.
inline std::string PciePath(int slot) {
    return "devices/pci0000:00/0000:00:1c." + Hex(static_cast<uint32_t>(slot - 1), 1) +
           "/0000:" + Hex(static_cast<uint32_t>(slot + 1), 2) + ":00.0";
}

inline std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The world's list of readers unplugged so far (below the world's folder):
// one line each, written at the unplug, so `show` can still say what their
// chips held after the reader's folder is gone.
inline constexpr const char* kUnpluggedFile = "unplugged";

// What a reader's chip holds, as `show` reports it: the serial numbers of its
// FLASH and EEPROM information blocks (raw bytes) and its EFUSE in hex.
struct ChipContents {
    std::string flashSerial;
    std::string eepromSerial;
    std::string efuseHex;
};
ChipContents ReadChipContents(const World& w, const std::string& id);

// The line of the unplugged list for a reader that is about to go.
std::string UnpluggedLine(const World& w, const ReaderRecord& r);

}  // namespace qmv::sim::detail
