#pragma once

#include <cstdint>

#include "flow/MpFlowContext.h"

namespace qmv {

// What a phase does to the reader chip before the card tests and how it
// checks the reader's identity: the firmware version, the auto-delink
// switch, the device patches of the settings and the five firmware checks.
// Each works on the channel the phase has opened and returns non-zero on
// success; the phase reports the step. A plain mismatch posts nothing; a
// check that this chip cannot make posts its own error line.
class CMpDeviceChecks {
public:
    explicit CMpDeviceChecks(MpFlowContext& ctx) : m_ctx(ctx) {}

    // Status bytes 7-8, big-endian (the status is refreshed).
    uint16_t MP_ReadFwVersion();
    // Clears the two auto-delink bits of the chip families that have them.
    int32_t MP_DisableAutoDelinkEx();
    // Applies every patch entry of the snapshot: each entry's data is the
    // value of the bit field its mask selects. 0 for an empty list.
    int32_t MP_TakeDevicePatch();

    int32_t MP_CheckVidPid();
    int32_t MP_CheckMaxLun();
    int32_t MP_CheckFwVersion();
    int32_t MP_CheckUsbSpeed();
    int32_t MP_CheckModeSel();
    // The USB speed code, for the speed picture.
    int32_t MP_GetUsbSpeed(uint8_t& code);

private:
    int32_t ReadRegister(uint16_t address, uint8_t& value);
    int32_t WriteRegister(uint16_t address, uint8_t value);
    // Reads the status into `status`; the library's result.
    int32_t ReadStatus(uint8_t (&status)[16]);

    MpFlowContext& m_ctx;
};

}  // namespace qmv
