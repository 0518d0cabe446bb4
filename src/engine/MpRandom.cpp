#include "engine/MpRandom.h"

#include "chipprog/DeviceChecks.h"
#include "flow/FlowTexts.h"
#include "flow/ResultCode.h"
#include "log/Trace.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr size_t kStatusSlot = 4;
constexpr size_t kStatusSocket = 5;
constexpr size_t kStatusCardPresent = 9;

constexpr uint8_t kNoSlot = 0xFF;
constexpr uint8_t kLastSinglePicture = 4;  // sockets 0-4 have a picture of their own
constexpr uint8_t kSocketNand = 5;
constexpr uintptr_t kPictureNand = 38;
constexpr uintptr_t kPictureCombination = 39;
constexpr uintptr_t kPictureUsb20 = 40;
constexpr uintptr_t kPictureUsb30 = 41;
constexpr uint8_t kSpeedHigh = 2;
constexpr uint8_t kSpeedSuper = 3;
constexpr intptr_t kMarkCleared = 255;

constexpr uint32_t kStepMs = 128;
// No reader has more units than this; the scans end there in any case.
constexpr uint32_t kMaxUnits = 16;

}  // namespace

int32_t CMpRandom::RandomMp_ShowUsbSpeed() {
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    const CUcrMpConfig& cfg = m_ctx.config;
    const bool deviceCheck = cfg.m_bCheckVidPid == 1 || cfg.m_bCheckMaxLun == 1 ||
                             cfg.m_bCheckFw == 1 || cfg.m_bCheckUsbSpeed == 1 ||
                             cfg.m_bCheckModeSel == 1;
    if (!deviceCheck || m_ctx.mp.MP_OpenScsiDev() != 1) {
        return 1;
    }
    uint8_t code = 0;
    if (cfg.m_bCheckUsbSpeed == 1 && m_checks.MP_GetUsbSpeed(code) == 1) {
        if (code == kSpeedHigh) {
            m_ctx.host.PostPicture(WM_PIC_SET, kPictureUsb20, 0);
        } else if (code == kSpeedSuper) {
            m_ctx.host.PostPicture(WM_PIC_SET, kPictureUsb30, 0);
        }
    }
    return 1;
}

int32_t CMpRandom::RandomMp_ScanSlots() {
    CTraceScope scope("CMpRandom::RandomMp_ScanSlots", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    ReaderChannel& ch = m_ctx.ch;
    m_ctx.m_slotTable.fill(kNoSlot);
    uint32_t index = 0;
    for (uint32_t tried = 0; tried < kMaxUnits; ++tried) {
        if (m_ctx.mp.MP_OpenVklDisk(index) != 1) {
            break;
        }
        ++index;
        uint8_t status[16] = {};
        if (ZuCall(ch.m_pLib, &ZuLibTable::ZUReadStatus, ch.m_hDev, status,
                   uint32_t{sizeof(status)}) == 1 &&
            status[kStatusSlot] < kLunSlots) {
            m_ctx.m_slotTable[status[kStatusSlot]] = status[kStatusSocket];
        }
        m_ctx.zu.ZUFun_Close();
    }
    m_ctx.zu.ZUFun_Close();
    for (size_t slot = 0; slot < kLunSlots && m_ctx.m_slotTable[slot] != kNoSlot; ++slot) {
        const uint8_t socket = m_ctx.m_slotTable[slot];
        const uintptr_t picture = socket <= kLastSinglePicture ? socket
                                  : socket == kSocketNand      ? kPictureNand
                                                               : kPictureCombination;
        TracePrint(scope, "slot %zu: socket %u\n", slot, unsigned{socket});
        m_ctx.host.PostPicture(WM_PIC_ADD, picture);
    }
    return 1;
}

int32_t CMpRandom::RandomMp_Step() {
    switch (m_nRandomState) {
        case kStateScanned:
            m_ctx.m_slotState.fill(0);
            m_nRandomState = kStateWatching;
            break;
        case kStateWatching:
            RandomMp_CheckAllSlots();
            break;
        default:
            m_nRandomState = kStateScanned;
            m_nRandomNextMsg = WM_MP_RANDOM_CARD;
            break;
    }
    StationClock::Sleep(kStepMs);
    return 1;
}

int32_t CMpRandom::RandomMp_CheckAllSlots() {
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    uint32_t index = 0;
    for (uint32_t tried = 0; tried < kMaxUnits; ++tried) {
        if (m_ctx.mp.MP_OpenVklDisk(index) != 1) {
            break;
        }
        ++index;
        RandomStateCard_CheckMemoryCard();
        m_ctx.zu.ZUFun_Close();
    }
    return 1;
}

int32_t CMpRandom::RandomStateCard_CheckMemoryCard() {
    ReaderChannel& ch = m_ctx.ch;
    uint8_t status[16] = {};
    int32_t result =
        ZuCall(ch.m_pLib, &ZuLibTable::ZUReadStatus, ch.m_hDev, status, uint32_t{sizeof(status)});
    if (result == 0) {
        return 0;
    }
    const uint8_t slot = status[kStatusSlot];
    if (slot >= kLunSlots) {
        return 0;  // there are eight slot states
    }
    const uint8_t present = status[kStatusCardPresent] == 1 ? 1 : 0;
    const uint8_t previous = m_ctx.m_slotState[slot];
    if (previous == 0 && present == 1) {
        CTraceScope scope("CMpRandom4::RandomStateCard_CheckMemoryCard", LOG_CAT_MP);
        ZuCall(ch.m_pLib, &ZuLibTable::ZUTestUnityReady, ch.m_hDev);
        // A card just pushed in needs a moment before it takes reads and
        // writes; tested at once, a good card would be marked FAIL.
        result =
            m_ctx.vkl.VKL_WaitLogicalPresent() != 0 && m_ctx.vkl.VKL_CheckCardWithRw() != 0 ? 1 : 0;
        TracePrint(scope, "slot %u: card tested, result %d\n", unsigned{slot}, result);
        if (result == 0) {
            // The mark is the verdict on screen; the station's result code
            // (its exit status) tells the line a card failed.
            NoteStepFailure(static_cast<int32_t>(IDS_READ_WRITE_FAIL));
        }
        m_ctx.host.PostPicture(WM_PIC_MARK, slot + 1u, result);
    } else if (previous == 1 && present == 0) {
        m_ctx.host.PostPicture(WM_PIC_MARK, slot + 1u, kMarkCleared);
    }
    m_ctx.m_slotState[slot] = present;
    return result;
}

}  // namespace qmv
