#pragma once

#include <cstdint>

#include "cardtests/OperatorWait.h"
#include "config/ModeSettings.h"
#include "discovery/DevFind3.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// The "USB Device" item: the operator attaches a USB device with the item's
// vendor and product ID anywhere on the computer. The reader is not opened.
// Each search enumerates the USB bus afresh, on a discovery object and lists
// of the worker's own, so it shares nothing with the controller's polls.
class CMpFlow_UsbDevice {
public:
    // `sysfsRoot` empty: the station's sysfs root, read at each search.
    explicit CMpFlow_UsbDevice(MpFlowContext& ctx, std::string sysfsRoot = {})
        : m_ctx(ctx), m_wait(ctx), m_find(m_settings, std::move(sysfsRoot)) {}
    CMpFlow_UsbDevice(const CMpFlow_UsbDevice&) = delete;
    CMpFlow_UsbDevice& operator=(const CMpFlow_UsbDevice&) = delete;

    // Waits until such a device is there; 1 found.
    int32_t MP_TestUsbDevice(uint16_t vid, uint16_t pid);
    // One search: every hub present (whatever `USB11` says), the devices on
    // their ports with their descriptors; 1 when a device has both IDs.
    int32_t MP_FindUsbDevice(uint16_t vid, uint16_t pid);

private:
    MpFlowContext& m_ctx;
    COperatorWait m_wait;
    // Settings of the discovery object: none of them counts for this search.
    const ModeSettings m_settings;
    CDevFind3 m_find;
};

}  // namespace qmv
