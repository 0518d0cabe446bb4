#pragma once

#include <cstdint>

#include "cardtests/MpFlowHid.h"
#include "cardtests/MpFlowLed.h"
#include "cardtests/MpFlowMem.h"
#include "cardtests/MpFlowSC.h"
#include "cardtests/UsbDeviceTest.h"
#include "chipprog/DeviceChecks.h"
#include "chipprog/DeviceReset.h"
#include "chipprog/MpFlowEfuse.h"
#include "chipprog/MpFlowFlash.h"
#include "chipprog/MpFlowSector.h"
#include "engine/BarCode.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// The phases of one Normal-mode test, run in order until one returns 0:
// 1 identify and prepare the reader, 2 chip programming, 3 device checks,
// 4 map the memory-card items to the reader's LUNs, 5 test every card item,
// 6 and 7 reserved, 8 serial-number bookkeeping for the robot thread. Each
// phase opens the channel it needs and closes it before it returns.
class CMpFlow8 {
public:
    explicit CMpFlow8(MpFlowContext& ctx)
        : m_ctx(ctx),
          m_checks(ctx),
          m_mem(ctx),
          m_barCode(ctx),
          m_sc(ctx),
          m_reset(ctx),
          m_efuse(ctx, m_reset),
          m_flash(ctx, m_reset),
          m_eeprom(ctx, m_reset),
          m_sector(ctx, m_reset),
          m_hid(ctx),
          m_led(ctx),
          m_usbDevice(ctx) {}

    int32_t MP_Phase1();
    int32_t MP_Phase2();
    int32_t MP_Phase3();
    int32_t MP_Phase4();
    int32_t MP_Phase5();
    int32_t MP_Phase6();
    int32_t MP_Phase7();
    int32_t MP_Phase8();
    // The Simple mode's preparation before each card test.
    int32_t MP_SimplePhase1();
    // The chip-programming step of Simple mode: the check and the update of
    // one chip, as phase 2 runs them.
    enum class SimpleChip { Efuse = 0, Flash = 1, Eeprom = 2 };
    int32_t MP_SimpleChipStep(SimpleChip chip);

    // Phase 4: stores in each unassigned memory-card item the LUN whose
    // socket takes it. Always 1 unless a stop ends it.
    int32_t MP_MapCardLun();

    CMpDeviceChecks& Checks() { return m_checks; }
    CMpFlow_Mem& Mem() { return m_mem; }
    CMpBarCode& BarCode() { return m_barCode; }
    CMpFlow_SC& SmartCards() { return m_sc; }
    CMpDeviceReset& Reset() { return m_reset; }
    CMpFlow_Efuse& Efuse() { return m_efuse; }
    CMpFlow_Flash& Flash() { return m_flash; }
    CMpFlow_Eeprom& Eeprom() { return m_eeprom; }
    CMpFlow_Sector& Sector() { return m_sector; }
    CMpFlow_HID& Hid() { return m_hid; }
    CMpFlow_LED& Led() { return m_led; }
    CMpFlow_UsbDevice& UsbDevice() { return m_usbDevice; }

private:
    // The chip-programming steps of phase 2, one signature for its table.
    int32_t RunCheckEfuse() { return m_efuse.MP_CheckEfuse(); }
    int32_t RunUpdateEfuse() { return m_efuse.MP_UpdateEfuse(); }
    int32_t RunCheckFlash() { return m_flash.MP_CheckFlash(); }
    int32_t RunUpdateFlash() { return m_flash.MP_UpdateFlash(); }
    int32_t RunCheckEeprom() { return m_eeprom.MP_CheckEeprom(); }
    int32_t RunUpdateEeprom() { return m_eeprom.MP_UpdateEeprom(); }
    int32_t RunUpdateSector() { return m_sector.MP_UpdateSector(); }

    // The chip steps [first, first + count) of phase 2 that are switched on,
    // each announced and reported; the first failure ends them with 0.
    int32_t RunChipSteps(size_t first, size_t count);
    // The reader's storage or disk channel, else its smart-card channel.
    bool OpenReader();
    // One card item of phase 5; 1 passed.
    int32_t TestCardItem(const CardTestEntry& item);
    // The hub port of the reader, for the COM-port signal numbers.
    uint8_t Port() const;

    MpFlowContext& m_ctx;
    CMpDeviceChecks m_checks;
    CMpFlow_Mem m_mem;
    CMpBarCode m_barCode;
    CMpFlow_SC m_sc;
    CMpDeviceReset m_reset;
    CMpFlow_Efuse m_efuse;
    CMpFlow_Flash m_flash;
    CMpFlow_Eeprom m_eeprom;
    CMpFlow_Sector m_sector;
    CMpFlow_HID m_hid;
    CMpFlow_LED m_led;
    CMpFlow_UsbDevice m_usbDevice;
};

}  // namespace qmv
