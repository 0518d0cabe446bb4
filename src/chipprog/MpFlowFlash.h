#pragma once

#include <cstdint>
#include <vector>

#include "chipprog/DeviceReset.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// The reader chip's serial FLASH, which holds its firmware (and, in an
// information block, its serial number). Three download families, decided
// from the status records at the start of every update:
//   0  ZUDm* commands: blocks of a sequence byte and data, a write pass and a
//      device-side verify pass; nothing can be read back;
//   1  ZU*Flash with 16-bit offsets (images up to 64 KiB);
//   2  ZU*Flash2.
// The FLASH can only be rewritten while the reader runs its ROM code.
class CMpFlow_Flash {
public:
    // Images of family 1 address at most this many bytes.
    static constexpr size_t kFamily1MaxBytes = 0x10000;
    // FLASH data moves in chunks of at most this size.
    static constexpr uint32_t kChunkBytes = 4096;

    CMpFlow_Flash(MpFlowContext& ctx, CMpDeviceReset& reset) : m_ctx(ctx), m_reset(reset) {}

    // "Check FLASH": the chip's FLASH holds the image (read back and
    // compared; family 0 by its device-side verify pass, in ROM code, and
    // started again into its FLASH code afterwards).
    int32_t MP_CheckFlash();
    // "Update FLASH": into ROM code, erase, write, verify, and start the new
    // FLASH code.
    int32_t MP_UpdateFlash();

    // The family of the open reader (refreshes the status).
    int32_t DownloadFamily();

private:
    int32_t WriteImage();
    int32_t Erase(int32_t family);
    int32_t WriteChunks(int32_t family, const std::vector<uint8_t>& image);
    // Family 0: the blocks of one pass, written or verified.
    int32_t DmPass(const std::vector<uint8_t>& image, bool verify);
    // Families 1 and 2: the whole image read back in chunks.
    int32_t ReadBack(int32_t family, std::vector<uint8_t>& out);
    int32_t WriteCall(int32_t family, uint32_t offset, const uint8_t* data, uint32_t length);
    int32_t ReadCall(int32_t family, uint32_t offset, uint8_t* data, uint32_t length);
    // An image the family cannot take (too long for family 1).
    bool FitsFamily(int32_t family, size_t bytes) const;

    MpFlowContext& m_ctx;
    CMpDeviceReset& m_reset;
};

// The configuration EEPROM (at most 128 bytes of image; its information
// block gives the reader its IDs and serial number after a reset).
class CMpFlow_Eeprom {
public:
    // The erase writes one block of this size: the image, then 0xFF.
    static constexpr uint16_t kEraseBlockBytes = 511;

    CMpFlow_Eeprom(MpFlowContext& ctx, CMpDeviceReset& reset) : m_ctx(ctx), m_reset(reset) {}

    // "Check EEPROM": the chip's EEPROM holds the image.
    int32_t MP_CheckEeprom();
    // "Update EEPROM": erase, write, read back and compare, reset.
    int32_t MP_UpdateEeprom();

private:
    // Two attempts of a write, 128 ms apart, and 128 ms after success.
    int32_t WriteTwice(const uint8_t* data, uint16_t length);
    // Reads the image's length back and compares it ("Read EEPROM Fail!",
    // "Compare Data Fail!").
    int32_t ReadAndCompare();

    MpFlowContext& m_ctx;
    CMpDeviceReset& m_reset;
};

}  // namespace qmv
