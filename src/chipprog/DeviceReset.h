#pragma once

#include <cstdint>

#include "flow/MpFlowContext.h"

namespace qmv {

// The reset commands a flow can send. After any of them the reader leaves
// the bus and comes back, and the old handle is useless.
enum ResetKind : uint32_t {
    kResetSoftware = 0x00,        // ZUSwReset: restart as the boot flag says (EEPROM, EFUSE)
    kResetToRom = 0x01,           // ZUResetRom: into the ROM code, for FLASH downloads
    kResetDmRom = 0x11,           // ZUDmResetRom
    kResetDmFlash = 0x12,         // ZUDmResetFlash
    kResetRst2FlashCode0 = 0x21,  // ZURst2FlashCode(0): after a sector update
    kResetRst2FlashCode1 = 0x22,  // ZURst2FlashCode(1): start the new FLASH code
};

// Resetting a reader in the middle of a test: the command, the wait until the
// controller has found the reader again and given it back to this worker,
// and the reopening of its channel. Shared by the EFUSE, FLASH, EEPROM and
// sector flows.
class CMpDeviceReset {
public:
    explicit CMpDeviceReset(MpFlowContext& ctx) : m_ctx(ctx) {}

    // Posts "Reset Device", pauses the controller's polls, sends the reset
    // (two attempts), waits for the reader and reopens its channel. Non-zero
    // on success; the caller reports a failure.
    int32_t MP_ResetDevice(uint32_t kind);
    // One reset command of `kind`, then the channel is closed. 0 for an
    // unknown kind.
    int32_t MP_SendReset(uint32_t kind);
    // Waits (up to 65 polls of 512 ms) until the controller has written the
    // reader's new instance into the record. A worker that was never bound
    // to an instance only sleeps 512 ms.
    int32_t MP_WaitReaderBack();
    // Opens the reader and makes sure it runs its ROM code, resetting it into
    // the ROM if it runs its FLASH code.
    int32_t MP_OpenRomDev();

private:
    MpFlowContext& m_ctx;
};

}  // namespace qmv
