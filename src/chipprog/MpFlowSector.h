#pragma once

#include <cstdint>

#include "chipprog/DeviceReset.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// Readers that keep their configuration on the inserted memory card: the
// 512-byte sector image (with the reader's serial number) goes to the card's
// last sector and sector 0, sector 1 is cleared, and the reader is reset to
// take it. A card whose sector 0 starts with the marker (sixteen 0xAA bytes
// and "QXMB") gets a copy one sector beyond its last one as well.
class CMpFlow_Sector {
public:
    static constexpr uint32_t kSectorBytes = 512;
    static constexpr size_t kMarkerBytes = 20;

    CMpFlow_Sector(MpFlowContext& ctx, CMpDeviceReset& reset) : m_ctx(ctx), m_reset(reset) {}

    // "Update Sector" on the reader's storage channel.
    int32_t MP_UpdateSector();
    // The writes and the reset, on an open channel.
    int32_t MP_WriteSectorData();

    // Whether a sector starts with the marker.
    static bool HasMarker(const uint8_t* sector);

private:
    MpFlowContext& m_ctx;
    CMpDeviceReset& m_reset;
};

}  // namespace qmv
