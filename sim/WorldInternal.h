#pragma once

// Small helpers that several parts of the world model share. Private to the
// world model: nothing outside sim/World*.cpp and sim/ReaderRecord.cpp
// includes this.

#include <cstdint>
#include <string>

#include "sim/SimFiles.h"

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

}  // namespace qmv::sim::detail
