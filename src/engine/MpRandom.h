#pragma once

#include <cstdint>

#include "flow/MpFlowContext.h"

namespace qmv {

class CMpDeviceChecks;

// Random mode on worker 0: one reader whose card slots are all watched at
// once; a card inserted into any slot, in any order, is tested once and its
// slot's picture marked, and the mark is cleared when the card comes out.
// The slot table and slot states are those of the flow context.
class CMpRandom {
public:
    // Where the chain stands (`m_nRandomState`): 1 waiting for the start,
    // 3 reader present, 4 prepared, 5 slots scanned, 8 watching.
    static constexpr int32_t kStateStart = 1;
    static constexpr int32_t kStateReader = 3;
    static constexpr int32_t kStatePrepared = 4;
    static constexpr int32_t kStateScanned = 5;
    static constexpr int32_t kStateWatching = 8;

    CMpRandom(MpFlowContext& ctx, CMpDeviceChecks& checks) : m_ctx(ctx), m_checks(checks) {}

    // The reader's USB speed picture in place of the first picture, when the
    // speed check is on.
    int32_t RandomMp_ShowUsbSpeed();
    // The slot table from the reader's units, one picture per slot.
    int32_t RandomMp_ScanSlots();
    // One turn of the card watch; advances m_nRandomState and sleeps 128 ms.
    int32_t RandomMp_Step();
    // One look at every unit.
    int32_t RandomMp_CheckAllSlots();
    // One look at the open unit: a card newly in its slot is tested and
    // marked, a card gone clears the mark.
    int32_t RandomStateCard_CheckMemoryCard();

    int32_t m_nRandomState = 0;
    uint32_t m_nRandomNextMsg = 0;

private:
    MpFlowContext& m_ctx;
    CMpDeviceChecks& m_checks;
};

}  // namespace qmv
