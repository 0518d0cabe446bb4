#include "chipprog/MpFlowSector.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "flow/FlowTexts.h"
#include "log/Trace.h"

namespace qmv {

bool CMpFlow_Sector::HasMarker(const uint8_t* sector) {
    static constexpr std::array<uint8_t, kMarkerBytes> kMarker = {
        0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
        0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 'Q',  'X',  'M',  'B'};
    return std::memcmp(sector, kMarker.data(), kMarker.size()) == 0;
}

int32_t CMpFlow_Sector::MP_WriteSectorData() {
    MpFlowHost& host = m_ctx.host;
    uint32_t last = 0;
    if (m_ctx.zu.VKL_GetLastLba(last) == 0) {
        host.PostErrorText(IDS_GET_CAPACITY_FAIL);
        return 0;
    }
    std::array<uint8_t, kSectorBytes> first{};
    if (m_ctx.zu.ZUFun_PpRead10Ex(0, first.data()) == 0) {
        return 0;
    }
    // The image's first 512 bytes (the snapshot keeps a whole sector).
    std::array<uint8_t, kSectorBytes> image{};
    const std::vector<uint8_t>& data = m_ctx.config.m_sectorData;
    std::copy_n(data.begin(), std::min<size_t>(data.size(), kSectorBytes), image.begin());
    if (HasMarker(first.data())) {
        // Beyond the capacity the card reports; whether it takes it or not
        // does not matter.
        m_ctx.vkl.VKL_WriteVerifySector(image.data(), last + 1);
    }
    static constexpr std::array<uint8_t, kSectorBytes> kZeros{};
    if (m_ctx.vkl.VKL_WriteVerifySector(image.data(), last) == 0 ||
        m_ctx.vkl.VKL_WriteVerifySector(image.data(), 0) == 0 ||
        m_ctx.vkl.VKL_WriteVerifySector(kZeros.data(), 1) == 0) {
        return 0;
    }
    const int32_t result = m_reset.MP_ResetDevice(kResetRst2FlashCode0);
    if (result == 0) {
        host.PostErrorText(IDS_RESET_DEVICE_FAIL);
    }
    return result;
}

int32_t CMpFlow_Sector::MP_UpdateSector() {
    CTraceScope scope("CMpFlow2::MP_UpdateSector", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    int32_t result = 0;
    if (m_ctx.mp.MP_OpenScsiDev() == 0) {
        TracePrint(scope, "%s", "MP_OpenScsiDev Fail!\n");
    } else {
        result = MP_WriteSectorData();
    }
    return result;
}

}  // namespace qmv
