#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/DevInfo.h"

namespace qmv {

// Size of the device descriptor at the start of a `descriptors` file.
inline constexpr size_t kUsbDeviceDescriptorBytes = 18;

// Takes the interface bytes of `dev` from the raw `descriptors` file of a USB
// device: the device descriptor, then the first configuration descriptor,
// walked by its length bytes:
//  - configuration (type 2, length 9): number of interfaces = byte 4;
//  - interface (type 4, length 9 or 12) of class 8/6/0x50: mass-storage
//    interface = byte 2; of class 0x0B/0/0: smart-card interface = byte 2;
//  - interface association (type 0x0B, length 8) of function 0x0E/3/0:
//    camera interface = byte 2 (its first interface).
// The first match of each kind counts. A length below 2, or one that runs
// past the configuration's total length, ends the walk; what was found
// before stays. Nothing is read outside `file`.
// Returns 1 when a configuration was walked; 0, with the interface bytes left
// as they were, when the file is too short for one, the configuration header
// is not one, or the file ends before the configuration's total length.
int32_t WalkUsbDescriptors(std::span<const uint8_t> file, CUsbDevInfo& dev);

// Takes the IDs, bcdDevice, class, subclass and protocol of `dev` from the
// device descriptor at the start of `file` (little-endian words). False, with
// `dev` unchanged, when the file is too short or does not begin with a device
// descriptor (length 18, type 1).
bool ReadDeviceDescriptor(std::span<const uint8_t> file, CUsbDevInfo& dev);

}  // namespace qmv
