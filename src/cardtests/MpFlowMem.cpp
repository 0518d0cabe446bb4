#include "cardtests/MpFlowMem.h"

#include <cstring>

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "reader/ResultMessages.h"
#include "reader/VolumeMount.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr size_t kStatusSocket = 5;
constexpr size_t kStatusLunCount = 6;
constexpr size_t kStatusCardPresent = 9;
constexpr size_t kStatusFlags = 14;
constexpr uint8_t kFlagBusWidthByCommand = 0x40;

// Detail codes the reader reports.
constexpr uint8_t kDetailCf = 0;
constexpr uint8_t kDetailSm = 1;
constexpr uint8_t kDetailSd = 2;
constexpr uint8_t kDetailMs = 3;
constexpr uint8_t kDetailXd = 4;
constexpr uint8_t kDetailMmc = 8;
constexpr uint8_t kDetailMsPro = 9;
constexpr uint8_t kDetailSdhc = 0x10;
constexpr uint8_t kDetailSdxc = 0x11;

// At most this many wrong cards are offered before the wait gives up.
constexpr int kWrongCardLimit = 2;

// A card status byte above this means SD 3.0.
constexpr uint8_t kSd2Limit = 3;
constexpr uint8_t kModeSd20 = 1;
constexpr uint8_t kModeSd30 = 2;

bool Checked(uint8_t value) {
    return value != 0 && value != 0xFF;
}

}  // namespace

uint8_t CardKindOfDetail(uint8_t detail) {
    switch (detail) {
        case kDetailMmc:
            return CARD_MMC;
        case kDetailMsPro:
            return CARD_MSPRO;
        case kDetailSdhc:
            return CARD_SDHC;
        case kDetailSdxc:
            return CARD_SDXC;
        default:
            return detail;
    }
}

int32_t CMpFlow_Mem::VKL_GetCardType(uint8_t& type, uint8_t& detail, uint8_t& third) {
    return ZuCall(m_ctx.ch.m_pLib, &ZuLibTable::ZUGetCardType, m_ctx.ch.m_hDev, &type, &detail,
                  &third);
}

int32_t CMpFlow_Mem::MP_TestMemCard(const CardTestEntry& item) {
    CTraceScope scope("CMpFlow4::MP_TestMemCard", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    if (m_ctx.mp.MP_OpenLun(item.lun) == 0) {
        return 0;
    }
    const int32_t result = TestOnOpenLun(item, scope);
    return result;
}

int32_t CMpFlow_Mem::TestOnOpenLun(const CardTestEntry& item, const CTraceScope& scope) {
    if (item.lun < kLunSlots && m_ctx.m_LunCard[item.lun] != kNoCard) {
        // A card of an earlier item is still in this slot.
        if (m_ctx.vkl.VKL_WaitRemoveCard(m_ctx.m_LunCard[item.lun]) == 0) {
            return 0;
        }
        m_ctx.m_LunCard[item.lun] = kNoCard;
    }
    if (Wait_InsertMemCard(item) == 0) {
        TracePrint(scope, "%s", "Wait_InsertMemCard Fail!\n");
        return 0;
    }
    const int32_t result = MP_CheckCard(item);
    // A card the station mounted for its file tests is unmounted before the
    // operator is asked to take it out.
    ReleaseCardVolumes(&m_ctx.ch);
    if (result == 0) {
        TracePrint(scope, "MP_CheckCard Fail!\n");
        return 0;
    }
    return m_ctx.config.m_bRemove == 1 ? Wait_RemoveMemCard(item) : result;
}

int32_t CMpFlow_Mem::Wait_InsertMemCard(const CardTestEntry& item) {
    CTraceScope scope("CMpFlow_Mem::Wait_InsertMemCard", LOG_CAT_MP);
    const uint32_t kind = static_cast<uint32_t>(item.cardType);
    for (int wrong = 0;;) {
        if (m_ctx.vkl.VKL_WaitInsertCard(kind) == 0) {
            TracePrint(scope, "VKL_WaitInsertCard Fail!\n");
            return 0;
        }
        if (m_ctx.vkl.VKL_WaitLogicalPresent() == 0) {
            TracePrint(scope, "VKL_WaitLogicalPresent Fail!\n");
            return 0;
        }
        uint8_t sense[4] = {};
        if (ZuCall(m_ctx.ch.m_pLib, &ZuLibTable::ZUModeSense6, m_ctx.ch.m_hDev, 4u, sense, 4u) ==
            0) {
            TracePrint(scope, "ZULib_ModeSense6 Fail!\n");
            return 0;
        }
        const uint8_t protect = static_cast<uint8_t>(sense[2] >> 7);
        uint8_t type = item.socketGroup;
        uint8_t detail = item.mediaCode;
        uint8_t third = item.attr7;
        const int32_t result = VKL_GetCardType(type, detail, third);
        if (result == 0) {
            TracePrint(scope, "VKL_GetCardType Fail!\n");
            return 0;
        }
        if (protect != item.checkWp) {
            m_ctx.host.PostWarningText(IDS_WP_SWITCH_WRONG);
        }
        if (type == item.socketGroup &&
            (m_ctx.config.m_bDetailCardType == 0 || detail == item.mediaCode)) {
            if (item.lun < kLunSlots) {
                m_ctx.m_LunCard[item.lun] = static_cast<uint8_t>(item.cardType);
            }
            m_ctx.host.PostResult(WM_RESULT_PICTURE, kPictureNone);
            return result;
        }
        m_ctx.host.PostWarningText(IDS_CARD_TYPE_WRONG);
        if (m_ctx.vkl.VKL_WaitRemoveCard(CardKindOfDetail(detail)) == 0) {
            return 0;
        }
        if (m_ctx.host.IsStopRequested()) {
            m_ctx.host.PostErrorText(IDS_USER_CANCEL);
            return 0;
        }
        if (++wrong == kWrongCardLimit) {
            m_ctx.host.PostErrorText(IDS_TIME_OUT);
            m_ctx.host.PostResult(WM_RESULT_PICTURE, kPictureNone);
            return 0;
        }
    }
}

int32_t CMpFlow_Mem::Wait_RemoveMemCard(const CardTestEntry& item) {
    CTraceScope scope("CMpFlow_Mem::Wait_RemoveMemCard", LOG_CAT_MP);
    const int32_t result = m_ctx.vkl.VKL_WaitRemoveCard(static_cast<uint32_t>(item.cardType));
    if (result == 0) {
        TracePrint(scope, "VKL_WaitRemoveCard Fail!\n");
        return 0;
    }
    if (item.lun < kLunSlots) {
        m_ctx.m_LunCard[item.lun] = kNoCard;
    }
    m_ctx.host.PostResult(WM_RESULT_PICTURE, kPictureNone);
    return result;
}

int32_t CMpFlow_Mem::MP_CheckCard(const CardTestEntry& item) {
    const CUcrMpConfig& cfg = m_ctx.config;
    MpFlowHost& host = m_ctx.host;
    int32_t result = 0;
    if (item.checkWp != 0) {
        // A protected card gets no read/write or file test.
        host.PostResult(WM_RESULT_TEST, IDS_TEST_WRITE_PROTECT);
        result = m_ctx.vkl.VKL_CheckWriteProtect();
        if (result == 0) {
            host.PostErrorText(IDS_WRITE_PROTECT_FAIL);
            return 0;
        }
    } else {
        host.PostResult(WM_RESULT_TEST, IDS_TEST_READ_WRITE);
        result = m_ctx.vkl.VKL_CheckCardWithRw();
        if (result == 0) {
            host.PostErrorText(IDS_READ_WRITE_FAIL);
            return 0;
        }
        if (cfg.m_bBurningTest == 1 && m_else.MP_BurningTest() == 0) {
            return 0;
        }
        if (cfg.m_bQuickFormat == 1 && m_else.MP_QuickFormatTest(item) == 0) {
            return 0;
        }
        if ((cfg.m_bCopyFile == 1 || cfg.m_bCopyDir == 1) && m_else.MP_CopyTest(item) == 0) {
            return 0;
        }
    }
    if (Checked(item.busWidth)) {
        host.PostResult(WM_RESULT_TEST, IDS_TEST_BUS_WIDTH);
        result = MP_CheckBusWidth(item.busWidth, item.mediaCode);
        if (result == 0) {
            host.PostErrorText(IDS_BUS_WIDTH_FAIL);
            return 0;
        }
    }
    if (Checked(item.cardMode)) {
        host.PostResult(WM_RESULT_TEST, IDS_TEST_CARD_MODE);
        result = MP_CheckCardMode(item.cardMode, item.mediaCode);
        if (result == 0) {
            host.PostErrorText(IDS_CARD_MODE_FAIL);
            return 0;
        }
    }
    return result;
}

int32_t CMpFlow_Mem::MP_CheckBusWidth(uint8_t width, uint8_t detail) {
    m_ctx.zu.ZUFun_GetStatus();
    if ((m_ctx.ch.m_Status[kStatusFlags] & kFlagBusWidthByCommand) != 0) {
        uint8_t buf[16] = {};
        const int32_t result = ZuCall(m_ctx.ch.m_pLib, &ZuLibTable::ZUGetBusWidth, m_ctx.ch.m_hDev,
                                      buf, uint32_t{sizeof(buf)});
        return result != 0 && buf[0] == width ? result : 0;
    }
    switch (detail) {
        case kDetailCf:
            return width == 16 ? 1 : 0;
        case kDetailSm:
        case kDetailXd:
            return width == 8 ? 1 : 0;
        case kDetailSd:
        case kDetailMs:
            return width == 4 ? 1 : 0;
        case kDetailMmc:
            return m_ctx.zu.ZUFun_CheckBusWidth(width);
        case kDetailMsPro:
            return m_ctx.zu.ZUFun_CheckBusWidthByReg(width);
        default:
            return 0;
    }
}

int32_t CMpFlow_Mem::MP_CheckCardMode(uint8_t mode, uint8_t detail) {
    ReaderChannel& ch = m_ctx.ch;
    std::memset(ch.m_CardStatus, 0, sizeof(ch.m_CardStatus));
    if (ZuCall(ch.m_pLib, &ZuLibTable::ZUCardStatus, ch.m_hDev, ch.m_CardStatus,
               uint32_t{sizeof(ch.m_CardStatus)}) == 0) {
        m_ctx.host.PostErrorText(IDS_FW_NOT_SUPPORT);
        return 0;
    }
    if (detail != kDetailSd) {
        m_ctx.host.PostErrorText(IDS_NOT_SUPPORT);  // only SD cards have a mode
        return 0;
    }
    const bool sd30 = ch.m_CardStatus[0] > kSd2Limit || ch.m_CardStatus[4] > kSd2Limit;
    return (sd30 ? kModeSd30 : kModeSd20) == mode ? 1 : 0;
}

int32_t CMpFlow_Mem::MP_RemoveAllMemCards() {
    CTraceScope scope("CMpFlow_Mem::MP_RemoveAllMemCards", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    int32_t result = 1;
    uint32_t lunCount = 0xFF;  // not known before the first status
    for (uint32_t lun = 0; lun < lunCount; ++lun) {
        if (m_ctx.mp.MP_OpenLun(static_cast<uint8_t>(lun)) == 0) {
            break;
        }
        uint8_t status[16] = {};
        if (ZuCall(m_ctx.ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ctx.ch.m_hDev, status,
                   uint32_t{sizeof(status)}) == 0) {
            result = 0;
            break;
        }
        if (lunCount == 0xFF) {
            lunCount = status[kStatusLunCount];
        }
        if (status[kStatusCardPresent] == 1) {
            const uint8_t recorded = lun < kLunSlots ? m_ctx.m_LunCard[lun] : kNoCard;
            const uint8_t kind = recorded != kNoCard ? recorded : status[kStatusSocket];
            if (m_ctx.vkl.VKL_WaitRemoveCard(kind) == 0) {
                result = 0;
                break;
            }
            if (lun < kLunSlots) {
                m_ctx.m_LunCard[lun] = kNoCard;
            }
        }
        m_ctx.zu.ZUFun_Close();
    }
    return result;
}

}  // namespace qmv
