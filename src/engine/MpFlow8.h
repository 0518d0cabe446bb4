#pragma once

#include <cstdint>

#include "engine/BarCode.h"
#include "engine/DeviceChecks.h"
#include "engine/MpFlowContext.h"
#include "engine/MpFlowMem.h"

namespace qmv {

// The phases of one Normal-mode test, run in order until one returns 0:
// 1 identify and prepare the reader, 2 chip programming, 3 device checks,
// 4 map the memory-card items to the reader's LUNs, 5 test every card item,
// 6 and 7 reserved, 8 serial-number bookkeeping for the robot thread. Each
// phase opens the channel it needs and closes it before it returns.
class CMpFlow8 {
public:
    explicit CMpFlow8(MpFlowContext& ctx) : m_ctx(ctx), m_checks(ctx), m_mem(ctx), m_barCode(ctx) {}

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

    // Phase 4: stores in each unassigned memory-card item the LUN whose
    // socket takes it. Always 1 unless a stop ends it.
    int32_t MP_MapCardLun();

    CMpDeviceChecks& Checks() { return m_checks; }
    CMpFlow_Mem& Mem() { return m_mem; }
    CMpBarCode& BarCode() { return m_barCode; }

private:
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
};

}  // namespace qmv
