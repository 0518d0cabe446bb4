#pragma once

#include <cstdint>
#include <string>

#include "discovery/DevFind3.h"
#include "platform/DevNodeRegistry.h"

namespace qmv {

struct ZuLibTable;

// Identification of the maker's readers: by their IDs, or, for a device
// that does not show them (a composite device with a reader inside, a reader
// whose attributes could not be read), through the reader library's units
// and the device tree: a device is a reader when one of the maker's units
// lies below it.
class CDevFind6 : public CDevFind3 {
public:
    // Vendor ID of the maker's readers.
    static constexpr uint16_t kVklVid = 0x1A2B;
    // Upper bound on the units tried, against a library that never runs out.
    static constexpr uint32_t kMaxUnits = 256;

    // `lib` is the process-wide binding (entries may be null: a failed
    // call); `registry` gives the parent walk and must see the same sysfs
    // root as discovery.
    CDevFind6(const ModeSettings& settings, ZuLibTable& lib,
              DevNodeRegistry& registry = DevNodeRegistry::Instance(), std::string sysfsRoot = {});

    // 1 when the device is one of the maker's readers: at once by VID 0x1A2B
    // with a PID whose high byte is 0x01, 0x00 or 0x03; otherwise when
    // IsVklStorParent or IsVklDiskParent holds for its instance.
    int32_t IsVklDev(const CDevInfo& dev);
    // 1 when one of the maker's disk units (one per logical unit; PCIe ones
    // when `Phy Type` is 1) lies at or below the device node `inst`. Tries
    // units 0, 1, … until the library has no more.
    int32_t IsVklDiskParent(DevInst inst);
    // The same with the storage units (one per reader).
    int32_t IsVklStorParent(DevInst inst);

    // The maker's reader IDs, as IsVklDev accepts them without a probe.
    static bool IsVklId(uint16_t vid, uint16_t pid);

protected:
    ZuLibTable& m_lib;
    DevNodeRegistry& m_registry;

private:
    int32_t IsVklUnitParent(DevInst inst, bool disk);
};

}  // namespace qmv
