#pragma once

#include <cstdint>

#include "cardtests/OperatorWait.h"
#include "config/CardTypes.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// The "HID Btn" item: the operator presses the reader's button and lets it
// go again while the station watches the button's input line, bit 1 of the
// input/output line register (0 pressed, 1 released). Only the button mode
// of the second reader chip ("VKL7752 HID") has a test, and only on
// firmware whose version's high byte is 1.
class CMpFlow_HID {
public:
    // The input/output line register and its button bit.
    static constexpr uint16_t kGpioRegister = 0xFD58;
    static constexpr uint8_t kButtonBit = 0x02;
    // `hidMode` of the card item.
    static constexpr uint8_t kModeVkl7752 = 2;
    static constexpr uint8_t kLastMode = 5;

    explicit CMpFlow_HID(MpFlowContext& ctx) : m_ctx(ctx), m_wait(ctx) {}

    // The whole item on a channel opened here and closed again; 1 passed.
    int32_t MP_TestHid(const CardTestEntry& item);
    // Waits until the button bit equals `level` (0 pressed, 1 released),
    // with the prompt text and picture shown from the first poll that finds
    // it otherwise. A read that fails while the worker has lost its reader
    // ends the wait at once with 0, silently.
    int32_t Wait_GpioData(uint32_t prompt, uint32_t picture, uint8_t level);

private:
    int32_t TestButton();

    MpFlowContext& m_ctx;
    COperatorWait m_wait;
};

}  // namespace qmv
