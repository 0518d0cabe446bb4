#include "cardtests/MpFlowHid.h"

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "reader/ResultMessages.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

// Status byte 7: the high byte of the firmware version.
constexpr size_t kStatusFirmwareHigh = 7;
constexpr uint8_t kButtonFirmwareHigh = 1;

constexpr uint8_t kPressed = 0;
constexpr uint8_t kReleased = 1;

}  // namespace

int32_t CMpFlow_HID::MP_TestHid(const CardTestEntry& item) {
    CTraceScope scope("CMpFlow_HID::MP_TestHid", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    if (m_ctx.mp.MP_OpenScsiDev() == 0) {
        return 0;
    }
    m_ctx.zu.ZUFun_GetStatus();
    int32_t result = 0;
    if (item.hidMode == kModeVkl7752) {
        result = TestButton();
    } else if (item.hidMode > kLastMode) {
        // A mode this station does not know fails visibly.
        m_ctx.host.PostErrorText(IDS_NOT_SUPPORT);
    } else {
        TracePrint(scope, "HID mode %u has no test\n", unsigned{item.hidMode});
    }
    return result;
}

int32_t CMpFlow_HID::TestButton() {
    if (m_ctx.ch.m_Status[kStatusFirmwareHigh] != kButtonFirmwareHigh) {
        m_ctx.host.PostErrorText(IDS_FW_NOT_SUPPORT);
        return 0;
    }
    if (Wait_GpioData(IDS_PRESS_HID_BUTTON, CARD_HID_BTN, kPressed) == 0) {
        return 0;
    }
    return Wait_GpioData(IDS_UNPRESS_HID_BUTTON, CARD_HID_BTN + kPictureRemoveOffset, kReleased);
}

int32_t CMpFlow_HID::Wait_GpioData(uint32_t prompt, uint32_t picture, uint8_t level) {
    CTraceScope scope("CMpFlow_HID::Wait_GpioData", LOG_CAT_MP);
    ReaderChannel& ch = m_ctx.ch;
    MpFlowHost& host = m_ctx.host;
    return m_wait.Run(
        [&] {
            uint8_t gpio = 0;
            if (ZuCall(ch.m_pLib, &ZuLibTable::ZUReadMem, ch.m_hDev, kGpioRegister, uint32_t{1},
                       &gpio, uint32_t{1}) == 0) {
                TracePrint(scope, "%s", "ZULib_ReadMem Fail!\n");
                // The reader has been taken away: the worker reports that.
                return host.IsReaderAssigned() ? COperatorWait::Poll::Waiting()
                                               : COperatorWait::Poll::Abandoned();
            }
            const uint8_t bit = (gpio & kButtonBit) != 0 ? 1 : 0;
            return bit == level ? COperatorWait::Poll::Done(1) : COperatorWait::Poll::Waiting();
        },
        [&] {
            host.PostResult(WM_RESULT_WAIT, prompt);
            host.PostResult(WM_RESULT_PICTURE, picture);
        });
}

}  // namespace qmv
