#include "cardtests/UsbDeviceTest.h"

#include <algorithm>

#include "config/CardTypes.h"
#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "reader/ResultMessages.h"

namespace qmv {

int32_t CMpFlow_UsbDevice::MP_TestUsbDevice(uint16_t vid, uint16_t pid) {
    CTraceScope scope("CMpFlow_UsbDevice::MP_TestUsbDevice", LOG_CAT_MP);
    TracePrint(scope, "VID : 0x%04X  PID : 0x%04X\n", unsigned{vid}, unsigned{pid});
    MpFlowHost& host = m_ctx.host;
    return m_wait.Run(
        [this, vid, pid] {
            return MP_FindUsbDevice(vid, pid) != 0 ? COperatorWait::Poll::Done(1)
                                                   : COperatorWait::Poll::Waiting();
        },
        [&host] {
            host.PostResult(WM_RESULT_WAIT, IDS_INSERT_USB_DEVICE);
            host.PostResult(WM_RESULT_PICTURE, CARD_USB_DEVICE);
        });
}

int32_t CMpFlow_UsbDevice::MP_FindUsbDevice(uint16_t vid, uint16_t pid) {
    DevList hubs;
    DevList devices;
    CDevFind::ClearDevList(hubs);
    m_find.EnumDevInterfaces(DevInterfaceClass::UsbHub, hubs);
    CDevFind::ClearDevList(devices);
    m_find.EnumDevInterfaces(DevInterfaceClass::UsbDevice, devices);
    m_find.EnumHubPorts(hubs, devices);
    m_find.DumpDevList2(hubs);
    m_find.DumpDevList2(devices);
    const bool found = std::any_of(devices.begin(), devices.end(), [vid, pid](const CDevInfo& d) {
        return d.m_vid == vid && d.m_pid == pid;
    });
    return found ? 1 : 0;
}

}  // namespace qmv
