#include "discovery/DevFind6.h"

#include "config/ModeSettings.h"
#include "log/Trace.h"
#include "reader/ZuLib.h"

namespace qmv {

CDevFind6::CDevFind6(const ModeSettings& settings, ZuLibTable& lib, DevNodeRegistry& registry,
                     std::string sysfsRoot)
    : CDevFind3(settings, std::move(sysfsRoot)), m_lib(lib), m_registry(registry) {}

bool CDevFind6::IsVklId(uint16_t vid, uint16_t pid) {
    const unsigned family = pid >> 8;
    return vid == kVklVid && (family == 0x01 || family == 0x00 || family == 0x03);
}

int32_t CDevFind6::IsVklDev(const CDevInfo& dev) {
    CTraceScope scope("CDevFind6::IsVklDev", LOG_CAT_STATION);
    if (IsVklId(dev.m_vid, dev.m_pid)) {
        return 1;
    }
    TracePrint(scope, "Device VID/PID %04X %04X\n", dev.m_vid, dev.m_pid);
    TracePrint(scope, "Device INST %04X\n", dev.m_devInst);
    if (IsVklStorParent(dev.m_devInst) != 0 || IsVklDiskParent(dev.m_devInst) != 0) {
        return 1;
    }
    TracePrint(scope, "IsVklDev Fail!\n");
    return 0;
}

int32_t CDevFind6::IsVklDiskParent(DevInst inst) {
    return IsVklUnitParent(inst, true);
}

int32_t CDevFind6::IsVklStorParent(DevInst inst) {
    return IsVklUnitParent(inst, false);
}

int32_t CDevFind6::IsVklUnitParent(DevInst inst, bool disk) {
    CTraceScope scope(disk ? "CDevFind6::IsVklDiskParent" : "CDevFind6::IsVklStorParent",
                      LOG_CAT_STATION);
    const bool pcie = m_settings.m_nPhyType == 1;
    const auto open = disk
                          ? (pcie ? &ZuLibTable::ZUOpenVklPcieDisk : &ZuLibTable::ZUOpenVklUsbDisk)
                          : (pcie ? &ZuLibTable::ZUOpenVklPcieStor : &ZuLibTable::ZUOpenVklUsbStor);
    for (uint32_t n = 0; n < kMaxUnits; ++n) {
        uint32_t index = n;  // the library may write to it
        const ZUHANDLE h = ZuCall(&m_lib, open, &index);
        if (h == 0 || h == -1) {
            if (disk) {
                TracePrint(scope, "Open Vkl Disk %X Fail\n", n);
            } else {
                TracePrint(scope, "Open Vkl Stor %X Fail\n", n);
            }
            return 0;
        }
        if (disk) {
            TracePrint(scope, "Open Vkl Disk %X\n", n);
        } else {
            TracePrint(scope, "Open Vkl Stor %X\n", n);
        }
        const DevInst unit = ZuCall(&m_lib, &ZuLibTable::ZUGetHandleInst, h);
        ZuCall(&m_lib, &ZuLibTable::ZUClose, h);
        if (m_registry.IsSelfOrDescendant(unit, inst)) {
            return 1;
        }
    }
    return 0;
}

}  // namespace qmv
