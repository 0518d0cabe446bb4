#include "engine/MpFlow8.h"

#include <array>
#include <string>

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/Messages.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr size_t kStatusSocket = 5;
constexpr size_t kStatusLunCount = 6;
constexpr size_t kStatusCardPresent = 9;
constexpr size_t kStatusCombination = 10;
constexpr size_t kStatusSocketMask = 11;

constexpr uint8_t kSocketSm = 1;
constexpr uint8_t kSocketXd = 4;
constexpr uint8_t kNoSocket = 0xFF;
constexpr uint32_t kUnitsUnknown = 255;

bool IsMemoryItem(const CardTestEntry& item) {
    return item.isMemoryCard != 0;
}

bool Unassigned(const CardTestEntry& item) {
    return item.lun == 0xFF;
}

}  // namespace

uint8_t CMpFlow8::Port() const {
    return static_cast<uint8_t>(m_ctx.host.TopologyKey() & 0xFF);
}

bool CMpFlow8::OpenReader() {
    return m_ctx.mp.MP_OpenScsiDev() != 0 || m_ctx.mp.MP_OpenSleDev() != 0;
}

int32_t CMpFlow8::MP_Phase1() {
    CTraceScope scope("CMpFlow8::MP_Phase1", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    MpFlowHost& host = m_ctx.host;
    const CUcrMpConfig& cfg = m_ctx.config;
    if (cfg.m_bBarCode == 1 && m_barCode.MP_GetBarCode() == 0) {
        host.PostErrorText(IDS_GET_BARCODE_FAIL);
        return 0;
    }
    if (!OpenReader()) {
        host.PostErrorText(IDS_OPEN_READER_FAIL);
        return 0;
    }
    if (m_ctx.ch.m_nOpenType == kOpenTypeSCReader) {
        host.PostResult(WM_RESULT_CCID_ONLY, 0);
    } else {
        host.PostResult(WM_RESULT_FIRMWARE, m_checks.MP_ReadFwVersion());
        if (m_checks.MP_DisableAutoDelinkEx() == 0) {
            host.PostWarningText(IDS_DISABLE_DELINK_FAIL);
        }
        if (cfg.m_nPatchNum > 0 && m_checks.MP_TakeDevicePatch() == 0) {
            host.PostWarningText(IDS_DEVICE_PATCH_FAIL);
        }
    }
    return 1;
}

namespace {

// The chip-programming steps in the order they run: check and update of
// EFUSE, FLASH and EEPROM, then the media sector.
struct ChipStep {
    int32_t CUcrMpConfig::*flag;
    uint32_t textId;
    int32_t (CMpFlow8::*run)();
    // The serial number the step wrote, shown when it passed.
    std::string CUcrMpConfig::*serial;
    // Set when no serial number could be issued for the step.
    int32_t CUcrMpConfig::*noSerial;
};

}  // namespace

int32_t CMpFlow8::RunChipSteps(size_t first, size_t count) {
    static const std::array<ChipStep, 7> kSteps = {{
        {&CUcrMpConfig::m_bCheckEfuse, IDS_CHECK_EFUSE, &CMpFlow8::RunCheckEfuse, nullptr, nullptr},
        {&CUcrMpConfig::m_bUpdateEfuse, IDS_UPDATE_EFUSE, &CMpFlow8::RunUpdateEfuse, nullptr,
         nullptr},
        {&CUcrMpConfig::m_bCheckFF, IDS_CHECK_FLASH, &CMpFlow8::RunCheckFlash, nullptr, nullptr},
        {&CUcrMpConfig::m_bUpdateFF, IDS_UPDATE_FLASH, &CMpFlow8::RunUpdateFlash,
         &CUcrMpConfig::m_strFlashSn, &CUcrMpConfig::m_bNoFlashSerial},
        {&CUcrMpConfig::m_bCheckEE, IDS_CHECK_EEPROM, &CMpFlow8::RunCheckEeprom, nullptr, nullptr},
        {&CUcrMpConfig::m_bUpdateEE, IDS_UPDATE_EEPROM, &CMpFlow8::RunUpdateEeprom,
         &CUcrMpConfig::m_strEepromSn, &CUcrMpConfig::m_bNoEepromSerial},
        {&CUcrMpConfig::m_bUpdateSector, IDS_UPDATE_SECTOR, &CMpFlow8::RunUpdateSector,
         &CUcrMpConfig::m_strSectorSn, &CUcrMpConfig::m_bNoSectorSerial},
    }};
    MpFlowHost& host = m_ctx.host;
    int32_t result = 1;
    for (size_t i = first; i < first + count && i < kSteps.size(); ++i) {
        const ChipStep& step = kSteps[i];
        if (m_ctx.config.*step.flag != 1) {
            continue;
        }
        host.PostResult(WM_RESULT_STEP, step.textId);
        if (step.noSerial != nullptr && m_ctx.config.*step.noSerial == 1) {
            // The station had no number to give this reader (the frame and
            // the trace say why); the chip is left as it is.
            host.PostErrorText(IDS_NO_SERIAL_NUMBER);
            host.PostStepFail(step.textId);
            return 0;
        }
        result = (this->*step.run)();
        if (result == 0) {
            host.PostStepFail(step.textId);
            return 0;
        }
        if (step.serial != nullptr) {
            host.PostResultText(WM_RESULT_SN, m_ctx.config.*step.serial);
        }
        host.PostResult(WM_RESULT_ITEM_PASS, step.textId);
    }
    return result;
}

int32_t CMpFlow8::MP_Phase2() {
    CTraceScope scope("CMpFlow8::MP_Phase2", LOG_CAT_MP);
    return RunChipSteps(0, 7);
}

int32_t CMpFlow8::MP_SimpleChipStep(SimpleChip chip) {
    CTraceScope scope("CMpFlow8::MP_SimpleChipStep", LOG_CAT_MP);
    // Check, then update, of the one chip.
    return RunChipSteps(static_cast<size_t>(chip) * 2, 2);
}

int32_t CMpFlow8::MP_Phase3() {
    CTraceScope scope("CMpFlow8::MP_Phase3", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    MpFlowHost& host = m_ctx.host;
    if (!OpenReader()) {
        host.PostErrorText(IDS_OPEN_READER_FAIL);
        return 0;
    }
    struct Check {
        int32_t CUcrMpConfig::*flag;
        uint32_t textId;
        int32_t (CMpDeviceChecks::*run)();
    };
    static constexpr std::array<Check, 5> kChecks = {{
        {&CUcrMpConfig::m_bCheckVidPid, IDS_CHECK_VIDPID, &CMpDeviceChecks::MP_CheckVidPid},
        {&CUcrMpConfig::m_bCheckMaxLun, IDS_CHECK_DISK_NUMBER, &CMpDeviceChecks::MP_CheckMaxLun},
        {&CUcrMpConfig::m_bCheckFw, IDS_CHECK_FW_VERSION, &CMpDeviceChecks::MP_CheckFwVersion},
        {&CUcrMpConfig::m_bCheckUsbSpeed, IDS_CHECK_USB_SPEED, &CMpDeviceChecks::MP_CheckUsbSpeed},
        {&CUcrMpConfig::m_bCheckModeSel, IDS_CHECK_MODE_SEL, &CMpDeviceChecks::MP_CheckModeSel},
    }};
    int32_t result = 1;
    for (const Check& check : kChecks) {
        if (m_ctx.config.*check.flag != 1) {
            continue;
        }
        host.PostResult(WM_RESULT_STEP, check.textId);
        result = (m_checks.*check.run)();
        if (result == 0) {
            host.PostStepFail(check.textId);
            break;
        }
        host.PostResult(WM_RESULT_ITEM_PASS, check.textId);
    }
    return result;
}

int32_t CMpFlow8::MP_Phase4() {
    CTraceScope scope("CMpFlow8::MP_Phase4", LOG_CAT_MP);
    return MP_MapCardLun();
}

int32_t CMpFlow8::MP_MapCardLun() {
    CTraceScope scope("CMpFlow8::MP_MapCardLun", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    std::vector<CardTestEntry>& items = m_ctx.config.m_cardList;
    uint32_t units = kUnitsUnknown;
    for (uint32_t u = 0; u < units; ++u) {
        if (m_ctx.host.IsStopRequested()) {
            m_ctx.zu.ZUFun_Close();
            m_ctx.host.PostErrorText(IDS_USER_CANCEL);
            return 0;
        }
        uint8_t status[16] = {};
        if (m_ctx.mp.MP_OpenLun(static_cast<uint8_t>(u)) == 0 ||
            ZuCall(m_ctx.ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ctx.ch.m_hDev, status,
                   uint32_t{sizeof(status)}) == 0) {
            break;
        }
        if (units == kUnitsUnknown) {
            units = status[kStatusLunCount];
        }
        const uint8_t socket = status[kStatusSocket];
        const bool combination = status[kStatusCombination] != 0;
        uint32_t mask = status[kStatusSocketMask];
        if (combination && (mask & (1u << kSocketSm)) != 0) {
            mask |= 1u << kSocketXd;  // an SM socket takes xD cards too
        }
        for (size_t i = 0; i < items.size(); ++i) {
            CardTestEntry& item = items[i];
            if (!IsMemoryItem(item) || !Unassigned(item) || item.socketGroup == kNoSocket) {
                continue;
            }
            const uint8_t c = item.socketGroup;
            bool takes = false;
            if (!combination) {
                // SM and xD cards share one kind of socket.
                takes = c == socket || (socket == kSocketXd && c == kSocketSm) ||
                        (socket == kSocketSm && c == kSocketXd);
            } else {
                takes = c < 32 && (mask & (1u << c)) != 0;
            }
            if (takes) {
                item.lun = static_cast<uint8_t>(u);
                TracePrint(scope, "Item %zu (type %d) -> LUN %u, card %u\n", i, item.cardType, u,
                           unsigned{status[kStatusCardPresent]});
            }
        }
        m_ctx.zu.ZUFun_Close();
    }
    return 1;
}

int32_t CMpFlow8::TestCardItem(const CardTestEntry& item) {
    if (IsMemoryItem(item)) {
        return m_mem.MP_TestMemCard(item);
    }
    switch (item.cardType) {
        case CARD_FINGERPRINT:
        case CARD_IR:
        case CARD_RESERVE1:
        case CARD_RESERVE2:
        case CARD_RESERVE3:
            return 0;  // kinds without a test: the step fails as it is
        case CARD_REMOVE_ALL:
            if (m_mem.MP_RemoveAllMemCards() == 0) {
                return 0;
            }
            return m_sc.MP_RemoveScCard();
        case CARD_SIM:
            return m_sc.MP_TestSim();
        case CARD_SLE5542:
            return m_sc.MP_TestSle5542();
        case CARD_SLE5528:
            return m_sc.MP_TestSle5528();
        case CARD_SMART_CARD:
            return m_sc.MP_TestSmartCard();
        case CARD_LED_ON:
            return m_led.MP_TestLed();
        case CARD_HID_BTN:
            return m_hid.MP_TestHid(item);
        case CARD_USB_DEVICE:
            return m_usbDevice.MP_TestUsbDevice(item.usbVid, item.usbPid);
        default:
            // Kinds this station does not know.
            TraceLine("CMpFlow8::MP_Phase5", LOG_CAT_MP, "Card type %d is not supported\n",
                      item.cardType);
            m_ctx.host.PostErrorText(IDS_NOT_SUPPORT);
            return 0;
    }
}

int32_t CMpFlow8::MP_Phase5() {
    CTraceScope scope("CMpFlow8::MP_Phase5", LOG_CAT_MP);
    MpFlowHost& host = m_ctx.host;
    const std::vector<CardTestEntry>& items = m_ctx.config.m_cardList;
    for (size_t i = 0; i < items.size(); ++i) {
        const CardTestEntry item = items[i];
        const uint32_t textId = IDS_CARD_STEP_BASE + static_cast<uint32_t>(item.cardType);
        host.PostResult(WM_RESULT_STEP, textId);
        if (TestCardItem(item) == 0) {
            host.PostStepFail(textId);
            return 0;
        }
        if (m_ctx.config.m_bComPort == 1) {
            host.PostRobot(WM_ROBOT_COM_SIGNAL, static_cast<uint8_t>(3 * (Port() - 1) + 2));
        }
        host.PostResult(WM_RESULT_ITEM_PASS, textId);
    }
    return 1;
}

int32_t CMpFlow8::MP_Phase6() {
    CTraceScope scope("CMpFlow8::MP_Phase6", LOG_CAT_MP);
    return 1;
}

int32_t CMpFlow8::MP_Phase7() {
    CTraceScope scope("CMpFlow8::MP_Phase7", LOG_CAT_MP);
    return 1;
}

int32_t CMpFlow8::MP_Phase8() {
    CTraceScope scope("CMpFlow8::MP_Phase8", LOG_CAT_MP);
    const CUcrMpConfig& cfg = m_ctx.config;
    struct Target {
        int32_t delEnum;
        uint16_t vid;
        uint16_t pid;
    };
    const std::array<Target, 3> targets = {{
        {cfg.m_bFlashDelEnum, cfg.m_nFlashVid, cfg.m_nFlashPid},
        {cfg.m_bEepromDelEnum, cfg.m_nEepromVid, cfg.m_nEepromPid},
        {cfg.m_bSectorDelEnum, cfg.m_nSectorVid, cfg.m_nSectorPid},
    }};
    for (const Target& t : targets) {
        if (t.delEnum != 1 || !m_ctx.host.HasSummaryPanel()) {
            continue;
        }
        const uint32_t value = static_cast<uint32_t>(t.vid) << 16 | t.pid;
        if (value == 0xFFFFFFFF) {
            break;  // no target IDs: the later targets are skipped as well
        }
        m_ctx.host.PostRobot(WM_ROBOT_DEL_ENUM, value);
    }
    return 1;
}

int32_t CMpFlow8::MP_SimplePhase1() {
    CTraceScope scope("CMpFlow8::MP_SimplePhase1", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    if (!OpenReader()) {
        m_ctx.host.PostErrorText(IDS_OPEN_READER_FAIL);
        return 0;
    }
    if (m_ctx.config.m_nPatchNum > 0 && m_checks.MP_TakeDevicePatch() == 0) {
        m_ctx.host.PostWarningText(IDS_DEVICE_PATCH_FAIL);
    }
    return 1;
}

}  // namespace qmv
