#pragma once

#include <cstdint>

#include "chipprog/DeviceReset.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// The chip's one-time-programmable EFUSE: compare it with the EFUSE image,
// or program it from the image. A bit reads 1 until it is programmed to 0,
// and never goes back, so an update first makes sure the image only clears
// bits. Most chips program through the library in one call; the 6720 family
// (status byte 7 = 0x3C) byte by byte through its registers.
class CMpFlow_Efuse {
public:
    CMpFlow_Efuse(MpFlowContext& ctx, CMpDeviceReset& reset) : m_ctx(ctx), m_reset(reset) {}

    // "Check EFUSE": the chip's EFUSE equals the image.
    int32_t MP_CheckEfuse();
    // "Update EFUSE": programs the image, reads it back, and resets a USB reader.
    int32_t MP_UpdateEfuse();

    // Reads `length` bytes (the low 8 bits count on the 6720 family) by the
    // chip's method.
    int32_t MP_ReadEfuse(uint8_t* buffer, uint32_t length);
    // One library programming call, again with the LDO raised when two fail.
    int32_t MP_WriteEfuse(const uint8_t* data, uint32_t length);
    // Register-level programming of the bytes that differ, each read back.
    int32_t Efuse_Update_6720(const uint8_t* current, const uint8_t* data, uint32_t length);
    int32_t Efuse_ReadByte(uint32_t index, uint8_t& value);
    int32_t Efuse_WriteByte(uint32_t index, uint8_t value);
    int32_t Efuse_SetControl(uint8_t value);

    // Whether `data` only clears bits of `current` (never 0 -> 1).
    static int32_t Efuse_CanProgram(const uint8_t* current, const uint8_t* data, uint32_t length);

private:
    bool Is6720Family();
    int32_t ReadReg(uint16_t address, uint8_t& value);
    int32_t WriteReg(uint16_t address, uint8_t value);
    // Polls the command register until its busy bit clears.
    int32_t WaitCommandDone();

    MpFlowContext& m_ctx;
    CMpDeviceReset& m_reset;
};

}  // namespace qmv
